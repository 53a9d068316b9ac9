// The option table: every option with good and bad values, the typed setters,
// the number conversions, the generic library options and the volume as
// applied to every sample format.
#include "engine/engine.h"
#include "engine/options.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace tavelo;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;
using Logs = std::vector<std::pair<int, std::string>>;

// Everything an option may change, to compare before and after.
struct EngineState {
  // Settings is compared with its own operator==, so every field that the option setters write
  // there counts in the before-and-after comparison.
  Settings settings;
  // Frame limits by kind: vframes writes slot 0, aframes slot 1 and dframes slot 2, as the good
  // cases check.
  std::array<int32_t, 4> max_frames{};
  // expected_duration_ms follows the t option: one hour gives 3600000, and t of 0 gives -1.
  int32_t stream_map_count = 0, meta_data_map_count = 0, expected_duration_ms = 0, verbosity = 0;
  // One row per input file and one column per stream. itsscale writes the row indexed by the
  // current input_file_count, so with three inputs open "2:1.25" lands in [3][2].
  std::array<std::array<double, MAX_STREAMS>, MAX_FILES> input_ts_scales{};
  // These are the names that reached a generic holder, in the order they were set and with a v or
  // a prefix removed. So "vb" records "b" and "vcrf" records "crf".
  std::vector<std::string> generic_option_names;
  bool hooks_in_use = false;

  // The defaulted comparison checks each member in turn, which lets a test state "nothing changed"
  // in one expression.
  bool operator==(const EngineState &) const = default;
};

// Copies the engine fields that the options write, so a snapshot taken before a call can be
// compared with one taken after it.
EngineState capture(const RIveruzUVazud &e) {
  return {e.settings,
          e.max_frames,
          e.stream_map_count,
          e.meta_data_map_count,
          e.expected_duration_ms,
          e.verbosity,
          e.input_ts_scales,
          e.generic_option_names,
          e.hooks_in_use};
}

class OptionsTest : public ::testing::Test {
protected:
  // Libraries load first because the setters look formats, codecs and option defaults up through
  // them.
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
    // The hook keeps the level and text of each line so that tests can match exact messages. The
    // engine passed as the first argument is ignored.
    engine.on_log = [this](RIveruzUVazud &, int level, const std::string &message) {
      logs.emplace_back(level, message);
    };
  }
  // Leaves the verbosity at 1 whatever "v" or "debug" set during the test.
  void TearDown() override { engine.set_verbosity(1); }

  // Pairs go through the same entry point as the option under test, in order, so an earlier value
  // (a frame size before a crop) is in place first.
  void apply(const Options &options) {
    for (const auto &[name, value] : options)
      engine.set_option(name, value);
  }

  // The message of the exception the option raises, or "" when none.
  std::string message_of(const std::string &name, const std::string &value) {
    // Only FFMpegException is caught. Any other exception escapes and fails the test, and a call
    // that returns normally yields "".
    try {
      engine.set_option(name, value);
    } catch (const FFMpegException &e) {
      return e.what();
    }
    return "";
  }

  // Reads an integer option from the holder of one media type. The -1 stays, with a failed
  // expectation, when the holder has no such option.
  int64_t codec_holder_int(OptionHolder holder, const char *name) {
    int64_t value = -1;
    EXPECT_GE(
        lav::av_opt_get_int(engine.codec_defaults[static_cast<int>(holder)].get(), name, 0, &value),
        0);
    return value;
  }

  bool logged(const std::string &message) const {
    for (const auto &line : logs)
      if (line == std::pair<int, std::string>(1, message)) return true;
    return false;
  }

  RIveruzUVazud engine;
  Logs logs;
};

// Builds the comma list that the matrix options take: numbers(3) is "1,2,3", and numbers(61, 19)
// runs from 19 to 79.
std::string numbers(int count, int first = 1) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += (i ? "," : "") + std::to_string(first + i);
  return text;
}

// Full path of a file under TAVELO_BIN_DIR, where the hook libraries used by the vhook cases are
// looked for.
std::string bin_file(const std::string &name) { return std::string(TAVELO_BIN_DIR) + "/" + name; }

