/*
 * Builds the periodic progress line and the closing summary from a run's output streams, and
 * writes per-frame video statistics to a file. print_report() walks the output streams. The first
 * video stream supplies the frame count, fps, quantiser and the optional quantiser histogram and
 * PSNR, while later video streams add only their quantiser. The reported time is the smallest
 * positive stream end time and is kept from moving backwards through report_state. The line goes
 * to on_progress as values or, without a handler, to the log as text. write_video_stats() opens
 * its file on first use and throws if that fails.
 */
#include "engine/report.h"

#include "engine/engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace tavelo {

// unique_ptr calls this deleter only for a non-null pointer.
void VideoStatsFileCloser::operator()(FILE *file) const { lav::my_fclose(file); }

namespace {

constexpr double lambda_per_qp = FF_QP2LAMBDA;
// Larger than any real position; duration_ms() turns it into 0.
constexpr double no_time_yet = 1e10; // seconds; the report time before any stream has one

// A report line: a zero-filled buffer that each part is appended to.
class ReportLine {
public:
  template <typename... Args> void append(const char *format, Args... args) {
    // The buffer starts zero-filled, so strlen gives the end of what was written; once it is full,
    // later parts are dropped and snprintf truncates the last one.
    const size_t used = std::strlen(text_);
    if (used + 1 < sizeof text_)
      lav::my_snprintf(text_ + used, sizeof text_ - used, format, args...);
  }
  const char *c_str() const { return text_; }

private:
  char text_[1024] = {};
};

// For example, a normalized error of 0.001 gives 30 dB; an error of zero gives infinity.
double psnr(double normalized_error) { return -10.0 * std::log10(normalized_error); }

bool is_video(const OutputStreamRec &ost) {
  // The encoder's type is used when there is one; a copied stream falls back to its codec
  // parameters.
  if (ost.enc) return ost.enc->codec_type == AVMEDIA_TYPE_VIDEO;
  return ost.stream && ost.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// The quantiser of the stream's last coded frame; -1 for stream copy.
float quantiser(const OutputStreamRec &ost) {
  return ost.needs_encoding ? static_cast<float>(ost.coded.quality / lambda_per_qp) : -1.0f;
}

// Seconds up to the end of the stream's last written packet.
double stream_time(const OutputStreamRec &ost) {
  // For example, last_end_ts 90000 in time base 1/90000 gives 1.0 s.
  return ost.stream ? ost.last_end_ts * av_q2d(ost.stream->time_base) : 0.0;
}

// Bytes written to the first output file so far.
int64_t output_size(const RIveruzUVazud &engine) {
  AVFormatContext *oc = engine.output_files[0].get();
  if (!oc || !oc->pb) return 0;
  const int64_t size = lav::avio_size(oc->pb);
  // When the size is unknown (negative), the current write position is used instead.
  return size >= 0 ? size : lav::avio_seek(oc->pb, 0, SEEK_CUR);
}

void append_qp_histogram(ReportLine &line, std::array<int32_t, 52> &histogram,
                         const OutputStreamRec &ost) {
  // Counts once per report, not per frame; a quantiser outside 0..51 is shown but not counted.
  const int qp = static_cast<int>(std::nearbyint(ost.coded.quality / lambda_per_qp));
  if (qp >= 0 && qp < static_cast<int>(histogram.size())) ++histogram[qp];
  // Only bins 0..31 are shown, each as the hex digit of round(log2(count + 1)): 0 gives 0 and 15
  // gives 4.
  for (int j = 0; j < 32; ++j)
    line.append("%X", static_cast<int>(std::nearbyint(std::log2(histogram[j] + 1.0))));
}

// Per plane the last frame's PSNR, or with is_last the whole run's.
void append_psnr(ReportLine &line, const OutputStreamRec &ost, bool is_last) {
  const AVCodecContext *enc = ost.enc;
  double error_sum = 0, scale_sum = 0;
  line.append("PSNR=");
  for (int j = 0; j < 3; ++j) {
    // The scale is the frame's pixel count times 255²; chroma planes use a quarter of it, and the
    // total takes the sums of errors and scales.
    double scale = enc->width * static_cast<double>(enc->height) * 255.0 * 255.0;
    double error = static_cast<double>(ost.coded.error[j]);
    if (is_last) {
      error = static_cast<double>(enc->error[j]);
      // For the whole run, the encoder's accumulated error is divided by the scale of every frame
      // written.
      scale *= static_cast<double>(ost.frames_written);
    }
    if (j > 0) scale /= 4;
    error_sum += error;
    scale_sum += scale;
    line.append("%c:%2.2f ", "YUV"[j], psnr(error / scale));
  }
  line.append("*:%2.2f ", psnr(error_sum / scale_sum));
}

int32_t duration_ms(double ti) {
  if (ti >= no_time_yet) return 0;
  // For example, 12.3456 s gives 12345 ms; the value is capped at INT32_MAX.
  return static_cast<int32_t>(std::min(std::trunc(ti * 1000), static_cast<double>(INT32_MAX)));
}

// The part of the report about the first video output stream. False when
// it has not written a frame yet: then there is no report at all.
bool report_first_video(RIveruzUVazud &engine, const OutputStreamRec &ost, bool is_last,
                        ReportLine &line, ProgressInfo &info) {
  // Returning false drops the entire report, including the last one.
  if (ost.frames_written < 1) return false;
  const double t = (lav::av_gettime() - engine.timer_start) / 1000000.0;
  info.frame_number = static_cast<int32_t>(ost.frames_written);
  // fps stays 0 during the first second; 250 frames in 9.8 s gives 26 after rounding.
  info.fps = t > 1.0 ? static_cast<int32_t>(ost.frames_written / t + 0.5) : 0;
  info.quality = quantiser(ost);
  line.append("frame=%5d fps=%3d q=%3.1f ", info.frame_number, info.fps,
              static_cast<double>(info.quality));
  if (is_last) line.append("L");
  if (engine.settings.run.qp_histogram)
    append_qp_histogram(line, engine.report_state.qp_histogram, ost);
  if (ost.enc && (ost.enc->flags & AV_CODEC_FLAG_PSNR)) append_psnr(line, ost, is_last);
  return true;
}

// Completes the line with size, time and bit rate and hands it on: to the
// progress handler as values, or without one to the log as text.
void deliver_report(RIveruzUVazud &engine, ReportLine &line, ProgressInfo &info, double ti) {
  const double total = static_cast<double>(info.current_size);
  // For example, 1,000,000 bytes over 10 s gives 800 kbit/s.
  const double bit_rate = total * 8 / ti / 1000;
  line.append("size=%8.0fkB time=%0.2f bitrate=%6.1fkbits/s", total / 1024, ti, bit_rate);
  if (engine.verbosity > 1)
    line.append(" dup=%d drop=%d", engine.frames_duplicated.load(), engine.frames_dropped.load());
  info.current_duration_ms = duration_ms(ti);
  info.bit_rate_kbps = static_cast<float>(bit_rate);
  if (engine.on_progress)
    engine.on_progress(engine, info);
  else if (engine.verbosity >= 0)
    engine.log(1, line.c_str());
}

void log_summary(RIveruzUVazud &engine, int64_t total_size) {
  const double video = static_cast<double>(engine.video_bytes);
  const double audio = static_cast<double>(engine.audio_bytes);
  const double headers = static_cast<double>(engine.header_bytes);
  const double raw = video + audio + headers;
  // For example, 1050 kB written against 1000 kB of streams and headers gives 5%; with nothing
  // counted, the overhead is 0.
  const double overhead = raw > 0 ? (static_cast<double>(total_size) - raw) * 100.0 / raw : 0.0;
  ReportLine line;
  line.append("video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
              video / 1024, audio / 1024, headers / 1024, overhead);
  engine.log(1, line.c_str());
}

} // namespace

void RIveruzUVazud::print_report(const RunRecords &run, bool is_last) {
  ReportLine line;
  ProgressInfo info;
  info.current_size = output_size(*this);
  info.total_duration_ms = expected_duration_ms;
  double ti = no_time_yet;
  bool video_seen = false;
  for (const OutputStreamRec &ost : run.output_streams) {
    // Comes before the first-video branch so the stream that sets video_seen does not also add a
    // lone q=.
    if (is_video(ost) && video_seen) line.append("q=%2.1f ", static_cast<double>(quantiser(ost)));
    if (is_video(ost) && !video_seen) {
      if (!report_first_video(*this, ost, is_last, line, info)) return;
      video_seen = true;
    }
    const double t = stream_time(ost);
    // The earliest positive end time among all streams; streams at zero are skipped.
    if (t > 0 && t < ti) ti = t;
  }
  // A floor of 0.01 s keeps the bit-rate division finite.
  if (ti < 0.01) ti = 0.01;
  if (ti < no_time_yet) {
    ti = std::max(ti, report_state.reported_seconds);
    report_state.reported_seconds = ti;
  }
  // Progress goes out whenever a handler exists; without one, only when verbose or for the last
  // report.
  if (on_progress || verbosity > 0 || is_last) deliver_report(*this, line, info, ti);
  if (is_last && verbosity >= 0 && on_log) log_summary(*this, info.current_size);
}

namespace {

FILE *video_stats_file(RIveruzUVazud &engine) {
  VideoStatsFile &file = engine.report_state.video_stats_file;
  if (!file) {
    const std::string &name = engine.settings.run.vstats_file;
    file.reset(lav::my_fopen(name.c_str(), "w"));
    // The file stays in report_state, so every later call appends to the same file.
    if (!file) throw FFMpegException("fopen fail: " + name);
  }
  return file.get();
}

} // namespace

void RIveruzUVazud::write_video_stats(const OutputStreamRec &ost, int frame_size) {
  // Opened before the type check, so a call for a non-video stream still creates the file.
  FILE *file = video_stats_file(*this);
  const AVCodecContext *enc = ost.enc;
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  lav::my_fprintf(file, "frame= %5d q= %2.1f ", static_cast<int>(ost.frames_written),
                  ost.coded.quality / lambda_per_qp);
  if (enc->flags & AV_CODEC_FLAG_PSNR) {
    const double scale = enc->width * static_cast<double>(enc->height) * 255.0 * 255.0;
    lav::my_fprintf(file, "PSNR= %6.2f ", psnr(static_cast<double>(ost.coded.error[0]) / scale));
  }
  lav::my_fprintf(file, "f_size= %6d ", frame_size);
  const double time_base = av_q2d(enc->time_base);
  // For video, sync_pts counts frames in the encoder's time base, with a floor of 0.01 s.
  const double ti1 = std::max(static_cast<double>(ost.sync_pts) * time_base, 0.01);
  const double bytes = static_cast<double>(video_bytes);
  lav::my_fprintf(file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                  bytes / 1024, ti1, frame_size * 8 / time_base / 1000, bytes * 8 / ti1 / 1000);
  lav::my_fprintf(file, "type= %c\n", ost.coded.picture_type);
}

} // namespace tavelo
