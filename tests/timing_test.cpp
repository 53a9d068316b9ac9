// Time on files made by other programs: pictures at irregular times, and
// the position a conversion reports.
#include "engine/engine.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

using namespace tavelo;

namespace {

class TimingTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
  test::TempDir dir;
};

// The marks a constant-rate output must show for an input whose frame n
// lies at n, except that from frame `at` on everything lies `gap` frames
// later: each output frame shows the newest input picture not later than
// its own time.
std::vector<int> expected_after_freeze(int frames, int at, int gap) {
  std::vector<int> marks;
  for (int k = 0; k < frames + gap; ++k)
    marks.push_back(k < at ? k : k < at + gap ? at - 1 : k - gap);
  return marks;
}

// A freeze in a variable-rate input is filled with the picture before it;
// the picture after it comes at its own time, and everything after stays in
// step.
TEST_F(TimingTest, AFreezeIsFilledWithThePictureBeforeIt) {
  const struct { const char *output; } cases[] = {{"out.avi"}, {"out.mp4"}, {"out.mkv"}};
  for (const auto &c : cases) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(std::string("freeze_") + c.output + ".mkv"));
    spec.container = "matroska";
    spec.audio_codec.clear();
    spec.width = 160;
    spec.height = 120;
    spec.frames = 60;
    spec.max_b_frames = 0;
    spec.jump_at_frame = 30;
    spec.jump_seconds = 62 / 25.0; // 62 frames of 25 per second
    test::write_clip(spec);
    const test::Outcome outcome = test::convert(spec.path, dir.file(c.output));
    ASSERT_TRUE(outcome.finished) << c.output << ": " << outcome.error;
    EXPECT_EQ(test::read_video_marks(dir.file(c.output)), expected_after_freeze(60, 30, 62))
        << c.output;
  }
}

// Library log lines, caught for the test that reads the output's description.
std::vector<std::string> &library_lines() {
  static std::vector<std::string> lines;
  return lines;
}

void catch_library_line(void *context, int level, const char *format, va_list args) {
  if (level > AV_LOG_INFO) return;
  char text[1024];
  int prefix = 1;
  lav::av_log_format_line2(context, level, format, args, text, sizeof text, &prefix);
  library_lines().emplace_back(text);
}

// The log describes each output stream once its encoder has filled it in.
TEST_F(TimingTest, TheOutputIsDescribedWithItsCodecs) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  test::write_clip(spec);
  library_lines().clear();
  lav::av_log_set_callback(catch_library_line);
  const test::Outcome outcome = test::convert(spec.path, dir.file("out.mkv"));
  lav::av_log_set_callback(lav::av_log_default_callback);
  ASSERT_TRUE(outcome.finished) << outcome.error;
  std::string text;
  for (const std::string &line : library_lines())
    text += line;
  const auto output = text.find("Output #0");
  ASSERT_NE(output, std::string::npos) << text;
  EXPECT_EQ(text.find("Unknown: none", output), std::string::npos) << text;
  EXPECT_NE(text.find("Video: ", output), std::string::npos) << text;
  EXPECT_NE(text.find("Audio: ", output), std::string::npos) << text;
}

} // namespace

// The position a run reports never goes back, whatever the container's
// clocks do while the muxer interleaves.
TEST_F(TimingTest, ReportedProgressNeverGoesBack) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.frames = 100;
  spec.seconds = 4.0;
  test::write_clip(spec);
  for (const char *name : {"out.mkv", "out.mp4", "out.mov"}) {
    RIveruzUVazud engine;
    engine.prepare_task();
    std::vector<int32_t> positions;
    engine.on_progress = [&positions](RIveruzUVazud &, const ProgressInfo &info) {
      positions.push_back(info.current_duration_ms);
    };
    engine.progress_interval = 0;
    ASSERT_TRUE(engine.open_input_file(spec.path)) << engine.last_error;
    ASSERT_TRUE(engine.open_output_file(dir.file(name))) << engine.last_error;
    engine.start_task(false, tpNormal);
    ASSERT_TRUE(engine.finished) << name << ": " << engine.error_message;
    ASSERT_GT(positions.size(), 10u) << name;
    for (size_t i = 1; i < positions.size(); ++i)
      ASSERT_GE(positions[i], positions[i - 1]) << name << " report " << i;
    EXPECT_GE(positions.back(), 3900) << name;
  }
}

// A recording time ends the run there, also when the audio is kept in step
// by stretching (async) and its last part frame waits for the end.
TEST_F(TimingTest, ARecordingTimeEndsTheRunWithAudioSync) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.frames = 250;
  spec.seconds = 10.0;
  test::write_clip(spec);
  for (const char *async : {"0", "1", "10"}) {
    const std::string output = dir.file(std::string("out") + async + ".avi");
    const test::Outcome outcome = test::convert(spec.path, output, {{"t", "1"}, {"async", async}});
    ASSERT_TRUE(outcome.finished) << async << ": " << outcome.error;
    EXPECT_LT(outcome.frames_duplicated, 5) << async;
    EXPECT_NEAR(test::probe_file(output).seconds, 1.0, 0.15) << async;
    const test::AudioSummary audio = test::read_audio(output);
    EXPECT_NEAR(static_cast<double>(audio.samples) / audio.sample_rate, 1.0, 0.1) << async;
  }
}

