// Video output end to end: frame-rate conversion by duplicating and
// dropping pictures, crop, pad and scale, and the video encoders users pick.
#include "engine/engine.h"
#include "engine/options.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tavelo;
using test::convert;
using test::Outcome;

namespace {

class VideoOutputTest : public ::testing::Test {
protected:
  // Every test starts by loading the libraries, since the helpers and the first_picture function
  // below call into them through lav::.
  void SetUp() override { test::load_libraries(); }
  // A Matroska clip of MPEG-4 video only, whose pictures carry their times.
  std::string clip(int frames, AVRational rate, int width = 160, int height = 128) {
    // The clip starts from the avi_mpeg4 spec and then overrides the container, size, rate and
    // frame count; ++count yields in1.mkv, in2.mkv and so on, so several clips in one test never
    // overwrite each other.
    test::ClipSpec spec = test::avi_mpeg4(dir.file("in" + std::to_string(++count) + ".mkv"));
    spec.container = "matroska";
    // Clearing the audio codec leaves a video-only clip.
    spec.audio_codec.clear();
    spec.frames = frames;
    spec.frame_rate = rate;
    spec.width = width;
    spec.height = height;
    test::write_clip(spec);
    return spec.path;
  }
  // All inputs and outputs of a test live in this directory.
  test::TempDir dir;
  int count = 0;
};

// The first picture of a file, decoded.
FramePtr first_picture(const std::string &path) {
  // The file is opened and a decoder is set up for stream 0, then packets are fed to it until the
  // first picture comes out; null is returned when the file cannot be opened or no picture
  // decodes.
  AVFormatContext *raw = nullptr;
  if (lav::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  // The context now belongs to ic, so it is closed on every return path below.
  InputFormatPtr ic(raw);
  lav::avformat_find_stream_info(ic.get(), nullptr);
  AVStream *st = ic->streams[0];
  CodecContextPtr dec(
      lav::avcodec_alloc_context3(lav::avcodec_find_decoder(st->codecpar->codec_id)));
  lav::avcodec_parameters_to_context(dec.get(), st->codecpar);
  lav::avcodec_open2(dec.get(), dec->codec, nullptr);
  PacketPtr pkt = make_packet();
  FramePtr frame = make_frame();
  // Each packet is unreferenced after sending so pkt can be reused by the next read, and the first
  // picture the decoder yields ends the search.
  while (lav::av_read_frame(ic.get(), pkt.get()) >= 0) {
    lav::avcodec_send_packet(dec.get(), pkt.get());
    lav::av_packet_unref(pkt.get());
    if (lav::avcodec_receive_frame(dec.get(), frame.get()) >= 0) return frame;
  }
  // A null packet drains the decoder, so a picture it held back until end of input is still
  // returned.
  lav::avcodec_send_packet(dec.get(), nullptr);
  if (lav::avcodec_receive_frame(dec.get(), frame.get()) >= 0) return frame;
  return nullptr;
}

} // namespace

// At equal input and output rates the marks must come back as 0 to 24 in order, with nothing
// duplicated or dropped.
TEST_F(VideoOutputTest, SameRateKeepsEveryPictureOnce) {
  std::string input = clip(25, {25, 1});
  Outcome run = convert(input, dir.file("out.avi"));
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(test::read_video_marks(dir.file("out.avi")), test::sequence(25));
  EXPECT_EQ(run.frames_duplicated, 0);
  EXPECT_EQ(run.frames_dropped, 0);
}

TEST_F(VideoOutputTest, HigherRateRepeatsPictures) {
  std::string input = clip(25, {25, 1});
  Outcome run = convert(input, dir.file("out.avi"), {{"r", "30"}});
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<int> marks = test::read_video_marks(dir.file("out.avi"));
  // Output picture k shows the input picture of its time, k * 25 / 30, give
  // or take the sync tolerance of 1.1 output frames.
  ASSERT_GE(marks.size(), 29u);
  ASSERT_LE(marks.size(), 30u);
  for (size_t k = 0; k < marks.size(); ++k) {
    // The allowed error is 1.1 * 25 / 30 ≈ 0.92 pictures of sync tolerance plus 0.5 for rounding,
    // about 1.42. For k = 6 the expected mark is 5.0, so only marks 4, 5 and 6 pass.
    EXPECT_NEAR(marks[k], k * 25.0 / 30.0, 1.1 * 25.0 / 30.0 + 0.5) << "picture " << k;
    if (k > 0) {
      // Consecutive marks advance by at most one, so no input picture is skipped when raising the
      // rate.
      EXPECT_LE(marks[k] - marks[k - 1], 1) << "picture " << k;
    }
  }
  // Each output picture beyond the 25 inputs counts as a duplicate, so 30 output pictures must
  // report 5 duplicates.
  EXPECT_EQ(run.frames_duplicated, static_cast<int>(marks.size()) - 25);
  // Every input mark from 0 to 24 must appear at least once.
  for (int n = 0; n < 25; ++n)
    EXPECT_NE(std::find(marks.begin(), marks.end(), n), marks.end()) << "lost picture " << n;
}

TEST_F(VideoOutputTest, LowerRateDropsEverySecondPicture) {
  std::string input = clip(30, {30, 1});
  Outcome run = convert(input, dir.file("out.avi"), {{"r", "15"}});
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<int> marks = test::read_video_marks(dir.file("out.avi"));
  // Once the output clock has settled (within its tolerance of 1.1 frames),
  // every second picture is dropped.
  ASSERT_GE(marks.size(), 15u);
  ASSERT_LE(marks.size(), 16u);
  // The first three steps are left to the clock settling; after that each step skips exactly one
  // input picture.
  for (size_t k = 3; k < marks.size(); ++k)
    EXPECT_EQ(marks[k] - marks[k - 1], 2) << k;
  // The dropped count is inputs minus outputs, so 15 output pictures must report 15 drops.
  EXPECT_EQ(run.frames_dropped, 30 - static_cast<int>(marks.size()));
}

TEST_F(VideoOutputTest, PadBandsTakeThePadColourAndThePictureStaysInside) {
  // A 64x48 input with 8 columns padded on the left and 16 rows on top gives 72x64.
  std::string input = clip(3, {25, 1}, 64, 48);
  std::string output = dir.file("padded.nut");
  Outcome run = convert(input, output,
                        {{"vcodec", "rawvideo"},
                         {"pix_fmt", "yuv420p"},
                         {"padtop", "16"},
                         {"padleft", "8"},
                         {"padcolor", "0x0000FF"}});
  ASSERT_TRUE(run.finished) << run.error;
  FramePtr picture = first_picture(output);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 72);
  ASSERT_EQ(picture->height, 64);
  // pad_color_yuv gives the Y, U and V values that the bands are expected to hold for this
  // padcolor.
  std::array<uint8_t, 3> red = pad_color_yuv(0x0000FF);
  // Row 2, column 40 lies in the 16-row top band, and row 40, column 3 lies in the 8-column left
  // band. The chroma planes are half size in yuv420p, so chroma row 2, column 20 maps to luma row
  // 4, column 40, which is still in the top band.
  EXPECT_EQ(picture->data[0][2 * picture->linesize[0] + 40], red[0]); // top band
  EXPECT_EQ(picture->data[0][40 * picture->linesize[0] + 3], red[0]); // left band
  EXPECT_EQ(picture->data[1][2 * picture->linesize[1] + 20], red[1]);
  EXPECT_EQ(picture->data[2][2 * picture->linesize[2] + 20], red[2]);
  // The inner picture is the input's, moved by the bands.
  std::string plain = dir.file("plain.nut");
  // The same input is converted without padding to give the reference picture.
  ASSERT_TRUE(convert(input, plain, {{"vcodec", "rawvideo"}, {"pix_fmt", "yuv420p"}}).finished);
  FramePtr source = first_picture(plain);
  ASSERT_TRUE(source);
  // Rows 0, 20 and 47 are the first, a middle and the last of the 48 input rows. Each 64-byte luma
  // row must reappear 16 rows down and 8 columns right, byte for byte, because rawvideo stores
  // pictures uncompressed.
  for (int y : {0, 20, 47})
    EXPECT_EQ(0, std::memcmp(picture->data[0] + (y + 16) * picture->linesize[0] + 8,
                             source->data[0] + y * source->linesize[0], 64))
        << "row " << y;
}

