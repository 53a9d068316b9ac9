/*
 * Runs the life cycle of one conversion task. prepare_task resets the settings and creates the
 * option holders. start_task checks that there are inputs and outputs, then runs run_task on the
 * caller's thread or on a worker. run_task wraps transcode, frees the task's resources and reports
 * through notify_terminated. Stop, pause and resume work through atomic flags and the pause gate
 * the worker passes. The error helpers turn library codes into the texts that are logged and kept
 * in error_message.
 */
#include "engine/engine.h"

#include "binding/library_error.h"
#include "binding/log_threshold.h"
#include "engine/engine_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace tavelo {

RIveruzUVazud::RIveruzUVazud() { reset_settings(); }

RIveruzUVazud::~RIveruzUVazud() {
  request_stop();
  // Never free what a running worker still uses: wait for it to end. The
  // worker itself may destroy its engine from on_terminate; it must not
  // wait for itself then.
  wait_for_worker();
  free_task_resources();
}

// Waits for the worker and for the terminate thread, but skips the thread making this call.
void RIveruzUVazud::wait_for_worker() {
  for (auto *thread : {worker_thread_.get(), terminate_thread_.get()})
    if (thread && !thread->is_current()) thread->wait();
}

void RIveruzUVazud::prepare_task() {
  // With the libraries not loaded, nothing is reset at all, settings included.
  if (!binding::media_libraries_loaded()) return;
  // Waits first, so the thread objects and resources are not freed under a running worker.
  wait_for_worker();
  worker_thread_.reset();
  terminate_thread_.reset();
  free_task_resources();
  reset_settings();
  running = false;
  stop_requested = false;
  finished = false;
  terminated = false;
  expected_duration_ms = -1;
  // One blank codec context per media type, plus a format context and a 16x16 YUV420P scaler, hold
  // the generic option values.
  for (int i = 0; i < CODEC_TYPE_COUNT; ++i) {
    codec_defaults[i].reset(lav::avcodec_alloc_context3(nullptr));
    if (codec_defaults[i]) codec_defaults[i]->codec_type = static_cast<AVMediaType>(i);
  }
  format_defaults.reset(lav::avformat_alloc_context());
  scaler_defaults.reset(lav::sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                            settings.sws_flags, nullptr, nullptr, nullptr));
}

void RIveruzUVazud::reset_settings() {
  settings = Settings{};
  generic_options.clear();
  generic_option_names.clear();
  if (frame_hook_list.empty()) hook_words.clear(); // no hook points into them any more
  input_file_count = 0;
  output_file_count = 0;
  stream_map_count = 0;
  meta_data_map_count = 0;
  input_ts_offsets.fill(0);
  for (auto &row : input_ts_scales)
    row.fill(0.0);
  max_frames.fill(2147483647);
  video_bytes = 0;
  audio_bytes = 0;
  header_bytes = 0;
  frames_duplicated = 0;
  frames_dropped = 0;
  verbosity = 1;
  thread_count = 1;
  encode_buffer_size = 262144;
  expected_duration_ms = -1;
  failed = false;
  post_hook_flags = 0;
  hook_state.reset();
}

void RIveruzUVazud::free_task_resources() {
  if (!binding::media_libraries_loaded()) return;
  for (auto &defaults : codec_defaults)
    defaults.reset();
  format_defaults.reset();
  scaler_defaults.reset();
  // Each file's stream list is cleared before the file, and the file before its target is
  // released. Inputs are closed only after inputs_closing has let go of what points into them.
  for (int i = 0; i < output_file_count; ++i) {
    output_streams[i].clear();
    output_files[i].reset();     // frees the streams (and closes a file the library opened)
    output_targets[i].release(); // removes a file that was not finished or kept
  }
  output_file_count = 0;
  if (input_file_count > 0) inputs_closing();
  for (int i = 0; i < input_file_count; ++i) {
    input_decoders[i].clear();
    input_files[i].reset();
  }
  input_file_count = 0;
  report_state.close_video_stats();
  frame_hook_release(frame_hook_list);
  hooks_in_use = false;
  hook_state.reset();
}

void RIveruzUVazud::fail_start(const std::string &message) {
  free_task_resources();
  log(-1, message);
  failed = true;
  error_message = message;
  notify_terminated();
}

WorkerThread *RIveruzUVazud::start_task(bool use_thread, TThreadPriority priority) {
  // A start is refused while running, after termination, or once stop_task has made its terminate
  // thread; prepare_task clears all three.
  if (running || terminated || terminate_thread_) return nullptr;
  if (output_file_count <= 0) {
    fail_start("Must supply at least one output file");
    return nullptr;
  }
  if (input_file_count == 0) {
    fail_start("Must supply at least one input file");
    return nullptr;
  }
  running = true;
  stop_requested = false;
  finished = false;
  terminated = false;
  if (!use_thread) {
    // Without a thread, this returns only after run_task has freed everything and raised
    // on_terminate.
    run_task();
    return nullptr;
  }
  // The worker is created but not started. worker_attached_ allows pause_task to close the gate.
  worker_thread_ = std::make_unique<WorkerThread>([this] { run_task(); }, priority);
  worker_attached_ = true;
  return worker_thread_.get();
}