// "vstats_hhnnss.log" with a time of day.
bool is_vstats_name(const std::string &name) {
  // A valid name has 17 characters: "vstats_" (7), six digits, then ".log" (4). substr(13) is the
  // tail that follows the digits.
  if (name.size() != 17 || name.substr(0, 7) != "vstats_" || name.substr(13) != ".log")
    return false;
  for (int i = 7; i < 13; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // two(at) reads two digits as a number, so "vstats_240000.log" fails because 24 is not below 24.
  auto two = [&name](int at) { return (name[at] - '0') * 10 + (name[at + 1] - '0'); };
  return two(7) < 24 && two(9) < 60 && two(11) < 60;
}

// The bit rate of a codec context nobody has set.
int64_t default_bit_rate() {
  // A context allocated without a codec holds the library's own defaults, which is the value an
  // untouched holder should still show.
  CodecContextPtr context(lav::avcodec_alloc_context3(nullptr));
  int64_t rate = -1;
  EXPECT_GE(lav::av_opt_get_int(context.get(), "b", 0, &rate), 0);
  return rate;
}

// ---- Every option with a good value ----------------------------------------------

struct GoodCase {
  std::string name, value;
  // check sees the engine and only the log lines of the option under test. The lines logged by the
  // options in before are cleared first.
  std::function<void(const RIveruzUVazud &, const Logs &)> check;
  Options before = {};
};

using E = const RIveruzUVazud &;
using L = const Logs &;

std::vector<GoodCase> good_cases() {
  // These options are accepted but act on nothing: each leaves Settings at its default and logs
  // exactly one level-1 line naming itself, whatever the value.
  auto does_nothing = [](const std::string &name) {
    return GoodCase{name, "whatever", [name](E e, L logs) {
                      EXPECT_TRUE(e.settings == Settings{});
                      ASSERT_EQ(logs.size(), 1u);
                      EXPECT_EQ(logs[0], std::make_pair(1, "Do nothing: option - " + name));
                    }};
  };
  std::vector<GoodCase> cases;
  for (const char *name :
       {"L", "h", "version", "formats", "i", "y", "benchmark", "apre", "vpre", "spre"})
    cases.push_back(does_nothing(name));
  // Durations are stored in microseconds: "1:00" is 60000000 and "-2" for itsoffset is -2000000.
  // itsscale takes the stream index before ':' or ',', read like a C integer, so "0x13" is 19.
  // Timestamps round to the nearest second with ties to even: 2.5 s gives 2, 3.5 s gives 4, and
  // 1234567890.6 s gives 1234567891.
  const std::vector<GoodCase> rest = {
      {"v", "2", [](E e, L) { EXPECT_EQ(e.verbosity, 2); }},
      {"threads", "3", [](E e, L) { EXPECT_EQ(e.thread_count, 3); }},
      {"threads", "0", [](E e, L) { EXPECT_EQ(e.thread_count, 0); }},
      {"threads", "1024", [](E e, L) { EXPECT_EQ(e.thread_count, 1024); }},
      {"v", " -1", [](E e, L) { EXPECT_EQ(e.verbosity, -1); }},
      {"f", "avi",
       [](E e, L) {
         // The same name selects both the demuxer and the muxer.
         EXPECT_EQ(e.settings.formats.input, lav::av_find_input_format("avi"));
         EXPECT_EQ(e.settings.formats.output, lav::av_guess_format("avi", nullptr, nullptr));
         // Without this check, a name that no muxer knows would pass the comparison above as null
         // equal to null.
         EXPECT_NE(e.settings.formats.output, nullptr);
       }},
      {"f", "pgmyuv",
       [](E e, L logs) {
         // "pgmyuv" sets a compatibility flag and switches to the image2 demuxer, logging a
         // deprecation line.
         EXPECT_EQ(e.settings.run.pgmyuv_compat, 1);
         EXPECT_EQ(e.settings.formats.input, lav::av_find_input_format("image2"));
         EXPECT_NE(e.settings.formats.input, nullptr);
         EXPECT_EQ(logs.at(0), std::make_pair(1, std::string("pgmyuv format is deprecated, use "
                                                              "image2")));
       }},
      {"f", "",
       [](E e, L) { EXPECT_EQ(e.settings.formats.input, lav::av_find_input_format("avi")); },
       {{"f", "avi"}}},
      {"xerror", "anything", [](E e, L) { EXPECT_EQ(e.settings.run.exit_on_error, 1); }},
      {"dump", "", [](E e, L) { EXPECT_EQ(e.settings.run.packet_dump, 1); }},
      {"hex", "0", [](E e, L) { EXPECT_EQ(e.settings.run.hex_dump, 1); }},
      {"fs", "5000000000", [](E e, L) { EXPECT_EQ(e.settings.run.file_size_limit, 5000000000); }},
      {"fs", "$10", [](E e, L) { EXPECT_EQ(e.settings.run.file_size_limit, 16); }},
      {"programid", "3", [](E e, L) { EXPECT_EQ(e.settings.run.program_id, 3); }},
      {"re", "x", [](E e, L) { EXPECT_EQ(e.settings.input.rate_emulation, 1); }},
      {"url", "x", [](E e, L) { EXPECT_EQ(e.settings.input.url, 1); }},
      {"loop_input", "", [](E e, L) { EXPECT_EQ(e.settings.input.loop, 1); }},
      {"ss", "1:00", [](E e, L) { EXPECT_EQ(e.settings.input.start_time, 60000000); }},
      {"ss", "1.5", [](E e, L) { EXPECT_EQ(e.settings.input.start_time, 1500000); }},
      {"itsoffset", "-2", [](E e, L) { EXPECT_EQ(e.settings.input.ts_offset, -2000000); }},
      {"itsscale", "1:0.5", [](E e, L) { EXPECT_EQ(e.input_ts_scales[0][1], 0.5); }},
      {"itsscale", "0x13,2.25", [](E e, L) { EXPECT_EQ(e.input_ts_scales[0][19], 2.25); }},
      {"itsscale", "2:1000", [](E e, L) { EXPECT_EQ(e.input_ts_scales[0][2], 1000.0); }},
      {"copyts", "", [](E e, L) { EXPECT_EQ(e.settings.run.copy_ts, 1); }},
      {"isync", "", [](E e, L) { EXPECT_EQ(e.settings.run.input_sync, 1); }},
      {"vc", "2", [](E e, L) { EXPECT_EQ(e.settings.input.video_channel, 2); }},
      {"tvstd", "pal", [](E e, L) { EXPECT_EQ(e.settings.input.tv_standard, "pal"); }},
      {"map", "0.1",
       [](E e, L) {
         // A map with no sync part syncs on its own stream, so the four fields read 0, 1, 0, 1.
         ASSERT_EQ(e.stream_map_count, 1);
         const StreamMapEntry &m = e.stream_maps[0];
         EXPECT_EQ(std::vector<int>({m.map_file, m.map_stream, m.sync_file, m.sync_stream}),
                   std::vector<int>({0, 1, 0, 1}));
       }},
      {"map", "0.1:1.0",
       [](E e, L) {
         // The earlier "3:4" took slot 0, so this map is slot 1. Either '.' or ':' may separate
         // the numbers, and the second pair names the sync file and stream.
         const StreamMapEntry &m = e.stream_maps[1];
         ASSERT_EQ(e.stream_map_count, 2);
         EXPECT_EQ(std::vector<int>({m.map_file, m.map_stream, m.sync_file, m.sync_stream}),
                   std::vector<int>({0, 1, 1, 0}));
       },
       {{"map", "3:4"}}},
      {"map_meta_data", "1:0",
       [](E e, L) {
         // "1:0" makes output 1 take its tags from input 0.
         ASSERT_EQ(e.meta_data_map_count, 1);
         EXPECT_EQ(e.meta_data_maps[0].out_file, 1);
         EXPECT_EQ(e.meta_data_maps[0].in_file_of_map, 0);
       }},
      {"t", "1:00:00",
       [](E e, L) {
         // One hour in microseconds, and the same hour in milliseconds for the expected duration.
         EXPECT_EQ(e.settings.output.recording_time, 3600000000);
         EXPECT_EQ(e.expected_duration_ms, 3600000);
       }},
      {"t", "0.0015",  // truncated to whole milliseconds
       [](E e, L) {
         // 0.0015 s is 1500 microseconds. Cutting to whole milliseconds gives 1 ms, stored as 1000
         // microseconds.
         EXPECT_EQ(e.settings.output.recording_time, 1000);
         EXPECT_EQ(e.expected_duration_ms, 1);
       }},
      {"t", "0",
       [](E e, L) {
         // Zero means no limit: the largest int64 is stored, and the expected duration becomes -1.
         EXPECT_EQ(e.settings.output.recording_time, std::numeric_limits<int64_t>::max());
         EXPECT_EQ(e.expected_duration_ms, -1);
       }},
      {"timestamp", "1970-01-01T00:00:02.5Z",
       [](E e, L) { EXPECT_EQ(e.settings.output.timestamp, 2); }},
      {"timestamp", "1970-01-01T00:00:03.5Z",
       [](E e, L) { EXPECT_EQ(e.settings.output.timestamp, 4); }},
      {"timestamp", "2009-02-13T23:31:30.6Z",
       [](E e, L) { EXPECT_EQ(e.settings.output.timestamp, 1234567891); }},
      {"shortest", "", [](E e, L) { EXPECT_EQ(e.settings.run.shortest, 1); }},
      {"dts_delta_threshold", "2.5",
       [](E e, L) { EXPECT_EQ(e.settings.run.dts_delta_threshold, 2.5); }},
      {"vsync", "1", [](E e, L) { EXPECT_EQ(e.settings.run.video_sync_method, 1); }},
      {"async", "1", [](E e, L) { EXPECT_EQ(e.settings.run.audio_sync_method, 1); }},
      {"adrift_threshold", "0.25",
       [](E e, L) { EXPECT_EQ(e.settings.run.audio_drift_threshold, 0.25); }},
      {"vglobal", "3", [](E e, L) { EXPECT_EQ(e.settings.video.global_header_mode, 3); }},
      {"loop_output", "0", [](E e, L) { EXPECT_EQ(e.settings.output.loop, 0); }},
      {"muxdelay", "1.5", [](E e, L) { EXPECT_EQ(e.settings.output.mux_delay, 1.5f); }},
      {"muxpreload", "0.25", [](E e, L) { EXPECT_EQ(e.settings.output.mux_preload, 0.25f); }},
      {"muxdelay", "2000", [](E e, L) { EXPECT_EQ(e.settings.output.mux_delay, 2000.0f); }},
      {"muxpreload", "0", [](E e, L) { EXPECT_EQ(e.settings.output.mux_preload, 0.0f); }},
      {"title", "", [](E e, L) { EXPECT_EQ(e.settings.output.title, "T"); }, {{"title", "T"}}},
      {"author", "A", [](E e, L) { EXPECT_EQ(e.settings.output.author, "A"); }},
      {"copyright", "C", [](E e, L) { EXPECT_EQ(e.settings.output.copyright, "C"); }},
      {"comment", "Co", [](E e, L) { EXPECT_EQ(e.settings.output.comment, "Co"); }},
      {"genre", "G", [](E e, L) { EXPECT_EQ(e.settings.output.genre, "G"); }},
      {"album", "Al", [](E e, L) { EXPECT_EQ(e.settings.output.album, "Al"); }},
      {"b", "64",
       [](E e, L logs) {
         // "b" sets the bit rate on the video holder (index 0) and records "b" among the generic
         // names. A value this low also logs the bits/s warning, while 1000000 in the next case
         // logs nothing.
         int64_t rate = 0;
         lav::av_opt_get_int(e.codec_defaults[0].get(), "b", 0, &rate);
         EXPECT_EQ(rate, 64);
         EXPECT_EQ(e.generic_option_names, std::vector<std::string>{"b"});
         EXPECT_EQ(logs.at(0).second, "WARNING: The bitrate parameter is set too low. It takes "
                                      "bits/s as argument, not kbits/s");
       }},
      {"b", "1000000", [](E, L logs) { EXPECT_TRUE(logs.empty()); }},
      {"vb", "500000",
       [](E e, L) {
         // "vb" reaches the video holder under the plain name "b", and the audio holder keeps the
         // library's default.
         int64_t video = 0, audio = 0;
         lav::av_opt_get_int(e.codec_defaults[0].get(), "b", 0, &video);
         lav::av_opt_get_int(e.codec_defaults[1].get(), "b", 0, &audio);
         EXPECT_EQ(video, 500000);
         EXPECT_EQ(audio, default_bit_rate());
         EXPECT_EQ(e.generic_option_names, std::vector<std::string>{"b"});
       }},
      {"vframes", "100", [](E e, L) { EXPECT_EQ(e.max_frames[0], 100); }},
      {"r", "30000/1001",
       [](E e, L) {
         // The rate is kept as a fraction, not rounded to a decimal.
         EXPECT_EQ(e.settings.video.frame_rate.num, 30000);
         EXPECT_EQ(e.settings.video.frame_rate.den, 1001);
       }},
      {"r", "pal", [](E e, L) { EXPECT_EQ(e.settings.video.frame_rate.num, 25); }},
      {"s", "16384x16384",
       [](E e, L) {
         // 16384 on each side is accepted. 16386 is refused among the bad cases.
         EXPECT_EQ(e.settings.video.width, 16384);
         EXPECT_EQ(e.settings.video.height, 16384);
       }},
      {"s", "vga",
       [](E e, L) {
         // Named sizes expand to their dimensions.
         EXPECT_EQ(e.settings.video.width, 640);
         EXPECT_EQ(e.settings.video.height, 480);
       }},
      {"aspect", "16:9", [](E e, L) { EXPECT_EQ(e.settings.video.aspect_ratio, 16.0f / 9.0f); }},
      {"aspect", "1.5", [](E e, L) { EXPECT_EQ(e.settings.video.aspect_ratio, 1.5f); }},
      {"pix_fmt", "yuv422p", [](E e, L) { EXPECT_EQ(e.settings.video.pix_fmt, AV_PIX_FMT_YUV422P); }},
      {"pix_fmt", "no_such_format",
       [](E e, L) { EXPECT_EQ(e.settings.video.pix_fmt, AV_PIX_FMT_NONE); }},
      {"croptop", "16",
       [](E e, L) {
         // A crop shrinks the stored size at once, which is why these cases set "640x480" first:
         // 480 - 16 = 464.
         EXPECT_EQ(e.settings.video.crop_top, 16);
         EXPECT_EQ(e.settings.video.height, 464);
       },
       {{"s", "640x480"}}},
      {"cropbottom", "478",
       [](E e, L) {
         // 480 - 478 leaves 2 lines and is still accepted. Cropping all 480 lines is refused among
         // the bad cases.
         EXPECT_EQ(e.settings.video.crop_bottom, 478);
         EXPECT_EQ(e.settings.video.height, 2);
       },
       {{"s", "640x480"}}},
      {"cropleft", "$20",
       [](E e, L) {
         // "$20" is hexadecimal 32, and 640 - 32 = 608.
         EXPECT_EQ(e.settings.video.crop_left, 32);
         EXPECT_EQ(e.settings.video.width, 608);
       },
       {{"s", "640x480"}}},
      {"cropright", "8",
       [](E e, L) {
         EXPECT_EQ(e.settings.video.crop_right, 8);
         EXPECT_EQ(e.settings.video.width, 632);
       },
       {{"s", "640x480"}}},
      {"padtop", "8", [](E e, L) { EXPECT_EQ(e.settings.video.pad_top, 8); }},
      {"padbottom", "10", [](E e, L) { EXPECT_EQ(e.settings.video.pad_bottom, 10); }},
      {"padleft", "0", [](E e, L) { EXPECT_EQ(e.settings.video.pad_left, 0); }},
      {"padright", "4", [](E e, L) { EXPECT_EQ(e.settings.video.pad_right, 4); }},
      {"padtop", "16384", [](E e, L) { EXPECT_EQ(e.settings.video.pad_top, 16384); }},
      {"padcolor", "255",
       [](E e, L) {
         // The value 255 gives the same three components as pad_color_yuv(0x0000FF) in the
         // conversion tests.
         EXPECT_EQ(e.settings.video.pad_color, (std::array<uint8_t, 3>{76, 85, 255}));
       }},
      {"padcolor", "16777215",
       [](E e, L) {
         // 16777215 is 0xFFFFFF, which gives 255, 128, 128.
         EXPECT_EQ(e.settings.video.pad_color, (std::array<uint8_t, 3>{255, 128, 128}));
       }},
      {"intra", "", [](E e, L) { EXPECT_EQ(e.settings.video.intra_only, 1); }},
      {"vn", "", [](E e, L) { EXPECT_EQ(e.settings.video.disabled, 1); }},
      {"vdt", "8", [](E e, L) { EXPECT_EQ(e.settings.video.discard, 8); }},
      {"vdt", "-16", [](E e, L) { EXPECT_EQ(e.settings.video.discard, AVDISCARD_NONE); }},
      {"vdt", "48", [](E e, L) { EXPECT_EQ(e.settings.video.discard, AVDISCARD_ALL); }},
      {"qscale", "255", [](E e, L) { EXPECT_EQ(e.settings.video.qscale, 255.0f); }},
      {"qscale", "2.5", [](E e, L) { EXPECT_EQ(e.settings.video.qscale, 2.5f); }},
      {"rc_override", "0,100,2",
       [](E e, L) { EXPECT_EQ(e.settings.video.rc_override, "0,100,2"); }},
      {"vcodec", "mpeg4",
       [](E e, L) {
         // Naming a codec stores the name and leaves copy false.
         EXPECT_EQ(e.settings.video.codec.name, "mpeg4");
         EXPECT_FALSE(e.settings.video.codec.copy);
       }},
      {"vcodec", "mpeg4",
       [](E e, L) {
         // After "copy", naming a codec stores the name and keeps copy set.
         EXPECT_EQ(e.settings.video.codec.name, "mpeg4");
         EXPECT_TRUE(e.settings.video.codec.copy);
       },
       {{"vcodec", "copy"}}},
      {"vcodec", "copy",
       [](E e, L) {
         // "copy" clears an earlier codec name.
         EXPECT_EQ(e.settings.video.codec.name, "");
         EXPECT_TRUE(e.settings.video.codec.copy);
       },
       {{"vcodec", "h263"}}},
      {"me_threshold", "5", [](E e, L) { EXPECT_EQ(e.settings.video.me_threshold, 5); }},
      {"sameq", "", [](E e, L) { EXPECT_EQ(e.settings.video.same_quality, 1); }},
      {"pass", "2", [](E e, L) { EXPECT_EQ(e.settings.video.pass, 2); }},
      {"passlogfile", "stats", [](E e, L) { EXPECT_EQ(e.settings.video.pass_log_file, "stats"); }},
      {"deinterlace", "", [](E e, L) { EXPECT_EQ(e.settings.video.deinterlace, 1); }},
      {"psnr", "", [](E e, L) { EXPECT_EQ(e.settings.video.psnr, 1); }},
      {"vstats", "",
       [](E e, L) {
         // An empty vstats value replaces an earlier vstats_file with a name built from the time
         // of day, placed under TAVELO_BIN_DIR.
         const std::string folder = std::string(TAVELO_BIN_DIR) + "/";
         const std::string name = e.settings.run.vstats_file;
         ASSERT_EQ(name.substr(0, folder.size()), folder);
         EXPECT_TRUE(is_vstats_name(name.substr(folder.size()))) << name;
       },
       {{"vstats_file", "/tmp/earlier.log"}}},
      {"vstats_file", "/tmp/v.log",
       [](E e, L) { EXPECT_EQ(e.settings.run.vstats_file, "/tmp/v.log"); }},
      {"vhook", bin_file("libtavelo_test_hook_probe.so"),
       [](E e, L) {
         // Loading the probe plug-in marks hooks as in use and adds the plug-in to the frame hook
         // list.
         EXPECT_TRUE(e.hooks_in_use);
         EXPECT_FALSE(e.frame_hook_list.empty());
       }},
      {"vfilters", "", [](E e, L) { EXPECT_EQ(e.settings.video.filters, "hflip"); },
       {{"vfilters", "hflip"}}},
      {"intra_matrix", numbers(64),
       [](E e, L) {
         // numbers(64) fills the intra matrix with 1 to 64 and leaves the inter matrix unset.
         ASSERT_TRUE(e.settings.video.intra_matrix);
         for (int k = 0; k < 64; ++k) EXPECT_EQ((*e.settings.video.intra_matrix)[k], k + 1);
         EXPECT_FALSE(e.settings.video.inter_matrix);
       }},
      {"inter_matrix", " 16, 17 ,18," + numbers(61, 19) + ",99,junk",
       [](E e, L) {
         // Spaces around numbers are accepted. " 16, 17 ,18," plus 19 to 79 makes 64 coefficients,
         // so 79 lands at index 63 and the ",99,junk" after it is ignored.
         ASSERT_TRUE(e.settings.video.inter_matrix);
         EXPECT_EQ((*e.settings.video.inter_matrix)[0], 16);
         EXPECT_EQ((*e.settings.video.inter_matrix)[1], 17);
         EXPECT_EQ((*e.settings.video.inter_matrix)[63], 79);
       }},
      {"top", "0", [](E e, L) { EXPECT_EQ(e.settings.video.top_field_first, 0); }},
      {"dc", "10", [](E e, L) { EXPECT_EQ(e.settings.video.intra_dc_precision, 10); }},
      {"dc", "0", [](E e, L) { EXPECT_EQ(e.settings.video.intra_dc_precision, 0); }},
      {"dc", "11", [](E e, L) { EXPECT_EQ(e.settings.video.intra_dc_precision, 11); }},
      {"vtag", "xvid", [](E e, L) { EXPECT_EQ(e.settings.video.codec_tag, 1684633208u); }},
      {"vtag", "", [](E e, L) { EXPECT_EQ(e.settings.video.codec_tag, 1684633208u); },
       {{"vtag", "xvid"}}},
      {"qphist", "", [](E e, L) { EXPECT_EQ(e.settings.run.qp_histogram, 1); }},
      {"vbsf", "h264_mp4toannexb",
       [](E e, L) {
         // Bitstream filters accumulate. The earlier "null=whatever" stays as "null" ahead of the
         // new filter, and the audio list is untouched.
         EXPECT_EQ(e.settings.video.bitstream_filters,
                   (std::vector<std::string>{"null", "h264_mp4toannexb"}));
         EXPECT_TRUE(e.settings.audio.bitstream_filters.empty());
       },
       {{"vbsf", "null=whatever"}}},
      {"ab", "64",
       [](E e, L logs) {
         // "ab" mirrors "b" on the audio holder (index 1), with the same low-rate warning. The
         // video holder keeps its default.
         int64_t video = 0, audio = 0;
         lav::av_opt_get_int(e.codec_defaults[0].get(), "b", 0, &video);
         lav::av_opt_get_int(e.codec_defaults[1].get(), "b", 0, &audio);
         EXPECT_EQ(audio, 64);
         EXPECT_EQ(video, default_bit_rate());
         EXPECT_EQ(logs.at(0).second, "WARNING: The bitrate parameter is set too low. It takes "
                                      "bits/s as argument, not kbits/s");
       }},
      {"aframes", "5", [](E e, L) { EXPECT_EQ(e.max_frames[1], 5); }},
      {"aq", "3.5", [](E e, L) { EXPECT_EQ(e.settings.audio.quality, 3.5); }},
      {"aq", "-1000", [](E e, L) { EXPECT_EQ(e.settings.audio.quality, -1000.0); }},
      {"ar", "22050", [](E e, L) { EXPECT_EQ(e.settings.audio.sample_rate, 22050); }},
      {"ar", "768000", [](E e, L) { EXPECT_EQ(e.settings.audio.sample_rate, 768000); }},
      {"ac", "1", [](E e, L) { EXPECT_EQ(e.settings.audio.channels, 1); }},
      {"ac", "64", [](E e, L) { EXPECT_EQ(e.settings.audio.channels, 64); }},
      {"an", "", [](E e, L) { EXPECT_EQ(e.settings.audio.disabled, 1); }},
      {"acodec", "mp2", [](E e, L) { EXPECT_EQ(e.settings.audio.codec.name, "mp2"); }},
      {"atag", "abcd", [](E e, L) { EXPECT_EQ(e.settings.audio.codec_tag, 0x64636261u); }},
      {"vol", "0", [](E e, L) { EXPECT_EQ(e.settings.audio.volume, 0); }},
      {"vol", "65536", [](E e, L) { EXPECT_EQ(e.settings.audio.volume, 65536); }},
      {"alang", "english", [](E e, L) { EXPECT_EQ(e.settings.audio.language, "eng"); }},
      {"sample_fmt", "s16", [](E e, L) { EXPECT_EQ(e.settings.audio.sample_fmt, AV_SAMPLE_FMT_S16); }},
      {"absf", "aac_adtstoasc",
       [](E e, L) {
         // The audio list starts empty, so one name gives a one-entry list.
         EXPECT_EQ(e.settings.audio.bitstream_filters, std::vector<std::string>{"aac_adtstoasc"});
       }},
      {"afilters", "volume=0.5,atempo=2",
       [](E e, L) { EXPECT_EQ(e.settings.audio.filters, "volume=0.5,atempo=2"); }},
      {"loudness", "-23", [](E e, L) { EXPECT_EQ(e.settings.audio.loudness, -23.0); }},
      {"loudness", "0", [](E e, L) { EXPECT_EQ(e.settings.audio.loudness, 0.0); }},
      {"acopy_fallback", "aac", [](E e, L) { EXPECT_EQ(e.settings.audio.copy_fallback, "aac"); }},
      {"vcopy_fallback", "libx264",
       [](E e, L) { EXPECT_EQ(e.settings.video.copy_fallback, "libx264"); }},
      {"all_audio_tracks", "", [](E e, L) { EXPECT_EQ(e.settings.output.all_audio_tracks, 1); }},
      {"all_subtitles", "", [](E e, L) { EXPECT_EQ(e.settings.output.all_subtitles, 1); }},
      {"sn", "", [](E e, L) { EXPECT_EQ(e.settings.subtitle.disabled, 1); }},
      {"scodec", "copy", [](E e, L) { EXPECT_TRUE(e.settings.subtitle.codec.copy); }},
      {"slang", "fr", [](E e, L) { EXPECT_EQ(e.settings.subtitle.language, "fr"); }},
      {"sbsf", "null",
       [](E e, L) {
         EXPECT_EQ(e.settings.subtitle.bitstream_filters, std::vector<std::string>{"null"});
       }},
      {"dframes", "7", [](E e, L) { EXPECT_EQ(e.max_frames[2], 7); }},
      {"target", "pal-vcd",
       [](E e, L) {
         // A target sets several settings at once; this checks two of them.
         EXPECT_EQ(e.settings.video.codec.name, "mpeg1video");
         EXPECT_EQ(e.settings.video.height, 288);
       }},
  };
  // Among the cases above, an empty value for f, title, vtag or vfilters keeps what an earlier
  // call stored. A codec tag packs its four characters with the first in the lowest byte ("abcd"
  // gives 0x64636261). vdt accepts raw discard levels from AVDISCARD_NONE (-16) to AVDISCARD_ALL
  // (48).
  cases.insert(cases.end(), rest.begin(), rest.end());
  return cases;
}

TEST_F(OptionsTest, EveryOptionStoresItsValue) {
  for (const GoodCase &c : good_cases()) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // The checks expect a fresh state (for example, one map gives stream_map_count 1), so
    // prepare_task runs before each case.
    engine.prepare_task();
    apply(c.before);
    // Cleared after the before options, so the check sees only the lines of the option under test.
    logs.clear();
    // ASSERT ends the loop at the first option that throws, with its name and value in the trace.
    ASSERT_NO_THROW(engine.set_option(c.name, c.value));
    c.check(engine, logs);
  }
}