TEST_F(VideoOutputTest, EncodersProduceTheAskedSizeRateAndCount) {
  std::string input = clip(25, {25, 1}, 176, 144);
  struct Case {
    const char *file, *vcodec, *codec;
  } cases[] = {
      {"mpeg4.avi", "mpeg4", "mpeg4"},
      {"h264.mkv", "libx264", "h264"},
      {"mpeg1.mpg", "mpeg1video", "mpeg1video"},
      {"mpeg2.mpg", "mpeg2video", "mpeg2video"},
      {"flv.flv", "flv", "flv1"},
      {"wmv2.wmv", "wmv2", "wmv2"},
      {"theora.ogg", "libtheora", "theora"},
      {"rv10.rm", "rv10", "rv10"},
      {"rv20.rm", "rv20", "rv20"},
      {"mjpeg.avi", "mjpeg", "mjpeg"},
  };
  for (const Case &c : cases) {
    // A case whose encoder is not in the loaded libraries is skipped rather than failed.
    if (!lav::avcodec_find_encoder_by_name(c.vcodec)) continue;
    std::string output = dir.file(c.file);
    Outcome run = convert(input, output, {{"vcodec", c.vcodec}});
    ASSERT_TRUE(run.finished) << c.file << ": " << run.error;
    test::ProbedFile probed = test::probe_file(output);
    ASSERT_FALSE(probed.streams.empty()) << c.file;
    // The requested encoder name and the probed codec name differ for libx264 (h264), flv (flv1)
    // and libtheora (theora).
    EXPECT_EQ(probed.streams[0].codec, c.codec);
    EXPECT_EQ(probed.streams[0].width, 176) << c.file;
    EXPECT_EQ(probed.streams[0].height, 144) << c.file;
    std::vector<int> marks = test::read_video_marks(output);
    // One picture more or fewer than the 25 inputs is accepted.
    EXPECT_NEAR(double(marks.size()), 25.0, 1.0) << c.file;
    EXPECT_NEAR(av_q2d(probed.streams[0].frame_rate), 25.0, 0.01) << c.file;
  }
}

