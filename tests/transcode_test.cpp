// End-to-end conversions: generated clips go through the engine and are
// read back: every frame in order, the tone kept, the streams as asked.
#include "engine/engine.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  bool finished = false, failed = false;
  std::string error;
  std::vector<std::string> log;
};

// Converts input to output with the options given (name, value) before the
// output file is created.
Outcome convert(const std::string &input, const std::string &output,
            const std::vector<std::pair<std::string, std::string>> &options = {},
            const std::vector<std::pair<std::string, std::string>> &input_options = {}) {
  RIveruzUVazud engine;
  Outcome run;
  engine.prepare_task();
  engine.on_log = [&run](RIveruzUVazud &, int level, const std::string &message) {
    run.log.push_back(std::to_string(level) + " " + message);
  };
  for (auto &[name, value] : input_options) engine.set_option(name, value);
  if (!engine.open_input_file(input)) {
    run.error = engine.last_error;
    return run;
  }
  for (auto &[name, value] : options) engine.set_option(name, value);
  if (!engine.open_output_file(output)) {
    run.error = engine.last_error;
    return run;
  }
  engine.start_task(false, tpNormal);
  run.finished = engine.finished;
  run.failed = engine.failed;
  if (engine.failed) run.error = engine.error_message;
  return run;
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

class TranscodeTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
  std::string clip(test::ClipSpec spec) {
    if (std::string missing = test::missing_encoder(spec); !missing.empty())
      throw std::runtime_error("missing encoder " + missing);
    test::write_clip(spec);
    return spec.path;
  }
  test::TempDir dir;
};

}  // namespace

TEST_F(TranscodeTest, ReencodesVideoAndAudioKeepingEveryFrame) {
  test::ClipSpec spec = test::mp4_h264_aac(dir.file("in.mp4"));
  if (!test::missing_encoder(spec).empty()) GTEST_SKIP() << "no H.264 encoder";
  std::string input = clip(spec);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    const char *video, *audio;
  } cases[] = {
      {"out.avi", {}, "mpeg4", nullptr},
      {"out.mpg", {{"vcodec", "mpeg1video"}, {"acodec", "mp2"}}, "mpeg1video", "mp2"},
      {"out.mkv", {{"vcodec", "mpeg4"}, {"acodec", "pcm_s16le"}}, "mpeg4", "pcm_s16le"},
  };
  for (const Case &c : cases) {
    std::string output = dir.file(c.name);
    Outcome run = convert(input, output, c.options);
    ASSERT_TRUE(run.finished) << c.name << ": " << run.error;
    test::ProbedFile probed = test::probe_file(output);
    ASSERT_EQ(probed.streams.size(), 2u) << c.name;
    EXPECT_EQ(probed.streams[0].codec, c.video);
    if (c.audio) EXPECT_EQ(probed.streams[1].codec, c.audio);
    EXPECT_EQ(test::read_video_marks(output), iota(spec.frames)) << c.name;
    test::AudioSummary audio = test::read_audio(output);
    EXPECT_NEAR(audio.dominant_hz, spec.tone_hz, 5) << c.name;
    EXPECT_NEAR(double(audio.samples) / audio.sample_rate, spec.seconds, 0.1) << c.name;
  }
}

TEST_F(TranscodeTest, StreamCopyKeepsThePackets) {
  test::ClipSpec spec = test::ts_mpeg2(dir.file("in.ts"));
  std::string input = clip(spec);
  std::string output = dir.file("copy.mkv");
  Outcome run = convert(input, output, {{"vcodec", "copy"}, {"acodec", "copy"}});
  ASSERT_TRUE(run.finished) << run.error;
  test::ProbedFile probed = test::probe_file(output);
  ASSERT_EQ(probed.streams.size(), 2u);
  EXPECT_EQ(probed.streams[0].codec, "mpeg2video");
  EXPECT_EQ(probed.streams[1].codec, "mp2");
  EXPECT_EQ(test::read_video_marks(output), iota(spec.frames));
}

TEST_F(TranscodeTest, AudioIsResampledAndRemixed) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.sample_rate = 22050;
  spec.channels = 1;
  spec.seconds = 1.0;
  std::string input = clip(spec);
  std::string output = dir.file("out.mp2");
  Outcome run = convert(input, output, {{"ar", "48000"}, {"ac", "2"}});
  ASSERT_TRUE(run.finished) << run.error;
  test::AudioSummary audio = test::read_audio(output);
  EXPECT_EQ(audio.sample_rate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.dominant_hz, spec.tone_hz, 5);
  EXPECT_NEAR(double(audio.samples) / audio.sample_rate, 1.0, 0.06);
}

TEST_F(TranscodeTest, VideoIsScaledCroppedAndPadded) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.audio_codec.clear();
  spec.width = 320;
  spec.height = 240;
  std::string input = clip(spec);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    int width, height;
  } cases[] = {
      {"scaled.avi", {{"s", "160x120"}}, 160, 120},
      {"padded.avi", {{"padtop", "16"}, {"padbottom", "16"}}, 320, 272},
      {"cropped.avi", {{"croptop", "16"}, {"cropbottom", "16"}}, 320, 208},
  };
  for (const Case &c : cases) {
    std::string output = dir.file(c.name);
    Outcome run = convert(input, output, c.options);
    ASSERT_TRUE(run.finished) << c.name << ": " << run.error;
    std::vector<test::DecodedPicture> frames = test::read_video_frames(output);
    ASSERT_EQ(int(frames.size()), spec.frames) << c.name;
    EXPECT_EQ(frames[0].width, c.width) << c.name;
    EXPECT_EQ(frames[0].height, c.height) << c.name;
    EXPECT_EQ(frames[3].mark, 3) << c.name;
  }
}

TEST_F(TranscodeTest, SubtitlesAreCarriedOver) {
  std::string input = clip(test::mkv_subtitles(dir.file("in.mkv")));
  std::string output = dir.file("out.mkv");
  Outcome run = convert(input, output);
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<test::SubtitleLine> lines = test::read_subtitles(output);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "First line");
  EXPECT_NEAR(lines[0].start, 0.2, 0.02);
  EXPECT_NEAR(lines[1].end, 0.9, 0.02);
}
