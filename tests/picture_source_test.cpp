// Where the pictures of an output come from: turned phone videos come out
// upright (or keep their display matrix when copied), and a cover picture
// (attached picture) is never taken for the video of a conversion.
#include "engine/engine.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

using namespace tavelo;
using test::convert;
using test::Outcome;

namespace {

constexpr int clip_width = 160;
constexpr int clip_height = 120;
constexpr int clip_frames = 25;

// How far players turn the pictures of the first video stream of a file,
// in degrees clockwise from 0 to 360 (the display matrix's angle is
// counterclockwise); NaN when the stream has no display matrix.
double player_turn_of(const std::string &path) {
  AVFormatContext *raw = nullptr;
  if (lav::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("Could not open " + path);
  InputFormatPtr input(raw);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream *stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    const auto *matrix = reinterpret_cast<const int32_t *>(
        lav::av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return NAN;
    const double clockwise = -lav::av_display_rotation_get(matrix);
    return clockwise < 0 ? clockwise + 360 : clockwise;
  }
  throw std::runtime_error("No video stream in " + path);
}

std::vector<AVMediaType> stream_types(const std::string &path) {
  std::vector<AVMediaType> types;
  for (const test::ProbedStream &stream : test::probe_file(path).streams)
    types.push_back(stream.type);
  return types;
}

const test::ProbedStream &only_video_stream(const test::ProbedFile &file) {
  const test::ProbedStream *video = nullptr;
  for (const test::ProbedStream &stream : file.streams)
    if (stream.type == AVMEDIA_TYPE_VIDEO) {
      EXPECT_EQ(video, nullptr) << "more than one video stream";
      video = &stream;
    }
  if (!video) throw std::runtime_error("No video stream");
  return *video;
}

class PictureSourceTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }

  // A clip of MPEG-4 video with B-frames, 160x120 as stored, whose display
  // matrix turns it by the rotation.
  std::string turned_clip(const std::string &name, const char *container, int rotation) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(name));
    spec.container = container;
    spec.audio_codec.clear();
    spec.width = clip_width;
    spec.height = clip_height;
    spec.frames = clip_frames;
    spec.rotation = rotation;
    test::write_clip(spec);
    return spec.path;
  }

  test::TempDir dir;
};

// ---- Turned pictures, encoded ---------------------------------------------

// rotation: how far players turn the input, degrees clockwise; output:
// file name; filters: option vfilters ("" for none); shown: the expected
// output size.
struct TurnCase {
  int rotation;
  const char *output;
  const char *filters;
  int shown_width, shown_height;
};

std::ostream &operator<<(std::ostream &out, const TurnCase &c) {
  return out << c.rotation << " degrees to " << c.output << " filters '" << c.filters << "'";
}

class TurnedPictureTest : public PictureSourceTest,
                          public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnedPictureTest, EncodedPicturesComeOutUpright) {
  const TurnCase &c = GetParam();
  const std::string input = turned_clip("in.mp4", "mp4", c.rotation);
  const std::string output = dir.file(c.output);
  test::OptionList options;
  if (*c.filters) options.emplace_back("vfilters", c.filters);
  const Outcome run = convert(input, output, options);
  ASSERT_TRUE(run.finished) << run.error;

  const test::ProbedFile probed = test::probe_file(output);
  const test::ProbedStream &video = only_video_stream(probed);
  EXPECT_EQ(video.width, c.shown_width);
  EXPECT_EQ(video.height, c.shown_height);
  // Every picture reads its mark only when it stands upright.
  const std::vector<test::DecodedPicture> pictures = test::read_video_frames(output);
  std::vector<int> marks;
  for (const test::DecodedPicture &picture : pictures) {
    marks.push_back(picture.mark);
    EXPECT_EQ(picture.width, c.shown_width);
    EXPECT_EQ(picture.height, c.shown_height);
  }
  EXPECT_EQ(marks, test::sequence(clip_frames));
  // Nothing tells a player to turn the upright pictures once more.
  const double left = player_turn_of(output);
  EXPECT_TRUE(std::isnan(left) || std::lround(left) % 360 == 0) << left;
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, TurnedPictureTest,
    ::testing::Values(TurnCase{0, "out.avi", "", 160, 120}, TurnCase{90, "out.avi", "", 120, 160},
                      TurnCase{180, "out.avi", "", 160, 120},
                      TurnCase{270, "out.avi", "", 120, 160}, TurnCase{90, "out.mkv", "", 120, 160},
                      TurnCase{270, "out.mkv", "", 120, 160},
                      TurnCase{180, "out.mkv", "", 160, 120}, TurnCase{90, "out.mp4", "", 120, 160},
                      TurnCase{180, "out.mp4", "", 160, 120},
                      TurnCase{270, "out.mp4", "", 120, 160},
                      // The user's filters work on the upright pictures.
                      TurnCase{90, "scaled.avi", "scale=240:320", 240, 320},
                      TurnCase{270, "scaled.mp4", "scale=180:240", 180, 240}));

