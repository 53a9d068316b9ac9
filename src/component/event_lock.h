// The component's event lock: re-entrant for the thread that holds it, with
// a queue for library log lines that must never wait for it.
//
// The library log bridge may be called on a thread that already holds some
// other component's lock, or from a handler that the holder of this lock is
// waiting for. Such a caller cannot block here without risking a deadlock,
// so it posts its lines: when the lock is free (or already its own) it takes
// the lock and delivers them at once; otherwise the holder delivers them
// before it lets the lock go. Lines are delivered in the order they were
// posted, always while the lock is held, by the outermost release (a thread
// that posts while it holds the lock itself gets its lines delivered when it
// lets go of it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavelo {

// One library log line waiting for delivery.
struct PostedLogLine {
  std::thread::id thread; // the thread that logged it
  int level = 0;          // the libraries' level
  std::string text;
};

class EventLock {
public:
  using Sink = std::function<void(const PostedLogLine &line)>;

  // sink delivers one posted line; it runs with the lock held and must not
  // throw.
  explicit EventLock(Sink sink) : sink_(std::move(sink)) {}
  EventLock(const EventLock &) = delete;
  EventLock &operator=(const EventLock &) = delete;

  // Blocks until the lock is free or already held by the caller.
  void lock();
  // Releases one level; the outermost release first delivers the lines
  // posted meanwhile.
  void unlock();
  // Queues the lines; delivers them now when the lock is free. Never waits.
  void post(std::vector<PostedLogLine> lines);
  bool held_by_caller() const;

private:
  mutable std::mutex mutex_;         // protects owner_, depth_ and queue_
  std::condition_variable released_; // signalled, under mutex_, when owner_ is cleared
  std::thread::id owner_;
  int depth_ = 0;
  std::deque<PostedLogLine> queue_;
  Sink sink_;
};

// Scoped hold of an EventLock.
class EventGuard {
public:
  explicit EventGuard(EventLock &lock) : lock_(lock) { lock_.lock(); }
  ~EventGuard() { lock_.unlock(); }
  EventGuard(const EventGuard &) = delete;
  EventGuard &operator=(const EventGuard &) = delete;

private:
  EventLock &lock_;
};

} // namespace tavelo
