// The component: construction, configuration and the task list. Running
// the tasks and delivering their events is in zorvex_run.cpp.
#include "component/zorvex.h"

#include "binding/log_threshold.h"
#include "binding/media_libraries.h"

#include <exception>

namespace tavelo {
namespace {

// The bit of post_hook_flags that prepare_task sets or clears from the Preview property.
constexpr uint8_t preview_flag = 1;

std::string index_error(int32_t index) {
  return "List index out of bounds (" + std::to_string(index) + ")";
}

} // namespace

TLogLevel LogLevelFromEngine(int level) {
  if (level < 0) return llQuiet;
  // Engine levels are one below TLogLevel values. Engine level 0 becomes the value 1, negatives
  // become llQuiet, and anything from llAll - 1 up is capped at llAll.
  if (level >= llAll - 1) return llAll;
  return static_cast<TLogLevel>(level + 1);
}

// Starts with a private ManualScheduler until SetScheduler replaces it. The event lock is built
// with a handler that runs deliver_library_line for each posted log line, and the timer token
// points back at this component.
TCustomZorvex::TCustomZorvex()
    : scheduler_(std::make_shared<ManualScheduler>()),
      lock_([this](const PostedLogLine &line) { deliver_library_line(line); }) {
  timer_token_->owner = this;
}

TCustomZorvex::~TCustomZorvex() { Shutdown(); }

void TCustomZorvex::Activate() {
  if (active_) return;
  active_ = true;
  log_bridge::register_receiver(this);
}

void TCustomZorvex::Shutdown() {
  {
    // Clearing the owner first, under the token's mutex, makes later delayed starts find no
    // component before the tasks go away.
    std::lock_guard hold(timer_token_->mutex); // waits for a delayed start in progress
    timer_token_->owner = nullptr;
  }
  // Unregistering waits for deliveries in progress, so none runs into the teardown below.
  if (active_) log_bridge::unregister_receiver(this);
  active_ = false;
  // Tasks retired under the lock are collected here and destroyed only after the guard's scope
  // ends, outside the event lock.
  std::vector<TaskPtr> doomed;
  {
    EventGuard guard(lock_);
    pending_count_ = 0;
    batch_open_ = false;
    reap_retired(doomed);
    for (TaskPtr &task : tasks_.ExtractAll())
      retire(std::move(task), doomed);
  }
  doomed.clear();
  wait_for_retired();
  retired_.clear();
}

// ---- Configuration ------------------------------------------------------------

bool TCustomZorvex::LoadLibraries(const std::string &LibraryPath, bool VersionedNames) {
  if (!binding::load_media_libraries(LibraryPath, VersionedNames)) {
    LastErrorMessage = binding::media_libraries_error();
    return false;
  }
  // The log callback is installed only once the libraries are loaded, and the stored level is
  // pushed to them at once.
  log_bridge::install_callback();
  apply_log_level();
  return true;
}

void TCustomZorvex::apply_log_level() {
  // log_level_ - 1 reverses LogLevelFromEngine; the threshold is then read back from the
  // libraries, so it matches the level they accepted.
  lav::av_log_set_level(engine_to_library_level(log_level_ - 1));
  binding::library_log_threshold() = lav::av_log_get_level();
}

void TCustomZorvex::SetLogLevel(TLogLevel Value) {
  log_level_ = Value;
  // Before the libraries are loaded the level is only stored; LoadLibraries applies it.
  if (binding::media_libraries_loaded()) apply_log_level();
}

void TCustomZorvex::SetProgressInterval(int32_t Value) {
  // Values of 100 or less become 100: 50 gives 100, while 250 stays 250.
  progress_interval_ = Value <= 100 ? 100 : Value;
}

void TCustomZorvex::SetScheduler(std::shared_ptr<Scheduler> scheduler) {
  // A null scheduler falls back to a new ManualScheduler, so scheduler_ is never null.
  scheduler_ = scheduler ? std::move(scheduler) : std::make_shared<ManualScheduler>();
}

// ---- The task list --------------------------------------------------------------

void TCustomZorvex::bind_events(TFFmpeg &task) {
  task.on_progress = [this](RIveruzUVazud &sender, const ProgressInfo &progress) {
    // bind_events is given tasks this component created as TFFmpeg, so the sender is cast back to
    // that type.
    DoProgress(static_cast<TFFmpeg &>(sender), progress);
  };
  task.on_terminate = [this](RIveruzUVazud &sender) {
    DoTerminate(static_cast<TFFmpeg &>(sender));
  };
}

// Everything up to opening the input; raises the engine's errors.
bool TCustomZorvex::prepare_task(TFFmpeg &task, const std::string &FileName,
                                 TInputOptions *Options) {
  task.prepare_task();
  task.set_verbosity(log_level_ - 1);
  const uint8_t flags = task.post_hook_flags;
  task.set_post_hook_flags(
      static_cast<uint8_t>(Preview ? flags | preview_flag : flags & ~preview_flag));
  if (Options) {
    // An empty FileName in the caller's record is filled in through the pointer, and the task
    // keeps its own copy.
    if (Options->FileName.empty()) Options->FileName = FileName;
    task.InputOptions = *Options;
    ApplyInputOptions(task, *Options);
  } else {
    task.InputOptions = TInputOptions{};
  }
  return task.open_input_file(FileName);
}

int32_t TCustomZorvex::AddTask(const std::string &FileName, TInputOptions *Options) {
  if (!binding::media_libraries_loaded()) {
    LastErrorMessage = "The media libraries are not loaded";
    return -1;
  }
  auto task = std::make_unique<TFFmpeg>();
  // on_log is bound before preparing, so lines logged while opening the input already reach DoLog.
  task->on_log = [this](RIveruzUVazud &sender, int level, const std::string &message) {
    DoLog(&static_cast<TFFmpeg &>(sender), level, message);
  };
  try {
    if (!prepare_task(*task, FileName, Options)) {
      task->on_log = nullptr;
      LastErrorMessage = task->last_error;
      return -1;
    }
  } catch (const std::exception &e) {
    LastErrorMessage = e.what();
    return -1;
  }
  // The probe is attached to the context of the last opened input.
  task->Probe.AttachContext(task->input_files[task->input_file_count - 1].get());
  bind_events(*task);
  // doomed is declared before the guard, so it is destroyed after the lock is released.
  std::vector<TaskPtr> doomed;
  EventGuard guard(lock_);
  reap_retired(doomed);
  // The new task is not in the list yet, so every idle listed task parks its inputs while the new
  // one keeps its input open.
  park_idle_inputs(nullptr);
  task->serial_ = next_serial_++;
  return tasks_.Add(std::move(task));
}

void TCustomZorvex::choose_hook_mode(TFFmpeg &task, const TOutputOptions &options) {
  // CustomHook takes precedence over BeforeHook, and the PTS periods are set only when neither is
  // chosen.
  if (options.CustomHook) {
    task.on_custom_hook = [this](RIveruzUVazud &sender, TBitmap &bitmap, int32_t frame_number,
                                 int64_t pts, bool &update, bool &stop_hook) {
      DoCustomHook(static_cast<TFFmpeg &>(sender), bitmap, frame_number, pts, update, stop_hook);
    };
  } else if (options.BeforeHook) {
    task.on_before_hook = [this](RIveruzUVazud &sender, int64_t pts, THookAction &action) {
      DoBeforeHook(static_cast<TFFmpeg &>(sender), pts, action);
    };
  } else {
    task.set_hook_pts_periods(ParseHookPtsPeriods(options.VideoHookPTSPeriods));
  }
}

// Applies the record and creates the file; raises the engine's errors.
void TCustomZorvex::apply_output(TFFmpeg &task, const std::string &FileName,
                                 TOutputOptions *Options) {
  if (Options) {
    if (Options->FileName.empty()) Options->FileName = FileName;
    task.OutputOptions = *Options;
    ApplyOutputOptions(task, *Options);
    ApplyTargetPreset(task, *Options);
    choose_hook_mode(task, *Options);
  } else {
    task.OutputOptions = TOutputOptions{};
  }
  // A refused output file surfaces as FFMpegException, which SetTaskOutput turns into
  // LastErrorMessage.
  if (!task.open_output_file(FileName)) throw FFMpegException(task.last_error);
}

bool TCustomZorvex::SetTaskOutput(int32_t TaskIndex, const std::string &FileName,
                                  TOutputOptions *Options) {
  EventGuard guard(lock_);
  TFFmpeg *task = tasks_.Find(TaskIndex);
  if (!task) {
    LastErrorMessage = index_error(TaskIndex);
    return false;
  }
  // A non-negative engaged_batch_ marks a task already taken into a run; its output can no longer
  // change.
  if (task->engaged_batch_ >= 0) {
    LastErrorMessage = "Task " + std::to_string(TaskIndex) + " has already been started";
    return false;
  }
  try {
    // This task gets its inputs back and every other idle task parks, so only the task being set
    // up holds files open.
    if (task->inputs_parked()) task->reopen_parked_inputs();
    park_idle_inputs(task);
    apply_output(*task, FileName, Options);
    return true;
  } catch (const std::exception &e) {
    LastErrorMessage = e.what();
    return false;
  }
}

// Lock held. A task that waits for its start holds no open file: only the
// one being set up (keep) keeps its input open.
void TCustomZorvex::park_idle_inputs(const TFFmpeg *keep) {
  for (int32_t i = 0; i < tasks_.Count(); ++i) {
    TFFmpeg &task = tasks_.Items(i);
    if (&task != keep && task.engaged_batch_ < 0 && !task.running && !task.terminated)
      task.park_inputs();
  }
}

// Lock held, on the application thread. The run frees its inputs on its
// own thread, so a probe reader must never see a context there: the probes
// of the tasks about to start let go of theirs now and keep their figures.
void TCustomZorvex::detach_waiting_probes() {
  for (int32_t i = 0; i < tasks_.Count(); ++i) {
    TFFmpeg &task = tasks_.Items(i);
    if (task.engaged_batch_ < 0) task.Probe.DetachContext();
  }
}

bool TCustomZorvex::RemoveTask(int32_t TaskIndex) {
  std::vector<TaskPtr> doomed; // freed after the lock is released
  EventGuard guard(lock_);
  reap_retired(doomed);
  TaskPtr task = tasks_.Extract(TaskIndex);
  if (!task) {
    LastErrorMessage = index_error(TaskIndex);
    return false;
  }
  // The task leaves its batch before it is retired, so check_batch_end then sees the batch without
  // it.
  forget_in_batch(TaskIndex, *task);
  retire(std::move(task), doomed);
  check_batch_end();
  return true;
}

void TCustomZorvex::ClearTasks() {
  std::vector<TaskPtr> doomed; // freed after the lock is released
  EventGuard guard(lock_);
  reap_retired(doomed);
  for (TaskPtr &task : tasks_.ExtractAll())
    retire(std::move(task), doomed);
  LastErrorMessage.clear();
  thread_count_ = 0;
  pending_count_ = 0;
  terminated_count_ = 0;
  next_task_index_ = 0;
  check_batch_end();
}

int32_t TCustomZorvex::TaskCount() const {
  EventGuard guard(lock_);
  return tasks_.Count();
}

TFFmpeg *TCustomZorvex::Task(int32_t TaskIndex) const {
  EventGuard guard(lock_);
  return tasks_.Find(TaskIndex);
}

// ---- Library log lines ------------------------------------------------------------

void TCustomZorvex::receive_library_lines(std::vector<PostedLogLine> lines) {
  // Lines are posted to the event lock instead of being handled here; its handler passes them to
  // deliver_library_line with the lock held.
  lock_.post(std::move(lines));
}

// Runs with the event lock held.
void TCustomZorvex::deliver_library_line(const PostedLogLine &line) {
  try {
    // The task running on the logging thread is looked up by thread ID, and the library level is
    // converted to the engine's scale.
    DoLog(tasks_.FindByThreadID(line.thread), library_to_engine_level(line.level), line.text);
  } catch (...) {
    // A line that cannot be delivered is lost; the libraries must not see it.
  }
}

} // namespace tavelo
