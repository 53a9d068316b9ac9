// Worker threads and the pause gate.
//
// Linux threads cannot be suspended from outside, and a thread stopped at an
// arbitrary point may hold a lock another thread needs. A task is paused by
// closing its gate; the worker parks at its next safe point, where it holds
// no lock, until the gate opens again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavelo {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Applies a priority to the calling thread: a nice value per thread, and
// SCHED_IDLE for tpIdle. Raising priority needs privileges; without them the
// thread keeps the default.
void apply_thread_priority(TThreadPriority priority);

class PauseGate {
public:
  void close();
  void open();
  bool is_closed() const;
  // Parks the caller while the gate is closed.
  void pass();

private:
  mutable std::mutex mutex_; // protects closed_
  std::condition_variable opened_;
  bool closed_ = false;
};

// A thread created suspended: the body runs only once start() is called.
// The thread is detached; wait() blocks until the body has returned.
class WorkerThread {
public:
  WorkerThread(std::function<void()> body, TThreadPriority priority);
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;

  void start();
  bool started() const { return started_; }
  // Returns at once when the thread never started or has finished.
  void wait();
  // True when called from this worker's own thread.
  bool is_current() const;
  TThreadPriority priority() const { return priority_; }

private:
  struct State {
    std::mutex mutex; // protects done
    std::condition_variable finished;
    bool done = false;
    std::thread::id id;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::function<void()> body_;
  TThreadPriority priority_;
  bool started_ = false;
};

} // namespace tavelo
