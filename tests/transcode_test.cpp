// End-to-end conversions: generated clips go through the engine and are
// read back: every frame in order, the tone kept, the streams as asked.
#include "engine/engine.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <csignal>
#include <sys/resource.h>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

using test::convert;
using test::Outcome;

// Fixture for the end-to-end tests: each test gets its own temporary folder, and clips are written
// into it through clip().
class TranscodeTest : public ::testing::Test {
protected:
  // The media libraries are loaded before every test, ahead of any clip writing or conversion.
  void SetUp() override { test::load_libraries(); }
  // Takes the spec by value and returns its path once the file is written. The caller's spec stays
  // as it was, so its frames, tone and length can still serve as the expectation.
  std::string clip(test::ClipSpec spec) {
    // A spec whose encoder the libraries lack throws instead of writing. Tests that should skip
    // rather than fail call missing_encoder themselves first, as the H.264 tests do.
    if (std::string missing = test::missing_encoder(spec); !missing.empty())
      throw std::runtime_error("missing encoder " + missing);
    test::write_clip(spec);
    return spec.path;
  }
  test::TempDir dir;
};

} // namespace

// Reencoding must keep each mark in order, the tone within 5 Hz and the length within 0.1 s, for
// each container and codec pair in the cases.
TEST_F(TranscodeTest, ReencodesVideoAndAudioKeepingEveryFrame) {
  test::ClipSpec spec = test::mp4_h264_aac(dir.file("in.mp4"));
  if (!test::missing_encoder(spec).empty()) GTEST_SKIP() << "no H.264 encoder";
  std::string input = clip(spec);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> options;
    // A null audio codec leaves the second stream's codec unchecked; the AVI case names no
    // options, and only its video codec, mpeg4, is pinned.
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
    // Two streams, video first and audio second, are required before their codecs are indexed.
    ASSERT_EQ(probed.streams.size(), 2u) << c.name;
    EXPECT_EQ(probed.streams[0].codec, c.video);
    if (c.audio) {
      EXPECT_EQ(probed.streams[1].codec, c.audio);
    }
    // sequence(n) is the marks 0 to n-1, so equality means no picture was dropped, repeated or
    // reordered.
    EXPECT_EQ(test::read_video_marks(output), test::sequence(spec.frames)) << c.name;
    test::AudioSummary audio = test::read_audio(output);
    EXPECT_NEAR(audio.dominant_hz, spec.tone_hz, 5) << c.name;
    EXPECT_NEAR(double(audio.samples) / audio.sample_rate, spec.seconds, 0.1) << c.name;
  }
}

TEST_F(TranscodeTest, StreamCopyKeepsThePackets) {
  test::ClipSpec spec = test::ts_mpeg2(dir.file("in.ts"));
  std::string input = clip(spec);
  std::string output = dir.file("copy.mkv");
  // With both codecs copied, the MPEG-2 video and MP2 audio reach Matroska with their codecs
  // unchanged, and the marks show every picture arrived.
  Outcome run = convert(input, output, {{"vcodec", "copy"}, {"acodec", "copy"}});
  ASSERT_TRUE(run.finished) << run.error;
  test::ProbedFile probed = test::probe_file(output);
  ASSERT_EQ(probed.streams.size(), 2u);
  EXPECT_EQ(probed.streams[0].codec, "mpeg2video");
  EXPECT_EQ(probed.streams[1].codec, "mp2");
  EXPECT_EQ(test::read_video_marks(output), test::sequence(spec.frames));
}

TEST_F(TranscodeTest, AudioIsResampledAndRemixed) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.sample_rate = 22050;
  spec.channels = 1;
  spec.seconds = 1.0;
  std::string input = clip(spec);
  std::string output = dir.file("out.mp2");
  // 22050 Hz mono in, 48000 Hz stereo out. The tone surviving within 5 Hz shows the pitch was
  // kept, and the length within 0.06 s shows no stretch of samples was lost or doubled.
  Outcome run = convert(input, output, {{"ar", "48000"}, {"ac", "2"}});
  ASSERT_TRUE(run.finished) << run.error;
  test::AudioSummary audio = test::read_audio(output);
  EXPECT_EQ(audio.sample_rate, 48000);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_NEAR(audio.dominant_hz, spec.tone_hz, 5);
  EXPECT_NEAR(double(audio.samples) / audio.sample_rate, 1.0, 0.06);
}

