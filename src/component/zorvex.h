// TZorvex: the non-visual conversion component. It keeps a list of tasks
// (one engine each, with one input and one or more outputs), runs them on
// worker threads or on the application thread, and reports what they do
// through five events.
//
// Threads. Configuration, the task list and LastErrorMessage belong to the
// application thread. Events are raised on the thread that runs the task (a
// worker, the application thread for unthreaded runs, or a short-lived
// thread that reports a task stopped before it ran); OnLog, OnProgress and
// OnTerminate are serialised by the component's re-entrant event lock, the
// two hook events are not. A library log line that arrives while another
// thread holds the lock is handed to that thread, which raises OnLog for it
// before it lets the lock go. A handler may call back into the component
// (for example ClearTasks from OnTerminate); it must not destroy the
// component.
//
// Failures never raise: operations return false or -1 and leave the reason
// in LastErrorMessage.
#pragma once

#include "component/av_probe.h"
#include "component/event_lock.h"
#include "component/event_slot.h"
#include "component/ffmpeg_task.h"
#include "component/log_bridge.h"
#include "component/scheduler.h"
#include "component/task_options.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavelo {

class TBitmap;

enum TLogLevel { llQuiet, llError, llInfo, llDebug, llAll };

// The engine's and libraries' scale (-1 .. 3 and above) to TLogLevel.
TLogLevel LogLevelFromEngine(int level);

// The four lowest thread priorities, tpIdle .. tpNormal.
using TConvertPriority = TThreadPriority;

using TBeforeHookEvent =
    std::function<void(int32_t AIndex, int64_t APTS, THookAction &AHookAction)>;
using TCustomHookEvent = std::function<void(int32_t AIndex, TBitmap &ABitmap, int32_t AFrameNumber,
                                            int64_t APTS, bool &AUpdate, bool &AStopHook)>;
using TLogEvent = std::function<void(int32_t AIndex, TLogLevel ALogLevel, const std::string &AMsg)>;
using TProgressEvent = std::function<void(int32_t AIndex, int32_t AFrameNumber, int32_t AFPS,
                                          int32_t ACurrentDuration, float AQuality, float ABitRate,
                                          int64_t ACurrentSize, int32_t ATotalOutputDuration)>;
using TTerminateEvent = std::function<void(int32_t AIndex, bool AFinished, bool AException,
                                           const std::string &AMessage)>;

class TCustomZorvex : private LibraryLogReceiver {
public:
  TCustomZorvex(const TCustomZorvex &) = delete;
  TCustomZorvex &operator=(const TCustomZorvex &) = delete;
  virtual ~TCustomZorvex();

  // ---- Configuration (application thread) ----------------------------------
  // Binds the libraries from LibraryPath (all or nothing) and installs the
  // library log callback with the current log level. Harmless to repeat.
  bool LoadLibraries(const std::string &LibraryPath, bool VersionedNames);
  TLogLevel GetLogLevel() const { return log_level_; }
  void SetLogLevel(TLogLevel Value);
  int32_t GetProgressInterval() const { return progress_interval_; }
  // Milliseconds; values up to 100 become 100.
  void SetProgressInterval(int32_t Value);
  std::string GetVersion() const { return "2.2c"; }
  // Installs the timers of unthreaded runs; nullptr restores the default, a
  // ManualScheduler that the application pumps (see GetScheduler).
  void SetScheduler(std::shared_ptr<Scheduler> scheduler);
  std::shared_ptr<Scheduler> GetScheduler() const { return scheduler_; }

  std::string About;
  std::string LastErrorMessage;
  TConvertPriority ThreadPriority = tpNormal; // values above tpNormal count as tpNormal
  bool Preview = false;                       // bit 0 of each new task's post_hook_flags

  // May be assigned at any time; a handler being raised finishes its call.
  EventSlot<TBeforeHookEvent> OnBeforeHook;
  EventSlot<TCustomHookEvent> OnCustomHook;
  EventSlot<TLogEvent> OnLog;
  EventSlot<TProgressEvent> OnProgress;
  EventSlot<TTerminateEvent> OnTerminate;

  TAVProbe Probe; // for the application's own use

  // ---- The task list (application thread) ----------------------------------
  // A task for one input file: its index, or -1.
  int32_t AddTask(const std::string &FileName, TInputOptions *Options = nullptr);
  // Adds one output file to a task; false on failure. The task keeps what
  // was applied before the failure.
  bool SetTaskOutput(int32_t TaskIndex, const std::string &FileName,
                     TOutputOptions *Options = nullptr);
  // Later tasks move up by one. A task that still runs is stopped and freed
  // once it has ended; it raises no more events.
  bool RemoveTask(int32_t TaskIndex);
  void ClearTasks();
  int32_t TaskCount() const;
  // The task at an index, or nullptr. Valid until the list changes.
  TFFmpeg *Task(int32_t TaskIndex) const;

