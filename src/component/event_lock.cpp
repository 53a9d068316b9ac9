#include "component/event_lock.h"

namespace tavelo {

void EventLock::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  if (owner_ != me) {
    released_.wait(guard, [this] { return owner_ == std::thread::id(); });
    owner_ = me;
  }
  ++depth_;
}

void EventLock::unlock() {
  std::unique_lock guard(mutex_);
  while (!queue_.empty()) {
    PostedLogLine line = std::move(queue_.front());
    queue_.pop_front();
    guard.unlock();
    sink_(line);
    guard.lock();
  }
  if (--depth_ > 0) return;
  owner_ = std::thread::id();
  // Signalled under the mutex: once it is released, a waiter may go on to
  // destroy this lock, so nothing here may touch it afterwards.
  released_.notify_all();
}

void EventLock::post(std::vector<PostedLogLine> lines) {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard guard(mutex_);
    for (PostedLogLine &line : lines) queue_.push_back(std::move(line));
    if (owner_ != me && owner_ != std::thread::id()) return;  // the holder delivers them
    owner_ = me;
    ++depth_;
  }
  unlock();
}

bool EventLock::held_by_caller() const {
  std::lock_guard guard(mutex_);
  return owner_ == std::this_thread::get_id();
}

}  // namespace tavelo
