// Creating output files: which streams a file gets, how the encoder
// contexts are filled from the settings, and the refusals.
#include "engine/engine.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

// Each test gets its own fixture, so each starts with a fresh engine and temp folder. SetUp loads
// the libraries and calls prepare_task before any option or file reaches the engine.
class OutputTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
  }
  // Opens a small AVI with MPEG-4 video and PCM audio as the task's input.
  void open_input(int width = 176, int height = 144) {
    // The clip starts from the avi_mpeg4 spec. Size, PCM audio, five frames and 0.2 seconds are
    // set on it before writing. OddPictureSizesFitTheEncoder and
    // EncoderLimitsPickTheNearestValueTaken pass odd sizes in here.
    test::ClipSpec spec = test::avi_mpeg4(dir.file("in.avi"));
    spec.width = width;
    spec.height = height;
    spec.audio_codec = "pcm_s16le";
    spec.frames = 5;
    spec.seconds = 0.2;
    test::write_clip(spec);
    ASSERT_TRUE(engine.open_input_file(spec.path)) << engine.last_error;
  }
  // Reads each stream's type from the engine's encoder context, not from the muxer's stream. It
  // walks as many entries as the output file has streams, so the checks also show that the two
  // lists stay in step.
  std::vector<AVMediaType> stream_types(int file = 0) {
    std::vector<AVMediaType> types;
    AVFormatContext *oc = engine.output_files[file].get();
    for (unsigned i = 0; i < oc->nb_streams; ++i)
      types.push_back(engine.output_streams[file][i].enc->codec_type);
    return types;
  }
  // The engine's output stream owns this pointer, so it is valid only as long as the engine.
  AVCodecContext *encoder(int file, int stream) {
    return engine.output_streams[file][stream].enc.get();
  }
  test::TempDir dir;
  RIveruzUVazud engine;
};

} // namespace

TEST_F(OutputTest, StreamsFollowTheContainerAndTheInputs) {
  open_input();
  struct Case {
    const char *name;
    std::vector<AVMediaType> types;
  } cases[] = {
      {"out.avi", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
      {"out.wav", {AVMEDIA_TYPE_AUDIO}},
      {"out.m2v", {AVMEDIA_TYPE_VIDEO}},
  };
  // Each open adds one file, so output file i matches case i. The input carries video and audio,
  // and the container decides which of them the output keeps.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine.open_output_file(dir.file(cases[i].name))) << engine.last_error;
    EXPECT_EQ(stream_types(i), cases[i].types) << cases[i].name;
  }
  // With no vcodec option, the video encoder is the container's default: MPEG-4 for AVI and MPEG-2
  // video for .m2v.
  EXPECT_EQ(encoder(0, 0)->codec_id, AV_CODEC_ID_MPEG4); // the AVI muxer's default
  EXPECT_EQ(encoder(2, 0)->codec_id, AV_CODEC_ID_MPEG2VIDEO);
}

TEST_F(OutputTest, VideoEncoderTakesSizeRateAspectAndFormatFromTheSettings) {
  open_input();
  engine.set_option("s", "720x576");
  engine.set_option("aspect", "16:9");
  engine.set_option("r", "26");
  engine.set_option("vcodec", "mpeg2video");
  engine.set_option("pix_fmt", "rgb24");
  ASSERT_TRUE(engine.open_output_file(dir.file("out.mpg"))) << engine.last_error;
  AVCodecContext *c = encoder(0, 0);
  EXPECT_EQ(c->width, 720);
  EXPECT_EQ(c->height, 576);
  // Worked number: a 16:9 display on 720x576 gives a sample aspect of (16/9)*(576/720) =
  // 9216/6480, which reduces to 64/45.
  EXPECT_EQ(c->sample_aspect_ratio.num, 64);
  EXPECT_EQ(c->sample_aspect_ratio.den, 45);
  // MPEG-2 takes a fixed list of rates: 26 becomes the nearest, 25.
  EXPECT_EQ(c->time_base.num, 1);
  EXPECT_EQ(c->time_base.den, 25);
  // A pixel format the encoder lacks becomes its first one.
  EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
}

