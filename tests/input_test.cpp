// Opening input files: settings taken from the streams, time-stamp offsets,
// stream discarding, and the messages for files that cannot be opened.
#include "engine/engine.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

// Fixture giving each test its own temporary folder and engine; SetUp loads the media libraries
// and calls prepare_task before any test body, the same order the tests follow for engines they
// make themselves.
class InputTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
  }
  // A one-second clip of the given kind, written once per test.
  std::string clip(test::ClipSpec spec) {
    // When missing_encoder reports a name, the clip is written with the mpeg4 video encoder
    // instead, so the test can still open an input of the same layout.
    if (std::string missing = test::missing_encoder(spec); !missing.empty())
      spec.video_codec = "mpeg4";
    // write_clip writes to spec.path, which is then handed back for open_input_file.
    test::write_clip(spec);
    return spec.path;
  }
  test::TempDir dir;
  RIveruzUVazud engine;
};

} // namespace

// Nothing about the picture, sound or rate is set on the engine: every value checked below comes
// from the streams of the opened file.
TEST_F(InputTest, StreamPropertiesBecomeTheSettings) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.width = 176;
  spec.height = 144;
  spec.audio_codec = "pcm_s16le";
  spec.sample_rate = 22050;
  spec.channels = 1;
  // last_error is printed only when the open fails, so the cause appears in the test log.
  ASSERT_TRUE(engine.open_input_file(clip(spec))) << engine.last_error;
  EXPECT_EQ(engine.input_file_count, 1);
  EXPECT_EQ(engine.settings.video.width, 176);
  EXPECT_EQ(engine.settings.video.height, 144);
  // The aspect is width over height when the file gives no other: 176 / 144 is about 1.2222.
  EXPECT_FLOAT_EQ(engine.settings.video.aspect_ratio, 176.0f / 144.0f);
  // The avi_mpeg4 preset's rate is not changed here, so 25/1 is the rate read back from the file.
  EXPECT_EQ(engine.settings.video.frame_rate.num, 25);
  EXPECT_EQ(engine.settings.video.frame_rate.den, 1);
  EXPECT_EQ(engine.settings.audio.sample_rate, 22050);
  EXPECT_EQ(engine.settings.audio.channels, 1);
  EXPECT_EQ(engine.settings.audio.sample_fmt, AV_SAMPLE_FMT_S16);
  // One decoder per stream of file 0: the video and the pcm_s16le audio make 2.
  EXPECT_EQ(engine.input_decoders[0].size(), 2u);
  // The 80 ms margin allows for the container and codec rounding the one-second length.
  EXPECT_NEAR(engine.expected_duration_ms, 1000, 80);
}

// A 2 s file and then a 0.5 s file: the expected duration stays at 2000 ms, so it is the largest
// over the opened inputs, not the last one or their sum of 2500.
TEST_F(InputTest, ExpectedDurationOnlyGrows) {
  test::ClipSpec longer = test::wav_pcm(dir.file("long.wav"));
  longer.seconds = 2.0;
  test::ClipSpec shorter = test::wav_pcm(dir.file("short.wav"));
  shorter.seconds = 0.5;
  ASSERT_TRUE(engine.open_input_file(clip(longer))) << engine.last_error;
  EXPECT_NEAR(engine.expected_duration_ms, 2000, 30);
  ASSERT_TRUE(engine.open_input_file(clip(shorter))) << engine.last_error;
  EXPECT_NEAR(engine.expected_duration_ms, 2000, 30);
  EXPECT_EQ(engine.input_file_count, 2);
}

TEST_F(InputTest, StartTimeSeeksAndSetsTheOffset) {
  std::string path = clip(test::ts_mpeg2(dir.file("in.ts")));
  // The MPEG-TS muxer starts its clock away from zero.
  AVFormatContext *probe = nullptr;
  // The file is opened directly through the library, without the engine, only to learn the muxer's
  // start_time in AV_TIME_BASE units.
  ASSERT_GE(lav::avformat_open_input(&probe, path.c_str(), nullptr, nullptr), 0);
  lav::avformat_find_stream_info(probe, nullptr);
  int64_t start = probe->start_time;
  lav::avformat_close_input(&probe);
  ASSERT_NE(start, AV_NOPTS_VALUE);
  // With a start of zero, the first case could not tell an offset that drops the start from one
  // that ignores it.
  ASSERT_GT(start, 0);

  // Expected offsets in microseconds: without ss the offset is -start; ss adds -500000; itsoffset
  // 2 adds 2000000; with copyts only itsoffset remains. Say start were 1400000: the second case
  // gives -1900000, the third 100000.
  struct Case {
    const char *ss;
    bool copyts;
    const char *itsoffset;
    int64_t expected_offset;
  } cases[] = {
      {nullptr, false, nullptr, -start},
      {"0.5", false, nullptr, -(500000 + start)},
      {"0.5", false, "2", 2000000 - (500000 + start)},
      {"0.5", true, "2", 2000000},
  };
  for (const Case &c : cases) {
    // Each case has its own engine, so no option from an earlier case reaches a later one.
    RIveruzUVazud e;
    e.prepare_task();
    if (c.ss) e.set_option("ss", c.ss);
    // copyts is a flag, set with an empty value.
    if (c.copyts) e.set_option("copyts", "");
    if (c.itsoffset) e.set_option("itsoffset", c.itsoffset);
    ASSERT_TRUE(e.open_input_file(path)) << e.last_error;
    // The ss value labels a failing case; "-" marks the case without one.
    EXPECT_EQ(e.input_ts_offsets[0], c.expected_offset) << (c.ss ? c.ss : "-");
    // Even with ss 0.5 the start time reads 0 after the open.
    EXPECT_EQ(e.settings.input.start_time, 0); // consumed by the seek
  }
}

