/*
 * Runs a body on a detached thread once start() is called, first setting that thread's priority,
 * and lets other threads block until the body has returned. The thread and the WorkerThread share
 * a State holding the done flag and the thread id. start() moves the body into the thread, so the
 * body runs at most once. PauseGate is a separate flag and condition variable: pass() blocks
 * callers while close() is in effect and releases them on open().
 */
#include "engine/worker_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavelo {

void apply_thread_priority(TThreadPriority priority) {
  // Indexed by TThreadPriority, so tpIdle maps to 19 and tpTimeCritical to -15.
  static constexpr int nice_values[] = {19, 10, 5, 0, -5, -10, -15};
  if (priority == tpIdle) {
    sched_param param{};
    sched_setscheduler(0, SCHED_IDLE, &param);
  }
  // Per-thread nice value: on Linux setpriority with a thread id affects that
  // thread only. Failure (no privilege to raise) leaves the default.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_values[priority]);
}

void PauseGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void PauseGate::open() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  // Notified after unlocking; pass() re-checks closed_ under the mutex, so a close() in between
  // keeps waiters parked.
  opened_.notify_all();
}

bool PauseGate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PauseGate::pass() {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [this] { return !closed_; });
}

WorkerThread::WorkerThread(std::function<void()> body, TThreadPriority priority)
    : body_(std::move(body)), priority_(priority) {}

void WorkerThread::start() {
  if (started_) return;
  // The lambda holds its own shared_ptr to State, so the detached thread can still set done after
  // the WorkerThread is destroyed.
  std::thread thread([state = state_, body = std::move(body_), priority = priority_] {
    {
      std::lock_guard lock(state->mutex);
      state->id = std::this_thread::get_id();
    }
    apply_thread_priority(priority);
    body();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  });
  started_ = true; // only once the thread exists: wait() would block forever otherwise
  thread.detach();
}

void WorkerThread::wait() {
  if (!started_) return;
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [this] { return state_->done; });
}

bool WorkerThread::is_current() const {
  std::lock_guard lock(state_->mutex);
  return started_ && state_->id == std::this_thread::get_id();
}

} // namespace tavelo
