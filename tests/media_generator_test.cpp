// Clips written by the test media generator read back as written: every
// frame's mark in order, the tone at its frequency and level, the streams
// and subtitle lines the clip asked for.
#include "support/media_generator.h"
#include "support/test_env.h"

#include "engine/av_ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <random>

namespace tavelo::test {
namespace {

// Base fixture: the libraries are loaded once for the suite, and each test asserts that they
// loaded, so a failed load fails each test with a clear assertion.
class MediaGeneratorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    load_libraries();
    // The log level is set only after a successful load; keeping errors only keeps encoder chatter
    // out of the test log.
    if (binding::media_libraries_loaded()) lav::av_log_set_level(AV_LOG_ERROR);
  }
  void SetUp() override { ASSERT_TRUE(binding::media_libraries_loaded()); }

  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Round trips of the presets

struct RoundTripCase {
  // Used both as the instantiated test's name and by PrintTo.
  const char *name;
  ClipSpec spec;         // its path is a file name inside the test folder
  int64_t extra_samples; // decoded minus written samples a codec may add
  bool b_frames;         // the video stream must hold B-frames
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

// The extra_samples margins are one codec frame of audio (1152 samples, or 1024 for AAC); 2304
// allows two frames of 1152.
std::vector<RoundTripCase> round_trip_cases() {
  ClipSpec small_avi = avi_mpeg4("small.avi");
  small_avi.width = 176;
  small_avi.height = 144;
  // The NTSC rate 30000/1001 gives a frame step of about 33.37 ms.
  small_avi.frame_rate = {30000, 1001};
  small_avi.frames = 12;
  small_avi.audio_codec.clear();

  ClipSpec mono_wav = wav_pcm("mono.wav");
  mono_wav.sample_rate = 22050;
  mono_wav.channels = 1;
  mono_wav.tone_hz = 1000;
  mono_wav.amplitude = 0.25;
  mono_wav.seconds = 0.5;

  ClipSpec float_mkv = mkv_subtitles("float.mkv");
  float_mkv.subtitle_codec = "subrip";
  float_mkv.audio_codec = "pcm_f32le";
  float_mkv.channels = 6;
  float_mkv.tone_hz = 3000;

  return {
      {"AviMpeg4Mp3", avi_mpeg4("clip.avi"), 2304, true},
      {"MkvH264", mkv_h264("clip.mkv"), 0, true},
      {"TsMpeg2Mp2", ts_mpeg2("clip.ts"), 1152, true},
      {"WavPcm", wav_pcm("clip.wav"), 0, false},
      {"Mp3", mp3_audio("clip.mp3"), 1152, false},
      {"Mp4Aac", mp4_aac("clip.m4a"), 1024, false},
      {"Mp4H264Aac", mp4_h264_aac("clip.mp4"), 1024, true},
      {"MkvAss", mkv_subtitles("subs.mkv"), 0, false},
      {"Mp4MovText", mp4_mov_text("subs.mp4"), 0, false},
      {"SmallAviAtNtscRate", small_avi, 0, false},
      {"MonoWav22050", mono_wav, 0, false},
      {"MkvSixChannelFloatSubrip", float_mkv, 0, false},
  };
}

// Parameterised fixture: SetUp copies the case's spec, moves its path into the test folder and
// skips the case when an encoder it needs is not bound.
class ClipRoundTrip : public MediaGeneratorTest,
                      public ::testing::WithParamInterface<RoundTripCase> {
protected:
  void SetUp() override {
    MediaGeneratorTest::SetUp();
    spec_ = GetParam().spec;
    // The cases hold bare file names; only here are they joined to this test's folder.
    spec_.path = dir_.file(spec_.path);
    if (const std::string missing = missing_encoder(spec_); !missing.empty())
      GTEST_SKIP() << "encoder " << missing << " is not in the bound libraries";
  }

  // Streams are expected in the order video, audio, subtitles, with the codec names the encoders
  // write, and are compared against the probed file in stream order.
  std::vector<std::pair<AVMediaType, std::string>> expected_streams() const {
    std::vector<std::pair<AVMediaType, std::string>> streams;
    if (!spec_.video_codec.empty())
      streams.emplace_back(AVMEDIA_TYPE_VIDEO, encoder_codec_name(spec_.video_codec));
    if (!spec_.audio_codec.empty())
      streams.emplace_back(AVMEDIA_TYPE_AUDIO, encoder_codec_name(spec_.audio_codec));
    if (!spec_.subtitle_codec.empty())
      streams.emplace_back(AVMEDIA_TYPE_SUBTITLE, encoder_codec_name(spec_.subtitle_codec));
    return streams;
  }

  // The length is the audio's seconds when there is audio, else 0, and the video's frames over
  // rate when longer: the small AVI gives 12 / 29.97 = 0.4004 s.
  double expected_length() const {
    double length = spec_.audio_codec.empty() ? 0 : spec_.seconds;
    if (spec_.video_codec.empty()) return length;
    return std::max(length, spec_.frames / av_q2d(spec_.frame_rate));
  }

  void expect_streams() const {
    const ProbedFile file = probe_file(spec_.path);
    std::vector<std::pair<AVMediaType, std::string>> streams;
    for (const ProbedStream &s : file.streams)
      streams.emplace_back(s.type, s.codec);
    EXPECT_EQ(streams, expected_streams());
    // 0.15 s allows for container rounding and codec padding at the ends.
    EXPECT_NEAR(file.seconds, expected_length(), 0.15);
    for (const ProbedStream &s : file.streams) {
      if (s.type == AVMEDIA_TYPE_VIDEO) {
        EXPECT_EQ(s.width, spec_.width);
        EXPECT_EQ(s.height, spec_.height);
        EXPECT_NEAR(av_q2d(s.frame_rate), av_q2d(spec_.frame_rate), 0.01);
      } else if (s.type == AVMEDIA_TYPE_AUDIO) {
        EXPECT_EQ(s.sample_rate, spec_.sample_rate);
        EXPECT_EQ(s.channels, spec_.channels);
      }
    }
  }

  // Every frame once, in order, at its time, at the size written.
  void expect_video() const {
    const std::vector<DecodedPicture> pictures = read_video_frames(spec_.path);
    std::vector<int> expected(spec_.frames);
    std::iota(expected.begin(), expected.end(), 0);
    std::vector<int> marks;
    bool b_frames = false;
    for (const DecodedPicture &p : pictures) {
      marks.push_back(p.mark);
      b_frames = b_frames || p.picture_type == 'B';
      EXPECT_EQ(p.width, spec_.width);
      EXPECT_EQ(p.height, spec_.height);
    }
    // Marks must be exactly 0 to frames-1, so a dropped, doubled or reordered frame fails.
    EXPECT_EQ(marks, expected);
    // Containers round times to their own clock (Matroska to milliseconds).
    for (size_t i = 1; i < pictures.size(); ++i) {
      // A step is NaN when either picture has no time; such steps are not checked.
      const double step = pictures[i].seconds - pictures[i - 1].seconds;
      if (!std::isnan(step)) {
        // The 1.1 ms margin covers millisecond clocks: at 30000/1001 a step of 33.37 ms is stored
        // as 33 or 34 ms.
        EXPECT_NEAR(step, 1 / av_q2d(spec_.frame_rate), 0.0011) << "after frame " << i - 1;
      }
    }
    // B-frames are demanded only of the cases that set b_frames.
    if (GetParam().b_frames) {
      EXPECT_TRUE(b_frames) << "no B-frame was decoded";
    }
  }

  void expect_audio() const {
    const AudioSummary audio = read_audio(spec_.path);
    EXPECT_EQ(audio.sample_rate, spec_.sample_rate);
    EXPECT_EQ(audio.channels, spec_.channels);
    // Samples written are seconds times rate, rounded: the mono WAV gives 0.5 * 22050 = 11025.
    const int64_t written = std::llround(spec_.seconds * spec_.sample_rate);
    EXPECT_GE(audio.samples, written);
    EXPECT_LE(audio.samples, written + GetParam().extra_samples);
    // The tone must be found within 3 Hz of the frequency written.
    EXPECT_NEAR(audio.dominant_hz, spec_.tone_hz, 3.0);
    // A sine of amplitude A has an RMS of A / sqrt 2: 0.25 gives about 0.177, allowed to differ by
    // 0.025.
    EXPECT_NEAR(audio.rms, spec_.amplitude / std::numbers::sqrt2, 0.1 * spec_.amplitude);
  }

  void expect_subtitles() const {
    const std::vector<SubtitleLine> lines = read_subtitles(spec_.path);
    // ASSERT stops the check before indexing when the counts differ.
    ASSERT_EQ(lines.size(), spec_.subtitle_lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, spec_.subtitle_lines[i].text);
      // Start and end times must hold within 2 ms.
      EXPECT_NEAR(lines[i].start, spec_.subtitle_lines[i].start, 0.002);
      EXPECT_NEAR(lines[i].end, spec_.subtitle_lines[i].end, 0.002);
    }
  }

