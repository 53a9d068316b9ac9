// RIveruzUVazud: one conversion task. It holds the option settings of its
// task, the input and output files opened for it and, while it runs, the run
// state; it reports through five event slots and never talks to a user
// interface directly.
#pragma once

#include "binding/frame_hook.h"
#include "engine/av_ptr.h"
#include "engine/ffmpeg_exception.h"
#include "engine/settings.h"
#include "engine/worker_thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavelo {

class TBitmap;

inline constexpr int MAX_FILES = 20;
inline constexpr int MAX_STREAMS = 20;
inline constexpr int MAX_STREAM_MAPS = MAX_FILES * MAX_STREAMS;
inline constexpr int MAX_META_DATA_MAPS = 20;
inline constexpr int CODEC_TYPE_COUNT = 5;  // video, audio, data, subtitle, attachment

enum THookAction : int32_t { haContinue = 0, haIgnore = 1, haStop = 2 };

struct StreamMapEntry {
  int32_t map_file = 0, map_stream = 0, sync_file = 0, sync_stream = 0;
};

struct MetaDataMapEntry {
  int32_t out_file = 0, in_file_of_map = 0;
};

// The values of one progress report.
struct ProgressInfo {
  int32_t frame_number = -1;
  int32_t fps = -1;
  int32_t current_duration_ms = 0;
  float quality = -1.0f;
  float bit_rate_kbps = 0.0f;
  int64_t current_size = 0;
  int32_t total_duration_ms = -1;
};

class RIveruzUVazud;

using LogSlot = std::function<void(RIveruzUVazud &sender, int level, const std::string &message)>;
using ProgressSlot = std::function<void(RIveruzUVazud &sender, const ProgressInfo &progress)>;
using TerminateSlot = std::function<void(RIveruzUVazud &sender)>;
using BeforeHookSlot =
    std::function<void(RIveruzUVazud &sender, int64_t pts, THookAction &hook_action)>;
using CustomHookSlot =
    std::function<void(RIveruzUVazud &sender, TBitmap &bitmap, int32_t frame_number, int64_t pts,
                       bool &update, bool &stop_hook)>;

class RIveruzUVazud {
public:
  RIveruzUVazud();
  RIveruzUVazud(const RIveruzUVazud &) = delete;
  RIveruzUVazud &operator=(const RIveruzUVazud &) = delete;
  virtual ~RIveruzUVazud();

  // Life cycle.
  void prepare_task();
  void reset_settings();
  void free_task_resources();
  // Starts the run. Without a thread the run happens on the caller's thread
  // and nullptr is returned. With a thread, the returned worker is created
  // suspended: the caller starts it. Returns nullptr without doing anything
  // when the task is running or has terminated.
  WorkerThread *start_task(bool use_thread, TThreadPriority priority);
  void run_task();
  void request_stop();
  void pause_task();
  void resume_task();
  void notify_terminated();
  // The per-task stop: a running task is asked to stop; a task that never
  // started is terminated from a short-lived idle-priority thread.
  void stop_task();
  void set_verbosity(int level);

  // The worker parks here while the task is paused. Called at the top of each
  // pass of the packet loop and between repeated frames, where no lock is held.
  void pause_point() { pause_gate_.pass(); }

  static std::string describe_error(const std::string &text, int code);

  // Logs at the given level through on_log, if assigned.
  void log(int level, const std::string &message);

  // Event slots, raised on the thread that runs the task.
  LogSlot on_log;
  ProgressSlot on_progress;
  TerminateSlot on_terminate;
  BeforeHookSlot on_before_hook;
  CustomHookSlot on_custom_hook;

  // Run state. The controller writes stop_requested; the worker reads it.
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> terminated{false};
  std::atomic<bool> failed{false};
  std::string error_message;  // written by the run before terminated is set
  std::string last_error;
  int32_t expected_duration_ms = -1;
  int64_t progress_interval = 500000;   // microseconds
  int64_t post_hook_interval = 100000;  // microseconds
  uint8_t post_hook_flags = 0;
  int32_t verbosity = 1;

  Settings settings;

  // Files, maps and per-file tables.
  std::array<InputFormatPtr, MAX_FILES> input_files;
  int32_t input_file_count = 0;
  std::array<OutputFormatPtr, MAX_FILES> output_files;
  int32_t output_file_count = 0;
  std::array<StreamMapEntry, MAX_STREAM_MAPS> stream_maps{};
  int32_t stream_map_count = 0;
  std::array<MetaDataMapEntry, MAX_META_DATA_MAPS> meta_data_maps{};
  int32_t meta_data_map_count = 0;
  std::array<int64_t, MAX_FILES> input_ts_offsets{};
  std::array<std::array<double, MAX_STREAMS>, MAX_FILES> input_ts_scales{};
  std::array<int32_t, 4> max_frames{};

  // Counters, zeroed by reset_settings.
  std::atomic<int64_t> video_bytes{0}, audio_bytes{0}, header_bytes{0};
  std::atomic<int32_t> frames_duplicated{0}, frames_dropped{0};
  int64_t timer_start = 0;
  int32_t encode_buffer_size = 262144;

  // Holders of generic option values, created by prepare_task.
  std::array<CodecContextPtr, CODEC_TYPE_COUNT> codec_defaults;
  OutputFormatPtr format_defaults;
  SwsPtr scaler_defaults;

  // Frame hooks added by option vhook.
  FrameHookList frame_hook_list;
  bool hooks_in_use = false;

  bool has_worker_thread() const { return worker_attached_; }
  bool is_paused() const { return pause_gate_.is_closed(); }

protected:
  // The transcode itself; raises FFMpegException on failure.
  virtual void transcode();

private:
  void fail_start(const std::string &message);
  void wait_for_worker();

  // worker_thread_ and terminate_thread_ are created and destroyed by the
  // controller only; worker_attached_ is the "worker is set" flag that
  // notify_terminated clears from the worker's side.
  std::unique_ptr<WorkerThread> worker_thread_;
  std::unique_ptr<WorkerThread> terminate_thread_;
  std::atomic<bool> worker_attached_{false};
  PauseGate pause_gate_;
};

}  // namespace tavelo