// From 320x240, the s option gives 160x120. Padding 16 rows above and below gives 240 + 32 = 272
// rows, and cropping 16 from each gives 240 - 32 = 208 rows, with the width unchanged.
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
    // The frame count is checked before frames[3] is read, and mark 3 at index 3 shows that
    // picture order was kept.
    ASSERT_EQ(int(frames.size()), spec.frames) << c.name;
    EXPECT_EQ(frames[0].width, c.width) << c.name;
    EXPECT_EQ(frames[0].height, c.height) << c.name;
    EXPECT_EQ(frames[3].mark, 3) << c.name;
  }
}

TEST_F(TranscodeTest, SubtitlesAreCarriedOver) {
  std::string input = clip(test::mkv_subtitles(dir.file("in.mkv")));
  std::string output = dir.file("out.mkv");
  // With no options, the default mapping must carry the subtitle stream over, with the first line
  // still starting near 0.2 s and the second ending near 0.9 s.
  Outcome run = convert(input, output);
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<test::SubtitleLine> lines = test::read_subtitles(output);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "First line");
  EXPECT_NEAR(lines[0].start, 0.2, 0.02);
  EXPECT_NEAR(lines[1].end, 0.9, 0.02);
}

// A DVB subtitle shows from its start to its end: the encoder gets the
// page, then an empty page that takes it down.
TEST_F(TranscodeTest, DvbSubtitlesAreTakenDownAtTheirEnd) {
  // The clip starts from the AVI spec and is switched to MPEG-TS with DVB subtitles and no sound.
  test::ClipSpec spec = test::avi_mpeg4(dir.file("dvb.ts"));
  spec.container = "mpegts";
  spec.audio_codec.clear();
  spec.subtitle_codec = "dvbsub";
  std::string input = clip(spec);
  std::string output = dir.file("dvb_out.ts");
  Outcome run = convert(input, output, {{"scodec", "dvbsub"}});
  ASSERT_TRUE(run.finished) << run.error;
  // MPEG-TS starts its clock later than 0: times count from the first picture.
  double first_picture = 1e9;
  // 1e9 is a start above any real time, so the minimum becomes the first picture's time in the
  // output.
  for (const test::DecodedPicture &picture : test::read_video_frames(output))
    first_picture = std::min(first_picture, picture.seconds);
  std::vector<std::pair<double, int>> shown;
  // Times are rounded to a tenth of a second, so 0.2004 becomes 0.2. rects is 1 for a page that
  // shows a line and 0 for the empty page that clears it.
  for (const test::SubtitlePicture &picture : test::read_subtitle_pictures(output))
    shown.emplace_back(std::round((picture.seconds - first_picture) * 10) / 10, picture.rects);
  // First line 0.2 to 0.5 s, second 0.6 to 0.9 s.
  const std::vector<std::pair<double, int>> expected = {{0.2, 1}, {0.5, 0}, {0.6, 1}, {0.9, 0}};
  EXPECT_EQ(shown, expected);
}