TEST_F(OutputTest, NearestFrameRateOfTheEncodersList) {
  struct Case {
    const char *rate;
    AVRational time_base;
  } cases[] = {
      {"24", {1, 24}}, {"30000/1001", {1001, 30000}}, {"29", {1001, 30000}}, {"100", {1, 60}}};
  for (const Case &c : cases) {
    RIveruzUVazud e;
    e.prepare_task();
    e.set_option("s", "352x288");
    e.set_option("r", c.rate);
    e.set_option("vcodec", "mpeg1video");
    // Only the first character of the rate goes into the name, so "24" and "29" both write
    // rate2.mpg. Each case runs its own engine, so the file is simply written again.
    ASSERT_TRUE(e.open_output_file(dir.file(std::string("rate") + c.rate[0] + ".mpg")))
        << e.last_error;
    AVCodecContext *enc = e.output_streams[0][0].enc.get();
    EXPECT_EQ(enc->time_base.num, c.time_base.num) << c.rate;
    EXPECT_EQ(enc->time_base.den, c.time_base.den) << c.rate;
  }
}

TEST_F(OutputTest, AspectAndRatioRules) {
  struct Case {
    double x;
    AVRational expected;
  } cases[] = {{576 * (16.0 / 9) / 720, {64, 45}},
               {1.0, {1, 1}},
               {4.0 / 3 * 3 / 4, {1, 1}},
               {0.9142857, {32, 35}},
               {0.0, {0, 1}}};
  for (const Case &c : cases) {
    AVRational q = RIveruzUVazud::ratio_to_rational(c.x);
    EXPECT_EQ(q.num, c.expected.num) << c.x;
    EXPECT_EQ(q.den, c.expected.den) << c.x;
  }
  struct Filter {
    const char *text;
    bool resizes;
  } filters[] = {{"", false},    {"SCALE=320:240", true}, {"hflip,transpose", true},
                 {"crop", true}, {"hflip,vflip", false},  {"scaler=1", false}};
  for (const Filter &f : filters)
    EXPECT_EQ(RIveruzUVazud::filters_resize_frame(f.text), f.resizes) << f.text;
}

TEST_F(OutputTest, RateControlOverridesAreParsed) {
  open_input();
  // Entries are start,end,value, separated by '/'. A positive value becomes qscale with quality
  // factor 1. A negative value becomes quality factor -value/100 with qscale 0, so -50 gives 0.5.
  engine.set_option("rc_override", "0,100,5/200,300,-50");
  ASSERT_TRUE(engine.open_output_file(dir.file("out.avi"))) << engine.last_error;
  AVCodecContext *c = encoder(0, 0);
  ASSERT_EQ(c->rc_override_count, 2);
  EXPECT_EQ(c->rc_override[0].start_frame, 0);
  EXPECT_EQ(c->rc_override[0].end_frame, 100);
  EXPECT_EQ(c->rc_override[0].qscale, 5);
  EXPECT_FLOAT_EQ(c->rc_override[0].quality_factor, 1.0f);
  EXPECT_EQ(c->rc_override[1].start_frame, 200);
  EXPECT_EQ(c->rc_override[1].end_frame, 300);
  EXPECT_EQ(c->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(c->rc_override[1].quality_factor, 0.5f);

  // An entry with two fields instead of three is refused, and the refused output leaves no file on
  // disk.
  engine.set_option("rc_override", "0,100");
  EXPECT_FALSE(engine.open_output_file(dir.file("bad.avi")));
  EXPECT_EQ(engine.last_error, "new_video_stream fail: error parsing rc_override");
  EXPECT_FALSE(fs::exists(dir.file("bad.avi")));
}

TEST_F(OutputTest, DisabledVideoStaysForTheNextFileUntilNewvideo) {
  open_input();
  // "vn" lasts beyond one file: both a.avi and b.avi are opened without video.
  engine.set_option("vn", "");
  ASSERT_TRUE(engine.open_output_file(dir.file("a.avi"))) << engine.last_error;
  EXPECT_EQ(stream_types(0), std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO});
  ASSERT_TRUE(engine.open_output_file(dir.file("b.avi"))) << engine.last_error;
  EXPECT_EQ(stream_types(1), std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO});
  // newvideo acts at once on the last opened file. It appends a video stream after that file's
  // audio and clears the disabled flag; newaudio then adds a third stream to the same file.
  engine.set_option("newvideo", "");
  EXPECT_EQ(stream_types(1), (std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}));
  EXPECT_EQ(engine.settings.video.disabled, 0);
  engine.set_option("newaudio", "");
  EXPECT_EQ(stream_types(1).size(), 3u);
}

