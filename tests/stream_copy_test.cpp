// Stream copy on files made by other programs: pictures with B-frames from
// Matroska (which stores no decoding times for the first of them) into every
// kind of container, a start time on either side, pacing and frame limits.
#include "engine/engine.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

using namespace tavelo;
using test::convert;
using test::Outcome;

namespace {

struct PacketTimes {
  std::vector<int64_t> dts; // in the stream's time base, as read
  int64_t packets_without_dts = 0;
};

// The decoding times of the packets of a file's first stream of the type.
PacketTimes packet_times(const std::string &path, AVMediaType type) {
  AVFormatContext *raw = nullptr;
  if (lav::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("Could not open " + path);
  InputFormatPtr input(raw);
  if (lav::avformat_find_stream_info(input.get(), nullptr) < 0)
    throw std::runtime_error("No stream information in " + path);
  int index = -1;
  for (unsigned i = 0; i < input->nb_streams && index < 0; ++i)
    if (input->streams[i]->codecpar->codec_type == type) index = static_cast<int>(i);
  if (index < 0) throw std::runtime_error("No such stream in " + path);
  PacketTimes times;
  PacketPtr packet = make_packet();
  while (lav::av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == index) {
      if (packet->dts == AV_NOPTS_VALUE)
        ++times.packets_without_dts;
      else
        times.dts.push_back(packet->dts);
    }
    lav::av_packet_unref(packet.get());
  }
  return times;
}

bool strictly_increasing(const std::vector<int64_t> &values) {
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] <= values[i - 1]) return false;
  return true;
}

class StreamCopyTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }

  // H.264 with B-frames in Matroska: 50 marked pictures at 25 per second, a
  // key frame every 12, and a tone from the start.
  std::string matroska_with_b_frames(const std::string &name) {
    test::ClipSpec spec = test::mkv_h264(dir.file(name));
    spec.width = 160;
    spec.height = 120;
    spec.frames = 50;
    spec.audio_codec = "pcm_s16le";
    spec.seconds = 2.0;
    if (!test::missing_encoder(spec).empty()) return "";
    test::write_clip(spec);
    return spec.path;
  }

  test::TempDir dir;
};

// Every picture arrives, in order, with decoding times that go up, in
// containers with their own time stamps, with one tick per picture (AVI) and
// with start codes (AVI and MPEG-TS take no MP4-form H.264).
TEST_F(StreamCopyTest, PicturesWithBFramesAreCopiedWhole) {
  const std::string input = matroska_with_b_frames("b_frames.mkv");
  if (input.empty()) GTEST_SKIP() << "no H.264 encoder";
  const char *const outputs[] = {"copy.mp4", "copy.mkv", "copy.avi",
                                 "copy.mov", "copy.ts",  "copy.flv"};
  for (const char *name : outputs) {
    const std::string output = dir.file(name);
    const Outcome run = convert(input, output, {{"vcodec", "copy"}, {"an", "1"}});
    ASSERT_TRUE(run.finished) << name << ": " << run.error;
    EXPECT_EQ(test::read_video_marks(output), test::sequence(50)) << name;
    const PacketTimes times = packet_times(output, AVMEDIA_TYPE_VIDEO);
    EXPECT_TRUE(strictly_increasing(times.dts)) << name;
    const test::ProbedFile probed = test::probe_file(output);
    EXPECT_NEAR(probed.seconds, 2.0, 0.1) << name;
  }
}

// A start time before the input (a seek) starts the copy at the key frame
// before it; after the input it starts at the first key frame at or after
// it, and the copied pictures keep their places beside the encoded sound.
TEST_F(StreamCopyTest, AStartTimeAppliesToCopiedStreams) {
  const std::string input = matroska_with_b_frames("start.mkv");
  if (input.empty()) GTEST_SKIP() << "no H.264 encoder";
  const std::string seeked = dir.file("seeked.mp4");
  const Outcome before = convert(input, seeked, {{"vcodec", "copy"}}, {{"ss", "1"}});
  ASSERT_TRUE(before.finished) << before.error;
  const std::vector<int> seeked_marks = test::read_video_marks(seeked);
  ASSERT_FALSE(seeked_marks.empty());
  EXPECT_LE(seeked_marks.front(), 25);
  EXPECT_EQ(seeked_marks.back(), 49);
  EXPECT_TRUE(strictly_increasing(packet_times(seeked, AVMEDIA_TYPE_VIDEO).dts));

  const std::string later = dir.file("later.mkv");
  const Outcome after = convert(input, later, {{"vcodec", "copy"}, {"ss", "1"}});
  ASSERT_TRUE(after.finished) << after.error;
  const std::vector<test::DecodedPicture> pictures = test::read_video_frames(later);
  ASSERT_FALSE(pictures.empty());
  // The first key frame at or after picture 25 (key frames every 12).
  EXPECT_EQ(pictures.front().mark, 36);
  for (const test::DecodedPicture &picture : pictures)
    EXPECT_NEAR(picture.seconds, picture.mark / 25.0 - 1.0, 0.021) << picture.mark;
  EXPECT_NEAR(test::sound_onset(later), 0.0 - (36 / 25.0 - 1.0), 0.06);
}

// With option re a copied stream goes out no faster than it plays.
TEST_F(StreamCopyTest, ReadingAtTheNativeRatePacesCopiedStreams) {
  const std::string input = matroska_with_b_frames("paced.mkv");
  if (input.empty()) GTEST_SKIP() << "no H.264 encoder";
  const auto begin = std::chrono::steady_clock::now();
  const Outcome run =
      convert(input, dir.file("paced.mkv.mp4"), {{"vcodec", "copy"}, {"an", "1"}}, {{"re", "1"}});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_GE(seconds, 1.5); // 2 s of pictures, the first one at once
}

// aframes counts encoded audio frames as vframes counts pictures.
TEST_F(StreamCopyTest, AframesLimitsEncodedAudio) {
  test::ClipSpec spec = test::wav_pcm(dir.file("tone.wav"));
  spec.seconds = 2.0;
  test::write_clip(spec);
  const std::string output = dir.file("limited.mp2");
  const Outcome run = convert(spec.path, output, {{"aframes", "10"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(packet_times(output, AVMEDIA_TYPE_AUDIO).dts.size() +
                packet_times(output, AVMEDIA_TYPE_AUDIO).packets_without_dts,
            10U);
}

} // namespace
