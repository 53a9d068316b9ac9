// Running the tasks: the batch, the start of each task on a worker or on the
// application thread, stop, pause and resume, and the event dispatchers.
//
// Removed tasks. A task removed while it may still raise events (started or
// stopped, and its termination not yet handled) is not destroyed at once:
// destroying it would wait for its thread, which may itself be waiting for
// the event lock that the remover holds. It is asked to stop, marked
// detached (it raises nothing more) and kept in retired_ until its
// termination has been handled; the next list operation, or the
// component's destruction, frees it. Nothing ever waits for a worker while
// holding the event lock.
#include "component/zorvex.h"

#include "preview/bitmap.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace tavelo {
namespace {

constexpr int start_delay_ms = 100;

} // namespace

TThreadPriority TCustomZorvex::worker_priority() const {
  return std::min(ThreadPriority, tpNormal);
}

// ---- The batch ------------------------------------------------------------------

void TCustomZorvex::StartTasks(int32_t ThreadCount) {
  std::vector<TaskPtr> doomed; // freed after the lock is released
  EventGuard guard(lock_);
  reap_retired(doomed);
  detach_waiting_probes();
  log_bridge::clear_pending();
  ++batch_;
  next_task_index_ = 0;
  terminated_count_ = 0;
  thread_count_ = ThreadCount;
  pending_count_ = tasks_.Count();
  batch_open_ = pending_count_ > 0;
  int32_t started = 0;
  do {
    StartNextTask();
    ++started;
  } while (pending_count_ > 0 && started < ThreadCount);
}

void TCustomZorvex::StartNextTask() {
  EventGuard guard(lock_);
  if (pending_count_ <= 0) return;
  --pending_count_;
  // The index moves on before the start: a task that fails at once starts
  // the next one from inside this call.
  TFFmpeg *task = tasks_.Find(next_task_index_++);
  if (!task) return check_batch_end();
  if (thread_count_ <= 0)
    schedule_start(*task);
  else
    StartTask(*task);
}

// Decides whether the task runs now; lock held. A task already started or
// stopped in this batch is left alone; one that ran in an earlier batch
// cannot run again and counts as ended at once, without an event.
bool TCustomZorvex::begin_start(TFFmpeg &task) {
  if (task.engaged_batch_ == batch_) return false;
  const bool ran_before = task.engaged_batch_ >= 0 || task.running || task.terminated;
  task.engaged_batch_ = batch_;
  if (ran_before) {
    count_termination(task);
    return false;
  }
  task.progress_interval = int64_t{progress_interval_} * 1000;
  task.set_verbosity(log_level_ - 1);
  return true;
}

void TCustomZorvex::StartTask(TFFmpeg &task) {
  EventGuard guard(lock_);
  if (!begin_start(task)) return;
  // Under the lock nobody can free the task, even if its worker ends at once.
  if (WorkerThread *worker = task.start_task(true, worker_priority())) worker->start();
}

void TCustomZorvex::schedule_start(const TFFmpeg &task) {
  scheduler_->post_delayed(start_delay_ms,
                           [token = timer_token_, serial = task.serial_, batch = batch_] {
                             std::lock_guard hold(token->mutex);
                             if (token->owner) token->owner->start_scheduled(serial, batch);
                           });
}

// A delayed start, on the application thread.
void TCustomZorvex::start_scheduled(uint64_t serial, int64_t batch) {
  TFFmpeg *task = nullptr;
  {
    EventGuard guard(lock_);
    if (batch != batch_) return; // a later StartTasks took over
    task = tasks_.FindBySerial(serial);
    if (!task) return check_batch_end(); // removed while it waited
    if (!begin_start(*task)) return;
    task->ThreadID = std::this_thread::get_id();
  }
  // Runs here, without the lock. The task stays alive until its termination
  // has been handled, and is not touched after start_task returns.
  task->start_task(false, worker_priority());
}

void TCustomZorvex::StopTasks() {
  EventGuard guard(lock_);
  pending_count_ = 0;
  for (int32_t i = 0; i < tasks_.Count(); ++i) {
    TFFmpeg &task = tasks_.Items(i);
    task.stop_wanted_ = true;
    if (task.engaged_batch_ >= 0) {
      task.request_stop(); // harmless when it has ended
      continue;
    }
    // Never started: it reports its end from a thread of its own.
    task.engaged_batch_ = batch_;
    batch_open_ = true;
    task.stop_task();
  }
}

void TCustomZorvex::PauseTasks() {
  EventGuard guard(lock_);
  for (int32_t i = 0; i < tasks_.Count(); ++i) {
    TFFmpeg &task = tasks_.Items(i);
    if (task.has_worker_thread() && !task.is_paused()) task.pause_task();
  }
}

void TCustomZorvex::ResumeTasks() {
  EventGuard guard(lock_);
  for (int32_t i = 0; i < tasks_.Count(); ++i) {
    TFFmpeg &task = tasks_.Items(i);
    if (task.is_paused()) task.resume_task();
  }
}

// ---- Termination ----------------------------------------------------------------

void TCustomZorvex::DoTerminate(TFFmpeg &task) {
  {
    EventGuard guard(lock_);
    if (!task.detached_) return report_termination(task);
  }
  mark_reported(task); // the last thing this thread does with the component
}

