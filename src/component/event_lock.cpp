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
  // Only the outermost release delivers: a line handler that takes the lock
  // again must not start delivering the rest of the queue from inside.
  while (depth_ == 1 && !queue_.empty()) {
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
  {
    std::lock_guard guard(mutex_);
    for (PostedLogLine &line : lines)
      queue_.push_back(std::move(line));
    // Held, by another thread or further up this one: delivered on release.
    if (owner_ != std::thread::id()) return;
    owner_ = std::this_thread::get_id();
    depth_ = 1;
  }
  unlock();
}

bool EventLock::held_by_caller() const {
  std::lock_guard guard(mutex_);
  return owner_ == std::this_thread::get_id();
}

} // namespace tavelo