// ---- Bad values: the exact message, and nothing changed ------------------------

struct BadCase {
  // message is the exact what() text of the FFMpegException the option must raise.
  std::string name, value, message;
  Options before = {};
};

std::vector<BadCase> bad_cases() {
  // The same vertical and horizontal messages cover every crop that leaves no picture. With no
  // frame size set, even a top crop of 0 gets the vertical message.
  const std::string vertical = "Vertical crop dimensions are outside the range of the original "
                               "image.\nRemember to crop first and scale second.";
  const std::string horizontal = "Horizontal crop dimensions are outside the range of the "
                                 "original image.\nRemember to crop first and scale second.";
  const std::string low_qscale = "qscale must be > 0.0 and <= 255";
  auto not_int = [](const std::string &v) { return "'" + v + "' is not a valid integer value"; };
  auto not_float = [](const std::string &v) {
    return "'" + v + "' is not a valid floating point value";
  };
  // Together, the good and bad cases pin these ranges: threads 0 to 1024, vol 0 to 65536, dc 0 to
  // 11, vdt -16 to 48, ar up to 768000, ac up to 64 and pads up to 16384. They also pin aq -1000
  // to 1000, muxdelay 0 to 2000, and qscale above 0 up to 255.
  std::vector<BadCase> cases = {
      {"threads", "-1", "'-1' is not a valid integer value"},
      {"threads", "two", "'two' is not a valid integer value"},
      {"target", "pal-no_such_target", "Unknown target type"},
      {"newvideo", "", "At least one output file must be specified"},
      {"newaudio", "", "At least one output file must be specified"},
      {"newsubtitle", "", "At least one output file must be specified"},
      {"itsscale", "20:2", "stream index over MAX_STREAMS(20)"},
      {"itsscale", "-1:2", "stream index over MAX_STREAMS(20)"},
      {"ss", "abc", "Invalid duration specification for ss: abc"},
      {"ss", "", "Invalid duration specification for ss: "},
      {"itsoffset", "1:xx", "Invalid duration specification for itsoffset: 1:xx"},
      {"t", "soon", "Invalid duration specification for t: soon"},
      {"timestamp", "yesterday", "Invalid date specification for timestamp: yesterday"},
      {"r", "abc", "Incorrect frame rate"},
      {"r", "-25", "Incorrect frame rate"},
      {"s", "abc", "Incorrect frame size"},
      {"aspect", "4:0", "Incorrect aspect ratio specification."},
      {"aspect", "wide", "Incorrect aspect ratio specification."},
      {"aspect", "1e300", "Incorrect aspect ratio specification."},
      {"croptop", "3", "Top crop size must be a multiple of 2", {{"s", "640x480"}}},
      {"croptop", "0", vertical},
      {"cropbottom", "480", vertical, {{"s", "640x480"}}},
      {"cropbottom", "5", "Bottom crop size must be a multiple of 2"},
      {"cropleft", "7", "Left crop size must be a multiple of 2"},
      {"cropleft", "640", horizontal, {{"s", "640x480"}}},
      {"cropright", "1", "Right crop size must be a multiple of 2"},
      {"cropright", "700", horizontal, {{"s", "640x480"}, {"cropleft", "2"}}},
      {"padtop", "3", "Top pad size must be a multiple of 2"},
      {"padbottom", "1", "Bottom pad size must be a multiple of 2"},
      {"padleft", "5", "Left pad size must be a multiple of 2"},
      {"padright", "9", "Right pad size must be a multiple of 2"},
      {"qscale", "0", low_qscale},
      {"qscale", "255.5", low_qscale},
      {"qscale", "-1", low_qscale},
      {"pass", "3", "pass number can be only 1 or 2"},
      {"pass", "0", "pass number can be only 1 or 2"},
      {"intra_matrix", numbers(63), "Syntax error in matrix \"" + numbers(63) + "\" at coeff 62"},
      {"inter_matrix",
       "",
       "Syntax error in matrix \"\" at coeff 0",
       {{"inter_matrix", numbers(64)}}},
      {"vtag", "abc", "video tag parameter must be 4 chars"},
      {"atag", "abcde", "audio tag parameter must be 4 chars"},
      {"vbsf", "no_such_filter", "Unknown bitstream filter no_such_filter"},
      {"absf", " no_such_filter ", "Unknown bitstream filter no_such_filter"},
      {"sbsf", "no_such=1", "Unknown bitstream filter no_such=1"},
      {"vhook", bin_file("libtavelo_no_such_hook.so") + " a",
       "Failed to add video hook function: " + bin_file("libtavelo_no_such_hook.so") + " a"},
      {"muxdelay", "1e99", not_float("1e99")},
      {"muxpreload", "nan", not_float("nan")},
      {"dts_delta_threshold", "1.5s", not_float("1.5s")},
      {"adrift_threshold", "", not_float("")},
      {"aq", "1.5.5", not_float("1.5.5")},
      {"qscale", "abc", not_float("abc")},
  };
  // Numbers beyond what the engine and the libraries handle are refused as
  // if they were no numbers.
  const std::vector<BadCase> out_of_range = {
      {"vol", "65537", not_int("65537")},
      {"vol", "-1", not_int("-1")},
      {"vol", "2147483647", not_int("2147483647")},
      {"loudness", "-70.5", not_float("-70.5")},
      {"loudness", "1", not_float("1")},
      {"threads", "1025", not_int("1025")},
      {"ar", "768001", not_int("768001")},
      {"ac", "65", not_int("65")},
      {"padtop", "16386", not_int("16386")},
      {"padbottom", "$7ffffffe", not_int("$7ffffffe")},
      {"padleft", "2147483646", not_int("2147483646")},
      {"padright", "16386", not_int("16386")},
      {"dc", "12", not_int("12")},
      {"dc", "-1", not_int("-1")},
      {"dc", "-2147483648", not_int("-2147483648")},
      {"vdt", "49", not_int("49")},
      {"vdt", "-17", not_int("-17")},
      {"aq", "1000.5", not_float("1000.5")},
      {"aq", "-1e12", not_float("-1e12")},
      {"muxdelay", "-0.5", not_float("-0.5")},
      {"muxdelay", "2000.5", not_float("2000.5")},
      {"muxpreload", "1e6", not_float("1e6")},
      {"itsscale", "0:1e300", not_float("1e300")},
      {"itsscale", "1:-2", not_float("-2")},
      {"s", "16386x16384", "Incorrect frame size"},
      {"s", "2x2147483646", "Incorrect frame size"},
  };
  cases.insert(cases.end(), out_of_range.begin(), out_of_range.end());
  // Every integer option refuses an empty value, trailing text, a number
  // beyond 32 bits and a fraction.
  for (const char *name :
       {"v",       "programid", "vc",         "vsync",    "async",        "vglobal", "loop_output",
        "vframes", "croptop",   "cropbottom", "cropleft", "cropright",    "padtop",  "padbottom",
        "padleft", "padright",  "padcolor",   "vdt",      "me_threshold", "pass",    "top",
        "dc",      "aframes",   "ar",         "ac",       "vol",          "dframes"})
    for (const char *value : {"", "12abc", "2147483648", "-2147483649", "1.5", "0x", " 7 "})
      cases.push_back({name, value, not_int(value)});
  // fs is read as 64 bits, so its first refused number is 2^63. An exponent such as "1e3" is not
  // an integer. The 32-bit list above refuses one past each end of int32.
  for (const char *value : {"", "9223372036854775808", "1e3", "x"})
    cases.push_back({"fs", value, not_int(value)});
  return cases;
}