  ClipSpec spec_;
};

// The clip is written once; each block then checks one stream kind, with SCOPED_TRACE naming it in
// any failure.
TEST_P(ClipRoundTrip, ReadsBackAsWritten) {
  write_clip(spec_);
  {
    SCOPED_TRACE("streams");
    expect_streams();
  }
  if (!spec_.video_codec.empty()) {
    SCOPED_TRACE("video");
    expect_video();
  }
  if (!spec_.audio_codec.empty()) {
    SCOPED_TRACE("audio");
    expect_audio();
  }
  if (!spec_.subtitle_codec.empty()) {
    SCOPED_TRACE("subtitles");
    expect_subtitles();
  }
}

// The case's name becomes the test's name, so names must stay letters and digits.
INSTANTIATE_TEST_SUITE_P(Presets, ClipRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The converter's small targets squeeze the picture hard; the marks must
// still read after such an encoder (and after the full-range conversion the
// JPEG encoder needs).
TEST_F(MediaGeneratorTest, MarksSurviveLowBitRateEncoders) {
  struct Case {
    const char *container, *encoder;
    int width, height;
    int64_t bit_rate;
  };
  // Small sizes and bit rates squeeze the picture hard; each case is skipped silently when its
  // encoder is not bound.
  for (const Case &c : {Case{"3gp", "h263", 176, 144, 64000}, Case{"flv", "flv", 320, 240, 100000},
                        Case{"asf", "wmv2", 320, 240, 100000}, Case{"avi", "mjpeg", 320, 240, 0},
                        Case{"matroska", "libx264", 128, 96, 20000}}) {
    ClipSpec spec;
    // The encoder name serves as the extension, keeping each case's file apart.
    spec.path = dir_.file(std::string("low.") + c.encoder);
    spec.container = c.container;
    spec.video_codec = c.encoder;
    spec.width = c.width;
    spec.height = c.height;
    spec.video_bit_rate = c.bit_rate;
    if (!missing_encoder(spec).empty()) continue;
    write_clip(spec);
    std::vector<int> expected(spec.frames);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(read_video_marks(spec.path), expected) << c.encoder;
  }
}

// ---------------------------------------------------------------------------
// The frame mark on pictures made here

FramePtr picture(AVPixelFormat format, int width, int height) {
  FramePtr frame = make_frame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  // Alignment 0 lets the library choose the buffer alignment; a failed allocation throws.
  if (lav::av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no picture");
  return frame;
}

FramePtr converted(const AVFrame *source, AVPixelFormat format, int width, int height) {
  FramePtr target = picture(format, width, height);
  // One scaler from the source's size and format to the target's, bicubic, over the full source
  // height; SwsPtr frees it.
  SwsPtr scaler(lav::sws_getContext(source->width, source->height,
                                    static_cast<AVPixelFormat>(source->format), width, height,
                                    format, SWS_BICUBIC, nullptr, nullptr, nullptr));
  // sws_getContext returns null for a conversion it cannot make, such as an unsupported format.
  if (!scaler) throw std::runtime_error("no conversion");
  lav::sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, target->data,
                 target->linesize);
  return target;
}

TEST_F(MediaGeneratorTest, MarkReadsBackFromEveryDrawableFormat) {
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV444P,
                               AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUVA420P}) {
    // Each number is drawn into a fresh picture and read back, from 0 up to 65535.
    for (int n : {0, 1, 2, 255, 0x5a5a, 65535}) {
      FramePtr frame = picture(format, 320, 240);
      draw_test_picture(frame.get(), n);
      EXPECT_EQ(read_frame_mark(frame.get()), n) << lav::av_get_pix_fmt_name(format);
    }
  }
}

