// The progress report (its line, its event values and the final summary)
// and the video statistics file.
#include "engine/engine.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tavelo;

namespace {

// A captured log entry. The defaulted equality lets whole vectors of lines be compared, and the
// stream operator below lets gtest print them on failure.
struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine &) const = default;
};

std::ostream &operator<<(std::ostream &out, const LogLine &line) {
  return out << line.level << ": \"" << line.text << "\"";
}

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
    engine.on_log = [this](RIveruzUVazud &, int level, const std::string &text) {
      log.push_back({level, text});
    };
    // A ninth stream would make the vector reallocate and leave the references returned earlier
    // dangling.
    run.output_streams.reserve(8); // add_stream hands out references
  }

  // The first output file, holding `bytes` bytes so far.
  void open_output(int64_t bytes) {
    const std::string path = dir.file("out.mkv");
    // The bytes are written before the context is made. The context's I/O handle then opens that
    // same file for reading, and output_files[0] takes ownership of the context.
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(bytes), 'x');
    AVFormatContext *oc = nullptr;
    ASSERT_GE(lav::avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()), 0);
    engine.output_files[0].reset(oc);
    engine.output_file_count = 1;
    ASSERT_GE(lav::avio_open(&oc->pb, path.c_str(), AVIO_FLAG_READ), 0);
  }

  // An encoded stream of the output file, 64x48 at 25 frames per second,
  // whose packets reach `seconds`; a stream copy when quality < 0.
  OutputStreamRec &add_stream(AVMediaType type, int64_t frames, double seconds, int quality = 0) {
    AVStream *st = lav::avformat_new_stream(engine.output_files[0].get(), nullptr);
    // A millisecond time base makes last_end_ts below count milliseconds: 2.0 seconds gives 2000.
    st->time_base = {1, 1000};
    st->codecpar->codec_type = type;
    encoders.emplace_back(lav::avcodec_alloc_context3(nullptr));
    AVCodecContext *enc = encoders.back().get();
    enc->codec_type = type;
    enc->width = 64;
    enc->height = 48;
    enc->time_base = {1, 25};
    OutputStreamRec &ost = run.output_streams.emplace_back();
    ost.stream = st;
    ost.enc = enc;
    ost.needs_encoding = quality >= 0;
    ost.frames_written = frames;
    ost.last_end_ts = static_cast<int64_t>(seconds * 1000);
    ost.coded.quality = quality;
    return ost;
  }

  void capture_progress() {
    engine.on_progress = [this](RIveruzUVazud &sender, const ProgressInfo &info) {
      EXPECT_EQ(&sender, &engine);
      progress.push_back(info);
    };
  }
  void start_timer(double seconds_ago) {
    // av_gettime counts microseconds, so the start is moved back by seconds_ago times a million;
    // 1.5 s becomes 1500000.
    engine.timer_start = lav::av_gettime() - static_cast<int64_t>(seconds_ago * 1000000);
  }
  // The report line of one print_report without a progress handler.
  std::string report_line(bool is_last = false) {
    log.clear();
    engine.print_report(run, is_last);
    return log.empty() ? std::string() : log.front().text;
  }

  test::TempDir dir;
  RIveruzUVazud engine;
  std::vector<CodecContextPtr> encoders;
  RunRecords run;
  std::vector<LogLine> log;
  std::vector<ProgressInfo> progress;
};

TEST_F(ReportTest, WithoutVideoTheReportStartsWithTheSize) {
  open_output(4096);
  add_stream(AVMEDIA_TYPE_AUDIO, 0, 2.0);
  engine.expected_duration_ms = 60000;
  // With audio only there is no frame part. 4096 bytes show as 4kB, and over 2.00 s they give 4096
  // × 8 / 2 / 1000 = 16.384, printed as 16.4kbits/s at log level 1.
  EXPECT_EQ(report_line(), "size=       4kB time=2.00 bitrate=  16.4kbits/s");
  EXPECT_EQ(log, (std::vector<LogLine>{{1, "size=       4kB time=2.00 bitrate=  16.4kbits/s"}}));

  capture_progress();
  log.clear();
  engine.print_report(run, false);
  ASSERT_EQ(progress.size(), 1u);
  const ProgressInfo &info = progress.front();
  // Fields that need video are -1 when there is none. With a handler installed, the report goes to
  // the handler instead of the log.
  EXPECT_EQ(info.frame_number, -1);
  EXPECT_EQ(info.fps, -1);
  EXPECT_FLOAT_EQ(info.quality, -1.0f);
  EXPECT_EQ(info.current_duration_ms, 2000);
  EXPECT_FLOAT_EQ(info.bit_rate_kbps, 4096 * 8 / 2.0f / 1000);
  EXPECT_EQ(info.current_size, 4096);
  EXPECT_EQ(info.total_duration_ms, 60000);
  EXPECT_TRUE(log.empty());
}