TEST_F(OptionsTest, BadValuesRaiseTheirMessageAndChangeNothing) {
  // option_names() is the engine's option table, the source of truth for which names exist.
  const auto names = option_names();
  const std::set<std::string> table(names.begin(), names.end());
  for (const BadCase &c : bad_cases()) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // set_option ignores unknown names without a message, so a misspelt name here would only show
    // up as a wrong message. This check names the real cause.
    ASSERT_TRUE(table.count(c.name)) << "not an option of the table";
    engine.prepare_task();
    apply(c.before);
    // The snapshot is taken after the before options, so their changes are not counted against the
    // bad value.
    const EngineState before = capture(engine);
    EXPECT_EQ(message_of(c.name, c.value), c.message);
    EXPECT_TRUE(capture(engine) == before);
  }
}

TEST_F(OptionsTest, TheCasesCoverEveryOptionOfTheTable) {
  std::set<std::string> covered;
  // Both lists are gathered, so an option counts as covered whether it appears among the good or
  // the bad cases.
  for (const GoodCase &c : good_cases())
    covered.insert(c.name);
  for (const BadCase &c : bad_cases())
    covered.insert(c.name);
  const auto names = option_names();
  const std::set<std::string> table(names.begin(), names.end());
  // A set drops repeats, so a size smaller than the list reveals a name listed twice.
  EXPECT_EQ(table.size(), names.size()) << "an option name appears twice";
  // Equal sets mean each table option has a case and no case uses a name outside the table.
  EXPECT_EQ(covered, table);
}

