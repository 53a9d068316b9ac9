// Target presets: the values each preset sets, the norm taken from the
// inputs, the refusals, and the preset's library options reaching the
// encoders and the muxer of the output file.
#include "engine/engine.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace tavelo;

namespace {

// Each test gets a fresh temporary folder and an engine already prepared and watched. Members are
// destroyed in reverse order, so the engine goes before dir removes its folder. Every engine a
// test watches writes into the same lines, so tests clear it after switching engines.
class TargetsTest : public ::testing::Test {
protected:
  // Only engine is watched here; tests that build their own engine call watch on it, after any
  // step whose log lines they want to leave out.
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
    watch(engine);
  }

  // Replaces the engine's log hook and keeps only level-1 messages, each exactly as given. The
  // hook captures this, so the fixture must outlive any engine it watches.
  void watch(RIveruzUVazud &e) {
    e.on_log = [this](RIveruzUVazud &, int level, const std::string &message) {
      if (level == 1) lines.push_back(message);
    };
  }

  // Writes a tiny MPEG-4 clip at the rate (with a short PCM track when asked)
  // and opens it as the engine's next input.
  void open_input(RIveruzUVazud &e, AVRational rate, bool with_audio = false) {
    // The running count keeps clips of one test apart even at equal rates: the first clip at 25/1
    // is in0_25.avi, the next in1_25.avi.
    test::ClipSpec spec = test::avi_mpeg4(
        dir.file("in" + std::to_string(clip_count++) + "_" + std::to_string(rate.num) + ".avi"));
    spec.width = 64;
    spec.height = 48;
    spec.frame_rate = rate;
    spec.frames = 5;
    spec.audio_codec = with_audio ? "pcm_s16le" : "";
    spec.seconds = 0.2;
    test::write_clip(spec);
    ASSERT_TRUE(e.open_input_file(spec.path)) << e.last_error;
  }

  bool logged(const std::string &line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool logged_containing(const std::string &part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
  }

  // Starts at -1 so an unreadable option shows as -1 in the failure. AV_OPT_SEARCH_CHILDREN lets
  // the lookup reach options of child objects, such as private options of a muxer or encoder.
  static int64_t holder_int(void *holder, const char *name) {
    int64_t value = -1;
    EXPECT_GE(lav::av_opt_get_int(holder, name, AV_OPT_SEARCH_CHILDREN, &value), 0) << name;
    return value;
  }
  // codec_defaults is indexed by the OptionHolder's numeric value, giving video and audio their
  // own holders.
  int64_t codec_default(OptionHolder holder, const char *name) const {
    return holder_int(engine.codec_defaults[static_cast<int>(holder)].get(), name);
  }
  // The text a private library option was recorded with, or "".
  std::string recorded_text(const RIveruzUVazud &e, const std::string &name) const {
    for (const GenericOptionValue &entry : e.generic_options)
      if (entry.name == name) return entry.value;
    return "";
  }

  // Returns the message of an FFMpegException the action throws, or an empty string when it throws
  // nothing; exceptions of other types pass through to the test.
  static std::string raised(const std::function<void()> &action) {
    try {
      action();
    } catch (const FFMpegException &e) {
      return e.what();
    }
    return "";
  }

  test::TempDir dir;
  RIveruzUVazud engine;
  std::vector<std::string> lines;
  int clip_count = 0;
};

// A frame rate as a pair, for comparisons and readable failures.
std::pair<int, int> rate_of(AVRational rate) { return {rate.num, rate.den}; }

const char *output_format_name(const RIveruzUVazud &e) {
  return e.settings.formats.output ? e.settings.formats.output->name : "";
}

} // namespace