namespace {

// The time stamps of every packet of a file, by stream, in file order.
std::vector<std::vector<int64_t>> packet_times(const std::string &path,
                                               std::vector<AVRational> *bases = nullptr) {
  // Returns an empty list when the file cannot be opened, so a comparison against another file's
  // list fails on the count.
  AVFormatContext *ic = nullptr;
  if (lav::avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return {};
  InputFormatPtr owner(ic);
  // One list per stream, filled by each packet's stream_index, so interleaved streams keep their
  // own order.
  std::vector<std::vector<int64_t>> times(ic->nb_streams);
  // Bases are appended, so the caller passes an empty vector and gets one time base per stream, in
  // stream order.
  if (bases)
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      bases->push_back(ic->streams[i]->time_base);
  PacketPtr pkt = make_packet();
  // Each packet is unreferenced after its time is taken, so the one packet can be reused for the
  // next read.
  while (lav::av_read_frame(ic, pkt.get()) >= 0) {
    times[pkt->stream_index].push_back(pkt->pts);
    lav::av_packet_unref(pkt.get());
  }
  return times;
}

// Length comes from the decoded sample count over the sample rate: 44100 samples at 44100 Hz is
// 1.0 s.
double seconds_of_audio(const std::string &path) {
  test::AudioSummary audio = test::read_audio(path);
  return double(audio.samples) / audio.sample_rate;
}

} // namespace

TEST_F(TranscodeTest, AudioConversions) {
  test::ClipSpec wav = test::wav_pcm(dir.file("in.wav"));
  test::ClipSpec aac = test::mp4_aac(dir.file("in.m4a"));
  aac.sample_rate = 44100;
  aac.channels = 1;
  test::ClipSpec surround = test::wav_pcm(dir.file("surround.wav"));
  surround.channels = 6;
  surround.sample_rate = 48000;
  struct Case {
    test::ClipSpec in;
    const char *out;
    test::OptionList options;
    const char *codec;
    int rate, channels;
  } cases[] = {
      {wav, "wav.mp3", {}, "mp3", 44100, 2},
      {aac, "aac.mp2", {{"ar", "48000"}, {"ac", "2"}}, "mp2", 48000, 2},
      {surround, "surround.ogg", {{"ac", "2"}}, "vorbis", 48000, 2},
      {surround, "surround.ac3", {}, "ac3", 48000, 6},
  };
  // Each case writes its input afresh through clip, so both surround cases rewrite surround.wav
  // before converting.
  for (Case &c : cases) {
    std::string input = clip(c.in);
    std::string output = dir.file(c.out);
    Outcome run = convert(input, output, c.options);
    ASSERT_TRUE(run.finished) << c.out << ": " << run.error;
    test::ProbedFile probed = test::probe_file(output);
    ASSERT_EQ(probed.streams.size(), 1u) << c.out;
    EXPECT_EQ(probed.streams[0].codec, c.codec) << c.out;
    test::AudioSummary audio = test::read_audio(output);
    // The AAC clip goes from 44100 Hz mono to 48000 Hz stereo by option. The six-channel WAV is
    // brought down to two for Vorbis by ac, and keeps six in AC-3 with no option.
    EXPECT_EQ(audio.sample_rate, c.rate) << c.out;
    EXPECT_EQ(audio.channels, c.channels) << c.out;
    EXPECT_NEAR(audio.dominant_hz, c.in.tone_hz, 5) << c.out;
    // Within one encoder frame (and its priming) of the input's length.
    EXPECT_NEAR(double(audio.samples) / audio.sample_rate, c.in.seconds, 0.06) << c.out;
  }
}

// With both codecs copied from Matroska to MP4, each stream's packet count must match, and each
// packet's time must agree once read in milliseconds.
TEST_F(TranscodeTest, RemuxKeepsEveryPacketAndItsTime) {
  test::ClipSpec spec = test::mkv_h264(dir.file("in.mkv"));
  if (!test::missing_encoder(spec).empty()) GTEST_SKIP() << "no H.264 encoder";
  spec.audio_codec = "aac";
  std::string input = clip(spec);
  std::string output = dir.file("out.mp4");
  Outcome run = convert(input, output, {{"vcodec", "copy"}, {"acodec", "copy"}});
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<AVRational> in_bases, out_bases;
  auto in = packet_times(input, &in_bases);
  auto out = packet_times(output, &out_bases);
  // Streams must line up one to one, and the ASSERT stops before in_bases or out_bases could be
  // indexed past their ends.
  ASSERT_EQ(in.size(), out.size());
  for (size_t s = 0; s < in.size(); ++s) {
    ASSERT_EQ(in[s].size(), out[s].size()) << "stream " << s;
    // The two containers may count in different time bases, so each stamp is rescaled to 1/1000
    // before comparing.
    for (size_t i = 0; i < in[s].size(); ++i)
      EXPECT_EQ(lav::av_rescale_q(in[s][i], in_bases[s], AVRational{1, 1000}),
                lav::av_rescale_q(out[s][i], out_bases[s], AVRational{1, 1000}))
          << "stream " << s << " packet " << i;
  }
}

TEST_F(TranscodeTest, TimeLimitsAndStartTime) {
  // Matroska keeps every picture's own time (AVI knows only decoding times).
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.mkv"));
  spec.container = "matroska";
  spec.audio_codec = "pcm_s16le";
  // 50 pictures over 2.0 s is 25 a second, which the counts below rely on.
  spec.frames = 50;
  spec.seconds = 2.0;
  std::string input = clip(spec);

  // t of 1 keeps one second: 25 pictures, marks 0 to 24, and 1.0 s of audio.
  Outcome limited = convert(input, dir.file("t.avi"), {{"t", "1"}});
  ASSERT_TRUE(limited.finished) << limited.error;
  EXPECT_EQ(test::read_video_marks(dir.file("t.avi")), test::sequence(25));
  EXPECT_NEAR(seconds_of_audio(dir.file("t.avi")), 1.0, 0.05);

  // ss of 1.2 on the output starts at picture 1.2 x 25 = 30 and runs to the last, 49, leaving 2.0
  // - 1.2 = 0.8 s of audio.
  Outcome started = convert(input, dir.file("ss.avi"), {{"ss", "1.2"}});
  ASSERT_TRUE(started.finished) << started.error;
  std::vector<int> marks = test::read_video_marks(dir.file("ss.avi"));
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.front(), 30);
  EXPECT_EQ(marks.back(), 49);
  EXPECT_NEAR(seconds_of_audio(dir.file("ss.avi")), 0.8, 0.05);

