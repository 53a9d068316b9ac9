// What a conversion keeps of its input's description: the global tags, the
// chapters (moved by the start and cut by the recording time) and the
// language of each stream, in every container that can hold them. Outputs
// are read back with the libraries.
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace tavelo;

namespace {

using test::convert;
using test::Outcome;
using Chapters = std::vector<test::ClipSpec::Chapter>;
using Tags = std::vector<std::pair<std::string, std::string>>;

const Tags input_tags = {
    {"title", "Harbour Lights"},  {"artist", "The Tide"}, {"album", "Coastline"}, {"date", "2019"},
    {"comment", "Recorded live"}, {"genre", "Folk"},      {"track", "7"}};
const Chapters input_chapters = {{0.0, 0.3, "Opening"}, {0.3, 0.6, "Verse"}, {0.6, 1.0, "Ending"}};
const char *const video_language = "ita";
const char *const audio_language = "jpn";

test::ClipSpec described(test::ClipSpec spec) {
  spec.tags = input_tags;
  spec.chapters = input_chapters;
  spec.video_language = video_language;
  spec.audio_language = audio_language;
  return spec;
}

// One second of MPEG-4 part 2 video and AAC audio.
test::ClipSpec mpeg4_aac(const std::string &path, const char *container) {
  test::ClipSpec spec = test::avi_mpeg4(path);
  spec.container = container;
  spec.width = 160;
  spec.height = 120;
  spec.audio_codec = "aac";
  spec.sample_rate = 48000;
  return described(spec);
}

test::ClipSpec mkv_input(const std::string &path) { return mpeg4_aac(path, "matroska"); }
test::ClipSpec mp4_input(const std::string &path) { return mpeg4_aac(path, "mp4"); }
test::ClipSpec mp3_input(const std::string &path) { return described(test::mp3_audio(path)); }
test::ClipSpec wav_input(const std::string &path) { return described(test::wav_pcm(path)); }

std::vector<std::string> keys_except(const std::string &left_out) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : input_tags)
    if (key != left_out) keys.push_back(key);
  return keys;
}

void expect_chapters(const Chapters &actual, const Chapters &expected, const std::string &name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].title, expected[i].title) << name << " chapter " << i;
    EXPECT_NEAR(actual[i].start, expected[i].start, 0.01) << name << " chapter " << i;
    EXPECT_NEAR(actual[i].end, expected[i].end, 0.01) << name << " chapter " << i;
  }
}

class MetadataTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
  std::string clip(const test::ClipSpec &spec) {
    if (std::string missing = test::missing_encoder(spec); !missing.empty())
      throw std::runtime_error("missing encoder " + missing);
    test::write_clip(spec);
    return spec.path;
  }
  // Converts and reads the output's metadata back.
  test::ProbedTags converted(const std::vector<std::string> &inputs, const std::string &name,
                             const test::OptionList &options = {},
                             const test::OptionList &input_options = {}) {
    const std::string output = dir.file(name);
    const Outcome run = convert(inputs, output, options, input_options);
    if (!run.finished) throw std::runtime_error(name + ": " + run.error);
    return test::read_tags(output);
  }
  test::TempDir dir;
};

// What one conversion is expected to keep.
struct Kept {
  std::vector<std::string> tags;      // the global tags
  bool chapters = false;              // all chapters, with their times and titles
  std::vector<AVMediaType> languages; // the streams whose language stays
};

void expect_kept(const test::ProbedTags &source, const test::ProbedTags &output, const Kept &kept) {
  for (const std::string &key : kept.tags) {
    ASSERT_FALSE(source.tag(key).empty()) << key;
    EXPECT_EQ(output.tag(key), source.tag(key)) << key;
  }
  if (kept.tags.empty()) {
    EXPECT_NE(output.tag("title"), source.tag("title"));
  }
  if (kept.chapters) {
    ASSERT_FALSE(source.chapters.empty());
    expect_chapters(output.chapters, source.chapters, "output");
  } else {
    EXPECT_TRUE(output.chapters.empty());
  }
  for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
    const std::string language = source.language(type);
    if (language.empty()) continue; // no such stream, or the input cannot tell
    const bool expected =
        std::find(kept.languages.begin(), kept.languages.end(), type) != kept.languages.end();
    EXPECT_EQ(output.language(type) == language, expected) << language;
  }
}

} // namespace

