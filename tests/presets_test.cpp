// The output choices and format presets: the records they build for a file,
// the output names, the look-ups by text, and that every encoder they need
// is in the bound libraries.
#include "presets/presets.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace tavelo;
using namespace tavelo::presets;

namespace {

const SourceFile clip{"/v/clip.avi", ""};

// Naming that sees only the names given as taken, never the disk.
OutputNaming taken_names(std::set<std::string> names, std::string folder = "") {
  return {std::move(folder), [names](const std::string &name) { return names.count(name) > 0; }};
}

TOutputOptions output_for(const OutputChoices &choices, const SourceFile &source = clip) {
  TOutputOptions options;
  options.AudioCodec = "left over"; // the builder starts from the defaults
  BuildOutputOptions(choices, source, options, taken_names({}));
  return options;
}

TInputOptions input_for(const OutputChoices &choices, const SourceFile &source = clip) {
  TInputOptions options;
  options.StartTime = 1234;
  BuildInputOptions(choices, source, options);
  return options;
}

OutputChoices with_format(Format format) {
  OutputChoices choices;
  choices.format = format;
  return choices;
}

// ---- Records ------------------------------------------------------------------------

TEST(PresetRecords, DefaultChoicesGiveTheIPodPresetNextToTheInput) {
  OutputChoices choices;
  const TOutputOptions out = output_for(choices);
  EXPECT_EQ(out.FileName, "/v/clip_(new)_ipod.mp4");
  EXPECT_EQ(out.FileExt, "_ipod.mp4");
  EXPECT_EQ(out.VideoCodec, "mpeg4");
  EXPECT_EQ(out.AudioCodec, "aac"); // stands in for libfaac
  EXPECT_EQ(out.FrameSize, "320x240");
  EXPECT_TRUE(out.DisableSubtitle);
  EXPECT_EQ(out.Timestamp, 0.0);
  EXPECT_TRUE(out.FileFormat.empty());
  EXPECT_EQ(out.TargetType, 0);
  for (int32_t field : {out.AudioChannels, out.AudioSampleRate, out.AudioVolume, out.AudioBitRate,
                        out.VideoBitRate})
    EXPECT_EQ(field, -1);
  EXPECT_EQ(FormatName(choices), "ipod");

  const TInputOptions in = input_for(choices);
  EXPECT_EQ(in.FileName, "/v/clip.avi");
  EXPECT_TRUE(in.FileFormat.empty());
  EXPECT_TRUE(in.ExtOptions.empty());
  EXPECT_EQ(in.StartTime, -1); // built from the defaults
  EXPECT_EQ(input_for(choices, {"/v/clip.raw", "rawvideo"}).FileFormat, "rawvideo");
}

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
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(format_count));
  for (const Case &c : cases) {
    const OutputChoices choices = with_format(c.format);
    const TOutputOptions out = output_for(choices);
    EXPECT_EQ(FormatName(choices), c.name);
    EXPECT_EQ(out.FileExt, c.suffix) << c.name;
    EXPECT_EQ(out.FileName, "/v/clip_(new)" + c.suffix) << c.name;
    EXPECT_TRUE(out.DisableSubtitle) << c.name;
    EXPECT_EQ(input_for(choices).ExtOptions, c.audio_only ? "vn=1" : "") << c.name;
    EXPECT_EQ(IsAudioOnly(c.format), c.audio_only) << c.name;
    EXPECT_EQ(out.DisableVideo, c.format == Format::WMA) << c.name;
    // A raw video file holds its one stream.
    EXPECT_EQ(out.DisableAudio, c.format == Format::M1V || c.format == Format::M2V) << c.name;
  }
  EXPECT_THROW(output_for(with_format(static_cast<Format>(format_count))), std::out_of_range);
}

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
    EXPECT_EQ(out.FileFormat, c.file_format) << name;
    EXPECT_EQ(out.VideoCodec, c.video_codec) << name;
    EXPECT_EQ(out.AudioCodec, c.audio_codec) << name;
    EXPECT_EQ(out.FrameSize, c.frame_size) << name;
    EXPECT_EQ(out.FrameRate, c.frame_rate) << name;
    EXPECT_EQ(out.AudioSampleRate, c.sample_rate) << name;
  }
}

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

// ---- Output names -----------------------------------------------------------------------

TEST(PresetNaming, TheCounterSkipsNamesThatExist) {
  test::TempDir dir;
  const std::string input = dir.file("clip.avi");
  for (const char *name : {"clip_(new).avi", "clip_(new_1).avi"})
    std::ofstream(dir.file(name)) << "x";
  TOutputOptions out;
  BuildOutputOptions(with_format(Format::AVI), {input, ""}, out);
  EXPECT_EQ(out.FileName, dir.file("clip_(new_2).avi"));
  // Other formats' names do not collide.
  BuildOutputOptions(with_format(Format::IPod), {input, ""}, out);
  EXPECT_EQ(out.FileName, dir.file("clip_(new)_ipod.mp4"));
}

TEST(PresetNaming, NamesTakenByTheCallerAndAnOutputFolder) {
  TOutputOptions out;
  const OutputChoices avi = with_format(Format::AVI);
  BuildOutputOptions(avi, clip, out, taken_names({"/v/clip_(new).avi"}));
  EXPECT_EQ(out.FileName, "/v/clip_(new_1).avi");
  BuildOutputOptions(avi, clip, out, taken_names({}, "/out"));
  EXPECT_EQ(out.FileName, "/out/clip_(new).avi");
  BuildOutputOptions(avi, {"relative/take.two.mkv", ""}, out,
                     taken_names({"/out/take.two_(new).avi"}, "/out"));
  EXPECT_EQ(out.FileName, "/out/take.two_(new_1).avi");
  BuildOutputOptions(avi, {"noext", ""}, out, taken_names({}));
  EXPECT_EQ(out.FileName, "noext_(new).avi");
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
    EXPECT_EQ(input_for(mp3, {c.url, "", true}).ExtOptions, "vn=1\nurl=1") << c.url;
  }
  EXPECT_EQ(input_for(mp3, {"http:clip.mkv", ""}).ExtOptions, "vn=1"); // a local file
}

// ---- Look-ups -------------------------------------------------------------------------

TEST(PresetLookups, FormatsSizesAndCaptionsAreFoundWithoutCase) {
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
  test::load_libraries();
  for (int f = 0; f < format_count; ++f) {
    for (int a = 0; a < static_cast<int>(audio_encoder_captions().size()); ++a) {
      OutputChoices choices = with_format(static_cast<Format>(f));
      choices.audio_encoder = a;
      choices.video_encoder = a % static_cast<int>(video_encoder_captions().size());
      const TOutputOptions out = output_for(choices);
      const std::string name = FormatName(choices.format);
      const AVOutputFormat *container =
          out.FileFormat.empty() ? lav::av_guess_format(nullptr, out.FileName.c_str(), nullptr)
                                 : lav::av_guess_format(out.FileFormat.c_str(), nullptr, nullptr);
      ASSERT_NE(container, nullptr) << name;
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
  test::ClipSpec spec = test::wav_pcm(dir.file("tone.wav"));
  spec.seconds = 0.2;
  test::write_clip(spec);
  TAVProbe probe;
  ASSERT_TRUE(probe.OpenMedia(spec.path)) << probe.LastError;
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
