// The packet loop: pick the input that lags most, read a packet, correct
// its time stamps, decode and dispatch it; report progress; at the end drain
// the decoders and encoders and write the trailers.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {

void RIveruzUVazud::transcode() {
  if (!reopen_parked_inputs()) { // stopped before anything was written
    for (int i = 0; i < output_file_count; ++i)
      output_targets[i].release();
    return;
  }
  RunRecords run;
  setup_run(run);
  measure_loudness(run);
  run_packet_loop(run);
  finish_run(run);
}

// The position of an output stream on its clock, in seconds.
double RIveruzUVazud::output_position(const OutputStreamRec &ost) const {
  if (ost.needs_encoding && ost.enc->codec_type == AVMEDIA_TYPE_VIDEO)
    return ost.sync_pts * av_q2d(ost.enc->time_base);
  if (ost.needs_encoding && ost.enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    // Samples waiting for a whole encoder frame count: the last part frame
    // before a recording time waits there until the end.
    const int64_t waiting = ost.audio_fifo ? lav::av_audio_fifo_size(ost.audio_fifo.get()) : 0;
    return (ost.sync_pts + waiting) / double(ost.enc->sample_rate);
  }
  return ost.last_end_ts * av_q2d(ost.stream->time_base);
}

// The file to read next, or -1 when every stream's input has ended or a
// frame limit was reached. min_output_time receives the smallest position.
int RIveruzUVazud::choose_input_file(const RunRecords &run, double &min_output_time) const {
  double min_input_time = 1e100;
  min_output_time = 1e100;
  int chosen = -1;
  for (const OutputStreamRec &ost : run.output_streams) {
    const InputStreamRec &ist = run.input_streams[ost.source];
    double opts = output_position(ost);
    double ipts = static_cast<double>(ist.current_pts);
    if (!run.files[ist.in_file].at_end) {
      if (ipts < min_input_time) {
        min_input_time = ipts;
        if (settings.run.input_sync) chosen = ist.in_file;
      }
      if (opts < min_output_time) {
        min_output_time = opts;
        if (!settings.run.input_sync) chosen = ist.in_file;
      }
    }
    int type = ost.enc->codec_type;
    if (type >= 0 && type < 4 && ost.frames_written >= max_frames[type]) return -1;
  }
  return chosen;
}

bool RIveruzUVazud::limits_reached(double min_output_time) const {
  if (settings.output.recording_time / 1000000.0 <= min_output_time) return true;
  if (settings.run.file_size_limit != 0 && output_file_count > 0 && output_files[0]->pb &&
      lav::avio_seek(output_files[0]->pb, 0, SEEK_CUR) > settings.run.file_size_limit)
    return true;
  return false;
}

// An output far longer than its inputs comes from broken time stamps that
// got past every correction; it would grow until the disk is full.
void RIveruzUVazud::check_runaway_output(const RunRecords &run) const {
  if (expected_duration_ms <= 0) return;
  for (int i = 0; i < input_file_count; ++i)
    if (input_loop[i]) return;
  const double expected = expected_duration_ms / 1000.0;
  const double limit = 2 * expected + 60;
  for (const OutputStreamRec &ost : run.output_streams) {
    const double position = output_position(ost);
    if (position > limit)
      throw FFMpegException(
          text_format("Output stream #%d:%d has reached %.0f s of an input that lasts %.0f s: "
                      "the input's time stamps are broken, so the conversion was stopped",
                      ost.out_file, ost.stream_in_file, position, expected));
  }
}

// Adds the file's offset and the stream's scale to a packet's time stamps,
// and absorbs a jump of the time stamps into the file's offset.
void RIveruzUVazud::correct_timestamps(InputStreamRec &ist, AVPacket *pkt) {
  const AVRational tb = ist.stream->time_base;
  int64_t offset = lav::av_rescale_q(input_ts_offsets[ist.in_file], AV_TIME_BASE_Q, tb);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offset;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offset;
  double scale = ist.stream_in_file < MAX_STREAMS && ist.in_file < MAX_FILES
                     ? input_ts_scales[ist.in_file][ist.stream_in_file]
                     : 0.0;
  if (scale != 0) {
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llrint(pkt->pts * scale);
    if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llrint(pkt->dts * scale);
  }
  // Containers that store no decoding times (Matroska with B-frames) are
  // judged by the presentation times, which only move back by reordering.
  const bool has_dts = pkt->dts != AV_NOPTS_VALUE;
  const int64_t stamp = has_dts ? pkt->dts : pkt->pts;
  if (stamp == AV_NOPTS_VALUE || ist.predicted_pts == AV_NOPTS_VALUE) return;
  int64_t packet_time = lav::av_rescale_q(stamp, tb, AV_TIME_BASE_Q);
  int64_t delta = packet_time - ist.predicted_pts;
  bool jump = std::llabs(delta) > settings.run.dts_delta_threshold * 1000000 ||
              (has_dts && packet_time + 1 < ist.current_pts);
  if (!jump || settings.run.copy_ts) return;
  input_ts_offsets[ist.in_file] -= delta;
  if (verbosity > 2)
    log(1, text_format("timestamp discontinuity %lld, new offset= %lld", (long long)delta,
                       (long long)input_ts_offsets[ist.in_file]));
  int64_t shift = lav::av_rescale_q(delta, AV_TIME_BASE_Q, tb);
  if (has_dts) pkt->dts -= shift;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
}

