// An event property of the component: a handler that may be assigned on
// one thread while another raises the event. Raising takes a reference to
// the current handler, so a handler replaced meanwhile finishes its call.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tavelo {

template <class Handler> class EventSlot {
public:
  EventSlot() = default;
  EventSlot(const EventSlot &) = delete;
  EventSlot &operator=(const EventSlot &) = delete;

  EventSlot &operator=(Handler handler) {
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    handler_.swap(next);
    return *this; // the old handler is released outside the lock
  }
  EventSlot &operator=(std::nullptr_t) { return *this = Handler(); }

  // The current handler, or nullptr.
  std::shared_ptr<const Handler> get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  explicit operator bool() const { return get() != nullptr; }
  // A copy of the current handler (empty when none).
  operator Handler() const {
    auto current = get();
    return current ? *current : Handler();
  }

private:
  mutable std::mutex mutex_; // protects handler_
  std::shared_ptr<const Handler> handler_;
};

} // namespace tavelo
