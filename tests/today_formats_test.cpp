// Today's formats convert a clip with two audio tracks, text subtitles,
// chapters and tags the way a task does, and the files read back with the
// codecs, streams, tags, chapters, subtitles and length each format promises.
// A format whose encoders the libraries lack is skipped.
#include "component/task_options.h"
#include "presets/presets.h"
#include "support/media_generator.h"
#include "support/run_records.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace tavelo;
using presets::Format;

// libx265 3.5 leaks one parameter block (1168 bytes) per encoder it opens,
// whoever opens it (the ffmpeg tool too): the sanitizer builds are told so.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

struct Converted {
  test::RecordsRun run;
  std::string path;
};

// Builds the records for the choices and converts the source into folder.
Converted convert_with(const presets::OutputChoices &choices, const std::string &source,
                       const std::string &folder) {
  TInputOptions input;
  TOutputOptions output;
  presets::BuildInputOptions(choices, {source, ""}, input);
  presets::BuildOutputOptions(choices, {source, ""}, output, {folder, nullptr});
  return {test::run_records(input, output), output.FileName};
}

std::vector<const test::ProbedStream *> streams_of(const test::ProbedFile &file, AVMediaType type) {
  std::vector<const test::ProbedStream *> found;
  for (const test::ProbedStream &stream : file.streams)
    if (stream.type == type) found.push_back(&stream);
  return found;
}

std::vector<std::string> codecs_of(const test::ProbedFile &file, AVMediaType type) {
  std::vector<std::string> codecs;
  for (const test::ProbedStream *stream : streams_of(file, type))
    codecs.push_back(stream->codec);
  return codecs;
}

std::string log_text(const test::RecordsRun &run) {
  std::string text;
  for (const std::string &line : run.log)
    text += line + "\n";
  return text;
}

std::string file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// What each format's file must hold.
struct Expected {
  Format format;
  std::vector<std::string> encoders; // skipped when the libraries lack one
  std::string video;                 // "" : no video
  std::vector<std::string> audio;
  std::string subtitle;  // "" : none
  bool chapters = true;  // FLAC keeps none
  bool languages = true; // nor the language of its stream
};

const Expected expected_files[] = {
    {Format::MP4H264, {"libx264", "aac"}, "h264", {"aac", "aac"}, "mov_text"},
    {Format::MP4H265, {"libx265", "aac"}, "hevc", {"aac", "aac"}, "mov_text"},
    {Format::WebMVP9, {"libvpx-vp9", "libopus"}, "vp9", {"opus"}, "webvtt"},
    {Format::MKVAV1, {"libsvtav1", "libopus"}, "av1", {"opus", "opus"}, "ass"},
    {Format::Opus, {"libopus"}, "", {"opus"}, ""},
    {Format::FLAC, {"flac"}, "", {"flac"}, "", false, false},
    {Format::M4A, {"aac"}, "", {"aac"}, ""},
    // A remux copies what the container holds (FLAC in Matroska) and converts
    // the rest with the preset's encoders (FLAC in MP4 becomes AAC).
    {Format::RemuxMKV, {"aac"}, "h264", {"aac", "flac"}, "ass"},
    {Format::RemuxMP4, {"aac"}, "h264", {"aac", "aac"}, "mov_text"},
};

void PrintTo(const Expected &expected, std::ostream *os) {
  *os << presets::FormatName(expected.format);
}