void RIveruzUVazud::run_task() {
  finished = false;
  warning_message.clear();
  binding::take_library_error(); // what an earlier task on this thread left
  try {
    transcode();
    // A run ended by request_stop returns normally but is not marked finished.
    finished = !stop_requested;
  } catch (const std::exception &e) {
    error_message = with_library_reason(e.what());
    log(-1, error_message);
    failed = true;
  } catch (...) {
    log(-1, "Unknown error");
    error_message = "Unknown error";
    failed = true;
  }
  // Resources are freed before notify_terminated, because the terminate handler may destroy the
  // engine.
  free_task_resources();
  notify_terminated();
}

void RIveruzUVazud::request_stop() {
  stop_requested = true;
  // Opening the gate wakes a paused worker so that it sees stop_requested.
  pause_gate_.open();
}

void RIveruzUVazud::stop_task() {
  if (running) {
    request_stop();
    return;
  }
  // For a task that never started, a separate idle-priority thread releases the reserved output
  // names and reports termination.
  if (terminated || terminate_thread_) return;
  stop_requested = true;
  terminate_thread_ = std::make_unique<WorkerThread>(
      [this] {
        for (int i = 0; i < output_file_count; ++i)
          output_targets[i].release(); // the reserved names are free again
        notify_terminated();
      },
      tpIdle);
  terminate_thread_->start();
}

void RIveruzUVazud::pause_task() {
  // Only a task running on a worker thread can be paused.
  if (worker_attached_) pause_gate_.close();
}

void RIveruzUVazud::resume_task() { pause_gate_.open(); }

void RIveruzUVazud::notify_terminated() {
  running = false;
  worker_attached_ = false;
  if (terminated.exchange(true)) return; // termination is reported once
  // The handler may destroy this engine, and with it on_terminate: call a copy.
  if (TerminateSlot slot = on_terminate) slot(*this);
}

void RIveruzUVazud::set_verbosity(int level) {
  verbosity = level;
  // Sets both the libraries' own level, when they are loaded, and the binding's threshold.
  int library_level = engine_to_library_level(level);
  if (binding::media_libraries_loaded()) lav::av_log_set_level(library_level);
  binding::library_log_threshold() = library_level;
}

void RIveruzUVazud::log(int level, const std::string &message) {
  if (on_log) on_log(*this, level, message);
}

std::string RIveruzUVazud::describe_error(const std::string &text, int code) {
  const char *format = "%s: Error while opening file";
  // Chooses a text by error code; any other code keeps the generic opening text.
  if (code == AVERROR_INVALIDDATA || code == AVERROR(EILSEQ))
    format = "%s: Unknown format";
  else if (code == AVERROR(EDOM))
    format = "%s: Incorrect image filename syntax.\r\n"
             "Use '%%d' to specify the image number:\r\n"
             "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\r\n"
             "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.";
  else if (code == AVERROR(EINVAL))
    format = "%s: Error while parsing header";
  else if (code == AVERROR(ENOMEM))
    format = "%s: memory allocation error occurred";
  else if (code == AVERROR(EIO))
    format = "%s: I/O error occurred\r\n"
             "Usually that means that input file is truncated and/or corrupted.";
  else if (code == AVERROR(ENOENT))
    format = "%s: no such file or directory";
  // The first snprintf measures the length, and the second writes into a buffer with room for the
  // terminator. The %% in the formats print as single percent signs.
  int size = std::snprintf(nullptr, 0, format, text.c_str());
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, text.c_str());
  // The generic text says nothing of the cause: add the library's.
  if (code < 0 && std::string_view(format).ends_with("Error while opening file"))
    out += " (" + error_reason(code) + ")";
  return out;
}

std::string RIveruzUVazud::with_library_reason(const std::string &message) {
  std::string line = binding::take_library_error();
  // The message is returned unchanged when no line was logged or the line is already in it.
  if (line.empty() || message.find(line) != std::string::npos) return message;
  return message + " [" + line + "]";
}

std::string RIveruzUVazud::error_reason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (binding::media_libraries_loaded() && lav::av_strerror(code, text, sizeof text) == 0)
    return text;
  // If the library cannot name the code, small negative codes are read as negated errno values, so
  // -2 gives the system text for ENOENT. Anything else becomes "error N".
  if (code < 0 && code > -4096) return std::generic_category().message(-code);
  return "error " + std::to_string(code);
}

} // namespace tavelo