TEST_F(ReportTest, NothingIsReportedBeforeTheFirstVideoFrame) {
  open_output(4096);
  add_stream(AVMEDIA_TYPE_AUDIO, 0, 2.0);
  add_stream(AVMEDIA_TYPE_VIDEO, 0, 0.0);
  capture_progress();
  engine.verbosity = 2;
  // A video stream with no frame written suppresses both the event and the line, even for the last
  // report at verbosity 2.
  engine.print_report(run, false);
  engine.print_report(run, true);
  EXPECT_TRUE(progress.empty());
  engine.on_progress = nullptr;
  engine.print_report(run, true);
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(ReportTest, FramesPerSecondAreCountedFromTheStartAfterTheFirstSecond) {
  open_output(4096);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 0, 1.0, 2 * FF_QP2LAMBDA);
  capture_progress();
  struct Case {
    double seconds;
    int64_t frames;
    int fps;
  };
  // fps is frames divided by elapsed seconds, truncated, and 0 before one second has passed:
  // 250/10 = 25, 100/3 = 33.3 gives 33, 60/1.5 = 40, and at 0.8 s it is 0.
  for (const Case c : {Case{10, 250, 25}, Case{0.8, 20, 0}, Case{3, 100, 33}, Case{1.5, 60, 40}}) {
    SCOPED_TRACE(c.seconds);
    video.frames_written = c.frames;
    start_timer(c.seconds);
    progress.clear();
    engine.print_report(run, false);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].frame_number, c.frames);
    EXPECT_EQ(progress[0].fps, c.fps);
    EXPECT_FLOAT_EQ(progress[0].quality, 2.0f);
  }
  engine.on_progress = nullptr;
  start_timer(10);
  video.frames_written = 250;
  // q=2.0 is the quality divided by FF_QP2LAMBDA. 4096 bytes over 1.00 s give 32.768, shown as
  // 32.8kbits/s.
  EXPECT_EQ(report_line(),
            "frame=  250 fps= 25 q=2.0 size=       4kB time=1.00 bitrate=  32.8kbits/s");
}

TEST_F(ReportTest, TheLineAndTheEventAreAlternativesAndTheSummaryEndsTheRun) {
  open_output(16384);
  add_stream(AVMEDIA_TYPE_VIDEO, 5, 1.0, FF_QP2LAMBDA);
  engine.video_bytes = 10240;
  engine.audio_bytes = 2048;
  start_timer(0);
  // Overhead is the file size over the stream bytes, minus one: 16384 / (10240 + 2048) - 1 =
  // 0.333333, printed as 33.333333%.
  const LogLine summary{1,
                        "video:10kB audio:2kB global headers:0kB muxing overhead 33.333333%\r\n"};
  struct Case {
    bool handler;
    int verbosity;
    bool is_last;
    bool line, event, summary;
  };
  // With a handler, every row gets the event and the line is never logged. Without one, the line
  // appears at verbosity 1, or on the last report at 0, and never at -1. The summary appears only
  // on last reports, at verbosity 0 or 1 in these rows. The bitrate is 16384 × 8 / 1 / 1000 =
  // 131.072.
  const std::vector<Case> cases = {
      {false, 1, false, true, false, false}, {false, 0, false, false, false, false},
      {false, 0, true, true, false, true},   {false, -1, true, false, false, false},
      {true, 1, false, false, true, false},  {true, 1, true, false, true, true},
      {true, -1, false, false, true, false}, {true, -1, true, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "handler " << c.handler << " verbosity " << c.verbosity
                                    << " last " << c.is_last);
    engine.on_progress = nullptr;
    if (c.handler) capture_progress();
    engine.verbosity = c.verbosity;
    log.clear();
    progress.clear();
    engine.print_report(run, c.is_last);
    std::vector<LogLine> expected;
    if (c.line)
      expected.push_back({1, c.is_last ? "frame=    5 fps=  0 q=1.0 Lsize=      16kB "
                                         "time=1.00 bitrate= 131.1kbits/s"
                                       : "frame=    5 fps=  0 q=1.0 size=      16kB "
                                         "time=1.00 bitrate= 131.1kbits/s"});
    if (c.summary) expected.push_back(summary);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(progress.size(), c.event ? 1u : 0u);
  }
  // Nothing written at all: no overhead figure to speak of.
  engine.video_bytes = 0;
  engine.audio_bytes = 0;
  engine.on_progress = nullptr;
  engine.verbosity = 1;
  log.clear();
  // With no stream bytes the summary still prints, with the overhead given as 0.000000%.
  engine.print_report(run, true);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].text, "video:0kB audio:0kB global headers:0kB muxing overhead 0.000000%\r\n");
}