// A named norm needs no detection, so no "for target." line may appear, while the default aspect
// is still logged. Everything is read right after set_option, with no input or output opened.
TEST_F(TargetsTest, PalDvdSetsEveryValueOfItsPreset) {
  engine.set_option("target", "pal-dvd");
  const Settings &s = engine.settings;
  EXPECT_EQ(s.video.codec.name, "mpeg2video");
  EXPECT_EQ(s.audio.codec.name, "ac3");
  EXPECT_STREQ(output_format_name(engine), "dvd");
  EXPECT_EQ(s.video.width, 720);
  EXPECT_EQ(s.video.height, 576);
  EXPECT_EQ(rate_of(s.video.frame_rate), std::make_pair(25, 1));
  EXPECT_EQ(codec_default(OptionHolder::video, "g"), 15);
  EXPECT_EQ(codec_default(OptionHolder::video, "b"), 6000000);
  EXPECT_EQ(codec_default(OptionHolder::video, "maxrate"), 9000000);
  EXPECT_EQ(codec_default(OptionHolder::video, "minrate"), 0);
  EXPECT_EQ(codec_default(OptionHolder::video, "bufsize"), 1835008);
  EXPECT_EQ(codec_default(OptionHolder::audio, "b"), 448000);
  // packetsize is read back as a number from the muxer defaults; muxrate is compared as the text
  // it was recorded with among the generic options.
  EXPECT_EQ(holder_int(engine.format_defaults.get(), "packetsize"), 2048);
  EXPECT_EQ(recorded_text(engine, "muxrate"), "10080000");
  EXPECT_EQ(s.audio.sample_rate, 48000);
  EXPECT_EQ(s.audio.channels, 2);
  EXPECT_FLOAT_EQ(s.video.aspect_ratio, 16.0f / 9.0f);
  EXPECT_FLOAT_EQ(s.output.mux_preload, 0.5f); // only vcd changes it
  // The library options in the order the preset sets them ("gop" is "g"
  // to the current libraries).
  EXPECT_EQ(engine.generic_option_names,
            (std::vector<std::string>{"g", "b", "maxrate", "minrate", "bufsize", "packetsize",
                                      "muxrate", "ab"}));
  EXPECT_TRUE(logged("Assuming 16:9 for aspect ratio"));
  EXPECT_FALSE(logged_containing("for target."));
}

// Each preset keeps its own order: VCD sets ab before packetsize and muxrate, SVCD adds
// scan_offset and sets no muxrate, DVD (above) sets ab last. A fresh engine per case keeps one
// preset's names out of another's.
TEST_F(TargetsTest, PresetOrderOfVcdAndSvcd) {
  struct Case {
    const char *target;
    std::vector<std::string> names;
  } cases[] = {
      {"pal-vcd", {"g", "b", "maxrate", "minrate", "bufsize", "ab", "packetsize", "muxrate"}},
      {"pal-svcd", {"g", "b", "maxrate", "minrate", "bufsize", "scan_offset", "ab", "packetsize"}},
  };
  for (const Case &c : cases) {
    RIveruzUVazud e;
    e.prepare_task();
    e.set_option("target", c.target);
    EXPECT_EQ(e.generic_option_names, c.names) << c.target;
  }
}

