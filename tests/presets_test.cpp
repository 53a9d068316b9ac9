// The output choices and format presets: the records they build for a file,
// the output names, the look-ups by text, and that every encoder they need
// is in the bound libraries.
#include "presets/presets.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

using namespace tavelo;
using namespace tavelo::presets;

namespace {

// Checks the presets module by building output and input records from OutputChoices and comparing
// each field with what a format or a user choice should give. Most tests go through output_for and
// input_for. These first put a stray value into the record, so a test fails if the builder keeps
// anything instead of starting from the defaults. Output names are checked through a naming
// callback that reports names from a set as taken, and once against a real temporary folder. The
// look-up tests cover searching formats, frame sizes and captions without regard to case, and
// strict number parsing. The last tests load the bound libraries and check that each classic
// format's container and encoders can be found there.
const SourceFile clip{"/v/clip.avi", ""};

// Naming that sees only the names given as taken, never the disk.
OutputNaming taken_names(std::set<std::string> names, std::string folder = "") {
  // The lambda captures the set by value, so the returned naming stays valid after the argument is
  // gone. The callback answers whether a name is taken. An empty folder leaves the output next to
  // the input, as the "/v/clip_(new)..." expectations show.
  return {std::move(folder), [names](const std::string &name) { return names.count(name) > 0; }};
}

// Passes an empty taken set, so every output name is the first candidate, "<stem>_(new)<suffix>",
// and no test here depends on what exists on disk.
TOutputOptions output_for(const OutputChoices &choices, const SourceFile &source = clip) {
  TOutputOptions options;
  options.AudioCodec = "left over"; // the builder starts from the defaults
  BuildOutputOptions(choices, source, options, taken_names({}));
  return options;
}

// StartTime is set to 1234 before building. The later check for -1 then proves that the builder
// resets the whole record rather than filling in only the fields it knows.
TInputOptions input_for(const OutputChoices &choices, const SourceFile &source = clip) {
  TInputOptions options;
  options.StartTime = 1234;
  BuildInputOptions(choices, source, options);
  return options;
}

// Leaves every other choice at its default, so each test changes only the format and whatever
// fields it sets afterwards.
OutputChoices with_format(Format format) {
  OutputChoices choices;
  choices.format = format;
  return choices;
}

// ---- Records ------------------------------------------------------------------------

TEST(PresetRecords, DefaultChoicesGiveTheIPodPresetNextToTheInput) {
  // Default-constructed choices select the iPod preset. That preset gives 320x240 MPEG-4 video,
  // subtitles off, and -1 in every numeric field left at Auto.
  OutputChoices choices;
  const TOutputOptions out = output_for(choices);
  // The name is the input path without its extension, then "_(new)", then the format's suffix:
  // "/v/clip" + "_(new)" + "_ipod.mp4".
  EXPECT_EQ(out.FileName, "/v/clip_(new)_ipod.mp4");
  EXPECT_EQ(out.FileExt, "_ipod.mp4");
  EXPECT_EQ(out.VideoCodec, "mpeg4");
  EXPECT_EQ(out.AudioCodec, "aac"); // stands in for libfaac
  EXPECT_EQ(out.FrameSize, "320x240");
  EXPECT_TRUE(out.DisableSubtitle);
  EXPECT_EQ(out.Timestamp, 0.0);
  EXPECT_TRUE(out.FileFormat.empty());
  EXPECT_EQ(out.TargetType, 0);
  // -1 marks a field that no choice or preset set. Here that is channels, sample rate, volume and
  // both bit rates.
  for (int32_t field : {out.AudioChannels, out.AudioSampleRate, out.AudioVolume, out.AudioBitRate,
                        out.VideoBitRate})
    EXPECT_EQ(field, -1);
  EXPECT_EQ(FormatName(choices), "ipod");

  const TInputOptions in = input_for(choices);
  EXPECT_EQ(in.FileName, "/v/clip.avi");
  EXPECT_TRUE(in.FileFormat.empty());
  EXPECT_TRUE(in.ExtOptions.empty());
  EXPECT_EQ(in.StartTime, -1); // built from the defaults
  // The SourceFile's second field is a forced input format. When it is non-empty it is copied into
  // the input record, as "rawvideo" is here.
  EXPECT_EQ(input_for(choices, {"/v/clip.raw", "rawvideo"}).FileFormat, "rawvideo");
}

// The norm is a caption index: 0 gives "auto", 1 "pal" and 2 "ntsc" in the file names. Each disc
// format has its own TargetType: VCD 1, SVCD 2, DVD 3. For example, DVD with norm 2 gives target
// 3, norm 2 and the suffix "_dvd_ntsc.mpg". An index past the list, such as 7, falls back to auto
// with TargetNorm 0. TargetDefaultNorm is 1 in every row.
TEST(PresetRecords, DiscFormatsNameTheirNormAndSetTheTarget) {
  struct Case {
    Format format;
    int norm;
    std::string file_name;
    int target_type, target_norm;
  } cases[] = {
      {Format::DVD, 2, "/v/clip_(new)_dvd_ntsc.mpg", 3, 2},
      {Format::VCD, 1, "/v/clip_(new)_vcd_pal.mpg", 1, 1},
      {Format::SVCD, 0, "/v/clip_(new)_svcd_auto.mpg", 2, 0},
      {Format::DVD, 7, "/v/clip_(new)_dvd_auto.mpg", 3, 0}, // no such norm: auto
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.norm = c.norm;
    const TOutputOptions out = output_for(choices);
    EXPECT_EQ(out.FileName, c.file_name);
    EXPECT_EQ(out.TargetType, c.target_type) << c.file_name;
    EXPECT_EQ(out.TargetNorm, c.target_norm) << c.file_name;
    EXPECT_EQ(out.TargetDefaultNorm, 1) << c.file_name;
  }
  // The norm matters to the disc formats only.
  OutputChoices avi = with_format(Format::AVI);
  // AVI ignores the norm: TargetNorm stays 0 and the suffix carries no norm part.
  avi.norm = 2;
  EXPECT_EQ(output_for(avi).TargetNorm, 0);
  EXPECT_EQ(output_for(avi).FileName, "/v/clip_(new).avi");
}

TEST(PresetRecords, EveryFormatHasItsSuffixAndAudioFormatsDropTheVideo) {
  struct Case {
    Format format;
    std::string name, suffix;
    bool audio_only;
  } cases[] = {
      {Format::VCD, "vcd", "_vcd_auto.mpg", false}, {Format::SVCD, "svcd", "_svcd_auto.mpg", false},
      {Format::DVD, "dvd", "_dvd_auto.mpg", false}, {Format::ThreeGP, "3gp", ".3gp", false},
      {Format::AVI, "avi", ".avi", false},          {Format::FLV, "flv", ".flv", false},
      {Format::IPod, "ipod", "_ipod.mp4", false},   {Format::MKV, "mkv", ".mkv", false},
      {Format::MOV, "mov", ".mov", false},          {Format::MP4, "mp4", ".mp4", false},
      {Format::OGG, "ogg", ".ogg", false},          {Format::PSP, "psp", "_psp.mp4", false},
      {Format::RM10, "rm10", "_rv10.rm", false},    {Format::RM20, "rm20", "_rv20.rm", false},
      {Format::SWF, "swf", ".swf", false},          {Format::WMV, "wmv", ".wmv", false},
      {Format::M1V, "m1v", ".m1v", false},          {Format::M2V, "m2v", ".m2v", false},
      {Format::AAC, "aac", ".aac", true},           {Format::AC3, "ac3", ".ac3", true},
      {Format::MP2, "mp2", ".mp2", true},           {Format::MP3, "mp3", ".mp3", true},
      {Format::WAV, "wav", ".wav", true},           {Format::WMA, "wma", ".wma", true},
  };
  // Each classic format must have exactly one row here. If a format is added without a row, this
  // count check stops the test before any expectation runs.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(format_count));
  for (const Case &c : cases) {
    const OutputChoices choices = with_format(c.format);
    const TOutputOptions out = output_for(choices);
    EXPECT_EQ(FormatName(choices), c.name);
    EXPECT_EQ(out.FileExt, c.suffix) << c.name;
    EXPECT_EQ(out.FileName, "/v/clip_(new)" + c.suffix) << c.name;
    EXPECT_TRUE(out.DisableSubtitle) << c.name;
    // Audio-only formats ask the input side to drop video with the option "vn=1". On the output
    // side, only WMA also sets DisableVideo.
    EXPECT_EQ(input_for(choices).ExtOptions, c.audio_only ? "vn=1" : "") << c.name;
    EXPECT_EQ(IsAudioOnly(c.format), c.audio_only) << c.name;
    EXPECT_EQ(out.DisableVideo, c.format == Format::WMA) << c.name;
    // A raw video file holds its one stream.
    EXPECT_EQ(out.DisableAudio, c.format == Format::M1V || c.format == Format::M2V) << c.name;
  }
  // all_format_count is one past the last format, classic or today's. The builder must throw
  // std::out_of_range for it.
  EXPECT_THROW(output_for(with_format(static_cast<Format>(all_format_count))), std::out_of_range);
}

// An empty string or -1 means the preset leaves that field alone. In this table only PSP names a
// container, a frame rate and a sample rate, while 3GP forces a size and a rate without naming its
// container.
TEST(PresetRecords, PresetsSetTheirCodecsAndContainer) {
  struct Case {
    Format format;
    std::string file_format, video_codec, audio_codec, frame_size, frame_rate;
    int32_t sample_rate;
  } cases[] = {
      {Format::MKV, "", "libx264", "", "", "", -1},
      {Format::OGG, "", "libtheora", "flac", "", "", -1},
      {Format::PSP, "psp", "mpeg4", "aac", "", "15000/1001", 24000},
      {Format::RM10, "", "rv10", "", "", "", -1},
      {Format::RM20, "", "rv20", "", "", "", -1},
      {Format::WMV, "", "wmv2", "wmav2", "", "", -1},
      {Format::WMA, "", "", "wmav2", "", "", -1},
      {Format::ThreeGP, "", "", "aac", "128x96", "", 8000},
      {Format::AVI, "", "", "", "", "", -1},
      {Format::M2V, "", "", "", "", "", -1},
  };
  for (const Case &c : cases) {
    const TOutputOptions out = output_for(with_format(c.format));
    const std::string name = FormatName(c.format);
    // With FileFormat empty, the container is guessed from the output file name, as the library
    // test below does with av_guess_format.
    EXPECT_EQ(out.FileFormat, c.file_format) << name;
    EXPECT_EQ(out.VideoCodec, c.video_codec) << name;
    EXPECT_EQ(out.AudioCodec, c.audio_codec) << name;
    EXPECT_EQ(out.FrameSize, c.frame_size) << name;
    EXPECT_EQ(out.FrameRate, c.frame_rate) << name;
    EXPECT_EQ(out.AudioSampleRate, c.sample_rate) << name;
  }
}

// sample_rate is an index into sample_rate_captions(). Flash formats keep only 11025, 22050 and
// 44100 Hz and turn any other choice, Auto included, into 22050. For example, index 1 asks for
// 8000 Hz: FLV gets 22050 while AVI keeps 8000. Index 0 leaves AVI at -1 but gives FLV 22050.
TEST(PresetRecords, FlashFormatsKeepOnlyTheirSampleRates) {
  struct Case {
    Format format;
    int sample_rate; // index of the choice
    int32_t expected;
  } cases[] = {
      {Format::FLV, 1, 22050}, {Format::FLV, 4, 44100}, {Format::FLV, 0, 22050},
      {Format::FLV, 2, 11025}, {Format::SWF, 1, 22050}, {Format::SWF, 3, 22050},
      {Format::SWF, 4, 44100}, {Format::AVI, 1, 8000},  {Format::AVI, 0, -1},
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.sample_rate = c.sample_rate;
    EXPECT_EQ(output_for(choices).AudioSampleRate, c.expected)
        << FormatName(c.format) << " " << sample_rate_captions()[c.sample_rate];
  }
}

// The 3GP preset overrides the user's stereo, the 44100 Hz index, vga and 128 kbit/s. The result
// is mono, 8000 Hz, 7400 bit/s and 128x96. Frame rate index 3 still comes out as "25".
TEST(PresetRecords, ThreeGPOverridesTheUsersAudioAndSize) {
  OutputChoices choices = with_format(Format::ThreeGP);
  choices.audio_channels = 2;
  choices.sample_rate = 4;
  choices.frame_size = FindFrameSize("vga");
  choices.set_audio_bit_rate = true;
  choices.audio_bit_rate_text = "128";
  choices.frame_rate = 3;
  TOutputOptions out = output_for(choices);
  EXPECT_EQ(out.AudioChannels, 1);
  EXPECT_EQ(out.AudioSampleRate, 8000);
  EXPECT_EQ(out.AudioBitRate, 7400);
  EXPECT_EQ(out.FrameSize, "128x96");
  EXPECT_EQ(out.FrameRate, "25"); // not named by the preset: the user's choice stays
  EXPECT_EQ(out.AudioCodec, "aac");
  // An audio encoder the user chose stays; only "Auto" gets the stand-in.
  choices.audio_encoder = FindCaption(audio_encoder_captions(), "MP3");
  EXPECT_EQ(output_for(choices).AudioCodec, "libmp3lame");
}

// A worked example on AVI: channels 1, sample index 3, size index 3, rate index 4 and aspect 2
// give mono, 22050 Hz, 352x288, "30" and "16:9".
TEST(PresetRecords, UserChoicesReachTheRecord) {
  OutputChoices choices = with_format(Format::AVI);
  choices.audio_channels = 1;
  choices.sample_rate = 3;
  choices.frame_size = 3;
  choices.frame_rate = 4;
  choices.aspect = 2;
  const TOutputOptions out = output_for(choices);
  EXPECT_EQ(out.AudioChannels, 1);
  EXPECT_EQ(out.AudioSampleRate, 22050);
  EXPECT_EQ(out.FrameSize, "352x288");
  EXPECT_EQ(out.FrameRate, "30");
  EXPECT_EQ(out.FrameAspectRatio, "16:9");
  // Indexes outside a list count as "Auto".
  for (int index : {-1, 99}) {
    OutputChoices odd = with_format(Format::AVI);
    // The chained assignments set all five list indexes, and the next line both encoders, to one
    // value. A single record thus checks every list bound: -1 below and 99 above.
    odd.audio_channels = odd.sample_rate = odd.frame_size = odd.frame_rate = odd.aspect = index;
    odd.audio_encoder = odd.video_encoder = index;
    const TOutputOptions auto_out = output_for(odd);
    EXPECT_EQ(auto_out.AudioChannels, -1);
    EXPECT_EQ(auto_out.AudioSampleRate, -1);
    EXPECT_TRUE(auto_out.FrameSize.empty() && auto_out.FrameRate.empty());
    EXPECT_TRUE(auto_out.FrameAspectRatio.empty() && auto_out.VideoCodec.empty());
    EXPECT_TRUE(auto_out.AudioCodec.empty());
  }
}

// The volume text counts only while adjust_volume is set. It is parsed like ParseNumber below, so
// leading spaces pass but trailing ones, letters and empty text leave -1.
TEST(PresetRecords, VolumeTextIsUsedOnlyWhenChecked) {
  struct Case {
    bool checked;
    std::string text;
    int32_t volume;
  } cases[] = {
      {true, "512", 512},  {true, "abc", -1},  {false, "512", -1},
      {true, " 300", 300}, {true, "300 ", -1}, {true, "", -1},
  };
  for (const Case &c : cases) {
    OutputChoices choices;
    choices.adjust_volume = c.checked;
    choices.volume_text = c.text;
    EXPECT_EQ(output_for(choices).AudioVolume, c.volume) << c.checked << " '" << c.text << "'";
  }
}

// Bit rate text is in kilobits: "1500" becomes 1500000 bit/s. With the box checked, bad text falls
// back to 200000 for video and 64000 for audio instead of -1. "3000000" kbit would be 3e9 bit/s,
// above the int32 limit of 2147483647, so it also falls back. With the box unchecked, both rates
// stay -1.
TEST(PresetRecords, BitRatesAreKilobitsWithDefaultsForBadText) {
  struct Case {
    bool checked;
    std::string text;
    int32_t video, audio;
  } cases[] = {
      {true, "1500", 1500000, 1500000}, {true, "abc", 200000, 64000}, {false, "1500", -1, -1},
      {true, "3000000", 200000, 64000}, // would not fit: the default
      {true, "+96", 96000, 96000},
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(Format::AVI);
    choices.set_video_bit_rate = choices.set_audio_bit_rate = c.checked;
    choices.video_bit_rate_text = choices.audio_bit_rate_text = c.text;
    const TOutputOptions out = output_for(choices);
    EXPECT_EQ(out.VideoBitRate, c.video) << c.text;
    EXPECT_EQ(out.AudioBitRate, c.audio) << c.text;
  }
}

// The encoder captions map to codec names: DivX to mpeg4 with the tag "DIVX", XviD to libxvid,
// X264 to libx264, MP3 to libmp3lame, and Auto to no name. A preset that names its own codecs
// overrides the choice. WMV replaces both choices here, and MKV keeps libx264 for video.
TEST(PresetRecords, EncoderChoicesAndTheDivXTag) {
  struct Case {
    Format format;
    std::string video_choice, audio_choice;
    std::string video_codec, video_tag, audio_codec;
  } cases[] = {
      {Format::AVI, "DivX", "AAC", "mpeg4", "DIVX", "aac"},
      {Format::AVI, "XviD", "AC3", "libxvid", "", "ac3"},
      {Format::AVI, "X264", "FLAC", "libx264", "", "flac"},
      {Format::AVI, "Auto", "MP3", "", "", "libmp3lame"},
      // A preset replaces the codec, but the DivX tag stays.
      {Format::MKV, "DivX", "MP3", "libx264", "DIVX", "libmp3lame"},
      {Format::WMV, "XviD", "AC3", "wmv2", "", "wmav2"},
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.video_encoder = FindCaption(video_encoder_captions(), c.video_choice);
    choices.audio_encoder = FindCaption(audio_encoder_captions(), c.audio_choice);
    const TOutputOptions out = output_for(choices);
    EXPECT_EQ(out.VideoCodec, c.video_codec) << c.video_choice;
    EXPECT_EQ(out.VideoTag, c.video_tag) << c.video_choice;
    EXPECT_EQ(out.AudioCodec, c.audio_codec) << c.audio_choice;
  }
}

// ---- Today's formats ---------------------------------------------------------------------

// The engine option lines of a record.
std::vector<std::string> option_lines(const TOutputOptions &out) {
  // Splits the record's ExtOptions with SplitOptionLines and rejoins each pair as "name=value", so
  // tests can look for whole lines in any order.
  std::vector<std::string> lines;
  for (const auto &[name, value] : SplitOptionLines(out.ExtOptions))
    lines.push_back(name + "=" + value);
  return lines;
}

// True only for an exact "name=value" line. The same name with another value does not match.
bool has_line(const TOutputOptions &out, const std::string &line) {
  const auto lines = option_lines(out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Matches the option name alone, so a test can show an option is absent whatever value it might
// have had.
bool names_option(const TOutputOptions &out, const std::string &name) {
  for (const auto &[key, value] : SplitOptionLines(out.ExtOptions))
    if (key == name) return true;
  return false;
}

// Each row gives a today's format's caption, short name, suffix, codecs and default audio bit
// rate, plus one container option that only that format should carry. The size check ties the
// table to the formats after the classic ones.
TEST(TodayPresets, NamesSuffixesCodecsAndContainerOptions) {
  struct Case {
    Format format;
    std::string caption, name, suffix, video_codec, audio_codec;
    int32_t audio_bit_rate;
    bool audio_only;
    std::string video_tag, container_option;
  } cases[] = {
      {Format::MP4H264, "MP4 H.264", "h264", "_h264.mp4", "libx264", "aac", 160000, false, "",
       "movflags=+faststart"},
      {Format::MP4H265, "MP4 H.265", "h265", "_h265.mp4", "libx265", "aac", 160000, false, "",
       "vtag=hvc1"},
      {Format::WebMVP9, "WebM VP9", "webm", ".webm", "libvpx-vp9", "libopus", 128000, false, "",
       ""},
      {Format::MKVAV1, "MKV AV1", "av1", "_av1.mkv", "libsvtav1", "libopus", 128000, false, "", ""},
      {Format::Opus, "Opus", "opus", ".opus", "", "libopus", 128000, true, "", ""},
      {Format::FLAC, "FLAC", "flac", ".flac", "", "flac", -1, true, "", ""},
      {Format::M4A, "M4A", "m4a", ".m4a", "", "aac", 192000, true, "", ""},
      {Format::RemuxMKV, "Remux MKV", "remux-mkv", "_remux.mkv", "copy", "copy", 160000, false, "",
       "vcopy_fallback=libx264"},
      {Format::RemuxMP4, "Remux MP4", "remux-mp4", "_remux.mp4", "copy", "copy", 160000, false, "",
       "acopy_fallback=aac"},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(all_format_count - format_count));
  for (const Case &c : cases) {
    const OutputChoices choices = with_format(c.format);
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(FormatName(c.format), c.name);
    EXPECT_EQ(all_format_captions()[static_cast<int>(c.format)], c.caption);
    EXPECT_EQ(all_format_names()[static_cast<int>(c.format)], c.name);
    EXPECT_EQ(FindAnyFormat(c.name), c.format);
    EXPECT_EQ(FindAnyFormat(c.caption), c.format);
    // Today's names are found through FindAnyFormat only. FindFormat must not map them to the same
    // format, so the classic look-up keeps its old answers.
    EXPECT_FALSE(FindFormat(c.name) && *FindFormat(c.name) == c.format); // not a classic name
    EXPECT_TRUE(IsTodayFormat(c.format));
    EXPECT_EQ(out.FileName, "/v/clip_(new)" + c.suffix);
    EXPECT_EQ(OutputSuffix(c.format, 0), c.suffix);
    EXPECT_EQ(out.VideoCodec, c.video_codec);
    EXPECT_EQ(out.AudioCodec, c.audio_codec);
    EXPECT_EQ(out.AudioBitRate, c.audio_bit_rate);
    EXPECT_EQ(IsAudioOnly(c.format), c.audio_only);
    EXPECT_EQ(input_for(choices).ExtOptions, c.audio_only ? "vn=1" : "");
    if (!c.container_option.empty()) {
      EXPECT_TRUE(has_line(out, c.container_option)) << out.ExtOptions;
    }
    // These run for every row: "movflags=+faststart" must appear only for H.264 and "vtag=hvc1"
    // only for H.265, so neither line leaks into another format.
    EXPECT_EQ(has_line(out, "movflags=+faststart"), c.format == Format::MP4H264);
    EXPECT_EQ(has_line(out, "vtag=hvc1"), c.format == Format::MP4H265);
  }
  // The classic lists stay as they were; today's formats follow them.
  EXPECT_EQ(format_captions().size(), static_cast<std::size_t>(format_count));
  EXPECT_EQ(all_format_captions().size(), static_cast<std::size_t>(all_format_count));
  // Classic index f must mean the same caption in both lists. This is what keeps today's formats
  // appended after the classic ones rather than mixed in.
  for (int f = 0; f < format_count; ++f) {
    EXPECT_EQ(all_format_captions()[f], format_captions()[f]);
    EXPECT_FALSE(IsTodayFormat(static_cast<Format>(f)));
    EXPECT_EQ(FindAnyFormat(format_captions()[f]), static_cast<Format>(f));
  }
  // Text that matches no short name or caption gives an empty optional rather than a nearby
  // format.
  EXPECT_FALSE(FindAnyFormat("mp4 h.266").has_value());
}

// quality is a value on the encoder's own CRF scale. -1 takes the preset's value: 23 for H.264, 28
// for H.265, 32 for VP9 and 35 for AV1. A value off the scale also falls back, so H.264 with 52
// gives 23 and AV1 with 64 gives 35, while VP9 accepts 63. A remux carries the scale too, for
// streams it has to convert.
TEST(TodayPresets, QualityIsTheEncodersScaleWithTheUsersOverride) {
  struct Case {
    Format format;
    int quality;
    std::string crf;
    std::vector<std::string> also;
  } cases[] = {
      {Format::MP4H264, -1, "crf=23", {"preset=medium", "pix_fmt=yuv420p"}},
      {Format::MP4H264, 18, "crf=18", {}},
      {Format::MP4H264, 52, "crf=23", {}}, // off the scale: the preset's
      {Format::MP4H265, -1, "crf=28", {"pix_fmt=yuv420p"}},
      {Format::MP4H265, 0, "crf=0", {}},
      {Format::WebMVP9, -1, "crf=32", {"row-mt=1"}},
      {Format::WebMVP9, 63, "crf=63", {}},
      {Format::MKVAV1, -1, "crf=35", {"preset=8"}},
      {Format::MKVAV1, 64, "crf=35", {}},
      {Format::RemuxMKV, 30, "crf=30", {"pix_fmt=yuv420p"}}, // for what it converts
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.quality = c.quality;
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(FormatName(c.format) + " " + std::to_string(c.quality));
    EXPECT_TRUE(has_line(out, c.crf)) << out.ExtOptions;
    for (const std::string &line : c.also)
      EXPECT_TRUE(has_line(out, line)) << out.ExtOptions;
    // A CRF record never also sets a video bit rate, whatever the quality.
    EXPECT_EQ(out.VideoBitRate, -1);
  }
  // QualityOf returns the scale with its preset value and its top. Formats without an encoder
  // scale, classic or sound-only, return an empty optional.
  EXPECT_EQ(QualityOf(Format::MP4H264)->preset, 23);
  EXPECT_EQ(QualityOf(Format::MKVAV1)->high, 63);
  for (Format no_scale : {Format::AVI, Format::MKV, Format::Opus, Format::M4A})
    EXPECT_FALSE(QualityOf(no_scale).has_value()) << FormatName(no_scale);
  // VP9 and AV1 keep their own pixel formats; only H.264 and H.265 force 8-bit 4:2:0.
  EXPECT_FALSE(names_option(output_for(with_format(Format::WebMVP9)), "pix_fmt"));
  EXPECT_FALSE(names_option(output_for(with_format(Format::MKVAV1)), "pix_fmt"));
}

// Today's formats name their encoders and take a quality: the bit-rate and
// encoder choices are the classic formats'.
TEST(TodayPresets, BitRateAndEncoderChoicesStayWithTheClassicFormats) {
  // MP4 H.264 ignores the bit rate and encoder choices: it keeps libx264 with no tag, no video bit
  // rate, and aac at its own 160000. Size and channel choices still apply. Switching the same
  // choices to AVI makes them count: 96000 bit/s, "DIVX" and libmp3lame.
  OutputChoices choices = with_format(Format::MP4H264);
  choices.set_video_bit_rate = choices.set_audio_bit_rate = true;
  choices.video_bit_rate_text = choices.audio_bit_rate_text = "96";
  choices.video_encoder = FindCaption(video_encoder_captions(), "DivX");
  choices.audio_encoder = FindCaption(audio_encoder_captions(), "MP3");
  choices.frame_size = FindFrameSize("qvga");
  choices.audio_channels = 1;
  TOutputOptions out = output_for(choices);
  EXPECT_EQ(out.VideoCodec, "libx264");
  EXPECT_EQ(out.VideoTag, "");
  EXPECT_EQ(out.VideoBitRate, -1);
  EXPECT_EQ(out.AudioCodec, "aac");
  EXPECT_EQ(out.AudioBitRate, 160000);
  EXPECT_EQ(out.FrameSize, "320x240"); // size and channels apply
  EXPECT_EQ(out.AudioChannels, 1);
  choices.format = Format::AVI;
  out = output_for(choices);
  EXPECT_EQ(out.VideoBitRate, 96000);
  EXPECT_EQ(out.VideoTag, "DIVX");
  EXPECT_EQ(out.AudioCodec, "libmp3lame");
}

// For today's formats with video, Keep clears DisableSubtitle and adds "all_subtitles=1", while
// None disables subtitles. "all_audio_tracks=1" appears for these video formats except WebM VP9.
// Sound-only formats and classic formats keep neither, and classic formats always disable
// subtitles.
TEST(TodayPresets, SubtitlesAndAudioTracks) {
  struct Case {
    Format format;
    SubtitleChoice subtitles;
    bool kept, all_audio;
  } cases[] = {
      {Format::MP4H264, SubtitleChoice::Keep, true, true},
      {Format::MP4H264, SubtitleChoice::None, false, true},
      {Format::MP4H265, SubtitleChoice::Keep, true, true},
      {Format::WebMVP9, SubtitleChoice::Keep, true, false},
      {Format::MKVAV1, SubtitleChoice::Keep, true, true},
      {Format::RemuxMKV, SubtitleChoice::Keep, true, true},
      {Format::RemuxMP4, SubtitleChoice::None, false, true},
      {Format::Opus, SubtitleChoice::Keep, false, false}, // sound only
      {Format::M4A, SubtitleChoice::Keep, false, false},
      {Format::MKV, SubtitleChoice::Keep, false, false}, // the classic formats as specified
      {Format::MP4, SubtitleChoice::Keep, false, false},
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.subtitles = c.subtitles;
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(FormatName(c.format) + " " + subtitle_names()[static_cast<int>(c.subtitles)]);
    EXPECT_EQ(out.DisableSubtitle, !c.kept);
    EXPECT_EQ(has_line(out, "all_subtitles=1"), c.kept);
    EXPECT_EQ(has_line(out, "all_audio_tracks=1"), c.all_audio);
  }
  // Keep is the default choice, and FindCaption matches "NONE" against subtitle_names without
  // regard to case.
  EXPECT_EQ(OutputChoices{}.subtitles, SubtitleChoice::Keep);
  EXPECT_EQ(FindCaption(subtitle_names(), "NONE"), static_cast<int>(SubtitleChoice::None));
}

// A remux copies both streams and names a fallback encoder for each copied stream. A choice that
// changes the picture (size, frame rate, aspect) makes video encode with libx264. A choice that
// changes the sound makes audio encode with aac. Volume text 256 counts as no change, so the audio
// is still copied.
TEST(TodayPresets, ARemuxConvertsOnlyTheStreamsAChoiceChanges) {
  struct Case {
    std::string what;
    void (*choose)(OutputChoices &);
    std::string video_codec, audio_codec;
  } cases[] = {
      {"nothing", [](OutputChoices &) {}, "copy", "copy"},
      {"size", [](OutputChoices &c) { c.custom_frame_size = "640x360"; }, "libx264", "copy"},
      {"frame rate", [](OutputChoices &c) { c.frame_rate_text = "50"; }, "libx264", "copy"},
      {"aspect", [](OutputChoices &c) { c.aspect = 2; }, "libx264", "copy"},
      {"channels", [](OutputChoices &c) { c.audio_channels = 1; }, "copy", "aac"},
      {"sample rate", [](OutputChoices &c) { c.sample_rate_hz = 48000; }, "copy", "aac"},
      {"volume", [](OutputChoices &c) { c.adjust_volume = true, c.volume_text = "512"; }, "copy",
       "aac"},
      {"unchanged volume", [](OutputChoices &c) { c.adjust_volume = true, c.volume_text = "256"; },
       "copy", "copy"},
      {"loudness", [](OutputChoices &c) { c.loudness = LoudnessChoice::EBU; }, "copy", "aac"},
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(Format::RemuxMKV);
    c.choose(choices);
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(out.VideoCodec, c.video_codec);
    EXPECT_EQ(out.AudioCodec, c.audio_codec);
    // A fallback line appears only while its stream is still copied. Once a choice forces
    // conversion, the codec is named directly and its fallback line goes.
    EXPECT_EQ(has_line(out, "vcopy_fallback=libx264"), c.video_codec == "copy");
    EXPECT_EQ(has_line(out, "acopy_fallback=aac"), c.audio_codec == "copy");
  }
}

// Loudness adds "loudness=<target>": -23 for EBU and -14 for Streaming. Every format with sound
// gets the line, classic ones included. M2V, which holds video only, gets none, and Off has target
// 0.
TEST(TodayPresets, LoudnessSetsTheEngineTarget) {
  struct Case {
    Format format;
    LoudnessChoice loudness;
    std::string line; // "" : no loudness option
  } cases[] = {
      {Format::MP4H264, LoudnessChoice::Off, ""},
      {Format::MP4H264, LoudnessChoice::EBU, "loudness=-23"},
      {Format::Opus, LoudnessChoice::Streaming, "loudness=-14"},
      {Format::AVI, LoudnessChoice::EBU, "loudness=-23"}, // every format with sound
      {Format::MP3, LoudnessChoice::Streaming, "loudness=-14"},
      {Format::M2V, LoudnessChoice::EBU, ""}, // no sound
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.loudness = c.loudness;
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(FormatName(c.format) + " " + loudness_names()[static_cast<int>(c.loudness)]);
    // names_option checks by name alone, so the line must be absent whatever its value when no
    // target applies.
    EXPECT_EQ(names_option(out, "loudness"), !c.line.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(out, c.line)) << out.ExtOptions;
    }
  }
  EXPECT_EQ(loudness_captions().size(), loudness_names().size());
  EXPECT_EQ(LoudnessTarget(LoudnessChoice::Off), 0);
}

// sample_rate_hz, frame_rate_text and custom_frame_size take free values in place of list indexes.
// "23.976" becomes the exact fraction "24000/1001", "29.97" becomes "30000/1001" and "59.94"
// becomes "60000/1001", while whole numbers stay as written. Values that are refused, such as
// 12345 Hz, "7" or an odd width, leave -1 or empty. Flash and 3GP still apply their own rates and
// size over these.
TEST(TodayPresets, WideRatesAndCustomSizesReplaceTheClassicIndexes) {
  struct Case {
    Format format;
    int sample_rate_hz;
    std::string frame_rate_text, custom_size;
    int32_t sample_rate;
    std::string frame_rate, frame_size;
  } cases[] = {
      {Format::AVI, 48000, "23.976", "1280x720", 48000, "24000/1001", "1280x720"},
      {Format::MP4H264, 96000, "29.97", "320 x 180", 96000, "30000/1001", "320x180"},
      {Format::MKVAV1, 32000, "59.94", "", 32000, "60000/1001", ""},
      {Format::AVI, 12345, "7", "641x480", -1, "", ""},            // not in the lists, odd: not set
      {Format::FLV, 48000, "60", "", 22050, "60", ""},             // Flash keeps its own rates
      {Format::ThreeGP, 48000, "", "640x480", 8000, "", "128x96"}, // the preset's own
  };
  for (const Case &c : cases) {
    OutputChoices choices = with_format(c.format);
    choices.sample_rate_hz = c.sample_rate_hz;
    choices.frame_rate_text = c.frame_rate_text;
    choices.custom_frame_size = c.custom_size;
    const TOutputOptions out = output_for(choices);
    SCOPED_TRACE(FormatName(c.format) + " " + std::to_string(c.sample_rate_hz));
    EXPECT_EQ(out.AudioSampleRate, c.sample_rate);
    EXPECT_EQ(out.FrameRate, c.frame_rate);
    EXPECT_EQ(out.FrameSize, c.frame_size);
  }
  // A wider value wins over the classic index.
  OutputChoices both = with_format(Format::AVI);
  both.sample_rate = FindCaption(sample_rate_captions(), "22050");
  both.sample_rate_hz = 48000;
  both.frame_rate = FindCaption(frame_rate_captions(), "10");
  both.frame_rate_text = "50";
  both.frame_size = FindFrameSize("vga");
  both.custom_frame_size = "200x100";
  const TOutputOptions out = output_for(both);
  EXPECT_EQ(out.AudioSampleRate, 48000);
  EXPECT_EQ(out.FrameRate, "50");
  EXPECT_EQ(out.FrameSize, "200x100");
}

// ParseFrameSize accepts "WxH" with x or X and spaces around the numbers. Both sides must be even
// and positive: 2 and 16384 are accepted, while 0, 641 and 16386 are refused. Any other shape
// gives an empty optional.
TEST(TodayPresets, CustomFrameSizesAreEvenSidesWithinLimits) {
  struct Case {
    std::string text;
    std::optional<std::string> size;
  } cases[] = {
      {"1280x720", "1280x720"},
      {"1280X720", "1280x720"},
      {" 64 x 48 ", "64x48"},
      {"2x2", "2x2"},
      {"16384x16384", "16384x16384"},
      {"641x480", {}},
      {"640x481", {}},
      {"0x480", {}},
      {"16386x2", {}},
      {"-640x480", {}},
      {"640x", {}},
      {"x480", {}},
      {"640*480", {}},
      {"vga", {}},
      {"", {}},
      {"640x480x2", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ParseFrameSize(c.text), c.size) << "'" << c.text << "'";
}

// ---- Output names -----------------------------------------------------------------------

TEST(PresetNaming, TheCounterSkipsNamesThatExist) {
  test::TempDir dir;
  const std::string input = dir.file("clip.avi");
  for (const char *name : {"clip_(new).avi", "clip_(new_1).avi"})
    std::ofstream(dir.file(name)) << "x";
  TOutputOptions out;
  // With no naming argument, the builder checks real files. "clip_(new).avi" and
  // "clip_(new_1).avi" exist, so the counter goes on to 2.
  BuildOutputOptions(with_format(Format::AVI), {input, ""}, out);
  EXPECT_EQ(out.FileName, dir.file("clip_(new_2).avi"));
  // Other formats' names do not collide.
  BuildOutputOptions(with_format(Format::IPod), {input, ""}, out);
  // The iPod suffix gives a different name, so the AVI files already there do not push its
  // counter.
  EXPECT_EQ(out.FileName, dir.file("clip_(new)_ipod.mp4"));
}

TEST(PresetNaming, NamesTakenByTheCallerAndAnOutputFolder) {
  TOutputOptions out;
  const OutputChoices avi = with_format(Format::AVI);
  // The output folder replaces the input's directory, even for a relative input. Only the last
  // extension is removed, so "take.two.mkv" gives the stem "take.two". An input without an
  // extension keeps its whole name and, with no folder, stays relative.
  BuildOutputOptions(avi, clip, out, taken_names({"/v/clip_(new).avi"}));
  EXPECT_EQ(out.FileName, "/v/clip_(new_1).avi");
  BuildOutputOptions(avi, clip, out, taken_names({}, "/out"));
  EXPECT_EQ(out.FileName, "/out/clip_(new).avi");
  BuildOutputOptions(avi, {"relative/take.two.mkv", ""}, out,
                     taken_names({"/out/take.two_(new).avi"}, "/out"));
  EXPECT_EQ(out.FileName, "/out/take.two_(new_1).avi");
  BuildOutputOptions(avi, {"noext", ""}, out, taken_names({}));
  EXPECT_EQ(out.FileName, "noext_(new).avi");
  // The callback here reports every name shorter than 12 characters as taken. "b_(new).x" has 9
  // and "b_(new_1).x" to "b_(new_9).x" have 11, so the first free candidate is "b_(new_10).x" with
  // 12.
  EXPECT_EQ(NewOutputName("b", ".x", [](const std::string &n) { return n.size() < 12; }),
            "b_(new_10).x");
}

// A network address given as one names its output after its last name, in
// the output folder or the current one, and is opened as an address.
TEST(PresetNaming, AnAddressNamesItsOutputByItsLastName) {
  const OutputChoices mp3 = with_format(Format::MP3);
  const struct {
    std::string url, folder, output;
  } cases[] = {
      {"http://host/dir/show.mkv?token=1#t=5", "/out", "/out/show_(new).mp3"},
      {"rtsp://camera:554/", "", "./stream_(new).mp3"},
      {"https://host/a.b.ts", "", "./a.b_(new).mp3"},
  };
  for (const auto &c : cases) {
    TOutputOptions out;
    BuildOutputOptions(mp3, {c.url, "", true}, out, taken_names({}, c.folder));
    EXPECT_EQ(out.FileName, c.output) << c.url;
    // An address adds "url=1" on its own line after "vn=1". Without the flag, even "http:clip.mkv"
    // is a local file and gets no such line.
    EXPECT_EQ(input_for(mp3, {c.url, "", true}).ExtOptions, "vn=1\nurl=1") << c.url;
  }
  EXPECT_EQ(input_for(mp3, {"http:clip.mkv", ""}).ExtOptions, "vn=1"); // a local file
}

// ---- Look-ups -------------------------------------------------------------------------

TEST(PresetLookups, FormatsSizesAndCaptionsAreFoundWithoutCase) {
  // FindFormat matches classic short names without regard to case; unknown or empty text finds
  // nothing. FindFrameSize accepts a whole item, its size part or its name, and returns the index
  // into frame_size_items. "auto" is 0 and anything not listed is -1. FindCaption gives -1 for a
  // missing caption, and 48000 is not among the classic sample rates.
  EXPECT_EQ(FindFormat("IPOD"), Format::IPod);
  EXPECT_EQ(FindFormat("3gp"), Format::ThreeGP);
  EXPECT_EQ(FindFormat("rm10"), Format::RM10);
  EXPECT_FALSE(FindFormat("mpeg").has_value());
  EXPECT_FALSE(FindFormat("").has_value());

  EXPECT_EQ(frame_size_items()[FindFrameSize("vga")], "640x480 - vga");
  EXPECT_EQ(FindFrameSize("640x480"), FindFrameSize("VGA"));
  EXPECT_EQ(FindFrameSize("1920x1080 - hd1080"), FindFrameSize("hd1080"));
  EXPECT_EQ(FindFrameSize("auto"), 0);
  for (const char *bad : {"641x480", "abc", "", "640x"})
    EXPECT_EQ(FindFrameSize(bad), -1) << bad;

  EXPECT_EQ(FindCaption(norm_captions(), "ntsc"), 2);
  EXPECT_EQ(FindCaption(sample_rate_captions(), "44100"), 4);
  EXPECT_EQ(FindCaption(sample_rate_captions(), "48000"), -1);
}

// ParseNumber accepts leading spaces, one optional sign and decimal digits with nothing after
// them, within int32. 2147483647 fits, one more does not, and hex, exponents and trailing spaces
// are refused.
TEST(PresetLookups, NumbersAreDecimalIntegersOf32Bits) {
  struct Case {
    std::string text;
    std::optional<int32_t> value;
  } cases[] = {
      {"256", 256},       {"  12", 12}, {"-5", -5},  {"+7", 7},    {"12 ", {}},
      {"1e3", {}},        {"", {}},     {"+-1", {}}, {"0x10", {}}, {"2147483647", 2147483647},
      {"2147483648", {}}, {"abc", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ParseNumber(c.text), c.value) << "'" << c.text << "'";
}

// ---- Against the bound libraries -----------------------------------------------------

// Each choice of every format must come out with encoders the libraries have:
// those the record names, and the container's defaults for the rest.
TEST(PresetLibraries, EveryEncoderAFormatNeedsIsAvailable) {
  // The libraries must be loaded before any lav call. Each classic format is built once per audio
  // encoder index, with the video encoder index cycling in step through its own list.
  test::load_libraries();
  for (int f = 0; f < format_count; ++f) {
    for (int a = 0; a < static_cast<int>(audio_encoder_captions().size()); ++a) {
      OutputChoices choices = with_format(static_cast<Format>(f));
      choices.audio_encoder = a;
      choices.video_encoder = a % static_cast<int>(video_encoder_captions().size());
      const TOutputOptions out = output_for(choices);
      const std::string name = FormatName(choices.format);
      // A named FileFormat picks the container directly; otherwise the output file name guesses
      // it. An empty codec name means the container's default encoder is looked up by ID.
      const AVOutputFormat *container =
          out.FileFormat.empty() ? lav::av_guess_format(nullptr, out.FileName.c_str(), nullptr)
                                 : lav::av_guess_format(out.FileFormat.c_str(), nullptr, nullptr);
      ASSERT_NE(container, nullptr) << name;
      // Video is checked only for formats with video whose container has a default video codec, so
      // audio-only formats pass even if their container could hold video.
      if (!IsAudioOnly(choices.format) && container->video_codec != AV_CODEC_ID_NONE) {
        const AVCodec *video = out.VideoCodec.empty()
                                   ? lav::avcodec_find_encoder(container->video_codec)
                                   : lav::avcodec_find_encoder_by_name(out.VideoCodec.c_str());
        EXPECT_NE(video, nullptr) << name << " video " << out.VideoCodec;
      }
      if (container->audio_codec != AV_CODEC_ID_NONE) {
        const AVCodec *audio = out.AudioCodec.empty()
                                   ? lav::avcodec_find_encoder(container->audio_codec)
                                   : lav::avcodec_find_encoder_by_name(out.AudioCodec.c_str());
        EXPECT_NE(audio, nullptr) << name << " audio " << out.AudioCodec;
      }
    }
  }
}

TEST(PresetLibraries, TheBuilderNamesTheFileItsProbeHasOpen) {
  test::load_libraries();
  test::TempDir dir;
  // A 0.2-second PCM WAV written to the temporary folder gives the probe a real file to open.
  test::ClipSpec spec = test::wav_pcm(dir.file("tone.wav"));
  spec.seconds = 0.2;
  test::write_clip(spec);
  TAVProbe probe;
  ASSERT_TRUE(probe.OpenMedia(spec.path)) << probe.LastError;
  // The builder takes the path from the probe. The output lands beside "tone.wav" as
  // "tone_(new).mp3", and the input record keeps the path with "vn=1" because MP3 is sound only.
  OutputOptionsBuilder builder;
  builder.choices.format = Format::MP3;
  builder.SetProbe(probe);
  probe.CloseMedia(); // the builder keeps what it needs
  TOutputOptions out;
  TInputOptions in;
  builder.BuildOutputOptions(out);
  builder.BuildInputOptions(in);
  EXPECT_EQ(out.FileName, dir.file("tone_(new).mp3"));
  EXPECT_EQ(in.FileName, spec.path);
  EXPECT_EQ(in.ExtOptions, "vn=1");
  EXPECT_EQ(builder.FormatName(), "mp3");
}

} // namespace