// At the end of a file: starts it again from the beginning when it loops,
// with its time stamps carried on after those already read.
bool RIveruzUVazud::restart_looping_input(RunRecords &run, int file) {
  AVFormatContext *ic = input_files[file].get();
  if (!input_loop[file] || ic->duration <= 0 || !run.files[file].read_since_restart) return false;
  if (lav::avformat_seek_file(ic, -1, INT64_MIN,
                              ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time, INT64_MAX,
                              0) < 0)
    return false;
  input_ts_offsets[file] += ic->duration;
  run.files[file].read_since_restart = false;
  return true;
}

void RIveruzUVazud::run_packet_loop(RunRecords &run) {
  PacketPtr pkt = make_packet();
  int64_t last_report = timer_start;
  while (true) {
    pause_point();
    if (stop_requested) break;
    double min_output_time;
    int file = choose_input_file(run, min_output_time);
    if (file < 0 || limits_reached(min_output_time)) break;
    check_runaway_output(run);
    AVFormatContext *ic = input_files[file].get();
    if (lav::av_read_frame(ic, pkt.get()) < 0) {
      if (restart_looping_input(run, file)) continue;
      run.files[file].at_end = true;
      if (settings.run.shortest) break;
      continue;
    }
    run.files[file].read_since_restart = true;
    if (settings.run.packet_dump)
      lav::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt.get(), settings.run.hex_dump,
                            ic->streams[pkt->stream_index]);
    if (!dispatch_packet(run, file, pkt.get())) continue;
    int64_t now = lav::av_gettime();
    if (now - last_report > progress_interval) {
      last_report = now;
      print_report(run, false);
    }
  }
}

// Hands one packet to its input stream. False when decoding failed (the
// progress check is then skipped).
bool RIveruzUVazud::dispatch_packet(RunRecords &run, int file, AVPacket *pkt) {
  struct Unref {
    AVPacket *p;
    ~Unref() { lav::av_packet_unref(p); }
  } unref{pkt};
  const InputFileRec &f = run.files[file];
  if (pkt->stream_index >= f.stream_count) return true;
  int index = f.first_stream + pkt->stream_index;
  InputStreamRec &ist = run.input_streams[index];
  if (ist.discarded) return true;
  correct_timestamps(ist, pkt);
  if (process_input_packet(run, index, pkt) >= 0) return true;
  std::string message =
      text_format("Error while decoding stream #%d.%d", ist.in_file, ist.stream_in_file);
  if (settings.run.exit_on_error) throw FFMpegException(message);
  if (verbosity >= 0) log(1, message);
  return false;
}

// A file whose trailer or last bytes could not be written is a failed run,
// not a finished one (a full disk shows up here).
void RIveruzUVazud::write_trailers() {
  std::string failure;
  for (int i = 0; i < output_file_count; ++i) {
    AVFormatContext *oc = output_files[i].get();
    int result = lav::av_write_trailer(oc);
    if (result >= 0 && oc->pb) {
      lav::avio_flush(oc->pb);
      result = oc->pb->error;
    }
    if (result < 0 && failure.empty())
      failure = text_format("Could not write output file #%d '%s': %s", i, oc->url,
                            error_reason(result).c_str());
  }
  if (!failure.empty()) throw FFMpegException(failure);
}

// An input that ends well before the length it declares (a truncated or
// damaged file) gives a finished run with a warning that says how much of it
// was converted.
void RIveruzUVazud::check_converted_length(const RunRecords &run) {
  if (stop_requested || expected_duration_ms <= 0) return;
  double wanted = expected_duration_ms / 1000.0;
  for (int i = 0; i < input_file_count; ++i)
    if (input_loop[i]) return;
  if (input_file_count > 0) wanted -= input_openings[0].start_time / 1000000.0;
  if (settings.output.recording_time != std::numeric_limits<int64_t>::max())
    wanted = std::min(wanted, settings.output.recording_time / 1000000.0);
  double reached = 0;
  for (const InputStreamRec &ist : run.input_streams)
    if (!ist.discarded) reached = std::max(reached, ist.current_pts / 1000000.0);
  if (wanted - reached <= std::max(1.0, 0.1 * wanted)) return;
  warning_message = text_format("Only %.1f s of %.1f s could be converted: the input ends early "
                                "(it may be truncated or damaged)",
                                reached, wanted);
  log(0, warning_message);
}

void RIveruzUVazud::finish_run(RunRecords &run) {
  for (int i = 0; i < static_cast<int>(run.input_streams.size()); ++i)
    if (run.input_streams[i].needs_decoding) process_input_packet(run, i, nullptr);
  write_trailers();
  print_report(run, true);
  complete_outputs(run);
  check_converted_length(run);
  finished = !stop_requested;
}

} // namespace tavelo