  // vframes stops after ten pictures, marks 0 to 9, whatever the clip's length.
  Outcome frames = convert(input, dir.file("vframes.avi"), {{"vframes", "10"}});
  ASSERT_TRUE(frames.finished) << frames.error;
  EXPECT_EQ(test::read_video_marks(dir.file("vframes.avi")), test::sequence(10));
}

TEST_F(TranscodeTest, SizeLimitStopsJustPastIt) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.seconds = 2.0;
  std::string input = clip(spec);
  std::string output = dir.file("fs.wav");
  // fs caps the output near 100000 bytes. The file must end past the cap yet less than 64 KiB
  // beyond it, and still be smaller than the full two-second input.
  Outcome run = convert(input, output, {{"fs", "100000"}});
  ASSERT_TRUE(run.finished) << run.error;
  auto size = std::filesystem::file_size(output);
  EXPECT_GT(size, 100000u);
  EXPECT_LT(size, 100000u + 64 * 1024);
  EXPECT_LT(size, std::filesystem::file_size(input));
}

// Video of 50 pictures joins 0.5 s of audio from a second input. Without shortest all 50 pictures
// are written; with it the run stops near the audio's end.
TEST_F(TranscodeTest, ShortestEndsWithTheFirstInput) {
  test::ClipSpec video = test::avi_mpeg4(dir.file("video.avi"));
  video.audio_codec.clear();
  video.frames = 50;
  test::ClipSpec audio = test::wav_pcm(dir.file("audio.wav"));
  audio.seconds = 0.5;
  std::vector<std::string> inputs = {clip(video), clip(audio)};
  Outcome longest = convert(inputs, dir.file("long.avi"), {{"acodec", "pcm_s16le"}});
  ASSERT_TRUE(longest.finished) << longest.error;
  EXPECT_EQ(test::read_video_marks(dir.file("long.avi")).size(), 50u);
  Outcome shortest =
      convert(inputs, dir.file("short.avi"), {{"acodec", "pcm_s16le"}, {"shortest", ""}});
  ASSERT_TRUE(shortest.finished) << shortest.error;
  size_t frames = test::read_video_marks(dir.file("short.avi")).size();
  EXPECT_GE(frames, 10u);
  EXPECT_LE(frames, 16u); // half a second and what was in flight
}