// Values the table ignores, and names no library knows: no message, no change.
TEST_F(OptionsTest, IgnoredValuesChangeNothing) {
  // These are accepted without effect: negative crops and pads, a zero rate, a negative channel
  // count, empty values, a negative or empty bit rate, and a bitstream filter with no name before
  // '='. So are unknown option names and unreadable values for a generic option such as "g". Each
  // gives no message, no state change and no log line.
  const std::vector<std::pair<Options, std::pair<std::string, std::string>>> cases = {
      {{{"s", "640x480"}}, {"croptop", "-2"}},
      {{}, {"padleft", "-4"}},
      {{}, {"ar", "0"}},
      {{}, {"ac", "-1"}},
      {{}, {"b", ""}},
      {{}, {"b", "-5"}},
      {{}, {"ab", ""}},
      {{{"vcodec", "mpeg4"}}, {"vcodec", ""}},
      {{{"acodec", "copy"}}, {"acodec", ""}},
      {{}, {"r", ""}},
      {{}, {"s", ""}},
      {{}, {"aspect", ""}},
      {{}, {"atag", ""}},
      {{}, {"author", ""}},
      {{}, {"vbsf", ""}},
      {{}, {"absf", "=aac_adtstoasc"}},
      {{}, {"no_such_option", "1"}},
      {{}, {" ", "1"}},
      {{}, {"", "1"}},
      {{}, {"g", "  "}},
      {{}, {"g", "abc"}},
      {{}, {"g", "12abc"}},
      {{}, {"g", "99999999999999999999"}},
  };
  for (const auto &[before_options, option] : cases) {
    SCOPED_TRACE(option.first + "=" + option.second);
    engine.prepare_task();
    apply(before_options);
    logs.clear();
    const EngineState before = capture(engine);
    // An empty message means set_option returned without raising.
    EXPECT_EQ(message_of(option.first, option.second), "");
    EXPECT_TRUE(capture(engine) == before);
    EXPECT_TRUE(logs.empty());
  }
}

// ---- The two options that store before they raise, and the format setters ----

TEST_F(OptionsTest, AnOddFrameSizeStaysStoredWhenItRaises) {
  // The size is stored before the evenness check raises, unlike the rule the bad cases hold.
  EXPECT_EQ(message_of("s", "641x479"), "Frame size must be a multiple of 2");
  EXPECT_EQ(engine.settings.video.width, 641);
  EXPECT_EQ(engine.settings.video.height, 479);
}

TEST_F(OptionsTest, AnUnknownFormatClearsTheForcedFormats) {
  engine.set_option("f", "avi");
  // An unknown name clears both forced formats, including the "avi" set just before.
  EXPECT_EQ(message_of("f", "no_such_format"), "Unknown input or output format: no_such_format");
  EXPECT_EQ(engine.settings.formats.input, nullptr);
  EXPECT_EQ(engine.settings.formats.output, nullptr);

  engine.set_option("f", "avi");
  try {
    // The input setter alone clears only the input side; the output kept from "avi" stays.
    engine.set_input_format("no_such_format");
    ADD_FAILURE() << "no exception";
  } catch (const FFMpegException &e) {
    EXPECT_STREQ(e.what(), "Unknown input format: no_such_format");
  }
  EXPECT_EQ(engine.settings.formats.input, nullptr);
  EXPECT_NE(engine.settings.formats.output, nullptr);
  try {
    engine.set_output_format("no_such_format");
    ADD_FAILURE() << "no exception";
  } catch (const FFMpegException &e) {
    EXPECT_STREQ(e.what(), "Unknown output format: no_such_format");
  }
  EXPECT_EQ(engine.settings.formats.output, nullptr);
}

TEST_F(OptionsTest, FormatSettersFindTheirFormats) {
  // An empty name clears a forced format without raising.
  engine.set_input_format("");
  engine.set_output_format("");
  EXPECT_EQ(engine.settings.formats.input, nullptr);
  EXPECT_EQ(engine.settings.formats.output, nullptr);
  engine.set_input_format("wav");
  engine.set_output_format("mp4");
  EXPECT_EQ(engine.settings.formats.input, lav::av_find_input_format("wav"));
  EXPECT_EQ(engine.settings.formats.output, lav::av_guess_format("mp4", nullptr, nullptr));
  EXPECT_NE(engine.settings.formats.output, nullptr);
  // pgmyuv works on the output side too: it maps to image2 and sets the compatibility flag.
  engine.set_output_format("pgmyuv");
  EXPECT_EQ(engine.settings.run.pgmyuv_compat, 1);
  EXPECT_EQ(engine.settings.formats.output, lav::av_guess_format("image2", nullptr, nullptr));
}

// ---- Tables with fixed sizes ----------------------------------------------------

TEST_F(OptionsTest, MapTablesRefuseEntriesBeyondTheirSize) {
  // Fills all MAX_STREAM_MAPS slots; entry i maps stream i of file 1.
  for (int i = 0; i < MAX_STREAM_MAPS; ++i)
    engine.set_option("map", "1:" + std::to_string(i));
  // The next map is refused, and the count and last entry stay as they were.
  EXPECT_EQ(message_of("map", "2:0"), "Too many stream maps (at most 400)");
  EXPECT_EQ(engine.stream_map_count, MAX_STREAM_MAPS);
  EXPECT_EQ(engine.stream_maps[MAX_STREAM_MAPS - 1].map_stream, MAX_STREAM_MAPS - 1);

  // Entry i sends the tags of input 1 to output i.
  for (int i = 0; i < MAX_META_DATA_MAPS; ++i)
    engine.set_option("map_meta_data", std::to_string(i) + ":1");
  EXPECT_EQ(message_of("map_meta_data", "0:0"), "Too many meta data maps (at most 20)");
  EXPECT_EQ(engine.meta_data_map_count, MAX_META_DATA_MAPS);
  EXPECT_EQ(engine.meta_data_maps[MAX_META_DATA_MAPS - 1].out_file, MAX_META_DATA_MAPS - 1);
}

TEST_F(OptionsTest, ItsscaleWritesTheRowOfTheNextInputOnly) {
  engine.input_file_count = 3; // as if three inputs were open
  engine.set_option("itsscale", "2:1.25");
  // Row 3 belongs to the input that opens next. Row 0, an open input's, is untouched.
  EXPECT_EQ(engine.input_ts_scales[3][2], 1.25);
  EXPECT_EQ(engine.input_ts_scales[0][2], 0.0);

  // With MAX_FILES inputs open there is no next row, so the option raises and no scale changes.
  engine.input_file_count = MAX_FILES;
  const auto before = engine.input_ts_scales;
  EXPECT_EQ(message_of("itsscale", "0:2"),
            "Too many input files: itsscale applies to the next input file and 20 are open "
            "already");
  EXPECT_TRUE(engine.input_ts_scales == before);
  // Puts the count back to no inputs open.
  engine.input_file_count = 0;
}

TEST_F(OptionsTest, MapTextIsReadLikeCIntegers) {
  // Hex "0x10" is 16 and a leading zero makes "010" octal 8, unlike parse_integer, where "010" is
  // 10. Text without digits reads 0, and values beyond int32 are clamped to its limits. A lone
  // file number maps stream 0, and an absent sync part copies the map.
  const std::vector<std::pair<std::string, std::array<int32_t, 4>>> cases = {
      {"1", {1, 0, 1, 0}},
      {"0x10:010", {16, 8, 16, 8}},
      {"2:3:4", {2, 3, 4, 0}},
      {"abc", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"99999999999:-99999999999", {2147483647, -2147483648, 2147483647, -2147483648}},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(text);
    // Each text must fill slot 0, so the state is reset per case.
    engine.prepare_task();
    engine.set_option("map", text);
    const StreamMapEntry &m = engine.stream_maps[0];
    EXPECT_EQ((std::array<int32_t, 4>{m.map_file, m.map_stream, m.sync_file, m.sync_stream}),
              expected);
  }
}

// ---- Option-specific behaviour ------------------------------------------------