TEST_F(InputTest, DisabledVideoIsDiscardedButStillDescribesTheSettings) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.width = 160;
  spec.height = 128;
  std::string path = clip(spec);
  // vn and an disable video and audio for the next input.
  engine.set_option("vn", "");
  engine.set_option("an", "");
  ASSERT_TRUE(engine.open_input_file(path)) << engine.last_error;
  // input_files owns the format context; get() only borrows it for the checks.
  AVFormatContext *ic = engine.input_files[0].get();
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    EXPECT_EQ(ic->streams[i]->discard, AVDISCARD_ALL) << i;
  // Although every stream is discarded, the picture size is still taken from the video stream.
  EXPECT_EQ(engine.settings.video.width, 160);
  EXPECT_EQ(engine.settings.video.height, 128);
}

TEST_F(InputTest, PerInputSettingsAreConsumedOnSuccessAndFailure) {
  std::string path = clip(test::wav_pcm(dir.file("in.wav")));
  // The same options are set before an existing file and before a missing one: in both cases the
  // open clears them afterwards.
  for (const std::string &name : {path, dir.file("missing.wav")}) {
    engine.set_option("acodec", "pcm_s16le");
    engine.set_option("re", "");
    engine.set_option("f", "wav");
    // The result is not checked: only what the open does to the settings is.
    engine.open_input_file(name);
    EXPECT_TRUE(engine.settings.audio.codec.name.empty()) << name;
    EXPECT_EQ(engine.settings.input.rate_emulation, 0);
    // Setting "f" before the open gives a forced format; afterwards neither the input nor the
    // output format is kept.
    EXPECT_EQ(engine.settings.formats.input, nullptr);
    EXPECT_EQ(engine.settings.formats.output, nullptr);
  }
  // Only the existing file is counted; the failed open adds nothing.
  EXPECT_EQ(engine.input_file_count, 1);
}

TEST_F(InputTest, BadInputsFailWithTheirMessage) {
  std::string random = dir.file("random.avi");
  {
    std::ofstream out(random, std::ios::binary);
    // A linear congruential sequence seeded with 12345 fills 64 KiB with the top byte of each
    // state: the same bytes on every run, in no known format.
    uint32_t x = 12345;
    for (int i = 0; i < 65536; ++i)
      out.put(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  }
  // A file of zero bytes.
  std::ofstream(dir.file("empty.mp4")).close();
  std::string truncated = dir.file("truncated.mp4");
  {
    // A valid MP4 is copied and cut to 100 bytes, so its header stops partway.
    std::string good = clip(test::mp4_aac(dir.file("good.mp4")));
    fs::copy_file(good, truncated);
    fs::resize_file(truncated, 100);
  }
  // A directory whose name ends like a media file.
  fs::create_directory(dir.file("folder.avi"));

  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {dir.file("missing.avi"), dir.file("missing.avi") + ": no such file or directory"},
      {random, random + ": Unknown format"},
      // The library's own words on the cause follow the message.
      {dir.file("empty.mp4"), dir.file("empty.mp4") + ": Unknown format [moov atom not found]"},
      {dir.file("folder.avi"), dir.file("folder.avi") + ": Error while opening file (a folder)"},
      // Every name is a local file's: a URL-like one is looked for as a file.
      {"nosuchprotocol://host/file.avi",
       "nosuchprotocol://host/file.avi: no such file or directory"},
  };
  // Each message is the name, a colon and the reason, with the library's own text in brackets when
  // it gives one.
  for (const Case &c : cases) {
    EXPECT_FALSE(engine.open_input_file(c.name)) << c.name;
    EXPECT_EQ(engine.last_error, c.message);
  }
  // A truncated header: the demuxer names the damage its own way.
  EXPECT_FALSE(engine.open_input_file(truncated));
  // rfind with position 0 matches only at the start: the text must begin with the name and ": ",
  // while the demuxer's wording after it is not pinned.
  EXPECT_EQ(engine.last_error.rfind(truncated + ": ", 0), 0u) << engine.last_error;
  // None of the failed opens is counted as an input.
  EXPECT_EQ(engine.input_file_count, 0);
}