TEST_F(ReportTest, EveryVideoStreamShowsItsQuantiserAndVerboseLinesTheCounters) {
  open_output(4096);
  add_stream(AVMEDIA_TYPE_VIDEO, 10, 0.4, 3 * FF_QP2LAMBDA);
  add_stream(AVMEDIA_TYPE_AUDIO, 0, 0.5);
  add_stream(AVMEDIA_TYPE_VIDEO, 10, 1.0, -1); // stream copy
  start_timer(0);
  engine.verbosity = 2;
  engine.frames_duplicated = 3;
  engine.frames_dropped = 1;
  // Each video stream adds its q, with the stream copy showing -1.0. time=0.40 is the first
  // stream's end even though the others reach 0.5 and 1.0 s, giving 4096 × 8 / 0.4 / 1000 = 81.92.
  // dup and drop appear at verbosity 2.
  EXPECT_EQ(report_line(true), "frame=   10 fps=  0 q=3.0 Lq=-1.0 size=       4kB time=0.40 "
                               "bitrate=  81.9kbits/s dup=3 drop=1");
}

TEST_F(ReportTest, ReportTimeBeforeAnyPacketAndItsLowerBound) {
  open_output(4096);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 1, 0.0, FF_QP2LAMBDA);
  start_timer(0);
  // Before any packet the line shows this time value and a bitrate of 0.0, while the event reports
  // 0 ms.
  EXPECT_EQ(report_line(), "frame=    1 fps=  0 q=1.0 size=       4kB time=10000000000.00 "
                           "bitrate=   0.0kbits/s");
  capture_progress();
  engine.print_report(run, false);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].current_duration_ms, 0) << "no time yet is reported as 0 ms";
  engine.on_progress = nullptr;
  video.last_end_ts = 1; // 1 ms
  EXPECT_NE(report_line().find(" time=0.01 "), std::string::npos) << report_line();
}

TEST_F(ReportTest, QpHistogramCountsReportsOfThisEngineOnly) {
  open_output(4096);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 10, 1.0, 3 * FF_QP2LAMBDA);
  engine.settings.run.qp_histogram = 1;
  start_timer(0);
  auto histogram = [this] {
    const std::string line = report_line();
    const std::string head = "frame=   10 fps=  0 q=";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // The 32 histogram digits follow the q value, which ends at the first space after the
    // 22-character head.
    return line.substr(line.find(' ', head.size()) + 1, 32);
  };
  const std::string zeros(28, '0');
  EXPECT_EQ(histogram(), "0001" + zeros); // log2(1 + 1)
  EXPECT_EQ(histogram(), "0002" + zeros); // log2(2 + 1) = 1.58
  EXPECT_EQ(histogram(), "0002" + zeros); // log2(3 + 1)
  video.coded.quality = 295;              // qp 2.5, rounded to even
  EXPECT_EQ(histogram(), "0012" + zeros);
  video.coded.quality = 60 * FF_QP2LAMBDA; // outside the table
  EXPECT_EQ(histogram(), "0012" + zeros);

  RIveruzUVazud other;
  other.prepare_task();
  other.on_log = engine.on_log;
  other.settings.run.qp_histogram = 1;
  other.timer_start = engine.timer_start;
  video.coded.quality = 3 * FF_QP2LAMBDA;
  log.clear();
  other.print_report(run, false);
  ASSERT_EQ(log.size(), 1u);
  // The second engine keeps its own counts, so its first report shows 1 at qp 3. Offset 26 is the
  // length of "frame=   10 fps=  0 q=3.0 ".
  EXPECT_EQ(log[0].text.substr(26, 32), "0001" + zeros);
}