TEST_F(MetadataTest, EachContainerKeepsWhatItCanHold) {
  const std::vector<AVMediaType> both = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
  struct Case {
    const char *input, *output;
    test::ClipSpec (*make_input)(const std::string &path);
    test::OptionList options;
    Kept kept;
  } cases[] = {
      {"in.mp3", "out.mp3", mp3_input, {}, {keys_except(""), true, {}}},
      {"in.mkv", "out.mkv", mkv_input, {}, {keys_except(""), true, both}},
      {"in.mkv", "out.mp4", mkv_input, {}, {keys_except(""), true, both}},
      // QuickTime has no track number; the AVI reader calls the album "product".
      {"in.mp4", "out.mov", mp4_input, {}, {keys_except("track"), true, both}},
      {"in.mkv", "out.avi", mkv_input, {}, {keys_except("album"), false, {}}},
      {"in.wav", "out.wav", wav_input, {}, {keys_except(""), false, {}}},
      {"in.mkv", "out.audio", mkv_input, {{"f", "mp3"}}, {keys_except(""), true, {}}},
      // MPEG-TS names the language of audio streams only, and has no global tags.
      {"in.mp4", "out.ts", mp4_input, {}, {{}, false, {AVMEDIA_TYPE_AUDIO}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.output);
    const std::string input = clip(c.make_input(dir.file(c.input)));
    expect_kept(test::read_tags(input), converted({input}, c.output, c.options), c.kept);
  }
}

TEST_F(MetadataTest, TheUsersOwnSettingsWin) {
  const std::string input = clip(mkv_input(dir.file("in.mkv")));
  const test::ProbedTags output = converted(
      {input}, "out.mkv", {{"title", "My own title"}, {"genre", "Jazz"}, {"alang", "spa"}});
  EXPECT_EQ(output.tag("title"), "My own title");
  EXPECT_EQ(output.tag("genre"), "Jazz");
  EXPECT_EQ(output.tag("artist"), "The Tide");
  EXPECT_EQ(output.tag("album"), "Coastline");
  EXPECT_EQ(output.language(AVMEDIA_TYPE_AUDIO), "spa");
  EXPECT_EQ(output.language(AVMEDIA_TYPE_VIDEO), video_language);
}

// Tags that tell how the input was made are not carried over (Matroska would
// keep any tag); the input's creation time is, unless a timestamp is given.
TEST_F(MetadataTest, TechnicalTagsStayBehind) {
  test::ClipSpec spec = mp4_input(dir.file("in.mp4"));
  spec.tags.emplace_back("encoder", "Old Tool 1.0");
  spec.tags.emplace_back("creation_time", "2019-05-01T10:00:00.000000Z");
  const std::string input = clip(spec);
  const test::ProbedTags source = test::read_tags(input);
  for (const char *key : {"major_brand", "minor_version", "compatible_brands", "encoder"})
    ASSERT_FALSE(source.tag(key).empty()) << key;
  const test::ProbedTags output = converted({input}, "out.mkv");
  for (const char *key : {"major_brand", "minor_version", "compatible_brands"})
    EXPECT_EQ(output.tag(key), "") << key;
  EXPECT_NE(output.tag("encoder"), "Old Tool 1.0");
  EXPECT_EQ(output.tag("title"), "Harbour Lights");
  EXPECT_EQ(output.tag("creation_time").substr(0, 19), "2019-05-01T10:00:00");
  const test::ProbedTags stamped =
      converted({input}, "stamped.mkv", {{"timestamp", "2021-02-03T04:05:06Z"}});
  EXPECT_EQ(stamped.tag("creation_time").substr(0, 19), "2021-02-03T04:05:06");
}

// map_meta_data names the input whose tags an output gets; without it the
// tags come from the first input.
TEST_F(MetadataTest, MetaDataMapsChooseTheTags) {
  test::ClipSpec first = test::mp3_audio(dir.file("first.mp3"));
  first.tags = {{"title", "First"}, {"artist", "First artist"}, {"mood", "calm"}};
  test::ClipSpec second = test::mp3_audio(dir.file("second.mp3"));
  second.tags = {{"title", "Second"}, {"album", "Second album"}};
  const std::vector<std::string> inputs = {clip(first), clip(second)};
  struct Case {
    test::OptionList options;
    const char *title, *artist, *album, *mood;
  } cases[] = {
      {{}, "First", "First artist", "", "calm"},
      {{{"map_meta_data", "0:1"}}, "Second", "", "Second album", ""},
      {{{"map_meta_data", "0:0"}}, "First", "First artist", "", "calm"},
      {{{"map_meta_data", "0:1"}, {"title", "Mine"}}, "Mine", "", "Second album", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const test::ProbedTags output =
        converted(inputs, "out" + std::to_string(i) + ".mp3", c.options);
    EXPECT_EQ(output.tag("title"), c.title);
    EXPECT_EQ(output.tag("artist"), c.artist);
    EXPECT_EQ(output.tag("album"), c.album);
    EXPECT_EQ(output.tag("mood"), c.mood);
  }
}

// Chapters are moved by the input's start (ss) and cut at the recording
// time (t); a chapter that ends before the start or begins after the end is
// left out. MP3 chapters count from the first sample played, after the
// encoder's delay.
TEST_F(MetadataTest, ChaptersFollowTheStartAndTheRecordingTime) {
  test::ClipSpec video = mkv_input(dir.file("in.mkv"));
  video.audio_codec.clear(); // the video alone starts at 0
  const std::string mkv = clip(video);
  const std::string mp3 = clip(mp3_input(dir.file("in.mp3")));
  struct Case {
    const std::string &input;
    const char *extension;
    test::OptionList input_options, options;
    Chapters expected;
  } cases[] = {
      {mkv, ".mkv", {}, {{"t", "0.5"}}, {{0.0, 0.3, "Opening"}, {0.3, 0.5, "Verse"}}},
      {mkv, ".mkv", {{"ss", "0.4"}}, {}, {{0.0, 0.2, "Verse"}, {0.2, 0.6, "Ending"}}},
      {mkv, ".mkv", {{"ss", "0.2"}}, {{"t", "0.3"}}, {{0.0, 0.1, "Opening"}, {0.1, 0.3, "Verse"}}},
      {mp3, ".mp3", {{"ss", "0.4"}}, {}, {{0.0, 0.2, "Verse"}, {0.2, 0.6, "Ending"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    const std::string name = "out" + std::to_string(i) + c.extension;
    const test::ProbedTags output = converted({c.input}, name, c.options, c.input_options);
    expect_chapters(output.chapters, c.expected, name);
  }
}