TEST_F(TranscodeTest, VolumeScalesTheSamples) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.amplitude = 0.25;
  std::string input = clip(spec);
  double base = test::read_audio(input).rms;
  // vol is a scale on which 256 would leave samples as they are, as the factors show: 512 doubles
  // the RMS and 128 halves it, each within 1 percent of the input's RMS.
  for (auto [vol, factor] : {std::pair{"512", 2.0}, {"128", 0.5}}) {
    std::string output = dir.file(std::string("vol") + vol + ".wav");
    Outcome run = convert(input, output, {{"vol", vol}});
    ASSERT_TRUE(run.finished) << run.error;
    EXPECT_NEAR(test::read_audio(output).rms / base, factor, 0.01) << vol;
  }
}

// Audio that starts half a second after the pictures gets half a second of
// silence before it in AVI, which counts samples from the start: with audio
// sync by the drift correction, without it by the lead-in.
TEST_F(TranscodeTest, AudioSyncFillsAGapWithSilence) {
  test::ClipSpec video = test::avi_mpeg4(dir.file("video.avi"));
  video.audio_codec.clear();
  video.frames = 25;
  test::ClipSpec audio = test::wav_pcm(dir.file("audio.wav"));
  audio.seconds = 0.5;
  std::string v = clip(video), a = clip(audio);
  // Both settings of async must give 1.0 s of audio: 0.5 s of silence, then the 0.5 s clip.
  for (auto [async, expected] : {std::pair{"0", 1.0}, {"1", 1.0}}) {
    RIveruzUVazud engine;
    engine.prepare_task();
    ASSERT_TRUE(engine.open_input_file(v)) << engine.last_error;
    // Set after the video is opened and before the audio is, so the offset goes with the audio
    // input and puts it 0.5 s behind the pictures.
    engine.set_option("itsoffset", "0.5");
    ASSERT_TRUE(engine.open_input_file(a)) << engine.last_error;
    // async and acodec are set after both inputs and before the output is opened.
    engine.set_option("async", async);
    engine.set_option("acodec", "pcm_s16le");
    std::string output = dir.file(std::string("async") + async + ".avi");
    ASSERT_TRUE(engine.open_output_file(output)) << engine.last_error;
    engine.start_task(false, tpNormal);
    ASSERT_TRUE(engine.finished) << engine.error_message;
    EXPECT_NEAR(seconds_of_audio(output), expected, 0.05) << "async " << async;
  }
}

TEST_F(TranscodeTest, StreamMapsChooseAndCheckTheSources) {
  test::ClipSpec a = test::wav_pcm(dir.file("a.wav"));
  a.tone_hz = 440;
  test::ClipSpec b = test::wav_pcm(dir.file("b.wav"));
  b.tone_hz = 1000;
  std::vector<std::string> inputs = {clip(a), clip(b)};
  // map 1:0 takes the first stream of the second input, the 1000 Hz tone; without a map, the first
  // input's 440 Hz tone is chosen.
  Outcome mapped = convert(inputs, dir.file("mapped.wav"), {{"map", "1:0"}});
  ASSERT_TRUE(mapped.finished) << mapped.error;
  EXPECT_NEAR(test::read_audio(dir.file("mapped.wav")).dominant_hz, 1000, 5);
  Outcome unmapped = convert(inputs, dir.file("unmapped.wav"));
  ASSERT_TRUE(unmapped.finished) << unmapped.error;
  EXPECT_NEAR(test::read_audio(dir.file("unmapped.wav")).dominant_hz, 440, 5);

  test::ClipSpec av = test::avi_mpeg4(dir.file("av.avi"));
  av.audio_codec = "pcm_s16le";
  std::string both = clip(av);
  // The clip has video at #0.0 and audio at #0.1. One case gives one map for two output streams,
  // one maps a stream that does not exist, and one lists audio before video, so audio lands on a
  // video output.
  struct Case {
    test::OptionList maps;
    std::string message;
  } cases[] = {
      {{{"map", "0:0"}}, "Number of stream maps must match number of output streams"},
      {{{"map", "0:0"}, {"map", "0:5"}}, "Could not find input stream #0.5"},
      {{{"map", "0:1"}, {"map", "0:0"}}, "Codec type mismatch for mapping #0.1 -> #0.0"},
  };
  // Each bad map must fail the run with exactly its message as the error.
  for (const Case &c : cases) {
    Outcome run = convert(both, dir.file("maps.avi"), c.maps);
    EXPECT_TRUE(run.failed) << c.message;
    EXPECT_EQ(run.error, c.message);
  }
}

