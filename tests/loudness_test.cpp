// Sound through filters: the user's audio filters (option afilters), and a
// loudness target (option loudness) that a measuring pass and a gain, with a
// limiter where the peaks would pass -1 dBTP, bring every file to.
#include "engine/engine.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavelo;
using test::convert;
using test::Outcome;

namespace {

class LoudnessTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }

  // Three seconds of a 440 Hz tone at the amplitude (of full scale).
  std::string tone(const std::string &name, double amplitude) {
    test::ClipSpec spec = test::wav_pcm(dir.file(name));
    spec.amplitude = amplitude;
    spec.seconds = 3.0;
    test::write_clip(spec);
    return spec.path;
  }

  test::TempDir dir;
};

TEST_F(LoudnessTest, EveryFileMeetsTheTarget) {
  const struct {
    const char *name;
    double amplitude;
    double target;
  } cases[] = {
      {"quiet", 0.01, -23},
      {"loud", 0.9, -23},
      {"quiet", 0.01, -14},
      {"loud", 0.9, -14},
      // A tone raised this far would pass the ceiling: the limiter holds it.
      {"raised", 0.3, -3},
  };
  for (const auto &c : cases) {
    const std::string label = std::string(c.name) + " to " + std::to_string(c.target);
    const std::string input = tone(std::string(c.name) + ".wav", c.amplitude);
    const std::string output = dir.file(label + ".wav");
    const Outcome run = convert(input, output, {{"loudness", std::to_string(c.target)}});
    ASSERT_TRUE(run.finished) << label << ": " << run.error;
    const test::LoudnessReading reading = test::read_loudness(output);
    EXPECT_NEAR(reading.integrated, c.target, 0.5) << label;
    EXPECT_LE(reading.true_peak, -0.9) << label;
    EXPECT_NEAR(test::read_audio(output).dominant_hz, 440, 5) << label;
  }
}

// The first pass of a video file reads its sound only; the pictures are all
// converted once.
TEST_F(LoudnessTest, AVideoFileIsMeasuredByItsSound) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("clip.avi"));
  spec.amplitude = 0.02;
  spec.seconds = 2.0;
  spec.frames = 50;
  test::write_clip(spec);
  const std::string output = dir.file("clip.mkv");
  const Outcome run = convert(spec.path, output, {{"loudness", "-16"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_NEAR(test::read_loudness(output).integrated, -16, 0.5);
  EXPECT_EQ(test::read_video_marks(output), test::sequence(50));
}

TEST_F(LoudnessTest, AudioFiltersShapeTheSound) {
  const std::string input = tone("plain.wav", 0.5);
  const test::AudioSummary plain = test::read_audio(input);
  const Outcome halved = convert(input, dir.file("halved.wav"), {{"afilters", "volume=0.5"}});
  ASSERT_TRUE(halved.finished) << halved.error;
  EXPECT_NEAR(test::read_audio(dir.file("halved.wav")).rms / plain.rms, 0.5, 0.01);
  // Twice as fast: half as long, at the same pitch, and in its place.
  const Outcome faster = convert(input, dir.file("faster.wav"), {{"afilters", "atempo=2"}});
  ASSERT_TRUE(faster.finished) << faster.error;
  const test::AudioSummary fast = test::read_audio(dir.file("faster.wav"));
  EXPECT_NEAR(double(fast.samples) / fast.sample_rate, 1.5, 0.05);
  EXPECT_NEAR(fast.dominant_hz, 440, 5);
  // A filter the library does not know fails the file with its name.
  const Outcome unknown = convert(input, dir.file("unknown.wav"), {{"afilters", "nosuchfilter"}});
  EXPECT_FALSE(unknown.finished);
  EXPECT_NE(unknown.error.find("audio filters"), std::string::npos) << unknown.error;
}

TEST_F(LoudnessTest, TargetsOutOfRangeAreRefused) {
  const std::string input = tone("range.wav", 0.5);
  for (const char *value : {"-71", "3", "loud"}) {
    const Outcome run =
        convert(input, dir.file(std::string("range") + value + ".wav"), {{"loudness", value}});
    EXPECT_FALSE(run.opened && run.finished) << value;
    EXPECT_FALSE(run.error.empty()) << value;
  }
}

} // namespace