TEST_F(OutputTest, AudioEncoderTakesTheNearestRateAndChannelCount) {
  open_input();
  engine.set_option("acodec", "ac3");
  // AC3 gets 22050 and eight channels. The checks below show it takes the nearest values it
  // offers: 32000 and six channels.
  engine.set_option("ar", "22050");
  engine.set_option("ac", "8");
  // The language name is stored in the stream metadata as a three-letter code. The setting is
  // cleared once used, as the last check shows.
  engine.set_option("alang", "english");
  ASSERT_TRUE(engine.open_output_file(dir.file("out.mkv"))) << engine.last_error;
  // Stream 1 is the audio, because video comes first in the output.
  AVCodecContext *c = encoder(0, 1);
  EXPECT_EQ(c->codec_id, AV_CODEC_ID_AC3);
  EXPECT_EQ(c->sample_rate, 32000);
  EXPECT_EQ(c->ch_layout.nb_channels, 6);
  EXPECT_EQ(c->time_base.den, 32000);
  EXPECT_EQ(c->sample_fmt, AV_SAMPLE_FMT_FLTP);
  const AVDictionaryEntry *language =
      lav::av_dict_get(engine.output_files[0]->streams[1]->metadata, "language", nullptr, 0);
  ASSERT_NE(language, nullptr);
  EXPECT_STREQ(language->value, "eng");
  EXPECT_TRUE(engine.settings.audio.language.empty());
}

TEST_F(OutputTest, OddPictureSizesFitTheEncoder) {
  // Odd sizes drop to the even value below them: 175x143 becomes 174x142.
  open_input(175, 143);
  ASSERT_TRUE(engine.open_output_file(dir.file("out.avi"))) << engine.last_error;
  EXPECT_EQ(encoder(0, 0)->width, 174);
  EXPECT_EQ(encoder(0, 0)->height, 142);
}

TEST_F(OutputTest, MetadataAndMuxerOptionsReachTheFile) {
  open_input();
  // The setters land under the muxer's metadata keys. Author becomes "artist" and year becomes
  // "date", and a key never set stays absent.
  engine.set_title("A title");
  engine.set_author("Someone");
  engine.set_year(2009);
  engine.set_track(3);
  engine.set_option("muxrate", "10080000");
  ASSERT_TRUE(engine.open_output_file(dir.file("out.mpg"))) << engine.last_error;
  AVFormatContext *oc = engine.output_files[0].get();
  auto value = [oc](const char *key) {
    const AVDictionaryEntry *e = lav::av_dict_get(oc->metadata, key, nullptr, 0);
    return e ? std::string(e->value) : std::string("(none)");
  };
  EXPECT_EQ(value("title"), "A title");
  EXPECT_EQ(value("artist"), "Someone");
  EXPECT_EQ(value("date"), "2009");
  EXPECT_EQ(value("track"), "3");
  EXPECT_EQ(value("comment"), "(none)");
  int64_t muxrate = 0;
  // AV_OPT_SEARCH_CHILDREN looks into the muxer's private options, so a value here shows that the
  // muxrate setting reached the MPEG muxer.
  ASSERT_GE(lav::av_opt_get_int(oc, "muxrate", AV_OPT_SEARCH_CHILDREN, &muxrate), 0);
  EXPECT_EQ(muxrate, 10080000);
}

TEST_F(OutputTest, RefusalsLeaveNothingBehind) {
  open_input();
  std::string input = dir.file("in.avi");
  auto size_before = fs::file_size(input);
  struct Case {
    std::vector<std::pair<const char *, const char *>> options;
    std::string name;
    std::string message;
  } cases[] = {
      {{},
       dir.file("out.nosuchext"),
       "Unable to find a suitable output format for '" + dir.file("out.nosuchext") + "'"},
      {{},
       dir.file("no/such/folder/out.avi"),
       "Could not open '" + dir.file("no/such/folder/out.avi") + "': No such file or directory"},
      {{{"vfilters", "hflip"}, {"croptop", "16"}},
       dir.file("crop.avi"),
       "Cannot enable crop options and filters at the same time."},
      {{{"vfilters", "Scale=100:100"}, {"padtop", "16"}},
       dir.file("pad.avi"),
       "Cannot enable pad options and the filters which resize frame at the same time. "
       "(crop, rotate, scale, transpose, etc.)"},
      {{{"vcodec", "mp2"}},
       dir.file("type.avi"),
       "new_video_stream fail: Invalid encoder type 'mp2'"},
      {{{"acodec", "nosuchcodec"}},
       dir.file("name.avi"),
       "new_audio_stream fail: Unknown encoder 'nosuchcodec'"},
  };
  // Each case gets its own engine and input, so one refusal leaves no state for the next. The
  // checks show that a refusal adds nothing to the file count, creates no output and leaves the
  // input's size unchanged.
  for (Case &c : cases) {
    RIveruzUVazud e;
    e.prepare_task();
    ASSERT_TRUE(e.open_input_file(input)) << e.last_error;
    for (auto [name, value] : c.options)
      e.set_option(name, value);
    EXPECT_FALSE(e.open_output_file(c.name)) << c.name;
    EXPECT_EQ(e.last_error, c.message);
    EXPECT_EQ(e.output_file_count, 0);
    EXPECT_FALSE(fs::exists(c.name)) << c.name;
  }
  EXPECT_EQ(fs::file_size(input), size_before);
}