TEST_F(TranscodeTest, DamagedInputStillConverts) {
  test::ClipSpec spec = test::ts_mpeg2(dir.file("in.ts"));
  spec.frames = 50;
  spec.seconds = 2;
  std::string input = clip(spec);
  // Overwrite some packets in the middle with noise.
  {
    // The stream opens for reading and writing, so bytes are overwritten in place and the file
    // keeps its size.
    std::fstream file(input, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(std::filesystem::file_size(input) / 2));
    // 3000 bytes of noise go in from the middle of the file. The enclosing block closes the stream
    // before the conversion reads the file.
    for (int i = 0; i < 3000; ++i)
      file.put(static_cast<char>(i * 131));
  }
  Outcome run = convert(input, dir.file("out.avi"));
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<int> marks = test::read_video_marks(dir.file("out.avi"));
  // At least 31 of the 50 marks must survive the damage, and the last picture, 49, must still be
  // reached.
  EXPECT_GT(marks.size(), 30u);
  EXPECT_EQ(marks.back(), 49);

  std::string truncated = dir.file("truncated.ts");
  std::filesystem::copy_file(input, truncated);
  // A copy cut to a third of its size must still convert what it holds: more than five pictures.
  std::filesystem::resize_file(truncated, std::filesystem::file_size(input) / 3);
  Outcome cut = convert(truncated, dir.file("cut.avi"));
  ASSERT_TRUE(cut.finished) << cut.error;
  EXPECT_GT(test::read_video_marks(dir.file("cut.avi")).size(), 5u);
}

