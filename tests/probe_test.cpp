// The media probe: stream counts, file name and size, attaching to an
// engine's input, and the messages for files it cannot open.
#include "component/av_probe.h"
#include "engine/engine.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tavelo;

namespace {

// Each test gets a fresh TAVProbe and temporary directory, with the media libraries loaded first.
// ProbeLibraries below does not use this fixture.
class ProbeTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
  test::TempDir dir;
  TAVProbe probe;
};

// This is the state a probe must be in after CloseMedia or a failed open: no format context, and
// every count and first-stream index at -1.
void expect_empty(const TAVProbe &probe) {
  EXPECT_EQ(probe.FormatContext, nullptr);
  for (int32_t value : {probe.StreamCount, probe.ProgramCount, probe.AudioStreamCount,
                        probe.VideoStreamCount, probe.SubtitleStreamCount, probe.FirstAudioStream,
                        probe.FirstVideoStream, probe.FirstSubtitleStream})
    EXPECT_EQ(value, -1);
}

} // namespace

TEST_F(ProbeTest, CountsStreamsByKind) {
  test::ClipSpec spec = test::mkv_subtitles(dir.file("in.mkv"));
  test::write_clip(spec);
  ASSERT_TRUE(probe.OpenMedia(spec.path)) << probe.LastError;
  test::ProbedFile file = test::probe_file(spec.path);
  // Finds the first index of each stream kind without using the probe. Other kinds are skipped,
  // and an absent kind keeps -1.
  int first_video = -1, first_audio = -1, first_subtitle = -1;
  for (int i = 0; i < int(file.streams.size()); ++i) {
    int *first = file.streams[i].type == AVMEDIA_TYPE_VIDEO      ? &first_video
                 : file.streams[i].type == AVMEDIA_TYPE_AUDIO    ? &first_audio
                 : file.streams[i].type == AVMEDIA_TYPE_SUBTITLE ? &first_subtitle
                                                                 : nullptr;
    if (first && *first < 0) *first = i;
  }
  EXPECT_EQ(probe.StreamCount, int(file.streams.size()));
  // The clip is only required to hold one subtitle stream, so a video count of 1 is expected only
  // when a video stream was found.
  EXPECT_EQ(probe.VideoStreamCount, first_video >= 0 ? 1 : 0);
  EXPECT_EQ(probe.SubtitleStreamCount, 1);
  EXPECT_EQ(probe.FirstVideoStream, first_video);
  EXPECT_EQ(probe.FirstAudioStream, first_audio);
  EXPECT_EQ(probe.FirstSubtitleStream, first_subtitle);
  EXPECT_EQ(probe.GetFileName(), spec.path);
  EXPECT_EQ(probe.GetFileSize(), int64_t(std::filesystem::file_size(spec.path)));
  EXPECT_TRUE(probe.OwnsContext);
  probe.CloseMedia();
  expect_empty(probe);
}

TEST_F(ProbeTest, AttachedContextStaysWithItsOwner) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  test::write_clip(spec);
  RIveruzUVazud engine;
  engine.prepare_task();
  ASSERT_TRUE(engine.open_input_file(spec.path)) << engine.last_error;
  // The probe borrows the engine's open input instead of opening the file itself. OwnsContext is
  // therefore false, and CloseMedia must leave that context open, as the checks below confirm.
  probe.AttachContext(engine.input_files[0].get());
  EXPECT_FALSE(probe.OwnsContext);
  EXPECT_EQ(probe.AudioStreamCount, 1);
  EXPECT_EQ(probe.FirstAudioStream, 0);
  EXPECT_EQ(probe.VideoStreamCount, 0);
  EXPECT_EQ(probe.FirstVideoStream, -1);
  probe.CloseMedia();
  expect_empty(probe);
  // The engine's input is still open and usable.
  ASSERT_NE(engine.input_files[0], nullptr);
  EXPECT_EQ(engine.input_files[0]->nb_streams, 1u);
}

TEST_F(ProbeTest, FailuresLeaveTheProbeEmpty) {
  std::string random = dir.file("noise.bin");
  // 4096 identical bytes give no container anything to recognise, which produces the Unknown
  // format message.
  std::ofstream(random) << std::string(4096, '\x5a');
  struct Case {
    std::string name, format, message;
  } cases[] = {
      {dir.file("missing.avi"), "", dir.file("missing.avi") + ": no such file or directory"},
      {random, "", random + ": Unknown format"},
      {dir.file("missing.avi"), "nosuchformat", "Unknown input format: nosuchformat"},
  };
  // One probe serves every case. The last case pairs an unknown forced format with a missing file
  // and expects the format message, so the format name is rejected before the file is tried.
  for (const Case &c : cases) {
    EXPECT_FALSE(probe.OpenMedia(c.name, c.format));
    EXPECT_EQ(probe.LastError, c.message);
    expect_empty(probe);
    EXPECT_EQ(probe.GetFileName(), "");
    EXPECT_EQ(probe.GetFileSize(), -1);
  }
}

TEST(ProbeLibraries, MissingLibrariesAreNamed) {
  // Nothing is loaded in this process.
  TAVProbe probe;
  try {
    probe.OpenMedia("x.avi");
    FAIL() << "no exception";
  } catch (const FFMpegException &) {
    FAIL() << "the general exception class is expected";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "LibAVCodec not loaded.");
  }
}