  // ---- Running -----------------------------------------------------------
  // ThreadCount >= 1: up to that many tasks at once on worker threads, in
  // list order. <= 0: one after another on the application thread, each
  // started by a 100 ms timer of the scheduler.
  void StartTasks(int32_t ThreadCount);
  void StopTasks();
  void PauseTasks();
  void ResumeTasks();

protected:
  // The events reach the component through its virtual dispatchers, so it
  // must be complete before the first event and stay complete until the
  // last: the most derived class calls Activate() at the end of its
  // constructor and Shutdown() at the start of its destructor.
  TCustomZorvex();
  // Starts receiving library log lines.
  void Activate();
  // Stops receiving library log lines, stops every task, waits until all of
  // them have ended and frees them. Harmless to repeat.
  void Shutdown();

  virtual void DoBeforeHook(TFFmpeg &task, int64_t pts, THookAction &hook_action);
  virtual void DoCustomHook(TFFmpeg &task, TBitmap &bitmap, int32_t frame_number, int64_t pts,
                            bool &update, bool &stop_hook);
  // task: nullptr for a library line from a thread that runs no task.
  virtual void DoLog(TFFmpeg *task, int level, const std::string &message);
  virtual void DoProgress(TFFmpeg &task, const ProgressInfo &progress);
  virtual void DoTerminate(TFFmpeg &task);

  void StartNextTask();
  void StartTask(TFFmpeg &task);

private:
  // Keeps delayed starts from reaching a destroyed component.
  struct TimerToken {
    std::recursive_mutex mutex; // held while a delayed start runs; protects owner
    TCustomZorvex *owner = nullptr;
  };
  using TaskPtr = std::unique_ptr<TFFmpeg>;

  // zorvex.cpp
  void receive_library_lines(std::vector<PostedLogLine> lines) override;
  void deliver_library_line(const PostedLogLine &line);
  void bind_events(TFFmpeg &task);
  bool prepare_task(TFFmpeg &task, const std::string &FileName, TInputOptions *Options);
  void apply_output(TFFmpeg &task, const std::string &FileName, TOutputOptions *Options);
  void park_idle_inputs(const TFFmpeg *keep);
  void detach_waiting_probes();
  void choose_hook_mode(TFFmpeg &task, const TOutputOptions &options);
  void apply_log_level();

  // zorvex_run.cpp
  bool begin_start(TFFmpeg &task);
  void schedule_start(const TFFmpeg &task);
  void start_scheduled(uint64_t serial, int64_t batch);
  void report_termination(TFFmpeg &task);
  void count_termination(TFFmpeg &task);
  void advance_batch();
  void check_batch_end();
  void raise_terminate(int32_t index, bool finished, bool failed, const std::string &message);
  void forget_in_batch(int32_t index, const TFFmpeg &task);
  void retire(TaskPtr task, std::vector<TaskPtr> &doomed);
  void reap_retired(std::vector<TaskPtr> &doomed);
  TFFmpeg *find_retired(uint64_t serial) const;
  void mark_reported(TFFmpeg &task);
  void wait_for_retired();
  TThreadPriority worker_priority() const;

  TLogLevel log_level_ = llInfo;
  int32_t progress_interval_ = 500;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<TimerToken> timer_token_ = std::make_shared<TimerToken>();
  bool active_ = false; // registered for library log lines

  mutable EventLock lock_;
  // Guarded by lock_ (the list also changes only under it):
  TFFmpegList tasks_;
  int32_t next_task_index_ = -1;
  int32_t thread_count_ = 0;
  int32_t terminated_count_ = 0;
  int32_t pending_count_ = 0;
  int64_t batch_ = 0;       // numbers the StartTasks calls
  bool batch_open_ = false; // the batch-end notification is still due
  uint64_t next_serial_ = 1;
  // Tasks removed while they still ran, until their termination has been
  // handled. Changed under lock_; their reported_ flags change under
  // retire_mutex_, signalled by retired_done_.
  std::vector<TaskPtr> retired_;
  std::mutex retire_mutex_;
  std::condition_variable retired_done_;
};

class TZorvex final : public TCustomZorvex {
public:
  TZorvex() { Activate(); }
  ~TZorvex() override { Shutdown(); }
};

} // namespace tavelo