TEST_F(VideoOutputTest, AnySizeBecomesOneTheEncoderTakes) {
  std::string input = clip(10, {25, 1}, 320, 240);
  for (const char *file : {"h263.3gp", "rv10.rm"}) {
    std::string output = dir.file(file);
    // std::string(file, 4) takes the first four characters, "h263" or "rv10", as the encoder name.
    // The 320x240 input passes when the run finishes and all ten pictures come back in order.
    Outcome run = convert(input, output, {{"vcodec", std::string(file, 4)}});
    ASSERT_TRUE(run.finished) << file << ": " << run.error;
    EXPECT_EQ(test::read_video_marks(output), test::sequence(10)) << file;
  }
}

TEST_F(VideoOutputTest, FilterGraphShapesThePictures) {
  std::string input = clip(10, {25, 1}, 176, 144);
  // The filter library is bound by the first conversion that filters, not before.
  ASSERT_TRUE(convert(input, dir.file("scaled.avi"), {{"s", "88x72"}}).finished);
  // A conversion that only scales with s leaves the filter library unbound; the vfilters
  // conversion below is what binds it.
  EXPECT_FALSE(binding::library_bound(binding::Library::avfilter));
  std::string output = dir.file("filtered.avi");
  // The chain scales to 88x72 and goes through gray and back to yuv420p, yet the marks must still
  // read 0 to 9.
  Outcome run = convert(input, output, {{"vfilters", "scale=88:72,format=gray,format=yuv420p"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_TRUE(binding::library_bound(binding::Library::avfilter));
  std::vector<test::DecodedPicture> frames = test::read_video_frames(output);
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0].width, 88);
  EXPECT_EQ(frames[0].height, 72);
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(frames[n].mark, n);
}

TEST_F(VideoOutputTest, ProgressRisesAndTheSummaryEndsTheRun) {
  std::string input = clip(50, {25, 1});
  // The engine is driven directly instead of through convert so that its progress and log
  // callbacks can be captured; the callbacks are set after prepare_task and before any file is
  // opened.
  RIveruzUVazud engine;
  engine.prepare_task();
  std::vector<ProgressInfo> reports;
  std::vector<std::string> lines;
  engine.on_progress = [&](RIveruzUVazud &, const ProgressInfo &p) { reports.push_back(p); };
  engine.on_log = [&](RIveruzUVazud &, int, const std::string &m) { lines.push_back(m); };
  engine.progress_interval = 0; // a report after every packet
  ASSERT_TRUE(engine.open_input_file(input)) << engine.last_error;
  ASSERT_TRUE(engine.open_output_file(dir.file("out.avi"))) << engine.last_error;
  engine.start_task(false, tpNormal);
  ASSERT_TRUE(engine.finished) << engine.error_message;
  ASSERT_GT(reports.size(), 10u);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].frame_number, reports[i - 1].frame_number);
    EXPECT_GE(reports[i].current_size, reports[i - 1].current_size);
  }
  // Fifty pictures at 25 per second last 2000 ms; the 80 ms margin is two 40 ms frame durations.
  EXPECT_EQ(reports.back().frame_number, 50);
  EXPECT_NEAR(reports.back().current_duration_ms, 2000, 80);
  EXPECT_EQ(reports.back().total_duration_ms, engine.expected_duration_ms);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix, so the last log line must begin with "video:", the
  // summary that ends the run.
  EXPECT_EQ(lines.back().rfind("video:", 0), 0u) << lines.back();
}