TEST_F(OptionsTest, ListsGoToTheLogOnly) {
  // "list" prints the formats to the log instead of choosing one, so pix_fmt stays
  // AV_PIX_FMT_NONE.
  engine.set_option("pix_fmt", "list");
  ASSERT_GT(logs.size(), 41u); // the header and every current format
  EXPECT_EQ(logs[0], std::make_pair(1, std::string("name nb_components nb_bits")));
  bool found = false;
  for (const auto &[level, line] : logs) {
    // Each line is trimmed and none is empty.
    EXPECT_FALSE(line.empty() || line.back() == ' ' || line.front() == ' ') << line;
    // rfind at position 0 tests for a prefix; the space keeps "yuv420p10le" and the like from
    // matching.
    found = found || line.rfind("yuv420p ", 0) == 0;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(engine.settings.video.pix_fmt, AV_PIX_FMT_NONE);

  logs.clear();
  engine.set_option("sample_fmt", "list");
  ASSERT_GE(logs.size(), 6u);
  EXPECT_EQ(logs[0].second.substr(0, 4), "name");
  EXPECT_EQ(logs[1].second.substr(0, 2), "u8");
  EXPECT_EQ(engine.settings.audio.sample_fmt, AV_SAMPLE_FMT_NONE);

  // With no log hook, listing still returns normally.
  engine.on_log = nullptr;
  EXPECT_NO_THROW(engine.set_option("pix_fmt", "list"));
  EXPECT_NO_THROW(engine.set_option("sample_fmt", "list"));
}

// The probe plug-in records the words of its last Configure.
class HookProbe {
public:
  // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the probe's symbols out of
  // the global lookup. The checks rely on this handle reaching the same loaded copy that
  // set_option("vhook") configures.
  HookProbe() : module_(::dlopen(path().c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  // dlclose only when dlopen succeeded, balancing that one load.
  ~HookProbe() {
    if (module_) ::dlclose(module_);
  }
  static std::string path() { return bin_file("libtavelo_test_hook_probe.so"); }
  bool loaded() const { return module_ != nullptr; }
  // Word count handed to the probe's last Configure.
  int argc() const { return call<int32_t (*)()>("probe_last_argc")(); }
  std::string word(int i) const { return call<const char *(*)(int32_t)>("probe_word")(i); }

private:
  // Casts the symbol address that dlsym finds to the function type the caller names.
  template <typename F> F call(const char *name) const {
    return reinterpret_cast<F>(::dlsym(module_, name));
  }
  void *module_;
};

TEST_F(OptionsTest, VhookHandsTheWordsToTheHook) {
  HookProbe probe;
  ASSERT_TRUE(probe.loaded()) << ::dlerror();
  struct Case {
    std::string value;
    std::vector<std::string> words;
  };
  // The path plus w1 to w69, 70 words in all.
  std::string seventy = HookProbe::path();
  for (int i = 1; i < 70; ++i)
    seventy += " w" + std::to_string(i);
  // With '|' present, the text splits only at '|', so "two words" stays one word; without it, the
  // text splits at spaces.
  const std::vector<Case> cases = {
      {HookProbe::path() + "|two words", {HookProbe::path(), "two words"}},
      {HookProbe::path() + " two words", {HookProbe::path(), "two", "words"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    engine.set_option("vhook", c.value);
    ASSERT_EQ(probe.argc(), static_cast<int>(c.words.size()));
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(probe.word(i), c.words[i]);
  }
  // At most 64 words reach the hook; the 64th is "w63" at index 63.
  engine.set_option("vhook", seventy);
  EXPECT_EQ(probe.argc(), 64);
  EXPECT_EQ(probe.word(63), "w63");
  EXPECT_TRUE(engine.hooks_in_use);
}

// ---- Generic options ----------------------------------------------------------

std::string dictionary_value(const Dictionary &d, const char *key) {
  const AVDictionaryEntry *entry = lav::av_dict_get(d.get(), key, nullptr, 0);
  return entry ? entry->value : "<none>";
}

TEST_F(OptionsTest, GenericCodecOptionsGoToTheHoldersOfTheirTypes) {
  // "g" is a video encoding option, so only the video holder changes.
  ASSERT_TRUE(engine.set_generic_option("g", "30")); // a video encoding option
  EXPECT_EQ(codec_holder_int(OptionHolder::video, "g"), 30);
  EXPECT_EQ(codec_holder_int(OptionHolder::audio, "g"), 12); // the library's default
  EXPECT_TRUE(engine.set_generic_option_int("ar", 8000));    // an audio option
  EXPECT_EQ(codec_holder_int(OptionHolder::audio, "ar"), 8000);
  // The audio option leaves the video holder's "ar" at 0.
  EXPECT_EQ(codec_holder_int(OptionHolder::video, "ar"), 0);
  // Names are kept in the order they were set.
  EXPECT_EQ(engine.generic_option_names, (std::vector<std::string>{"g", "ar"}));

  Dictionary video, audio, decoder;
  // Each call copies into a dictionary only the recorded options whose flags match the holder and
  // the given flags.
  engine.apply_generic_options(video, OptionHolder::video,
                               AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  engine.apply_generic_options(audio, OptionHolder::audio,
                               AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  engine.apply_generic_options(decoder, OptionHolder::video,
                               AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  EXPECT_EQ(dictionary_value(video, "g"), "30");
  EXPECT_EQ(dictionary_value(video, "ar"), "<none>");
  EXPECT_EQ(dictionary_value(audio, "ar"), "8000");
  EXPECT_EQ(dictionary_value(audio, "g"), "<none>");
  EXPECT_EQ(dictionary_value(decoder, "g"), "<none>"); // g is for encoders only
}

// Rate control without a prefix is the video's alone: the libraries now list
// these names for audio too, and a video rate reached the audio encoder.
TEST_F(OptionsTest, UnprefixedRateControlIsTheVideos) {
  // Each unprefixed name goes to video alone; its a-prefixed form puts the value on the audio
  // holder under the plain name.
  const struct {
    const char *name, *value;
    const char *audio_name; // the form that reaches the audio holder
  } cases[] = {{"b", "3000000", "ab"},
               {"maxrate", "4000000", "amaxrate"},
               {"minrate", "100000", "aminrate"},
               {"bufsize", "2000000", "abufsize"}};
  for (const auto &c : cases) {
    // Snapshot of the audio value, to show the video setting leaves it alone.
    const int64_t audio_before = codec_holder_int(OptionHolder::audio, c.name);
    ASSERT_TRUE(engine.set_generic_option(c.name, c.value)) << c.name;
    EXPECT_EQ(codec_holder_int(OptionHolder::video, c.name), std::stoll(c.value)) << c.name;
    EXPECT_EQ(codec_holder_int(OptionHolder::audio, c.name), audio_before) << c.name;
    // The prefixed form sets the audio holder's plain name to 64000.
    ASSERT_TRUE(engine.set_generic_option(c.audio_name, "64000")) << c.audio_name;
    EXPECT_EQ(codec_holder_int(OptionHolder::audio, c.name), 64000) << c.audio_name;
  }
  // End to end: a video rate far beyond any audio encoder's reaches the video
  // alone (Vorbis refused it when it reached the audio too).
  test::TempDir dir;
  // A clip with video and audio, so one run exercises both encoders.
  test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
  test::write_clip(spec);
  const std::string output = dir.file("out.mkv");
  const test::Outcome run = test::convert(
      spec.path, output, {{"b", "3000000"}, {"vcodec", "mpeg4"}, {"acodec", "libvorbis"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(test::read_video_marks(output), test::sequence(spec.frames));
  EXPECT_NEAR(test::read_audio(output).dominant_hz, spec.tone_hz, 10);
}

TEST_F(OptionsTest, RelativeFlagValuesAddUpOnTheHolder) {
  // '+' adds a flag to those already on the holder, so the second call keeps psnr.
  ASSERT_TRUE(engine.set_generic_option("flags", "+psnr"));
  ASSERT_TRUE(engine.set_generic_option("flags", "+gray"));
  Dictionary options;
  engine.apply_generic_options(options, OptionHolder::video, AV_OPT_FLAG_ENCODING_PARAM);
  CodecContextPtr context(lav::avcodec_alloc_context3(nullptr));
  // Applying the combined text to a fresh context sets both flags there.
  ASSERT_GE(lav::av_opt_set(context.get(), "flags", dictionary_value(options, "flags").c_str(), 0),
            0);
  EXPECT_TRUE(context->flags & AV_CODEC_FLAG_PSNR);
  EXPECT_TRUE(context->flags & AV_CODEC_FLAG_GRAY);
}

TEST_F(OptionsTest, FormatAndScalerOptionsGoToTheirHolders) {
  // fflags goes to the format holder and sws_flags to the scaler holder; each dictionary gets only
  // its own.
  ASSERT_TRUE(engine.set_generic_option("fflags", "+genpts"));
  ASSERT_TRUE(engine.set_generic_option("sws_flags", "bilinear"));
  Dictionary input, scaler;
  engine.apply_generic_options(input, OptionHolder::format, AV_OPT_FLAG_DECODING_PARAM);
  engine.apply_generic_options(scaler, OptionHolder::scaler, AV_OPT_FLAG_VIDEO_PARAM);
  EXPECT_NE(dictionary_value(input, "fflags"), "<none>");
  EXPECT_EQ(dictionary_value(input, "sws_flags"), "<none>");
  EXPECT_NE(dictionary_value(scaler, "sws_flags"), "<none>");
  // The same variable is reused for the second read.
  int64_t flags = 0;
  ASSERT_GE(lav::av_opt_get_int(engine.format_defaults.get(), "fflags", 0, &flags), 0);
  EXPECT_TRUE(flags & AVFMT_FLAG_GENPTS);
  ASSERT_GE(lav::av_opt_get_int(engine.scaler_defaults.get(), "sws_flags", 0, &flags), 0);
  // A value without '+' replaces the default, so the flags equal SWS_BILINEAR exactly.
  EXPECT_EQ(flags, SWS_BILINEAR);
}

TEST_F(OptionsTest, GenericDebugRaisesTheVerbosity) {
  // Shows the starting verbosity, so the rise below comes from "debug".
  ASSERT_EQ(engine.verbosity, 1);
  // Besides storing the option, "debug" raises the engine's verbosity from 1 to 2.
  ASSERT_TRUE(engine.set_generic_option("debug", "pict"));
  EXPECT_EQ(engine.verbosity, 2);
}

TEST_F(OptionsTest, CodecPrivateOptionsReachTheEncoder) {
  // Private options are looked up on the encoder itself, so without libx264 there is nothing to
  // test.
  const AVCodec *x264 = lav::avcodec_find_encoder_by_name("libx264");
  if (!x264) GTEST_SKIP() << "libx264 is not part of this libavcodec";
  // Names the table lacks fall through to the generic options, reaching x264's private ones.
  engine.set_option("crf", "31");
  engine.set_option("preset", "veryfast");
  // The later crf wins in the dictionary, while the names list records "crf" twice.
  engine.set_option("vcrf", "30"); // the prefix rule reaches private options too
  EXPECT_EQ(engine.generic_option_names, (std::vector<std::string>{"crf", "preset", "crf"}));

  Dictionary decoder;
  // A decoding filter leaves crf out.
  engine.apply_generic_options(decoder, OptionHolder::video,
                               AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  EXPECT_EQ(dictionary_value(decoder, "crf"), "<none>");

  Dictionary options;
  engine.apply_generic_options(options, OptionHolder::video,
                               AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_EQ(dictionary_value(options, "crf"), "30");
  // The least the encoder needs to open: size, pixel format and time base.
  CodecContextPtr encoder(lav::avcodec_alloc_context3(x264));
  encoder->width = 64;
  encoder->height = 64;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = {1, 25};
  // avcodec_open2 removes the entries it uses and leaves the rest in the dictionary.
  ASSERT_GE(lav::avcodec_open2(encoder.get(), x264, options.address()), 0);
  // With an empty key and AV_DICT_IGNORE_SUFFIX any entry matches, so null means the dictionary is
  // empty.
  EXPECT_EQ(lav::av_dict_get(options.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX), nullptr)
      << "the encoder left options unused";
  uint8_t *preset = nullptr;
  // av_opt_get allocates the text it returns, which av_free releases.
  ASSERT_GE(lav::av_opt_get(encoder->priv_data, "preset", 0, &preset), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(preset), "veryfast");
  lav::av_free(preset);
  uint8_t *crf = nullptr;
  ASSERT_GE(lav::av_opt_get(encoder->priv_data, "crf", 0, &crf), 0);
  // crf is read back as text, so it is parsed before comparing.
  EXPECT_EQ(std::stod(reinterpret_cast<char *>(crf)), 30.0);
  lav::av_free(crf);
}

TEST_F(OptionsTest, MuxerPrivateOptionsReachTheMuxer) {
  test::TempDir folder;
  // muxrate is not in the table, so it goes to the format holder as a generic option.
  engine.set_option("muxrate", "10080000");
  Dictionary options;
  engine.apply_generic_options(options, OptionHolder::format, AV_OPT_FLAG_ENCODING_PARAM);
  EXPECT_EQ(dictionary_value(options, "muxrate"), "10080000");

  AVFormatContext *raw = nullptr;
  const std::string file = folder.file("out.mpg");
  // The mpeg muxer owns a private muxrate option.
  ASSERT_GE(lav::avformat_alloc_output_context2(&raw, nullptr, "mpeg", file.c_str()), 0);
  OutputFormatPtr oc(raw);
  AVStream *stream = lav::avformat_new_stream(oc.get(), nullptr);
  ASSERT_NE(stream, nullptr);
  // One video stream with size and time base, enough for the header to be written.
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_MPEG1VIDEO;
  stream->codecpar->width = 64;
  stream->codecpar->height = 64;
  stream->time_base = {1, 25};
  // The header is written to a file, so the byte stream must be open first.
  ASSERT_GE(lav::avio_open(&oc->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(lav::avformat_write_header(oc.get(), options.address()), 0);
  // The muxer took the option out of the dictionary, so it was used.
  EXPECT_EQ(lav::av_dict_get(options.get(), "muxrate", nullptr, 0), nullptr);
  int64_t muxrate = 0;
  ASSERT_GE(lav::av_opt_get_int(oc->priv_data, "muxrate", 0, &muxrate), 0);
  EXPECT_EQ(muxrate, 10080000);
  // The trailer finishes the file the header began.
  EXPECT_GE(lav::av_write_trailer(oc.get()), 0);
}

TEST_F(OptionsTest, FindCodecIdReportsThroughLastError) {
  struct Case {
    std::string name;
    AVMediaType type;
    bool encoder;
    bool ok;
    AVCodecID id;
    std::string error;
  };
  // An empty name succeeds with AV_CODEC_ID_NONE. An unknown name and a codec of the wrong media
  // type give different messages, worded for encoder or decoder.
  const std::vector<Case> cases = {
      {"", AVMEDIA_TYPE_VIDEO, true, true, AV_CODEC_ID_NONE, ""},
      {"mpeg4", AVMEDIA_TYPE_VIDEO, true, true, AV_CODEC_ID_MPEG4, ""},
      {"mp2", AVMEDIA_TYPE_AUDIO, false, true, AV_CODEC_ID_MP2, ""},
      {"no_such", AVMEDIA_TYPE_VIDEO, true, false, AV_CODEC_ID_NONE, "Unknown encoder 'no_such'"},
      {"no_such", AVMEDIA_TYPE_AUDIO, false, false, AV_CODEC_ID_NONE, "Unknown decoder 'no_such'"},
      {"mp2", AVMEDIA_TYPE_VIDEO, true, false, AV_CODEC_ID_NONE, "Invalid encoder type 'mp2'"},
      {"h264", AVMEDIA_TYPE_SUBTITLE, false, false, AV_CODEC_ID_NONE,
       "Invalid decoder type 'h264'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so a message left by an earlier case cannot pass for this one.
    engine.last_error.clear();
    // The id starts as AV_CODEC_ID_PROBE and is compared only when the call succeeds.
    AVCodecID id = AV_CODEC_ID_PROBE;
    EXPECT_EQ(engine.find_codec_id(c.name, c.type, c.encoder, id), c.ok);
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(engine.last_error, c.error);
  }
}

// ---- Typed setters --------------------------------------------------------------

TEST_F(OptionsTest, TypedSettersKeepTheirRanges) {
  struct Case {
    std::string label;
    std::function<void(RIveruzUVazud &)> set;
    std::function<bool(const RIveruzUVazud &)> changed;
    bool expect_change;
  };
  using R = RIveruzUVazud &;
  using C = const RIveruzUVazud &;
  // Values outside each setter's range are ignored without a message: start 0, program -1,
  // recording 0, volume -1, mux delay 0, preload -1, an empty genre, track 0 and year -1. The
  // option parser instead raises for vol -1.
  const std::vector<Case> cases = {
      {"start 0", [](R e) { e.set_start_time(0); },
       [](C e) { return e.settings.input.start_time != 0; }, false},
      {"start 5", [](R e) { e.set_start_time(5); },
       [](C e) { return e.settings.input.start_time == 5; }, true},
      {"program -1", [](R e) { e.set_program_id(-1); },
       [](C e) { return e.settings.run.program_id != 0; }, false},
      {"program 4", [](R e) { e.set_program_id(4); },
       [](C e) { return e.settings.run.program_id == 4; }, true},
      {"recording 0", [](R e) { e.set_recording_time(0); },
       [](C e) { return e.expected_duration_ms != -1; }, false},
      {"recording 1500", [](R e) { e.set_recording_time(1500); },
       [](C e) {
         // 1500 ms becomes 1500000 microseconds. For the largest int32, 2147483647 ms times 1000
         // needs the 64-bit field.
         return e.settings.output.recording_time == 1500000 && e.expected_duration_ms == 1500;
       },
       true},
      {"recording max", [](R e) { e.set_recording_time(2147483647); },
       [](C e) { return e.settings.output.recording_time == 2147483647000; }, true},
      {"volume -1", [](R e) { e.set_volume(-1); },
       [](C e) { return e.settings.audio.volume != 256; }, false},
      {"volume 0", [](R e) { e.set_volume(0); }, [](C e) { return e.settings.audio.volume == 0; },
       true},
      {"volume 65536", [](R e) { e.set_volume(65536); },
       [](C e) { return e.settings.audio.volume == 65536; }, true},
      {"rate 768000", [](R e) { e.set_audio_rate(768000); },
       [](C e) { return e.settings.audio.sample_rate == 768000; }, true},
      {"channels 64", [](R e) { e.set_audio_channels(64); },
       [](C e) { return e.settings.audio.channels == 64; }, true},
      {"pad 16384", [](R e) { e.set_pad_left(16384); },
       [](C e) { return e.settings.video.pad_left == 16384; }, true},
      {"mux delay 2000", [](R e) { e.set_mux_delay(2000); },
       [](C e) { return e.settings.output.mux_delay == 2000.0f; }, true},
      {"audio sync", [](R e) { e.set_audio_sync(-3); },
       [](C e) { return e.settings.run.audio_sync_method == -3; }, true},
      {"video sync", [](R e) { e.set_video_sync(2); },
       [](C e) { return e.settings.run.video_sync_method == 2; }, true},
      {"mux delay 0", [](R e) { e.set_mux_delay(0); },
       [](C e) { return e.settings.output.mux_delay != 0.7f; }, false},
      {"mux delay 2", [](R e) { e.set_mux_delay(2); },
       [](C e) { return e.settings.output.mux_delay == 2.0f; }, true},
      {"preload -1", [](R e) { e.set_mux_preload(-1); },
       [](C e) { return e.settings.output.mux_preload != 0.5f; }, false},
      {"preload 1", [](R e) { e.set_mux_preload(1); },
       [](C e) { return e.settings.output.mux_preload == 1.0f; }, true},
      {"title", [](R e) { e.set_title("x"); }, [](C e) { return e.settings.output.title == "x"; },
       true},
      {"genre empty", [](R e) { e.set_genre(""); },
       [](C e) { return !e.settings.output.genre.empty(); }, false},
      {"track 0", [](R e) { e.set_track(0); }, [](C e) { return e.settings.output.track != 0; },
       false},
      {"track 3", [](R e) { e.set_track(3); }, [](C e) { return e.settings.output.track == 3; },
       true},
      {"year 2009", [](R e) { e.set_year(2009); },
       [](C e) { return e.settings.output.year == 2009; }, true},
      {"year -1", [](R e) { e.set_year(-1); }, [](C e) { return e.settings.output.year != 0; },
       false},
      {"pad color", [](R e) { e.set_pad_color(0); },
       [](C e) {
         // Colour 0 gives black: 0, 128, 128.
         return e.settings.video.pad_color == std::array<uint8_t, 3>{0, 128, 128};
       },
       true},
  };
  // A case expected to change checks only its predicate; any other case compares the whole
  // snapshot.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    engine.prepare_task();
    const EngineState before = capture(engine);
    c.set(engine);
    if (c.expect_change) {
      EXPECT_TRUE(c.changed(engine));
    } else {
      EXPECT_TRUE(capture(engine) == before);
    }
  }
}

TEST_F(OptionsTest, TypedSettersRefuseNumbersBeyondTheirRanges) {
  // Above range, the typed setters raise the option parser's message, quoting the number as text.
  // A float is printed in short form, so 1e6 appears as "1e+06".
  const std::vector<std::tuple<std::string, std::function<void(RIveruzUVazud &)>, std::string>>
      cases = {
          {"volume", [](RIveruzUVazud &e) { e.set_volume(65537); },
           "'65537' is not a valid integer value"},
          {"rate", [](RIveruzUVazud &e) { e.set_audio_rate(2147483647); },
           "'2147483647' is not a valid integer value"},
          {"channels", [](RIveruzUVazud &e) { e.set_audio_channels(65); },
           "'65' is not a valid integer value"},
          {"pad", [](RIveruzUVazud &e) { e.set_pad_bottom(16386); },
           "'16386' is not a valid integer value"},
          {"mux delay", [](RIveruzUVazud &e) { e.set_mux_delay(1e6f); },
           "'1e+06' is not a valid floating point value"},
          {"mux preload", [](RIveruzUVazud &e) { e.set_mux_preload(2500); },
           "'2500' is not a valid floating point value"},
          {"frame size", [](RIveruzUVazud &e) { e.set_frame_size("32768x2"); },
           "Incorrect frame size"},
      };
  for (const auto &[label, set, message] : cases) {
    SCOPED_TRACE(label);
    engine.prepare_task();
    const EngineState before = capture(engine);
    try {
      set(engine);
      ADD_FAILURE() << "no exception";
    } catch (const FFMpegException &e) {
      EXPECT_EQ(e.what(), message);
    }
    // The exception leaves the state as it was.
    EXPECT_TRUE(capture(engine) == before);
  }
}

// ---- Volume --------------------------------------------------------------------

// The highest volume in every sample format the decoders give: the samples
// are clipped to full scale, so the tone becomes a square wave of full
// level at the same pitch (not wrapped around, not beyond full scale, and no
// encoder aborts); half the volume halves the level.
TEST(VolumeTest, ScalesAndClipsEverySampleFormat) {
  // A plain test with no fixture, so it loads the libraries itself.
  test::load_libraries();
  struct Case {
    const char *label, *codec, *file_name;
    test::ClipSpec (*make)(const std::string &path);
    AVSampleFormat format; // AV_SAMPLE_FMT_NONE: the encoder's own
    double loud_low, loud_high;
  };
  // loud_low and loud_high bound the RMS of the clipped output; the lossy MP3 case gets a wider
  // band.
  const Case cases[] = {
      {"u8", "pcm_u8", "in.wav", test::wav_pcm, AV_SAMPLE_FMT_U8, 0.98, 1.0},
      {"s16", "pcm_s16le", "in.wav", test::wav_pcm, AV_SAMPLE_FMT_S16, 0.98, 1.0},
      {"s32", "pcm_s32le", "in.wav", test::wav_pcm, AV_SAMPLE_FMT_S32, 0.98, 1.0},
      {"flt", "pcm_f32le", "in.wav", test::wav_pcm, AV_SAMPLE_FMT_FLT, 0.98, 1.0},
      {"dbl", "pcm_f64le", "in.wav", test::wav_pcm, AV_SAMPLE_FMT_DBL, 0.98, 1.0},
      // The MP3 decoder gives planar floats; the encoder is lossy.
      {"fltp", "libmp3lame", "in.mp3", test::mp3_audio, AV_SAMPLE_FMT_NONE, 0.85, 1.1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    test::ClipSpec spec = c.make(dir.file(c.file_name));
    spec.audio_codec = c.codec;
    spec.sample_format = c.format;
    // Half amplitude leaves room at unity gain, so 65536 drives the tone far past full scale.
    spec.amplitude = 0.5;
    spec.seconds = 0.5;
    test::write_clip(spec);
    const std::string extension = std::filesystem::path(c.file_name).extension().string();
    const std::string same = dir.file("same" + extension), half = dir.file("half" + extension);
    const std::string loud = dir.file("loud" + extension);
    // 256 is unity, 128 half and 65536 the highest accepted volume, 256 times louder.
    for (const auto &[output, volume] : {std::pair{same, "256"}, {half, "128"}, {loud, "65536"}}) {
      const test::Outcome run =
          test::convert(spec.path, output, {{"acodec", c.codec}, {"vol", volume}});
      ASSERT_TRUE(run.finished) << volume << ": " << run.error;
    }
    const test::AudioSummary plain = test::read_audio(same);
    // Halving the volume halves the RMS, within 0.02.
    EXPECT_NEAR(test::read_audio(half).rms / plain.rms, 0.5, 0.02);
    const test::AudioSummary clipped = test::read_audio(loud);
    // A full-scale square wave has an RMS near 1.0, and clipping keeps it from going higher.
    EXPECT_GT(clipped.rms, c.loud_low);
    EXPECT_LE(clipped.rms, c.loud_high);
    // Clipping keeps the pitch, within 5 Hz.
    EXPECT_NEAR(clipped.dominant_hz, plain.dominant_hz, 5.0);
  }
}

// ---- Conversions ---------------------------------------------------------------

TEST(OptionConversions, Integers) {
  // The int32 limits, passed as the allowed range, which is inclusive at both ends.
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  // Leading spaces and one sign are allowed. '$', 'x', 'X' or '0x' after the sign mean
  // hexadecimal, while a leading 0 stays decimal. No trailing text, not even a space, is allowed,
  // and a prefix with no digits is refused.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"12", 12},         {"  12", 12},        {"\t+12", 12},      {"-12", -12},
      {"$1F", 31},        {"x1f", 31},         {"X1F", 31},        {"0x1F", 31},
      {"-$10", -16},      {"010", 10},         {"2147483647", hi}, {"-2147483648", lo},
      {"2147483648", {}}, {"-2147483649", {}}, {"12abc", {}},      {"12 ", {}},
      {"", {}},           {" ", {}},           {"$", {}},          {"0x", {}},
      {"$0x10", {}},      {"1.5", {}},         {"--1", {}},        {"+-1", {}},
      {"- 1", {}},        {"1e3", {}},         {"$-1", {}},        {"99999999999999999999", {}},
  };
  for (const auto &[text, expected] : cases)
    EXPECT_EQ(parse_integer(text, lo, hi), expected) << "'" << text << "'";
  // With 64-bit bounds both ends are reached, and one past fails.
  EXPECT_EQ(parse_integer("9223372036854775807", INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(parse_integer("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(parse_integer("9223372036854775808", INT64_MIN, INT64_MAX), std::nullopt);
}

TEST(OptionConversions, FloatingPoint) {
  // Spaces around the number and an exponent are accepted. Infinity, NaN, overflow, hexadecimal
  // and the other decimal separator are refused.
  const std::vector<std::pair<std::string, std::optional<double>>> dot_locale = {
      {"1.5", 1.5},    {" 2.5 ", 2.5}, {"-0.5", -0.5}, {"+3", 3.0},   {".5", 0.5},
      {"1e3", 1000.0}, {"7", 7.0},     {"abc", {}},    {"12abc", {}}, {"inf", {}},
      {"nan", {}},     {"-inf", {}},   {"", {}},       {"1e999", {}}, {"1.5.5", {}},
      {"+-1", {}},     {"1,5", {}},    {".", {}},      {"0x10", {}},  {"1 5", {}},
  };
  for (const auto &[text, expected] : dot_locale)
    EXPECT_EQ(parse_float(text, "."), expected) << "'" << text << "'";
  // With a comma locale, a comma or a dot serves as the decimal point, but only one separator may
  // appear in a number.
  const std::vector<std::pair<std::string, std::optional<double>>> comma_locale = {
      {"1,5", 1.5}, {"1.5", 1.5}, {"-0,25", -0.25}, {"1,5,5", {}}, {"1,5.5", {}},
  };
  for (const auto &[text, expected] : comma_locale)
    EXPECT_EQ(parse_float(text, ","), expected) << "'" << text << "'";
}

TEST(OptionConversions, RaisingConversionsQuoteTheText) {
  // Leading spaces are accepted.
  EXPECT_EQ(option_int(" -7"), -7);
  // The 64-bit form takes hexadecimal beyond 32 bits with a sign in front.
  EXPECT_EQ(option_int64("-$8000000000"), -0x8000000000);
  EXPECT_EQ(option_float("0.125"), 0.125);
  // Each message quotes the whole text as given.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { option_int("12abc"); }, "'12abc' is not a valid integer value"},
      {[] { option_int64(""); }, "'' is not a valid integer value"},
      {[] { option_float("1,5x"); }, "'1,5x' is not a valid floating point value"},
  };
  for (const auto &[call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << message;
    } catch (const FFMpegException &e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(OptionConversions, PadColour) {
  // 0x0000FF gives 76 in the first component and 0xFF0000 gives 29. 0x7FFFFFFF and -1 give the
  // same as 0xFFFFFF, which fits only the low 24 bits counting.
  const std::vector<std::pair<int32_t, std::array<uint8_t, 3>>> cases = {
      {0x000000, {0, 128, 128}}, {0xFFFFFF, {255, 128, 128}}, {0x0000FF, {76, 85, 255}},
      {0x00FF00, {150, 43, 21}}, {0xFF0000, {29, 255, 107}},  {0x7FFFFFFF, {255, 128, 128}},
      {-1, {255, 128, 128}},
  };
  for (const auto &[rgb, yuv] : cases)
    EXPECT_EQ(pad_color_yuv(rgb), yuv) << std::hex << rgb;
}

TEST(OptionConversions, QuantMatrices) {
  // After 64 coefficients the rest of the text is ignored.
  QuantMatrix m = parse_quant_matrix(numbers(64, 100) + ",junk after the end");
  for (int k = 0; k < 64; ++k)
    EXPECT_EQ(m[k], 100 + k);
  // 65537 wraps to 1 in 16 bits, "a" reads as 0, and 61 empty items reach the final "  9" at index
  // 63.
  m = parse_quant_matrix("65537,a" + std::string(61, ',') + ",  9");
  EXPECT_EQ(m[0], 1); // kept in 16 bits
  EXPECT_EQ(m[1], 0); // no digits
  EXPECT_EQ(m[63], 9);
  // The error names the first of the first 63 coefficients with no comma after it: "" and "1 2 3"
  // fail at 0, ten numbers at 9, and 63 numbers at 62.
  for (const auto &[text, coeff] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"1 2 3", 0}, {numbers(10), 9}, {numbers(63), 62}}) {
    try {
      parse_quant_matrix(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const FFMpegException &e) {
      EXPECT_EQ(e.what(),
                "Syntax error in matrix \"" + text + "\" at coeff " + std::to_string(coeff));
    }
  }
}

} // namespace