TEST_F(InputTest, UnreadableFileIsRefused) {
  // The superuser reads through permission bits, so chmod 0 would not stop the open.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::string path = clip(test::wav_pcm(dir.file("locked.wav")));
  ::chmod(path.c_str(), 0);
  EXPECT_FALSE(engine.open_input_file(path));
  // Unlike the folder case, no parenthesised note follows the message.
  EXPECT_EQ(engine.last_error, path + ": Error while opening file");
}

// The names hold spaces, single quotes, UTF-8 byte sequences and a colon; the colon name must
// still open as a local file.
TEST_F(InputTest, NamesWithSpacesQuotesColonsAndAccentsOpen) {
  for (const char *name :
       {"with space 'and quotes'.wav", "caf\xc3\xa9 \xe2\x99\xab.wav", "time 10:30.wav"}) {
    std::string path = clip(test::wav_pcm(dir.file(name)));
    // A new engine for each name, so the checks do not depend on what earlier opens left behind.
    RIveruzUVazud e;
    e.prepare_task();
    EXPECT_TRUE(e.open_input_file(path)) << name << ": " << e.last_error;
  }
}

// A name no decoder has gives "Unknown decoder"; a known decoder of the wrong kind (h264 for
// audio, mp3 for subtitles) gives "Invalid decoder type". Neither message carries the file name.
TEST_F(InputTest, DecoderNamesAreCheckedBeforeOpening) {
  std::string path = clip(test::wav_pcm(dir.file("in.wav")));
  struct Case {
    const char *option, *value, *message;
  } cases[] = {
      {"vcodec", "nosuchcodec", "Unknown decoder 'nosuchcodec'"},
      {"acodec", "h264", "Invalid decoder type 'h264'"},
      {"scodec", "mp3", "Invalid decoder type 'mp3'"},
  };
  for (const Case &c : cases) {
    // The option is set again before each open, since per-input settings are cleared by every
    // open, failed or not.
    engine.set_option(c.option, c.value);
    EXPECT_FALSE(engine.open_input_file(path)) << c.value;
    EXPECT_EQ(engine.last_error, c.message);
  }
  EXPECT_EQ(engine.input_file_count, 0);
}

TEST_F(InputTest, UnknownForcedFormatIsRefusedByTheOption) {
  // The forced format is checked when the option is set, with an exception, before any file is
  // opened.
  EXPECT_THROW(engine.set_option("f", "nosuchformat"), FFMpegException);
}

TEST_F(InputTest, SampleAspectRatioGivesTheDisplayAspect) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("pal.avi"));
  spec.width = 720;
  spec.height = 576;
  // Two frames and no audio keep the clip short, and leave the video as output stream 0.
  spec.frames = 2;
  spec.audio_codec.clear();
  std::string pal = clip(spec);
  // Written by the engine with pixels of 16/15: a 4:3 picture.
  std::string square_to_wide = dir.file("sar.mkv");
  {
    RIveruzUVazud writer;
    writer.prepare_task();
    ASSERT_TRUE(writer.open_input_file(pal)) << writer.last_error;
    // For a 720x576 picture shown at 4:3, the pixel shape is (4 * 576) / (3 * 720) = 2304 / 2160 =
    // 16/15.
    writer.set_option("aspect", "4:3");
    ASSERT_TRUE(writer.open_output_file(square_to_wide)) << writer.last_error;
    AVRational sar = writer.output_streams[0][0].enc->sample_aspect_ratio;
    EXPECT_EQ(sar.num, 16);
    EXPECT_EQ(sar.den, 15);
    // finished is checked rather than a return value; error_message gives the cause on failure.
    writer.start_task(false, tpNormal);
    ASSERT_TRUE(writer.finished) << writer.error_message;
  }
  ASSERT_TRUE(engine.open_input_file(square_to_wide)) << engine.last_error;
  // Read back, 720 * 16 / (576 * 15) = 11520 / 8640 = 1.3333, the 4:3 display aspect.
  EXPECT_FLOAT_EQ(engine.settings.video.aspect_ratio, 1.3333334f);
}

TEST_F(InputTest, LoopedInputStartsAgainWithLaterTimes) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("loop.mkv"));
  spec.container = "matroska";
  spec.audio_codec.clear();
  spec.frames = 10;
  std::string input = clip(spec);
  // loop_input is set before the open it applies to; t is set after it and before the output is
  // opened.
  engine.set_option("loop_input", "");
  ASSERT_TRUE(engine.open_input_file(input)) << engine.last_error;
  engine.set_option("t", "1");
  std::string output = dir.file("looped.avi");
  ASSERT_TRUE(engine.open_output_file(output)) << engine.last_error;
  engine.start_task(false, tpNormal);
  ASSERT_TRUE(engine.finished) << engine.error_message;
  std::vector<int> expected;
  // Ten frames at the preset's 25 per second, with one second of output, give 25 frames: marks 0
  // to 9, 0 to 9 and then 0 to 4, restarting because the input loops.
  for (int n = 0; n < 25; ++n)
    expected.push_back(n % 10);
  EXPECT_EQ(test::read_video_marks(output), expected);
}