TEST_F(OutputTest, OutputNamedLikeTheInputIsRefusedAndTheInputKept) {
  open_input();
  std::string input = dir.file("in.avi");
  auto size_before = fs::file_size(input);
  // Both spellings of the input's path are refused, including "./in.avi" inside the same folder.
  for (const std::string &name : {input, dir.file("./in.avi")}) {
    EXPECT_FALSE(engine.open_output_file(name)) << name;
    EXPECT_NE(engine.last_error.find("same file as input file #0"), std::string::npos)
        << engine.last_error;
  }
  // A URL-like name is a local name too: a file "in.avi" in a folder "file:".
  EXPECT_FALSE(engine.open_output_file("file:" + input));
  // The "file:" name is taken as a local path. The open fails on the missing folder, not on the
  // same-file check, and the input is untouched.
  EXPECT_NE(engine.last_error.find("No such file or directory"), std::string::npos)
      << engine.last_error;
  EXPECT_EQ(fs::file_size(input), size_before);
  EXPECT_EQ(engine.output_file_count, 0);
}

TEST_F(OutputTest, EncoderLimitsPickTheNearestValueTaken) {
  // The 170x130 input has a size none of these encoders keeps. Each codec moves it to the size
  // listed for it in the table.
  open_input(170, 130);
  struct Video {
    const char *file, *codec;
    int width, height;
  } videos[] = {{"h263.3gp", "h263", 176, 144},
                {"rv10.rm", "rv10", 176, 128},
                {"rv20.rm", "rv20", 172, 132},
                {"flv.flv", "flv", 172, 132}};
  for (const Video &v : videos) {
    RIveruzUVazud e;
    e.prepare_task();
    ASSERT_TRUE(e.open_input_file(dir.file("in.avi"))) << e.last_error;
    e.set_option("vcodec", v.codec);
    // "an" drops the audio, so stream 0 is the video.
    e.set_option("an", "");
    ASSERT_TRUE(e.open_output_file(dir.file(v.file))) << e.last_error;
    EXPECT_EQ(e.output_streams[0][0].enc->width, v.width) << v.codec;
    EXPECT_EQ(e.output_streams[0][0].enc->height, v.height) << v.codec;
  }
  struct Audio {
    const char *file, *codec, *rate, *channels;
    int expected_rate, expected_channels;
  } audios[] = {{"wma.wma", "wmav2", "96000", "6", 48000, 2},
                {"swf.flv", "adpcm_swf", "32000", "2", 22050, 2},
                {"mp3.mp3", "libmp3lame", "96000", "6", 48000, 2}};
  // "vn" drops the video, so stream 0 is the audio. Each encoder moves the requested rate and
  // channel count to the values listed in the table.
  for (const Audio &a : audios) {
    RIveruzUVazud e;
    e.prepare_task();
    ASSERT_TRUE(e.open_input_file(dir.file("in.avi"))) << e.last_error;
    e.set_option("vn", "");
    e.set_option("acodec", a.codec);
    e.set_option("ar", a.rate);
    e.set_option("ac", a.channels);
    ASSERT_TRUE(e.open_output_file(dir.file(a.file))) << e.last_error;
    AVCodecContext *c = e.output_streams[0][0].enc.get();
    EXPECT_EQ(c->sample_rate, a.expected_rate) << a.codec;
    EXPECT_EQ(c->ch_layout.nb_channels, a.expected_channels) << a.codec;
  }
}