// A converter may scale, change the pixel format or both.
TEST_F(MediaGeneratorTest, MarkSurvivesScalingAndPixelFormatChanges) {
  struct Case {
    AVPixelFormat format;
    int width, height;
  };
  const Case cases[] = {{AV_PIX_FMT_RGB24, 320, 240},       {AV_PIX_FMT_BGRA, 320, 240},
                        {AV_PIX_FMT_YUYV422, 320, 240},     {AV_PIX_FMT_NV12, 320, 240},
                        {AV_PIX_FMT_YUV420P10LE, 320, 240}, {AV_PIX_FMT_YUV420P, 176, 144},
                        {AV_PIX_FMT_YUV420P, 720, 576},     {AV_PIX_FMT_RGB24, 352, 288}};
  // One source is drawn once and converted for every case, so only the conversion differs between
  // readings.
  FramePtr source = picture(AV_PIX_FMT_YUV420P, 320, 240);
  draw_test_picture(source.get(), 12345);
  for (const Case &c : cases) {
    const FramePtr target = converted(source.get(), c.format, c.width, c.height);
    EXPECT_EQ(read_frame_mark(target.get()), 12345)
        << lav::av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height;
  }
}

TEST_F(MediaGeneratorTest, PicturesWithoutAMarkReadAsUnreadable) {
  FramePtr frame = picture(AV_PIX_FMT_YUV420P, 320, 240);
  // Flat pictures at levels from black to white must read as -1, not as some number.
  for (int level : {0, 16, 128, 235, 255}) {
    for (int plane = 0; plane < 3; ++plane)
      std::memset(frame->data[plane], level, frame->linesize[plane] * (plane ? 120 : 240));
    EXPECT_EQ(read_frame_mark(frame.get()), -1) << "level " << level;
  }
  // A fixed seed gives the same noise on every run; only the luma plane is overwritten, the chroma
  // stays at the last flat level.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < frame->linesize[0] * 240; ++i)
      frame->data[0][i] = random() & 0xff;
    EXPECT_EQ(read_frame_mark(frame.get()), -1) << "noise round " << round;
  }
  FramePtr tiny = picture(AV_PIX_FMT_YUV420P, 16, 8);
  // A 16x8 picture with no mark drawn must also read -1.
  EXPECT_EQ(read_frame_mark(tiny.get()), -1);
}