// A rate the encoder refuses becomes the nearest one it takes (MPEG-1 takes
// only its eight standard rates), and the disc formats need no video to
// find their norm.
TEST_F(TimingTest, RatesAndNormsEveryInputCanHave) {
  test::ClipSpec video = test::avi_mpeg4(dir.file("in.avi"));
  test::write_clip(video);
  test::ClipSpec audio = test::wav_pcm(dir.file("tone.wav"));
  test::write_clip(audio);
  const struct {
    std::string input, output;
    test::OptionList options;
    AVMediaType kind;
    AVRational rate; // of the video; {0, 1} for audio
  } cases[] = {
      {video.path, "fifteen.m1v", {{"r", "15"}}, AVMEDIA_TYPE_VIDEO, {24000, 1001}},
      {video.path, "twelve.m1v", {{"r", "12"}}, AVMEDIA_TYPE_VIDEO, {24000, 1001}},
      {video.path, "fifteen.m2v", {{"r", "15"}}, AVMEDIA_TYPE_VIDEO, {15, 1}},
      {audio.path, "vcd.mpg", {{"target", "vcd"}}, AVMEDIA_TYPE_AUDIO, {0, 1}},
      {audio.path, "svcd.mpg", {{"target", "svcd"}}, AVMEDIA_TYPE_AUDIO, {0, 1}},
      {audio.path, "dvd.mpg", {{"target", "dvd"}}, AVMEDIA_TYPE_AUDIO, {0, 1}},
  };
  for (const auto &c : cases) {
    const test::Outcome outcome = test::convert(c.input, dir.file(c.output), c.options);
    ASSERT_TRUE(outcome.finished) << c.output << ": " << outcome.error;
    const test::ProbedFile probed = test::probe_file(dir.file(c.output));
    bool found = false;
    for (const test::ProbedStream &stream : probed.streams) {
      EXPECT_NE(stream.type, c.kind == AVMEDIA_TYPE_AUDIO ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_NB)
          << c.output;
      if (stream.type != c.kind) continue;
      found = true;
      if (c.kind == AVMEDIA_TYPE_VIDEO) {
        EXPECT_EQ(av_cmp_q(stream.frame_rate, c.rate), 0) << c.output;
      }
    }
    EXPECT_TRUE(found) << c.output;
    if (c.kind == AVMEDIA_TYPE_AUDIO) {
      EXPECT_NEAR(test::read_audio(dir.file(c.output)).dominant_hz, audio.tone_hz, 10) << c.output;
    }
  }
}

namespace {

// An input whose sound starts `delay` seconds after its first picture: two
// seconds of pictures, one second of tone.
std::string late_sound_clip(const std::string &path, double delay) {
  test::ClipSpec spec = test::avi_mpeg4(path);
  spec.container = "matroska";
  spec.width = 160;
  spec.height = 120;
  spec.frames = 50;
  spec.seconds = 1.0;
  spec.audio_delay = delay;
  test::write_clip(spec);
  return spec.path;
}

} // namespace

// A late sound keeps its place in every output: containers that count
// samples from the start get silence before it.
TEST_F(TimingTest, LateAudioKeepsItsPlace) {
  // audio_only: the output leaves the pictures out (option vn); the sound
  // then still starts `delay` after the start of the input.
  const struct {
    const char *output;
    double delay;
    bool audio_only;
  } cases[] = {{"late.avi", 1.0, false}, {"late.mkv", 1.0, false}, {"late.mp4", 1.0, false},
               {"late.ogg", 1.0, false}, {"late.rm", 1.0, false},  {"late.mpg", 1.0, false},
               {"late.mp3", 1.0, true},  {"late.wav", 0.5, true},  {"early.avi", 0.02, false}};
  for (const auto &c : cases) {
    const std::string input = late_sound_clip(dir.file(std::string(c.output) + ".mkv"), c.delay);
    test::OptionList options;
    if (c.audio_only) options.emplace_back("vn", "1");
    const test::Outcome outcome = test::convert(input, dir.file(c.output), options);
    ASSERT_TRUE(outcome.finished) << c.output << ": " << outcome.error;
    EXPECT_NEAR(test::sound_onset(dir.file(c.output)), c.delay, 0.06) << c.output;
  }
}

// Pictures that start after the sound start at the output's start too: the
// first picture stands until the next one is due.
TEST_F(TimingTest, LateVideoIsFilledWithItsFirstPicture) {
  const char *const outputs[] = {"late_video.avi", "late_video.mp4", "late_video.mkv"};
  for (const char *output : outputs) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(std::string(output) + ".mkv"));
    spec.container = "matroska";
    spec.width = 160;
    spec.height = 120;
    spec.frames = 25;
    spec.max_b_frames = 0;
    spec.audio_codec = "pcm_s16le"; // starts at 0, without an encoder's delay
    spec.jump_at_frame = 0;         // every picture 0.4 s (10 frames) late
    spec.jump_seconds = 0.4;
    spec.seconds = 1.4;
    test::write_clip(spec);
    const test::Outcome outcome = test::convert(spec.path, dir.file(output));
    ASSERT_TRUE(outcome.finished) << output << ": " << outcome.error;
    std::vector<int> expected(10, 0);
    for (int n = 0; n < 25; ++n)
      expected.push_back(n);
    const std::vector<int> marks = test::read_video_marks(dir.file(output));
    EXPECT_EQ(std::vector<int>(marks.begin(), marks.begin() + std::min<size_t>(marks.size(), 35)),
              expected)
        << output;
    EXPECT_NEAR(test::sound_onset(dir.file(output)), 0.0, 0.06) << output;
  }
}