// Lock held. The handler may remove or destroy tasks, this one included, or
// start a new batch.
void TCustomZorvex::report_termination(TFFmpeg &task) {
  const uint64_t serial = task.serial_;
  const int64_t batch = batch_;
  const bool counted = task.engaged_batch_ == batch;
  // A finished task's message is its warning, if it has one.
  raise_terminate(task.TaskIndex, task.finished, task.failed,
                  task.failed ? task.error_message : task.warning_message);
  TFFmpeg *listed = tasks_.FindBySerial(serial);
  if (TFFmpeg *alive = listed ? listed : find_retired(serial)) mark_reported(*alive);
  if (batch != batch_) return;
  if (listed && counted)
    count_termination(*listed);
  else
    advance_batch();
}

// A task counts once per batch, also when a batch started while it still ran
// from an earlier one reports its end.
void TCustomZorvex::count_termination(TFFmpeg &task) {
  if (task.counted_batch_ != batch_) {
    task.counted_batch_ = batch_;
    ++terminated_count_;
  }
  advance_batch();
}

void TCustomZorvex::advance_batch() {
  if (pending_count_ > 0)
    StartNextTask();
  else
    check_batch_end();
}

void TCustomZorvex::check_batch_end() {
  if (!batch_open_ || pending_count_ > 0 || terminated_count_ < tasks_.Count()) return;
  batch_open_ = false;
  raise_terminate(-1, true, false, std::string());
  log_bridge::clear_pending();
}

void TCustomZorvex::raise_terminate(int32_t index, bool finished, bool failed,
                                    const std::string &message) {
  const auto handler = OnTerminate.get();
  if (!handler) return;
  try {
    (*handler)(index, finished, failed, message);
  } catch (const std::exception &e) {
    DoLog(Task(index), 0, std::string("Error occurs OnTerminate: ") + e.what());
  } catch (...) {
    DoLog(Task(index), 0, "Error occurs OnTerminate");
  }
}

// ---- Removed tasks ------------------------------------------------------------------

// Lock held. Keeps the batch's counters true to the list without the task.
void TCustomZorvex::forget_in_batch(int32_t index, const TFFmpeg &task) {
  if (task.counted_batch_ == batch_ && terminated_count_ > 0) --terminated_count_;
  if (index < next_task_index_)
    --next_task_index_;
  else if (pending_count_ > 0)
    --pending_count_;
}

// Lock held. A task that never started, or whose termination has been
// handled, goes to doomed to be freed at once; any other waits in retired_.
void TCustomZorvex::retire(TaskPtr task, std::vector<TaskPtr> &doomed) {
  task->detached_ = true;
  if (task->engaged_batch_ < 0 || task->reported_) {
    doomed.push_back(std::move(task));
    return;
  }
  task->stop_wanted_ = true;
  task->request_stop();
  retired_.push_back(std::move(task));
}

void TCustomZorvex::reap_retired(std::vector<TaskPtr> &doomed) {
  auto done = std::stable_partition(retired_.begin(), retired_.end(),
                                    [](const TaskPtr &task) { return !task->reported_; });
  std::move(done, retired_.end(), std::back_inserter(doomed));
  retired_.erase(done, retired_.end());
}

TFFmpeg *TCustomZorvex::find_retired(uint64_t serial) const {
  for (const TaskPtr &task : retired_)
    if (task->serial_ == serial) return task.get();
  return nullptr;
}

void TCustomZorvex::mark_reported(TFFmpeg &task) {
  std::lock_guard hold(retire_mutex_);
  task.reported_ = true;
  retired_done_.notify_all(); // under the mutex: the waiter may free everything next
}

void TCustomZorvex::wait_for_retired() {
  std::unique_lock hold(retire_mutex_);
  retired_done_.wait(hold, [this] {
    return std::all_of(retired_.begin(), retired_.end(),
                       [](const TaskPtr &task) { return task->reported_.load(); });
  });
}

// ---- The other dispatchers ------------------------------------------------------------

void TCustomZorvex::DoBeforeHook(TFFmpeg &task, int64_t pts, THookAction &hook_action) {
  const auto handler = OnBeforeHook.get();
  if (task.detached_ || !handler) return;
  (*handler)(task.TaskIndex, pts, hook_action); // the engine handles a raise
}

void TCustomZorvex::DoCustomHook(TFFmpeg &task, TBitmap &bitmap, int32_t frame_number, int64_t pts,
                                 bool &update, bool &stop_hook) {
  const auto handler = OnCustomHook.get();
  if (task.detached_ || !handler) return;
  (*handler)(task.TaskIndex, bitmap, frame_number, pts, update, stop_hook);
}

void TCustomZorvex::DoLog(TFFmpeg *task, int level, const std::string &message) {
  EventGuard guard(lock_);
  const auto handler = OnLog.get();
  if ((task && task->detached_) || !handler) return;
  try {
    (*handler)(task ? task->TaskIndex.load() : -1, LogLevelFromEngine(level), message);
  } catch (...) {
    // A log handler that fails has nobody to tell.
  }
}

void TCustomZorvex::DoProgress(TFFmpeg &task, const ProgressInfo &progress) {
  EventGuard guard(lock_);
  const auto handler = OnProgress.get();
  if (task.detached_ || !handler) return;
  // A raise ends the run as a failure with the handler's message.
  (*handler)(task.TaskIndex, progress.frame_number, progress.fps, progress.current_duration_ms,
             progress.quality, progress.bit_rate_kbps, progress.current_size,
             progress.total_duration_ms);
}

} // namespace tavelo