// Turned upside down, the two bands swap places: the reading must not be
// the frame's number.
TEST_F(MediaGeneratorTest, UpsideDownPictureDoesNotReadAsItsNumber) {
  FramePtr frame = picture(AV_PIX_FMT_GRAY8, 320, 240);
  draw_test_picture(frame.get(), 777);
  FramePtr flipped = picture(AV_PIX_FMT_GRAY8, 320, 240);
  for (int y = 0; y < 240; ++y)
    std::memcpy(flipped->data[0] + y * flipped->linesize[0],
                frame->data[0] + (239 - y) * frame->linesize[0], 320);
  EXPECT_NE(read_frame_mark(flipped.get()), 777);
}

// ---------------------------------------------------------------------------
// The frequency estimate

TEST(DominantFrequency, FindsTheToneOfASine) {
  struct Case {
    double hz;
    int rate;
    int samples;
  };
  // Cases include a non-integer frequency, a low 20 Hz tone and a 1000 Hz tone at an 8000 Hz rate;
  // the estimate must come within 0.5 Hz.
  for (const Case c : {Case{100, 44100, 44100}, Case{440, 48000, 24000}, Case{1000, 8000, 8000},
                       Case{5123.4, 44100, 44100}, Case{20, 22050, 22050}}) {
    std::vector<float> samples(c.samples);
    for (int i = 0; i < c.samples; ++i)
      samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * c.hz * i / c.rate));
    EXPECT_NEAR(dominant_frequency(samples, c.rate), c.hz, 0.5) << c.hz << " Hz at " << c.rate;
  }
}