// Without a named norm the engine takes it from the opened input's video rate, or, when that rate
// fits neither norm, from the fallback given to apply_target. In these cases only the DV presets
// change the pixel format.
TEST_F(TargetsTest, NormComesFromTheOpenedInput) {
  struct Case {
    AVRational input_rate;
    const char *rate_after;          // option r given after the input, or nullptr
    std::vector<std::string> target; // the option's text, or type, norm, fallback
    int width, height;
    AVRational rate;
    AVPixelFormat pix_fmt; // NONE: the input's is kept
    const char *norm_line;
  } cases[] = {
      {{30000, 1001}, nullptr, {"vcd"}, 352, 240, {30000, 1001}, AV_PIX_FMT_NONE, "NTSC"},
      {{15, 1}, nullptr, {"svcd"}, 480, 480, {30000, 1001}, AV_PIX_FMT_NONE, "NTSC"},
      {{25, 1}, nullptr, {"dv50"}, 720, 576, {25, 1}, AV_PIX_FMT_YUV422P, "PAL"},
      // The frame-rate setting says nothing: the input's video stream decides.
      {{25, 1}, "15", {"svcd"}, 480, 576, {25, 1}, AV_PIX_FMT_NONE, "PAL"},
      {{24000, 1001}, "15", {"dv"}, 720, 480, {30000, 1001}, AV_PIX_FMT_YUV411P, "NTSC"},
      // Neither does: the fallback decides, FILM logged as NTSC.
      {{15, 1}, nullptr, {"vcd", "auto", "pal"}, 352, 288, {25, 1}, AV_PIX_FMT_NONE, "PAL"},
      {{15, 1}, nullptr, {"dvd", "auto", "film"}, 720, 480, {24000, 1001}, AV_PIX_FMT_NONE, "NTSC"},
      {{15, 1}, nullptr, {"dvd", "detect", "other"}, 720, 576, {25, 1}, AV_PIX_FMT_NONE, "PAL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target[0] + " at " + std::to_string(c.input_rate.num));
    RIveruzUVazud e;
    e.prepare_task();
    open_input(e, c.input_rate);
    // Kept before the target is applied, so cases expecting no change compare against the input's
    // own format.
    const int input_pix_fmt = e.settings.video.pix_fmt;
    // An r given after the input does not steer detection: with a 25/1 input and r 15, svcd still
    // comes out PAL at 480x576 and 25/1.
    if (c.rate_after) e.set_option("r", c.rate_after);
    // Watching starts only now and the list is cleared, so the lines checked are those from
    // applying the target, not from opening the input.
    watch(e);
    lines.clear();
    // A single text goes through the option as a user would give it; three parts call apply_target
    // with type, norm and fallback directly.
    if (c.target.size() == 1)
      e.set_option("target", c.target[0]);
    else
      e.apply_target(c.target[0], c.target[1], c.target[2]);
    EXPECT_EQ(e.settings.video.width, c.width);
    EXPECT_EQ(e.settings.video.height, c.height);
    EXPECT_EQ(rate_of(e.settings.video.frame_rate), rate_of(c.rate));
    EXPECT_EQ(e.settings.video.pix_fmt, c.pix_fmt == AV_PIX_FMT_NONE ? input_pix_fmt : c.pix_fmt);
    EXPECT_TRUE(logged(std::string("Assuming ") + c.norm_line + " for target."));
  }
}

// With no input the rate set by option r decides. Example: 18731/625 is 29.9696 frames per second,
// 29969.6 per 1000 seconds, rounding to 29970, hence NTSC; 1001/40 gives 25025, matching neither,
// so the fallback decides.
TEST_F(TargetsTest, NormFromTheFrameRateSetting) {
  // Frames per 1000 seconds, rounded to the nearest with ties to even.
  // An empty norm: no rule matches and the fallback decides.
  struct Case {
    const char *rate;
    std::string norm;
  } cases[] = {
      {"25", "pal"},
      {"30000/1001", "ntsc"},
      {"24000/1001", "ntsc"},
      {"2997/100", "ntsc"},
      {"18731/625", "ntsc"},  // 29969.6 rounds up to 29970
      {"59939/2000", "ntsc"}, // 29969.5: the tie goes to the even 29970
      {"50001/2000", "pal"},  // 25000.5: the tie goes to the even 25000
      {"1001/40", ""},        // 25025
      {"24", ""},
      {"30", ""},
      {"50", ""},
  };
  for (const Case &c : cases)
    for (const std::string fallback : {"pal", "ntsc"}) {
      SCOPED_TRACE(std::string(c.rate) + ", fallback " + fallback);
      RIveruzUVazud e;
      e.prepare_task();
      e.set_option("r", c.rate);
      e.apply_target("dvd", "auto", fallback);
      const std::string norm = c.norm.empty() ? fallback : c.norm;
      // The DVD height tells the norm: 576 for PAL, 480 for NTSC.
      EXPECT_EQ(e.settings.video.height, norm == "pal" ? 576 : 480);
    }
}

TEST_F(TargetsTest, DetectedNtscVcdAndItsLogLine) {
  open_input(engine, {30000, 1001});
  engine.set_option("target", "vcd");
  // NTSC VCD uses a GOP of 18, where the PAL DVD preset above uses 15.
  EXPECT_EQ(codec_default(OptionHolder::video, "g"), 18);
  EXPECT_EQ(engine.settings.video.codec.name, "mpeg1video");
  EXPECT_STREQ(output_format_name(engine), "vcd");
  EXPECT_TRUE(logged("Assuming NTSC for target."));

  // Without verbosity the detection stays silent.
  RIveruzUVazud quiet;
  quiet.prepare_task();
  open_input(quiet, {30000, 1001});
  watch(quiet);
  lines.clear();
  // Verbosity drops after the input is open and before the target, so only the detection line is
  // silenced; the norm is still detected, as the 240-line height shows.
  quiet.verbosity = 0;
  quiet.set_option("target", "vcd");
  EXPECT_EQ(quiet.settings.video.height, 240);
  EXPECT_FALSE(logged_containing("for target."));
}

// Named norms set size and rate without any input, and spaces and tabs around the text are
// accepted. Without an input the non-DV presets leave the pixel format at AV_PIX_FMT_NONE; DV
// picks it by norm, and dv50 uses the dv format too.
TEST_F(TargetsTest, NamedNormsNeedNoInput) {
  struct Case {
    const char *target;
    const char *format;
    int width, height;
    AVRational rate;
    AVPixelFormat pix_fmt;
  } cases[] = {
      {" \tpal-vcd ", "vcd", 352, 288, {25, 1}, AV_PIX_FMT_NONE},
      {"ntsc-svcd", "svcd", 480, 480, {30000, 1001}, AV_PIX_FMT_NONE},
      {"film-dvd", "dvd", 720, 480, {24000, 1001}, AV_PIX_FMT_NONE},
      {"film-dv", "dv", 720, 480, {24000, 1001}, AV_PIX_FMT_YUV411P},
      {"ntsc-dv", "dv", 720, 480, {30000, 1001}, AV_PIX_FMT_YUV411P},
      {"pal-dv", "dv", 720, 576, {25, 1}, AV_PIX_FMT_YUV420P},
      {"ntsc-dv50", "dv", 720, 480, {30000, 1001}, AV_PIX_FMT_YUV422P},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    RIveruzUVazud e;
    e.prepare_task();
    watch(e);
    lines.clear();
    e.set_option("target", c.target);
    EXPECT_STREQ(output_format_name(e), c.format);
    EXPECT_EQ(e.settings.video.width, c.width);
    EXPECT_EQ(e.settings.video.height, c.height);
    EXPECT_EQ(rate_of(e.settings.video.frame_rate), rate_of(c.rate));
    EXPECT_EQ(e.settings.video.pix_fmt, c.pix_fmt);
    EXPECT_FALSE(logged_containing("for target."));
  }
}

// Unlike the disc presets, DV keeps the codecs chosen before it, records no library options and
// sets no default aspect, yet still sets the sample rate to 48000.
TEST_F(TargetsTest, DvKeepsTheCodecsAndTheLibraryOptions) {
  engine.set_option("vcodec", "mpeg4");
  engine.set_option("acodec", "pcm_s16le");
  engine.set_option("target", "pal-dv");
  EXPECT_EQ(engine.settings.video.codec.name, "mpeg4");
  EXPECT_EQ(engine.settings.audio.codec.name, "pcm_s16le");
  EXPECT_EQ(engine.settings.audio.sample_rate, 48000);
  EXPECT_TRUE(engine.generic_option_names.empty());
  EXPECT_FLOAT_EQ(engine.settings.video.aspect_ratio, 0.0f);
  EXPECT_FALSE(logged_containing("aspect ratio"));
}

// An aspect set before the target is kept and nothing is logged; the default (4:3 for SVCD)
// applies only when none is set, and its line appears even at verbosity 0.
TEST_F(TargetsTest, DefaultAspectOnlyWhenNoneIsSet) {
  engine.set_option("aspect", "16:9");
  engine.set_option("target", "ntsc-vcd");
  EXPECT_FLOAT_EQ(engine.settings.video.aspect_ratio, 16.0f / 9.0f);
  EXPECT_FALSE(logged_containing("aspect ratio"));

  // The default is logged whatever the verbosity.
  RIveruzUVazud fresh;
  fresh.prepare_task();
  watch(fresh);
  fresh.verbosity = 0;
  fresh.set_option("target", "pal-svcd");
  EXPECT_FLOAT_EQ(fresh.settings.video.aspect_ratio, 4.0f / 3.0f);
  EXPECT_TRUE(logged("Assuming 4:3 for aspect ratio"));
}

TEST_F(TargetsTest, ChannelsAndVcdPreload) {
  struct Case {
    const char *target;
    const char *channels_before;
    int channels;
    int sample_rate;
  } cases[] = {
      {"pal-vcd", "6", 2, 44100},  {"pal-svcd", "6", 6, 44100}, {"pal-svcd", "1", 2, 44100},
      {"ntsc-dvd", "1", 2, 48000}, {"ntsc-dvd", "6", 6, 48000}, {"pal-dv", "6", 2, 48000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with ac " + c.channels_before);
    RIveruzUVazud e;
    e.prepare_task();
    e.set_option("ar", "22050");
    e.set_option("ac", c.channels_before);
    e.set_option("target", c.target);
    EXPECT_EQ(e.settings.audio.channels, c.channels);
    EXPECT_EQ(e.settings.audio.sample_rate, c.sample_rate);
    const float preload = std::string(c.target).ends_with("-vcd") ? 0.44f : 0.5f;
    EXPECT_FLOAT_EQ(e.settings.output.mux_preload, preload);
  }
}

// A refused target must leave the settings as they were, checked against a copy with Settings'
// equality. With an input open, detection runs first and logs PAL, then the unknown type "cd" is
// refused without recording any library options.
TEST_F(TargetsTest, RefusalsAndWhatTheyLeave) {
  // Before any input the frame rate is 0/0: detection cannot start, and it
  // comes before the type is looked at.
  for (const char *target : {"vcd", "cd"}) {
    const Settings before = engine.settings;
    EXPECT_EQ(raised([&] { engine.set_option("target", target); }), "frame_rate is invalid.")
        << target;
    EXPECT_TRUE(engine.settings == before) << target;
  }
  // An unknown type changes nothing, with a named norm or after detection.
  EXPECT_EQ(raised([&] { engine.set_option("target", "pal-cd"); }), "Unknown target type");
  // Type names are matched by case, so "VCD" is refused.
  EXPECT_EQ(raised([&] { engine.apply_target("VCD", "pal", "pal"); }), "Unknown target type");
  open_input(engine, {25, 1});
  const Settings before = engine.settings;
  lines.clear();
  EXPECT_EQ(raised([&] { engine.set_option("target", "cd"); }), "Unknown target type");
  EXPECT_TRUE(engine.settings == before);
  EXPECT_TRUE(engine.generic_option_names.empty());
  EXPECT_TRUE(logged("Assuming PAL for target."));
}

// Opens a real output so the preset's options can be read from the created encoders and muxer; the
// input carries sound, so each output gets a video and an audio stream.
TEST_F(TargetsTest, PresetOptionsReachTheOutputFile) {
  struct Case {
    const char *target;
    const char *file;
    AVCodecID video, audio;
    int64_t bit_rate, max_rate, min_rate, buffer, gop, audio_bit_rate, sample_rate;
    int64_t packet_size, mux_rate, preload, scan_offset;
  } cases[] = {
      {"pal-dvd", "out.vob", AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_AC3, 6000000, 9000000, 0, 1835008,
       15, 448000, 48000, 2048, 10080000, 500000, 0},
      {"pal-svcd", "out.mpg", AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP2, 2040000, 2516000, 0, 1835008,
       15, 224000, 44100, 2324, 0, 500000, 1},
      {"ntsc-vcd", "out.mpg", AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MP2, 1150000, 1150000, 1150000,
       327680, 18, 224000, 44100, 2324, 1411200, 440000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    RIveruzUVazud e;
    e.prepare_task();
    open_input(e, {25, 1}, true);
    e.set_option("target", c.target);
    // Target and file name are joined directly, e.g. pal-dvdout.vob, keeping each case's output
    // apart.
    ASSERT_TRUE(e.open_output_file(dir.file(std::string(c.target) + c.file))) << e.last_error;
    // Streams of the first output file: index 0 is the video, 1 the audio.
    ASSERT_EQ(e.output_streams[0].size(), 2u);
    const AVCodecContext *video = e.output_streams[0][0].enc.get();
    EXPECT_EQ(video->codec_id, c.video);
    EXPECT_EQ(video->bit_rate, c.bit_rate);
    EXPECT_EQ(video->rc_max_rate, c.max_rate);
    EXPECT_EQ(video->rc_min_rate, c.min_rate);
    EXPECT_EQ(video->rc_buffer_size, c.buffer);
    EXPECT_EQ(video->gop_size, c.gop);
    // The return value is not checked, so scan_offset stays 0 when the option cannot be read.
    int64_t scan_offset = 0;
    lav::av_opt_get_int(e.output_streams[0][0].enc.get(), "scan_offset", AV_OPT_SEARCH_CHILDREN,
                        &scan_offset);
    EXPECT_EQ(scan_offset, c.scan_offset);
    const AVCodecContext *audio = e.output_streams[0][1].enc.get();
    EXPECT_EQ(audio->codec_id, c.audio);
    EXPECT_EQ(audio->bit_rate, c.audio_bit_rate);
    EXPECT_EQ(audio->sample_rate, c.sample_rate);
    AVFormatContext *oc = e.output_files[0].get();
    EXPECT_EQ(holder_int(oc, "packetsize"), c.packet_size);
    EXPECT_EQ(holder_int(oc, "muxrate"), c.mux_rate);
    // The muxer's preload is in microseconds: the 0.5-second mux_preload becomes 500000 and VCD's
    // 0.44 becomes 440000.
    EXPECT_EQ(holder_int(oc, "preload"), c.preload);
  }
}