TEST_F(ReportTest, PsnrOfTheLastFrameAndOfTheWholeRun) {
  open_output(4096);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 10, 1.0, 2 * FF_QP2LAMBDA);
  video.enc->flags |= AV_CODEC_FLAG_PSNR;
  // scale is pixels × 255². Each plane's PSNR is 10·log10(pixel count × 255² / error), and the
  // chroma planes hold a quarter of the pixels. The total is 10·log10(1.5 · scale / (scale ·
  // 15/400)) = 10·log10(40) = 16.02.
  const uint64_t scale = 64 * 48 * 255 * 255;
  video.coded.error[0] = scale / 100;     // 20 dB
  video.coded.error[1] = scale / 4 / 100; // 20 dB
  video.coded.error[2] = scale / 4 / 10;  // 10 dB
  for (int plane = 0; plane < 3; ++plane)
    video.enc->error[plane] = video.coded.error[plane] * 10; // the same over 10 frames
  start_timer(0);
  const std::string psnr = "PSNR=Y:20.00 U:20.00 V:10.00 *:16.02 ";
  EXPECT_EQ(report_line(), "frame=   10 fps=  0 q=2.0 " + psnr +
                               "size=       4kB time=1.00 bitrate=  32.8kbits/s");
  // The run totals are ten times the per-frame errors over 10 frames, so the last report, marked
  // with L, shows the same figures.
  EXPECT_EQ(report_line(true), "frame=   10 fps=  0 q=2.0 L" + psnr +
                                   "size=       4kB time=1.00 bitrate=  32.8kbits/s");
}

TEST_F(ReportTest, VideoStatisticsLines) {
  const std::string name = dir.file("stats.log");
  engine.settings.run.vstats_file = name;
  open_output(0);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 5, 0.0, 2 * FF_QP2LAMBDA);
  OutputStreamRec &audio = add_stream(AVMEDIA_TYPE_AUDIO, 0, 0.0);
  video.enc->flags |= AV_CODEC_FLAG_PSNR;
  video.coded.error[0] = 64 * 48 * 255 * 255 / 100;
  video.coded.picture_type = 'I';
  video.sync_pts = 50;
  engine.video_bytes = 20480;
  // time is sync_pts 50 × 1/25 = 2.000 s. br is 1000 bytes × 8 × 25 / 1000 = 200.0kbits/s, and
  // avg_br is 20480 × 8 / 2 / 1000 = 81.92. s_size shows video_bytes as 20kB.
  engine.write_video_stats(video, 1000);
  engine.write_video_stats(audio, 500); // no line
  video.enc->flags &= ~AV_CODEC_FLAG_PSNR;
  video.frames_written = 6;
  video.coded.picture_type = 'P';
  video.sync_pts = 0;
  // Here time shows 0.010, so avg_br is 20480 × 8 / 0.01 / 1000 = 16384.0. br is 200 × 8 × 25 /
  // 1000 = 40.0. With the PSNR flag cleared, that field is left out of the line.
  engine.write_video_stats(video, 200);
  // Closed before reading so the written lines are in the file.
  engine.report_state.close_video_stats();
  EXPECT_EQ(read_text(name),
            "frame=     5 q= 2.0 PSNR=  20.00 f_size=   1000 s_size=       20kB time= 2.000 "
            "br=   200.0kbits/s avg_br=    81.9kbits/s type= I\n"
            "frame=     6 q= 2.0 f_size=    200 s_size=       20kB time= 0.010 "
            "br=    40.0kbits/s avg_br= 16384.0kbits/s type= P\n");
}

TEST_F(ReportTest, StatisticsFileThatCannotBeCreated) {
  // The directory does not exist, so the file cannot be created and the error message carries its
  // path.
  const std::string name = dir.file("missing/stats.log");
  engine.settings.run.vstats_file = name;
  open_output(0);
  OutputStreamRec &video = add_stream(AVMEDIA_TYPE_VIDEO, 1, 0.0, FF_QP2LAMBDA);
  try {
    engine.write_video_stats(video, 100);
    FAIL() << "no exception";
  } catch (const FFMpegException &e) {
    EXPECT_EQ(std::string(e.what()), "fopen fail: " + name);
  }
}

} // namespace