TEST(DominantFrequency, PicksTheStrongerOfTwoTones) {
  std::vector<float> samples(48000);
  for (int i = 0; i < 48000; ++i)
    samples[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 300 * i / 48000) +
                                    0.4 * std::sin(2 * std::numbers::pi * 2500 * i / 48000));
  // With tones of 0.1 and 0.4 amplitude, the stronger 2500 Hz tone is reported.
  EXPECT_NEAR(dominant_frequency(samples, 48000), 2500, 0.5);
  // A constant signal has no tone, and gives 0.
  EXPECT_EQ(dominant_frequency(std::vector<float>(10, 0.5f), 48000), 0);
}

// ---------------------------------------------------------------------------
// Failures carry their reason

TEST_F(MediaGeneratorTest, BadClipsThrowWithTheReason) {
  struct Case {
    const char *name;
    void (*change)(ClipSpec &);
    const char *message;
  };
  // Each case spoils one field of a valid AVI with MP2 audio; the exception text must contain the
  // given words.
  const Case cases[] = {
      {"unknown encoder", [](ClipSpec &s) { s.video_codec = "no_such_encoder"; },
       "no_such_encoder"},
      {"unknown container", [](ClipSpec &s) { s.container = "no_such_muxer"; }, "container"},
      {"missing folder", [](ClipSpec &s) { s.path += ".d/missing/clip.avi"; }, "Could not open"},
      {"no streams", [](ClipSpec &s) { s.video_codec.clear(), s.audio_codec.clear(); },
       "no streams"},
      {"picture too small", [](ClipSpec &s) { s.width = 16; }, "too small"},
      {"rate the encoder lacks", [](ClipSpec &s) { s.sample_rate = 12345; }, "encoder mp2"},
  };
  for (const Case &c : cases) {
    ClipSpec spec = avi_mpeg4(dir_.file("bad.avi"));
    spec.audio_codec = "mp2";
    c.change(spec);
    try {
      write_clip(spec);
      // Reached only when write_clip returned without throwing.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST_F(MediaGeneratorTest, ReadersThrowWhenTheFileOrStreamIsMissing) {
  EXPECT_THROW(probe_file(dir_.file("absent.mkv")), std::runtime_error);
  ClipSpec spec = wav_pcm(dir_.file("audio.wav"));
  spec.seconds = 0.1;
  write_clip(spec);
  // The WAV holds audio only, so reading video marks or subtitles from it throws instead of
  // returning an empty list.
  EXPECT_THROW(read_video_marks(spec.path), std::runtime_error);
  EXPECT_THROW(read_subtitles(spec.path), std::runtime_error);
}

} // namespace
} // namespace tavelo::test