TEST_F(TranscodeTest, FullDiskFailsTheRun) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.seconds = 2.0;
  std::string input = clip(spec);
  // The process may write no file beyond 64 KiB: a full disk, for this run.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error the engine can report,
  // instead of ending the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, and the saved limits are put back after the run.
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the handler are restored right after the run and before any check, so the rest
  // of the tests write under the saved limit.
  Outcome run = convert(input, dir.file("out.wav"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // The run must end failed rather than finished, with a non-empty error text.
  EXPECT_FALSE(run.finished);
  EXPECT_TRUE(run.failed);
  EXPECT_FALSE(run.error.empty());
}

TEST_F(TranscodeTest, TimeStampsThatJumpBackAreJoined) {
  test::ClipSpec first = test::ts_mpeg2(dir.file("a.ts"));
  first.audio_codec.clear();
  // The second part is the same spec at another path, so in the joined file the times jump back
  // where the second part begins.
  test::ClipSpec second = first;
  second.path = dir.file("b.ts");
  std::string joined = dir.file("joined.ts");
  {
    std::ofstream out(joined, std::ios::binary);
    // Both clips are written, then appended whole and in order into one file. The block closes it
    // before the conversion reads it.
    for (const std::string &part : {clip(first), clip(second)})
      out << std::ifstream(part, std::ios::binary).rdbuf();
  }
  Outcome run = convert(joined, dir.file("out.avi"), {{"v", "3"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_TRUE(run.logged("timestamp discontinuity"));
  std::vector<int> marks = test::read_video_marks(dir.file("out.avi"));
  std::vector<int> expected = test::sequence(first.frames);
  // The expected marks are 0 to n-1 twice, with the second part following the first and nothing
  // dropped.
  for (int n = 0; n < first.frames; ++n)
    expected.push_back(n);
  EXPECT_EQ(marks, expected);
}

TEST_F(TranscodeTest, TwoPassEncodingWritesAndReadsItsLog) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  spec.audio_codec.clear();
  std::string input = clip(spec);
  std::string log_base = dir.file("stats");
  // The first pass must create the log at the base name with -0.log appended, and write something
  // into it.
  Outcome first = convert(input, dir.file("pass1.avi"),
                          {{"pass", "1"}, {"passlogfile", log_base}, {"b", "200000"}});
  ASSERT_TRUE(first.finished) << first.error;
  ASSERT_TRUE(fs::exists(log_base + "-0.log"));
  EXPECT_GT(fs::file_size(log_base + "-0.log"), 0u);
  // The second pass reads that log at the same bit rate and must still give every mark in order.
  Outcome second = convert(input, dir.file("pass2.avi"),
                           {{"pass", "2"}, {"passlogfile", log_base}, {"b", "200000"}});
  ASSERT_TRUE(second.finished) << second.error;
  EXPECT_EQ(test::read_video_marks(dir.file("pass2.avi")), test::sequence(spec.frames));
  // A second pass whose log does not exist must fail with the exact message naming the missing log
  // file.
  Outcome missing =
      convert(input, dir.file("pass2b.avi"), {{"pass", "2"}, {"passlogfile", dir.file("none")}});
  EXPECT_EQ(missing.error, "creat open fail: " + dir.file("none") + "-0.log");
}

TEST_F(TranscodeTest, CodecThreadsGiveTheSamePictures) {
  test::ClipSpec spec = test::mkv_h264(dir.file("in.mkv"));
  if (!test::missing_encoder(spec).empty()) GTEST_SKIP() << "no H.264 encoder";
  spec.audio_codec.clear();
  std::string input = clip(spec);
  // Thread counts 1, 2 and 0 reach both the decoder and the encoder as given, and each count must
  // decode to the same mark sequence.
  for (const char *threads : {"1", "2", "0"}) {
    RIveruzUVazud engine;
    engine.prepare_task();
    engine.set_option("threads", threads);
    ASSERT_TRUE(engine.open_input_file(input)) << engine.last_error;
    // input_decoders and output_streams are indexed by file, then by stream, so [0][0] is the
    // first stream of the first input or output.
    EXPECT_EQ(engine.input_decoders[0][0]->thread_count, std::atoi(threads));
    engine.set_option("vcodec", "libx264");
    std::string output = dir.file(std::string("threads") + threads + ".mkv");
    ASSERT_TRUE(engine.open_output_file(output)) << engine.last_error;
    EXPECT_EQ(engine.output_streams[0][0].enc->thread_count, std::atoi(threads));
    engine.start_task(false, tpNormal);
    ASSERT_TRUE(engine.finished) << engine.error_message;
    EXPECT_EQ(test::read_video_marks(output), test::sequence(spec.frames)) << threads;
  }
}

TEST_F(TranscodeTest, InputStartTimeStartsAtThatPicture) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.mkv"));
  spec.container = "matroska";
  spec.audio_codec.clear();
  spec.frames = 25;
  std::string input = clip(spec);
  // ss is passed in the fourth argument, apart from the output options, and the run is expected to
  // start the input at 0.4 s.
  Outcome run = convert(input, dir.file("out.avi"), {}, {{"ss", "0.4"}});
  ASSERT_TRUE(run.finished) << run.error;
  std::vector<int> marks = test::read_video_marks(dir.file("out.avi"));
  ASSERT_FALSE(marks.empty());
  // Marks 10 to 24: 0.4 s in, at the 25 pictures a second that mark 10 implies, through the last
  // of the clip's 25 pictures.
  EXPECT_EQ(marks.front(), 10);
  EXPECT_EQ(marks.back(), 24);
}
