// Every output format with every audio and video encoder choice of the
// options dialog converts a short clip, the way a task does, and the file
// reads back with codecs its container takes.
#include "component/task_options.h"
#include "presets/presets.h"
#include "support/media_generator.h"
#include "support/run_records.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tavelo;
using presets::Format;

namespace {

bool file_holds(const std::string &path, const std::string &text) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return bytes.find(text) != std::string::npos;
}

const test::ProbedStream *stream_of(const test::ProbedFile &file, AVMediaType type) {
  for (const test::ProbedStream &stream : file.streams)
    if (stream.type == type) return &stream;
  return nullptr;
}

// Each choice of both groups meets every format once; Auto video once too.
struct ChoicePair {
  const char *video;
  const char *audio;
};
const ChoicePair choice_pairs[] = {
    {"DivX", "AAC"}, {"XviD", "AC3"}, {"X264", "FLAC"}, {"Auto", "MP3"}};

// The codec an encoder name stands for ("libmp3lame": mp3), "" for none.
std::string codec_of(const std::string &encoder) {
  return encoder.empty() ? "" : test::encoder_codec_name(encoder);
}

// What the file must hold for the format and the choices.
void check_output(Format format, const ChoicePair &pair, const TOutputOptions &output,
                  const test::RecordsRun &conversion) {
  const test::ProbedFile file = test::probe_file(output.FileName);
  const bool audio_only = presets::IsAudioOnly(format);
  const test::ProbedStream *video = stream_of(file, AVMEDIA_TYPE_VIDEO);
  const test::ProbedStream *audio = stream_of(file, AVMEDIA_TYPE_AUDIO);
  const bool raw_video = format == Format::M1V || format == Format::M2V;
  ASSERT_EQ(video != nullptr, !audio_only);
  ASSERT_EQ(audio != nullptr, !raw_video);
  if (video) {
    EXPECT_FALSE(test::read_video_frames(output.FileName).empty());
    // A raw video file is the codec its name says.
    if (format == Format::M1V) {
      EXPECT_EQ(video->codec, "mpeg1video");
    } else if (format == Format::M2V) {
      EXPECT_EQ(video->codec, "mpeg2video");
    }
    const std::string asked = codec_of(output.VideoCodec);
    if (!asked.empty() && video->codec != asked && output.TargetType == 0) {
      EXPECT_TRUE(conversion.logged("does not take " + output.VideoCodec)) << video->codec;
    }
    // The DivX tag stays where the container takes it for the codec.
    if (format == Format::AVI && std::string(pair.video) == "DivX") {
      EXPECT_EQ(video->codec_tag, MKTAG('D', 'I', 'V', 'X'));
    }
    // XviD's own encoder signs its pictures.
    if (output.VideoCodec == "libxvid" && video->codec == "mpeg4") {
      EXPECT_TRUE(file_holds(output.FileName, "XviD"));
    }
  }
  if (audio) {
    EXPECT_GT(test::read_audio(output.FileName).samples, 0);
    const std::string asked = codec_of(output.AudioCodec);
    if (!asked.empty() && audio->codec != asked && output.TargetType == 0) {
      EXPECT_TRUE(conversion.logged("does not take " + output.AudioCodec)) << audio->codec;
    }
  }
}

TEST(EncoderChoices, EveryFormatConvertsWithEveryChoice) {
  test::load_libraries();
  test::TempDir dir;
  test::ClipSpec clip = test::avi_mpeg4(dir.file("clip.avi"));
  clip.width = 96;
  clip.height = 64;
  clip.frames = 6;
  clip.max_b_frames = 0;
  clip.seconds = 0.25;
  test::write_clip(clip);

  for (int index = 0; index < presets::format_count; ++index) {
    const auto format = static_cast<Format>(index);
    for (const ChoicePair &pair : choice_pairs) {
      presets::OutputChoices choices;
      choices.format = format;
      choices.video_encoder = presets::FindCaption(presets::video_encoder_captions(), pair.video);
      choices.audio_encoder = presets::FindCaption(presets::audio_encoder_captions(), pair.audio);
      const presets::SourceFile source{clip.path, ""};
      TInputOptions input;
      TOutputOptions output;
      presets::BuildInputOptions(choices, source, input);
      presets::BuildOutputOptions(choices, source, output, {dir.file("out"), nullptr});
      SCOPED_TRACE(presets::FormatName(format) + " with " + pair.video + " and " + pair.audio);
      std::filesystem::create_directories(dir.file("out"));
      const test::RecordsRun conversion = test::run_records(input, output);
      // Every pair is tried, so that one run names all that fail.
      EXPECT_TRUE(conversion.finished) << conversion.error;
      if (!conversion.finished) continue;
      try {
        check_output(format, pair, output, conversion);
      } catch (const std::exception &e) {
        ADD_FAILURE() << "the output does not read back: " << e.what();
      }
    }
  }
}

} // namespace