class TodayFormats : public testing::TestWithParam<Expected> {
protected:
  // One clip for every format: H.264, AAC (English) and FLAC (German) sound,
  // forced French ASS subtitles, two chapters and tags, in Matroska.
  static void SetUpTestSuite() {
    test::load_libraries();
    dir_ = std::make_unique<test::TempDir>();
    test::ClipSpec clip = test::mkv_h264(dir_->file("holiday.mkv"));
    clip.audio_codec = "aac";
    clip.more_audio = {{"flac", 880.0, "ger"}};
    clip.subtitle_codec = "ass";
    clip.width = 96;
    clip.height = 64;
    clip.frames = 10;
    clip.seconds = 0.4;
    clip.max_b_frames = 0;
    clip.subtitle_lines = {{0.05, 0.15, "First line"}, {0.2, 0.3, "Second line"}};
    clip.tags = {{"title", "Holiday"}, {"artist", "The Family"}};
    clip.chapters = {{0, 0.2, "Arrival"}, {0.2, 0.4, "Beach"}};
    clip.audio_language = "eng";
    clip.subtitle_language = "fre";
    clip.subtitle_disposition = AV_DISPOSITION_FORCED;
    test::write_clip(clip);
    clip_path_ = clip.path;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::unique_ptr<test::TempDir> dir_;
  static std::string clip_path_;
};
std::unique_ptr<test::TempDir> TodayFormats::dir_;
std::string TodayFormats::clip_path_;

TEST_P(TodayFormats, ConvertWithTheirCodecsTracksTagsAndSubtitles) {
  const Expected &want = GetParam();
  for (const std::string &encoder : want.encoders)
    if (!lav::avcodec_find_encoder_by_name(encoder.c_str()))
      GTEST_SKIP() << "the libraries have no " << encoder;
  presets::OutputChoices choices;
  choices.format = want.format;
  const Converted out = convert_with(choices, clip_path_, dir_->path().string());
  ASSERT_TRUE(out.run.finished) << out.run.error;

  const test::ProbedFile file = test::probe_file(out.path);
  EXPECT_EQ(codecs_of(file, AVMEDIA_TYPE_VIDEO),
            want.video.empty() ? std::vector<std::string>{} : std::vector<std::string>{want.video});
  EXPECT_EQ(codecs_of(file, AVMEDIA_TYPE_AUDIO), want.audio);
  EXPECT_NEAR(file.seconds, 0.4, 0.15);
  const test::ProbedTags tags = test::read_tags(out.path);
  for (const auto &[key, value] :
       {std::pair<std::string, std::string>{"title", "Holiday"}, {"artist", "The Family"}}) {
    const bool in_stream = !tags.stream_tags.empty() && tags.stream_tags[0].count(key) &&
                           tags.stream_tags[0].at(key) == value;
    EXPECT_TRUE(tags.tag(key) == value || in_stream) << key;
  }
  EXPECT_EQ(tags.chapters.size(), want.chapters ? 2u : 0u);

  const auto audio = streams_of(file, AVMEDIA_TYPE_AUDIO);
  ASSERT_FALSE(audio.empty());
  if (want.languages) {
    EXPECT_EQ(audio[0]->language, "eng");
  }
  if (audio.size() > 1) {
    EXPECT_EQ(audio[1]->language, "ger");
  }

  const auto subtitles = streams_of(file, AVMEDIA_TYPE_SUBTITLE);
  if (want.subtitle.empty()) {
    EXPECT_TRUE(subtitles.empty());
    return;
  }
  ASSERT_EQ(subtitles.size(), 1u) << log_text(out.run);
  EXPECT_EQ(subtitles[0]->codec, want.subtitle);
  EXPECT_EQ(subtitles[0]->language, "fre");
  EXPECT_TRUE(subtitles[0]->disposition & AV_DISPOSITION_FORCED);
  const std::vector<test::SubtitleLine> lines = test::read_subtitles(out.path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "First line");
  EXPECT_NEAR(lines[1].start - lines[0].start, 0.15, 0.01);
  EXPECT_NEAR(lines[1].end - lines[1].start, 0.1, 0.01);
}

INSTANTIATE_TEST_SUITE_P(EachFormat, TodayFormats, testing::ValuesIn(expected_files),
                         [](const testing::TestParamInfo<Expected> &info) {
                           std::string name = presets::FormatName(info.param.format);
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// What a format promises beyond its codecs: MP4 H.264 is High profile with
// its index in front, MP4 H.265 is tagged hvc1, a remux says what it
// converted, and subtitles left out on request stay out.
TEST_F(TodayFormats, PresetDetailsShowInTheFiles) {
  presets::OutputChoices choices;
  choices.format = Format::MP4H264;
  const Converted h264 = convert_with(choices, clip_path_, dir_->path().string());
  ASSERT_TRUE(h264.run.finished) << h264.run.error;
  const test::ProbedFile h264_file = test::probe_file(h264.path);
  ASSERT_FALSE(streams_of(h264_file, AVMEDIA_TYPE_VIDEO).empty());
  EXPECT_EQ(streams_of(h264_file, AVMEDIA_TYPE_VIDEO)[0]->profile, FF_PROFILE_H264_HIGH);
  const std::string bytes = file_bytes(h264.path);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index is not in front";

  choices.format = Format::RemuxMP4;
  choices.subtitles = presets::SubtitleChoice::None;
  const Converted remux = convert_with(choices, clip_path_, dir_->path().string());
  ASSERT_TRUE(remux.run.finished) << remux.run.error;
  EXPECT_TRUE(remux.run.logged("does not take flac: input stream #0.2 is converted with aac"));
  EXPECT_TRUE(streams_of(test::probe_file(remux.path), AVMEDIA_TYPE_SUBTITLE).empty());

  if (!lav::avcodec_find_encoder_by_name("libx265"))
    GTEST_SKIP() << "the libraries have no libx265";
  choices.format = Format::MP4H265;
  const Converted h265 = convert_with(choices, clip_path_, dir_->path().string());
  ASSERT_TRUE(h265.run.finished) << h265.run.error;
  const test::ProbedFile h265_file = test::probe_file(h265.path);
  const auto video = streams_of(h265_file, AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->codec_tag, MKTAG('h', 'v', 'c', '1'));
}

// Devices play 8-bit 4:2:0: deeper or fuller inputs come down to it.
TEST(TodayFormatPictures, H264AndH265AreEightBitFourTwoZero) {
  test::load_libraries();
  test::TempDir dir;
  for (const AVPixelFormat input : {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV444P}) {
    test::ClipSpec clip = test::mkv_h264(dir.file("deep.mkv"));
    clip.video_codec = "ffv1";
    clip.audio_codec.clear();
    clip.pixel_format = input;
    clip.width = 64;
    clip.height = 48;
    clip.frames = 3;
    test::write_clip(clip);
    ASSERT_EQ(test::probe_file(clip.path).streams.at(0).pixel_format, input);
    for (const Format format : {Format::MP4H264, Format::MP4H265}) {
      const char *encoder = format == Format::MP4H264 ? "libx264" : "libx265";
      if (!lav::avcodec_find_encoder_by_name(encoder)) continue;
      presets::OutputChoices choices;
      choices.format = format;
      const Converted out = convert_with(choices, clip.path, dir.path().string());
      SCOPED_TRACE(std::string(encoder) + " from " + lav::av_get_pix_fmt_name(input));
      ASSERT_TRUE(out.run.finished) << out.run.error;
      EXPECT_EQ(test::probe_file(out.path).streams.at(0).pixel_format, AV_PIX_FMT_YUV420P);
      std::filesystem::remove(out.path);
    }
  }
}

// Each audio track keeps its own channels unless the user chose them.
TEST(TodayFormatTracks, EachTrackKeepsItsChannelsUnlessTheyAreChosen) {
  test::load_libraries();
  test::TempDir dir;
  test::ClipSpec clip = test::mkv_h264(dir.file("tracks.mkv"));
  clip.audio_codec = "aac";
  clip.more_audio = {{"flac", 660.0, "ita", 1}};
  clip.width = 64;
  clip.height = 48;
  clip.frames = 5;
  clip.seconds = 0.2;
  test::write_clip(clip);
  struct Case {
    int channel_choice; // index of channel_captions()
    std::vector<int> channels;
  } cases[] = {{0, {2, 1}}, {1, {1, 1}}, {2, {2, 2}}};
  for (const Case &c : cases) {
    presets::OutputChoices choices;
    choices.format = Format::MP4H264;
    choices.audio_channels = c.channel_choice;
    const Converted out = convert_with(choices, clip.path, dir.path().string());
    SCOPED_TRACE(presets::channel_captions()[c.channel_choice]);
    ASSERT_TRUE(out.run.finished) << out.run.error;
    std::vector<int> channels;
    const test::ProbedFile file = test::probe_file(out.path);
    for (const test::ProbedStream *stream : streams_of(file, AVMEDIA_TYPE_AUDIO))
      channels.push_back(stream->channels);
    EXPECT_EQ(channels, c.channels);
    std::filesystem::remove(out.path);
  }
}

// Bitmap subtitles go where the container holds them and are left out,
// with a log line, where it does not.
TEST(TodayFormatSubtitles, BitmapsAreCopiedIntoMatroskaAndLeftOutOfMP4) {
  test::load_libraries();
  test::TempDir dir;
  test::ClipSpec clip = test::mkv_h264(dir.file("bitmaps.mkv"));
  clip.audio_codec.clear();
  clip.subtitle_codec = "dvbsub";
  clip.width = 64;
  clip.height = 48;
  clip.frames = 10;
  clip.subtitle_lines = {{0.1, 0.3, "x"}};
  test::write_clip(clip);
  struct Case {
    Format format;
    std::vector<std::string> subtitles;
  } cases[] = {{Format::RemuxMKV, {"dvb_subtitle"}}, {Format::MP4H264, {}}};
  for (const Case &c : cases) {
    presets::OutputChoices choices;
    choices.format = c.format;
    const Converted out = convert_with(choices, clip.path, dir.path().string());
    SCOPED_TRACE(presets::FormatName(c.format));
    ASSERT_TRUE(out.run.finished) << out.run.error;
    EXPECT_EQ(codecs_of(test::probe_file(out.path), AVMEDIA_TYPE_SUBTITLE), c.subtitles);
    EXPECT_EQ(out.run.logged("cannot hold the dvb_subtitle subtitles of input stream #0.1: they "
                             "are left out"),
              c.subtitles.empty())
        << log_text(out.run);
  }
}

} // namespace
