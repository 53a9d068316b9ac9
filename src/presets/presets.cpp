#include "presets/presets.h"

#include "binding/media_libraries.h"
#include "engine/output_target.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace tavelo::presets {
namespace {

// The encoder AAC audio gets. The libraries bound here have no libfaac; their
// own AAC encoder takes its place wherever AAC is asked for.
constexpr std::string_view aac_encoder = "aac";

// What a format sets on top of the user's choices. Empty texts and -1 leave
// the user's choice (or the engine's default) alone.
struct Preset {
  std::string_view caption{};
  std::string_view suffix{}; // empty: "." + the lower-case caption
  int target_type = 0;       // 1 VCD, 2 SVCD, 3 DVD: the suffix names the norm
  std::string_view file_format{};
  std::string_view video_codec{};
  std::string_view audio_codec{};
  std::string_view frame_size{};
  std::string_view frame_rate{};
  int audio_channels = -1;
  int audio_sample_rate = -1;
  int audio_bit_rate = -1;
  bool flash_sample_rates = false; // only 11025, 22050 and 44100 Hz; else 22050
  bool disable_video = false;
  bool disable_audio = false; // a raw video file holds one stream
  // The encoder used when the user leaves the audio encoder on "Auto",
  // because the container's own default encoder is not in the libraries.
  std::string_view auto_audio_codec{};
};

// In the order of Format.
const Preset preset_table[format_count] = {
    {.caption = "VCD", .target_type = 1},
    {.caption = "SVCD", .target_type = 2},
    {.caption = "DVD", .target_type = 3},
    // The 3GP muxer's default audio is AMR-NB, which has no encoder here.
    {.caption = "3GP",
     .frame_size = "128x96",
     .audio_channels = 1,
     .audio_sample_rate = 8000,
     .audio_bit_rate = 7400,
     .auto_audio_codec = aac_encoder},
    {.caption = "AVI"},
    {.caption = "FLV", .flash_sample_rates = true},
    {.caption = "iPod",
     .suffix = "_ipod.mp4",
     .video_codec = "mpeg4",
     .audio_codec = aac_encoder,
     .frame_size = "320x240"},
    {.caption = "MKV", .video_codec = "libx264"},
    {.caption = "MOV"},
    {.caption = "MP4"},
    {.caption = "OGG", .video_codec = "libtheora", .audio_codec = "flac"},
    {.caption = "PSP",
     .suffix = "_psp.mp4",
     .file_format = "psp",
     .video_codec = "mpeg4",
     .audio_codec = aac_encoder,
     .frame_rate = "15000/1001",
     .audio_sample_rate = 24000},
    {.caption = "RM10", .suffix = "_rv10.rm", .video_codec = "rv10"},
    {.caption = "RM20", .suffix = "_rv20.rm", .video_codec = "rv20"},
    {.caption = "SWF", .flash_sample_rates = true},
    {.caption = "WMV", .video_codec = "wmv2", .audio_codec = "wmav2"},
    {.caption = "M1V", .disable_audio = true},
    {.caption = "M2V", .disable_audio = true},
    {.caption = "AAC"},
    {.caption = "AC3"},
    {.caption = "MP2"},
    {.caption = "MP3"},
    {.caption = "WAV"},
    {.caption = "WMA", .audio_codec = "wmav2", .disable_video = true},
};

// Formats whose lower-case name occurs in this text write audio only.
constexpr std::string_view audio_only_names = "aac ac3 mp2 mp3 wav wma";

const Preset &preset_of(Format format) {
  const int index = static_cast<int>(format);
  if (index < 0 || index >= format_count)
    throw std::out_of_range("no output format " + std::to_string(index));
  return preset_table[index];
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// The caption of a choice, or nothing for "Auto" and indexes outside the list.
std::optional<std::string> chosen(const std::vector<std::string> &captions, int index) {
  if (index <= 0 || index >= static_cast<int>(captions.size())) return std::nullopt;
  return captions[index];
}

// A number text in kbit/s as bit/s; the fallback when it is not a number or
// the rate would not fit.
int32_t kilobits(const std::string &text, int32_t fallback) {
  const int64_t value = static_cast<int64_t>(ParseNumber(text).value_or(fallback)) * 1000;
  const bool fits =
      value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(fits ? value : int64_t{fallback} * 1000);
}

// Whether the bound libraries have XviD's own encoder; before they are
// loaded, the name is kept and the engine tells when it is missing.
bool xvid_encoder_bound() {
  return !binding::media_libraries_loaded() || lav::avcodec_find_encoder_by_name("libxvid");
}

// "DivX" also tags the stream; the tag stays when a preset replaces the codec
// (the engine drops it where the container would refuse it). "XviD" is XviD's
// own encoder, or MPEG-4 tagged as XviD where the libraries lack it.
void apply_video_encoder(int index, TOutputOptions &options) {
  switch (index) {
  case 1:
    options.VideoCodec = "mpeg4";
    options.VideoTag = "DIVX";
    break;
  case 2:
    if (xvid_encoder_bound()) {
      options.VideoCodec = "libxvid";
    } else {
      options.VideoCodec = "mpeg4";
      options.VideoTag = "XVID";
    }
    break;
  case 3:
    options.VideoCodec = "libx264";
    break;
  default:
    break;
  }
}

void apply_audio_encoder(int index, TOutputOptions &options) {
  static const std::string_view encoders[] = {"", aac_encoder, "ac3", "flac", "libmp3lame"};
  if (index > 0 && index < static_cast<int>(std::size(encoders)))
    options.AudioCodec = encoders[index];
}

void apply_audio_choices(const OutputChoices &choices, TOutputOptions &options) {
  if (chosen(channel_captions(), choices.audio_channels))
    options.AudioChannels = choices.audio_channels;
  if (auto rate = chosen(sample_rate_captions(), choices.sample_rate))
    options.AudioSampleRate = ParseNumber(*rate).value_or(22050);
  if (choices.adjust_volume) options.AudioVolume = ParseNumber(choices.volume_text).value_or(-1);
  if (choices.set_audio_bit_rate) options.AudioBitRate = kilobits(choices.audio_bit_rate_text, 64);
  apply_audio_encoder(choices.audio_encoder, options);
}

void apply_video_choices(const OutputChoices &choices, TOutputOptions &options) {
  if (auto item = chosen(frame_size_items(), choices.frame_size))
    options.FrameSize = item->substr(0, item->find(' '));
  if (auto rate = chosen(frame_rate_captions(), choices.frame_rate)) options.FrameRate = *rate;
  if (auto aspect = chosen(aspect_captions(), choices.aspect)) options.FrameAspectRatio = *aspect;
  if (choices.set_video_bit_rate) options.VideoBitRate = kilobits(choices.video_bit_rate_text, 200);
  apply_video_encoder(choices.video_encoder, options);
}

void set_if(std::string &field, std::string_view value) {
  if (!value.empty()) field = value;
}
void set_if(int32_t &field, int value) {
  if (value >= 0) field = value;
}

void apply_preset(const Preset &preset, int norm, TOutputOptions &options) {
  if (preset.target_type > 0) {
    options.TargetType = preset.target_type;
    options.TargetNorm = chosen(norm_captions(), norm) ? norm : 0;
    options.TargetDefaultNorm = 1;
  }
  set_if(options.FileFormat, preset.file_format);
  set_if(options.VideoCodec, preset.video_codec);
  set_if(options.AudioCodec, preset.audio_codec);
  if (options.AudioCodec.empty()) set_if(options.AudioCodec, preset.auto_audio_codec);
  set_if(options.FrameSize, preset.frame_size);
  set_if(options.FrameRate, preset.frame_rate);
  set_if(options.AudioChannels, preset.audio_channels);
  set_if(options.AudioSampleRate, preset.audio_sample_rate);
  set_if(options.AudioBitRate, preset.audio_bit_rate);
  if (preset.flash_sample_rates) {
    const int32_t rate = options.AudioSampleRate;
    if (rate != 11025 && rate != 22050 && rate != 44100) options.AudioSampleRate = 22050;
  }
  if (preset.disable_video) options.DisableVideo = true;
  if (preset.disable_audio) options.DisableAudio = true;
}

// The input's name without its extension, in the output folder when one is given.
std::string output_base(const SourceFile &source, const OutputNaming &naming) {
  if (source.url) {
    std::string name = source.file_name.substr(0, source.file_name.find_first_of("?#"));
    name = name.substr(name.find_last_of('/') + 1);
    if (name.empty()) name = "stream";
    const std::filesystem::path folder = naming.folder.empty() ? "." : naming.folder;
    return (folder / std::filesystem::path(name).replace_extension()).string();
  }
  std::filesystem::path input(source.file_name);
  if (naming.folder.empty()) return input.replace_extension().string();
  return (std::filesystem::path(naming.folder) / input.filename().replace_extension()).string();
}

} // namespace

// ---- Captions ------------------------------------------------------------------------

const std::vector<std::string> &format_captions() {
  static const std::vector<std::string> captions = [] {
    std::vector<std::string> out;
    for (const Preset &preset : preset_table)
      out.emplace_back(preset.caption);
    return out;
  }();
  return captions;
}

const std::vector<std::string> &norm_captions() {
  static const std::vector<std::string> captions{"Auto", "PAL", "NTSC"};
  return captions;
}

const std::vector<std::string> &channel_captions() {
  static const std::vector<std::string> captions{"Auto", "Mono", "Stereo"};
  return captions;
}

const std::vector<std::string> &sample_rate_captions() {
  static const std::vector<std::string> captions{"Auto", "8000", "11025", "22050", "44100"};
  return captions;
}

const std::vector<std::string> &frame_size_items() {
  static const std::vector<std::string> items{
      "Auto - Original",    "128x96 - sqcif",     "176x144 - qcif",     "352x288 - cif",
      "704x576 - 4cif",     "160x120 - qqvga",    "320x240 - qvga",     "640x480 - vga",
      "800x600 - svga",     "1024x768 - xga",     "1600x1200 - uxga",   "2048x1536 - qxga",
      "1280x1024 - sxga",   "2560x2048 - qsxga",  "5120x4096 - hsxga",  "852x480 - wvga",
      "1366x768 - wxga",    "1600x1024 - wsxga",  "1920x1200 - wuxga",  "2560x1600 - woxga",
      "3200x2048 - wqsxga", "3840x2400 - wquxga", "6400x4096 - whsxga", "7680x4800 - whuxga",
      "320x200 - cga",      "640x350 - ega",      "852x480 - hd480",    "1280x720 - hd720",
      "1920x1080 - hd1080"};
  return items;
}

const std::vector<std::string> &frame_rate_captions() {
  static const std::vector<std::string> captions{"Auto", "10", "15", "25", "30"};
  return captions;
}

const std::vector<std::string> &aspect_captions() {
  static const std::vector<std::string> captions{"Auto", "4:3", "16:9", "37:20", "47:20"};
  return captions;
}

const std::vector<std::string> &audio_encoder_captions() {
  static const std::vector<std::string> captions{"Auto", "AAC", "AC3", "FLAC", "MP3"};
  return captions;
}

const std::vector<std::string> &video_encoder_captions() {
  static const std::vector<std::string> captions{"Auto", "DivX", "XviD", "X264"};
  return captions;
}

// ---- Records -------------------------------------------------------------------------

SourceFile SourceOf(const TCustomAVProbe &probe) {
  return {probe.GetFileName(), probe.ForcedFormat};
}

bool IsAudioOnly(Format format) {
  return audio_only_names.find(FormatName(format)) != std::string_view::npos;
}

void BuildInputOptions(const OutputChoices &choices, const SourceFile &source,
                       TInputOptions &options) {
  options = TInputOptions{};
  options.FileName = source.file_name;
  options.FileFormat = source.forced_format;
  std::vector<std::string> lines;
  if (IsAudioOnly(choices.format)) lines.emplace_back("vn=1");
  if (source.url) lines.emplace_back("url=1");
  for (const std::string &line : lines)
    options.ExtOptions += (options.ExtOptions.empty() ? "" : "\n") + line;
}

void BuildOutputOptions(const OutputChoices &choices, const SourceFile &source,
                        TOutputOptions &options, const OutputNaming &naming) {
  const Preset &preset = preset_of(choices.format);
  options = TOutputOptions{};
  apply_audio_choices(choices, options);
  apply_video_choices(choices, options);
  apply_preset(preset, choices.norm, options);
  options.Timestamp = 0;
  options.FileExt = OutputSuffix(choices.format, options.TargetNorm);
  const auto taken = naming.taken ? naming.taken : output_name_taken;
  options.FileName = NewOutputName(output_base(source, naming), options.FileExt, taken);
  options.DisableSubtitle = true;
}

std::string FormatName(Format format) { return lower(preset_of(format).caption); }

std::string FormatName(const OutputChoices &choices) { return FormatName(choices.format); }

std::string OutputSuffix(Format format, int target_norm) {
  const Preset &preset = preset_of(format);
  if (preset.target_type > 0) {
    const char *norm = target_norm == 1 ? "pal" : target_norm == 2 ? "ntsc" : "auto";
    return "_" + FormatName(format) + "_" + norm + ".mpg";
  }
  if (!preset.suffix.empty()) return std::string(preset.suffix);
  return "." + FormatName(format);
}

std::string NewOutputName(const std::string &base, const std::string &suffix,
                          const std::function<bool(const std::string &)> &taken) {
  std::string name = base + "_(new)" + suffix;
  for (int n = 1; taken(name); ++n)
    name = base + "_(new_" + std::to_string(n) + ")" + suffix;
  return name;
}

// ---- Look-ups --------------------------------------------------------------------------

int FindCaption(const std::vector<std::string> &captions, std::string_view text) {
  for (std::size_t i = 0; i < captions.size(); ++i)
    if (same_text(captions[i], text)) return static_cast<int>(i);
  return -1;
}

std::optional<Format> FindFormat(std::string_view name) {
  const int index = FindCaption(format_captions(), name);
  if (index < 0) return std::nullopt;
  return static_cast<Format>(index);
}

int FindFrameSize(std::string_view text) {
  const auto &items = frame_size_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string &item = items[i];
    const std::size_t dash = item.find(" - ");
    if (same_text(item, text) || same_text(item.substr(0, dash), text) ||
        same_text(item.substr(dash + 3), text))
      return static_cast<int>(i);
  }
  return -1;
}

std::optional<int32_t> ParseNumber(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= ' ')
    ++start;
  text.remove_prefix(start);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace tavelo::presets