// An angle that is no quarter turn is logged and left to the players: the
// pictures keep their stored size and their matrix.
TEST_F(PictureSourceTest, AnAngleThatIsNoQuarterTurnLeavesThePicturesAsStored) {
  const std::string input = turned_clip("in.mp4", "mp4", 45);
  const std::string output = dir.file("out.mp4");
  const Outcome run = convert(input, output);
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_TRUE(run.logged("is no quarter turn"));
  const test::ProbedFile probed = test::probe_file(output);
  const test::ProbedStream &video = only_video_stream(probed);
  EXPECT_EQ(video.width, clip_width);
  EXPECT_EQ(video.height, clip_height);
  EXPECT_EQ(test::read_video_marks(output), test::sequence(clip_frames));
  EXPECT_NEAR(player_turn_of(output), 45, 0.5);
}

// ---- Turned pictures, copied ----------------------------------------------

struct CopyCase {
  const char *input_container; // muxer of the input clip
  const char *input;           // its file name
  const char *output;
  int rotation;
};

std::ostream &operator<<(std::ostream &out, const CopyCase &c) {
  return out << c.input << " turned " << c.rotation << " degrees to " << c.output;
}

class CopiedTurnTest : public PictureSourceTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopiedTurnTest, StreamCopyKeepsThePicturesAndTheMatrix) {
  const CopyCase &c = GetParam();
  const std::string input = turned_clip(c.input, c.input_container, c.rotation);
  ASSERT_NEAR(player_turn_of(input), c.rotation, 0.5) << "the clip has no matrix";
  const std::string output = dir.file(c.output);
  const Outcome run = convert(input, output, {{"vcodec", "copy"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_NEAR(player_turn_of(output), c.rotation, 0.5);
  const test::ProbedFile probed = test::probe_file(output);
  const test::ProbedStream &video = only_video_stream(probed);
  EXPECT_EQ(video.width, clip_width);
  EXPECT_EQ(video.height, clip_height);
  // The stored pictures are the input's, still turned as they were.
  EXPECT_EQ(test::read_video_marks(output), test::read_video_marks(input));
}

INSTANTIATE_TEST_SUITE_P(Containers, CopiedTurnTest,
                         ::testing::Values(CopyCase{"mp4", "in.mp4", "out.mp4", 90},
                                           CopyCase{"mp4", "in.mp4", "out.mov", 270},
                                           CopyCase{"mov", "in.mov", "out.mp4", 180}));

// ---- Cover pictures -------------------------------------------------------

// An audio clip of a second of 440 Hz with a cover picture.
struct CoverInput {
  const char *file_name;
  test::ClipSpec (*make)(const std::string &path);
};

test::ClipSpec flac_audio(const std::string &path) {
  test::ClipSpec spec = test::wav_pcm(path);
  spec.container = "flac";
  spec.audio_codec = "flac";
  return spec;
}

test::ClipSpec mkv_audio(const std::string &path) {
  test::ClipSpec spec = test::mp4_aac(path);
  spec.container = "matroska";
  return spec;
}

const CoverInput cover_inputs[] = {
    {"cover.mp3", test::mp3_audio},
    {"cover.m4a", test::mp4_aac},
    {"cover.flac", flac_audio},
    {"cover.mka", mkv_audio},
};

// The outputs: the formats that take audio alone get just the audio; a
// format of video alone fails and says why.
struct CoverOutput {
  const char *file_name;
  bool video_only;
};

const CoverOutput cover_outputs[] = {
    {"out.avi", false}, {"out.mkv", false}, {"out.mp4", false},
    {"out.mp3", false}, {"out.wav", false}, {"out.m1v", true},
};

class CoverPictureTest : public PictureSourceTest,
                         public ::testing::WithParamInterface<std::tuple<CoverInput, CoverOutput>> {
protected:
  std::string cover_clip() {
    const CoverInput &input = std::get<0>(GetParam());
    test::ClipSpec spec = input.make(dir.file(input.file_name));
    spec.cover_art = true;
    test::write_clip(spec);
    return spec.path;
  }
};

TEST_P(CoverPictureTest, AudioWithACoverGivesAudioAlone) {
  const std::string input = cover_clip();
  ASSERT_EQ(stream_types(input), (std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}))
      << "the clip has no cover";
  const CoverOutput &out = std::get<1>(GetParam());
  const std::string output = dir.file(out.file_name);
  const Outcome run = convert(input, output);
  if (out.video_only) {
    EXPECT_TRUE(run.failed);
    EXPECT_NE(run.error.find("the input has no video"), std::string::npos) << run.error;
    EXPECT_FALSE(std::filesystem::exists(output));
    return;
  }
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(stream_types(output), std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO});
  const test::AudioSummary audio = test::read_audio(output);
  EXPECT_NEAR(audio.dominant_hz, 440, 5);
  EXPECT_NEAR(audio.samples / double(audio.sample_rate), 1.0, 0.1);
  EXPECT_GT(audio.rms, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Formats, CoverPictureTest,
                         ::testing::Combine(::testing::ValuesIn(cover_inputs),
                                            ::testing::ValuesIn(cover_outputs)),
                         [](const auto &info) {
                           std::string name = std::string(std::get<0>(info.param).file_name) +
                                              "_to_" + std::get<1>(info.param).file_name;
                           for (char &ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

// A stream map that names the cover takes it as asked: its one picture is
// copied beside the audio.
TEST_F(PictureSourceTest, AMapThatNamesTheCoverTakesIt) {
  test::ClipSpec spec = test::mp3_audio(dir.file("cover.mp3"));
  spec.cover_art = true;
  test::write_clip(spec);
  ASSERT_EQ(stream_types(spec.path),
            (std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}));
  const std::string output = dir.file("out.mkv");
  const Outcome run = convert(
      spec.path, output, {{"map", "0.1"}, {"map", "0.0"}, {"vcodec", "copy"}, {"acodec", "copy"}});
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(stream_types(output),
            (std::vector<AVMediaType>{AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}));
  EXPECT_EQ(test::read_video_marks(output), std::vector<int>{0});
  EXPECT_NEAR(test::read_audio(output).dominant_hz, 440, 5);
}

// Inputs where a cover stands beside real video: in the same file, or in
// an earlier file than the video.
struct CoverBesideVideo {
  const char *name;
  std::vector<std::string> (*write)(const test::TempDir &dir);
};

std::ostream &operator<<(std::ostream &out, const CoverBesideVideo &c) { return out << c.name; }

test::ClipSpec video_clip(const std::string &path) {
  test::ClipSpec spec = test::avi_mpeg4(path);
  spec.width = clip_width;
  spec.height = clip_height;
  spec.frames = clip_frames;
  return spec;
}

std::vector<std::string> video_with_cover(const test::TempDir &dir) {
  test::ClipSpec spec = video_clip(dir.file("in.mp4"));
  spec.container = "mp4";
  spec.audio_codec = "aac";
  spec.sample_rate = 48000;
  spec.cover_art = true;
  test::write_clip(spec);
  return {spec.path};
}

std::vector<std::string> cover_before_video(const test::TempDir &dir) {
  test::ClipSpec audio = test::mp3_audio(dir.file("cover.mp3"));
  audio.cover_art = true;
  test::write_clip(audio);
  test::ClipSpec video = video_clip(dir.file("video.mkv"));
  video.container = "matroska";
  video.audio_codec.clear();
  test::write_clip(video);
  return {audio.path, video.path};
}

class CoverBesideVideoTest : public PictureSourceTest,
                             public ::testing::WithParamInterface<CoverBesideVideo> {};

// The video keeps its own pictures, size and rate; the cover stays out.
TEST_P(CoverBesideVideoTest, TheVideoKeepsItsOwnPictures) {
  const std::vector<std::string> inputs = GetParam().write(dir);
  size_t video_streams = 0;
  for (const std::string &input : inputs)
    for (AVMediaType type : stream_types(input))
      video_streams += type == AVMEDIA_TYPE_VIDEO;
  ASSERT_EQ(video_streams, 2u) << "the inputs have no cover";
  const std::string output = dir.file("out.avi");
  const Outcome run = convert(inputs, output);
  ASSERT_TRUE(run.finished) << run.error;
  EXPECT_EQ(stream_types(output),
            (std::vector<AVMediaType>{AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}));
  const test::ProbedFile probed = test::probe_file(output);
  const test::ProbedStream &video = only_video_stream(probed);
  EXPECT_EQ(video.width, clip_width);
  EXPECT_EQ(video.height, clip_height);
  EXPECT_NEAR(av_q2d(video.frame_rate), 25, 0.01);
  EXPECT_EQ(test::read_video_marks(output), test::sequence(clip_frames));
  EXPECT_NEAR(test::read_audio(output).dominant_hz, 440, 5);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CoverBesideVideoTest,
                         ::testing::Values(CoverBesideVideo{"same file", video_with_cover},
                                           CoverBesideVideo{"earlier file", cover_before_video}));

// Opening a file leaves its cover unread: no stream map names it yet.
TEST_F(PictureSourceTest, AnOpenedCoverIsNotRead) {
  test::ClipSpec spec = test::mp3_audio(dir.file("cover.mp3"));
  spec.cover_art = true;
  test::write_clip(spec);
  RIveruzUVazud engine;
  engine.prepare_task();
  ASSERT_TRUE(engine.open_input_file(spec.path)) << engine.last_error;
  const AVFormatContext *input = engine.input_files[0].get();
  ASSERT_EQ(stream_types(spec.path),
            (std::vector<AVMediaType>{AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}));
  EXPECT_EQ(input->streams[0]->discard, AVDISCARD_DEFAULT);
  EXPECT_EQ(input->streams[1]->discard, AVDISCARD_ALL);
}

} // namespace
