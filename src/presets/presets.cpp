/*
 * Turns a user's output choices and a source file into the engine's input and output option
 * records, and serves the caption lists the choices are picked from. A table of presets, one per
 * Format in Format's order, is applied on top of the user's sound, picture, rate and encoder
 * choices; today's formats then add quality, subtitle, audio-track and remux options as ExtOptions
 * lines. BuildOutputOptions fixes the order: user choices first, so the preset overrides them,
 * then loudness, then the file name, then today's additions, which read the codecs and sizes
 * already set. Look-ups match captions and names regardless of ASCII case.
 */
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
  // -1 means unset here; set_if(int32_t&) copies only values of 0 and above.
  int audio_channels = -1;
  int audio_sample_rate = -1;
  int audio_bit_rate = -1;
  bool flash_sample_rates = false; // only 11025, 22050 and 44100 Hz; else 22050
  bool disable_video = false;
  bool disable_audio = false; // a raw video file holds one stream
  // The encoder used when the user leaves the audio encoder on "Auto",
  // because the container's own default encoder is not in the libraries.
  std::string_view auto_audio_codec{};
  // Besides dropping video, it keeps subtitles off in apply_today and adds vn=1 to the input
  // options.
  bool audio_only = false; // the input's video is dropped

  // ---- Today's formats -----------------------------------------------------
  std::string_view name{};    // the command-line name; empty: the lower-case caption
  // Also selects apply_today in BuildOutputOptions, and QualityOf reports a scale only for these
  // formats.
  bool today = false;         // subtitles kept on request, a quality instead of a bit rate
  std::string_view options{}; // engine options of the container, one per line
  bool all_audio = false;     // every audio track, each converted
  // Streams are copied; video_codec and audio_codec convert those the
  // container cannot hold (and those the user's choices change).
  bool remux = false;
};

// The encoders that take a quality rather than a bit rate: their scale and
// what else they are set up with. Their own defaults leave the bit rate at 0,
// so the quality decides.
struct QualityEncoder {
  std::string_view encoder;
  // low and high bound the crf values taken from the user; preset is used for anything outside
  // them.
  QualityScale scale;
  // Extra engine options, one per line, appended after the crf line.
  std::string_view options;
};
// Looked up by the preset's video_codec; a preset whose codec is not listed gets no crf option.
const QualityEncoder quality_encoders[] = {
    // 8-bit 4:2:0 is what devices play; x264 then chooses the High profile.
    {"libx264", {0, 51, 23}, "preset=medium\npix_fmt=yuv420p"},
    {"libx265", {0, 51, 28}, "pix_fmt=yuv420p\nx265-params=log-level=error"},
    {"libvpx-vp9", {0, 63, 32}, "row-mt=1"},
    {"libsvtav1", {0, 63, 35}, "preset=8"},
};

// In the order of Format.
const Preset preset_table[all_format_count] = {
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
    {.caption = "AAC", .audio_only = true},
    {.caption = "AC3", .audio_only = true},
    {.caption = "MP2", .audio_only = true},
    {.caption = "MP3", .audio_only = true},
    {.caption = "WAV", .audio_only = true},
    {.caption = "WMA", .audio_codec = "wmav2", .disable_video = true, .audio_only = true},
    // Today's formats.
    {.caption = "MP4 H.264",
     .suffix = "_h264.mp4",
     .video_codec = "libx264",
     .audio_codec = aac_encoder,
     .audio_bit_rate = 160000,
     .name = "h264",
     .today = true,
     .options = "movflags=+faststart",
     .all_audio = true},
    {.caption = "MP4 H.265",
     .suffix = "_h265.mp4",
     .video_codec = "libx265",
     .audio_codec = aac_encoder,
     .audio_bit_rate = 160000,
     .name = "h265",
     .today = true,
     .options = "vtag=hvc1",
     .all_audio = true},
    {.caption = "WebM VP9",
     .suffix = ".webm",
     .video_codec = "libvpx-vp9",
     .audio_codec = "libopus",
     .audio_bit_rate = 128000,
     .name = "webm",
     .today = true},
    {.caption = "MKV AV1",
     .suffix = "_av1.mkv",
     .video_codec = "libsvtav1",
     .audio_codec = "libopus",
     .audio_bit_rate = 128000,
     .name = "av1",
     .today = true,
     .all_audio = true},
    {.caption = "Opus",
     .suffix = ".opus",
     .audio_codec = "libopus",
     .audio_bit_rate = 128000,
     .audio_only = true,
     .today = true},
    {.caption = "FLAC",
     .suffix = ".flac",
     .audio_codec = "flac",
     .audio_only = true,
     .today = true},
    {.caption = "M4A",
     .suffix = ".m4a",
     .audio_codec = aac_encoder,
     .audio_bit_rate = 192000,
     .audio_only = true,
     .today = true},
    {.caption = "Remux MKV",
     .suffix = "_remux.mkv",
     .video_codec = "libx264",
     .audio_codec = aac_encoder,
     .audio_bit_rate = 160000,
     .name = "remux-mkv",
     .today = true,
     .all_audio = true,
     .remux = true},
    {.caption = "Remux MP4",
     .suffix = "_remux.mp4",
     .video_codec = "libx264",
     .audio_codec = aac_encoder,
     .audio_bit_rate = 160000,
     .name = "remux-mp4",
     .today = true,
     .all_audio = true,
     .remux = true},
};

// Guards the table index, so a Format outside the table throws std::out_of_range instead of
// reading past preset_table.
const Preset &preset_of(Format format) {
  const int index = static_cast<int>(format);
  if (index < 0 || index >= all_format_count)
    throw std::out_of_range("no output format " + std::to_string(index));
  return preset_table[index];
}

// Lowers only ASCII A to Z, independent of the C locale; other bytes, including UTF-8, pass
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// lower keeps lengths, so unequal sizes can never match and the size test just skips the two
// copies.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// The caption of a choice, or nothing for "Auto" and indexes outside the list.
std::optional<std::string> chosen(const std::vector<std::string> &captions, int index) {
  // Index 0 is the "Auto" entry of each caption list, so it counts as no choice, as do negative
  // indexes.
  if (index <= 0 || index >= static_cast<int>(captions.size())) return std::nullopt;
  return captions[index];
}

// A number text in kbit/s as bit/s; the fallback when it is not a number or
// the rate would not fit.
int32_t kilobits(const std::string &text, int32_t fallback) {
  // The product is taken in 64 bits so it cannot overflow before the fit check; e.g. "3000000"
  // gives 3 000 000 000, which exceeds int32_t, so fallback times 1000 is returned.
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
  // Index follows video_encoder_captions: 1 DivX, 2 XviD, 3 X264; 0 (Auto) and any other index
  // leave the codec as it is.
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
  // Indexed like audio_encoder_captions; entry 0 is never used because index 0 means Auto.
  static const std::string_view encoders[] = {"", aac_encoder, "ac3", "flac", "libmp3lame"};
  if (index > 0 && index < static_cast<int>(std::size(encoders)))
    options.AudioCodec = encoders[index];
}

// The exact rate of a frame rate caption: the NTSC rates are 1000/1001 of
// the round ones.
std::string exact_frame_rate(const std::string &caption) {
  // Only these captions differ from their exact rate; any other caption, such as "25", is returned
  // unchanged.
  static const std::pair<std::string_view, std::string_view> ntsc[] = {
      {"23.976", "24000/1001"}, {"29.97", "30000/1001"}, {"59.94", "60000/1001"}};
  for (const auto &[text, rate] : ntsc)
    if (caption == text) return std::string(rate);
  return caption;
}

// Channels, sample rate and volume: every format takes them.
void apply_sound_choices(const OutputChoices &choices, TOutputOptions &options) {
  // Stores the index, not a count: Mono is 1 and Stereo 2, which are also their channel numbers.
  if (chosen(channel_captions(), choices.audio_channels))
    options.AudioChannels = choices.audio_channels;
  // Captions past "Auto" are all plain numbers, so the 22050 fallback only guards the parse.
  if (auto rate = chosen(sample_rate_captions(), choices.sample_rate))
    options.AudioSampleRate = ParseNumber(*rate).value_or(22050);
  // A wide-list rate, given in Hz, is applied after the short list and so overrides it; the test
  // for more than 0 excludes "Auto" and unknown rates (-1).
  if (FindCaption(wide_sample_rate_captions(), std::to_string(choices.sample_rate_hz)) > 0)
    options.AudioSampleRate = choices.sample_rate_hz;
  // An unparsable volume text gives -1, which changes_sound treats as unset.
  if (choices.adjust_volume) options.AudioVolume = ParseNumber(choices.volume_text).value_or(-1);
}

// Size, frame rate and aspect: every format takes them.
void apply_picture_choices(const OutputChoices &choices, TOutputOptions &options) {
  // Keeps the text before the first space, e.g. "352x288 - cif" gives "352x288".
  if (auto item = chosen(frame_size_items(), choices.frame_size))
    options.FrameSize = item->substr(0, item->find(' '));
  // A valid custom size overrides the list choice.
  if (auto size = ParseFrameSize(choices.custom_frame_size)) options.FrameSize = *size;
  if (auto rate = chosen(frame_rate_captions(), choices.frame_rate)) options.FrameRate = *rate;
  // The wide list overrides the short one and turns NTSC captions into their exact fractions.
  if (FindCaption(wide_frame_rate_captions(), choices.frame_rate_text) > 0)
    options.FrameRate = exact_frame_rate(choices.frame_rate_text);
  if (auto aspect = chosen(aspect_captions(), choices.aspect)) options.FrameAspectRatio = *aspect;
}

// Bit rates and encoders: the classic formats take them; today's formats
// name their encoders and use a quality.
void apply_rate_and_encoder_choices(const OutputChoices &choices, TOutputOptions &options) {
  // The text is in kbit/s; 64 and 200 kbit/s are the fallbacks when it is not a number or too
  // large.
  if (choices.set_audio_bit_rate) options.AudioBitRate = kilobits(choices.audio_bit_rate_text, 64);
  apply_audio_encoder(choices.audio_encoder, options);
  if (choices.set_video_bit_rate) options.VideoBitRate = kilobits(choices.video_bit_rate_text, 200);
  apply_video_encoder(choices.video_encoder, options);
}

// Empty preset texts and negative preset numbers mean "leave the user's choice"; these overloads
// keep that rule in one place.
void set_if(std::string &field, std::string_view value) {
  if (!value.empty()) field = value;
}
void set_if(int32_t &field, int value) {
  if (value >= 0) field = value;
}

void apply_preset(const Preset &preset, int norm, TOutputOptions &options) {
  if (preset.target_type > 0) {
    options.TargetType = preset.target_type;
    // "Auto" and indexes outside the list become 0; 1 is PAL and 2 NTSC, the same indexes
    // OutputSuffix reads.
    options.TargetNorm = chosen(norm_captions(), norm) ? norm : 0;
    options.TargetDefaultNorm = 1;
  }
  set_if(options.FileFormat, preset.file_format);
  set_if(options.VideoCodec, preset.video_codec);
  set_if(options.AudioCodec, preset.audio_codec);
  // auto_audio_codec fills in only when neither the user nor the preset chose an encoder, e.g. 3GP
  // then gets "aac".
  if (options.AudioCodec.empty()) set_if(options.AudioCodec, preset.auto_audio_codec);
  set_if(options.FrameSize, preset.frame_size);
  set_if(options.FrameRate, preset.frame_rate);
  set_if(options.AudioChannels, preset.audio_channels);
  set_if(options.AudioSampleRate, preset.audio_sample_rate);
  set_if(options.AudioBitRate, preset.audio_bit_rate);
  // Runs after both the user's and the preset's sample rates are set, so it checks the final
  // value; e.g. 48000 becomes 22050 while 44100 stays.
  if (preset.flash_sample_rates) {
    const int32_t rate = options.AudioSampleRate;
    if (rate != 11025 && rate != 22050 && rate != 44100) options.AudioSampleRate = 22050;
  }
  if (preset.disable_video) options.DisableVideo = true;
  if (preset.disable_audio) options.DisableAudio = true;
}

// Appends one or more lines to ExtOptions with a newline only between entries, so the first line
// has no leading break.
void add_option(TOutputOptions &options, std::string_view lines) {
  if (lines.empty()) return;
  if (!options.ExtOptions.empty()) options.ExtOptions += '\n';
  options.ExtOptions += lines;
}

const QualityEncoder *quality_encoder(std::string_view encoder) {
  for (const QualityEncoder &entry : quality_encoders)
    if (entry.encoder == encoder) return &entry;
  return nullptr;
}

// The encoder's quality set-up: the user's quality when it lies on the scale.
void apply_quality(const QualityEncoder &encoder, int quality, TOutputOptions &options) {
  const QualityScale &scale = encoder.scale;
  // E.g. for libx264 (0 to 51, preset 23) a quality of 60 gives crf=23 and 18 gives crf=18.
  const int value = quality >= scale.low && quality <= scale.high ? quality : scale.preset;
  add_option(options, "crf=" + std::to_string(value));
  add_option(options, encoder.options);
}

// Any picture choice means the video must be re-encoded, so a remux cannot copy it.
bool changes_pictures(const TOutputOptions &options) {
  return !options.FrameSize.empty() || !options.FrameRate.empty() ||
         !options.FrameAspectRatio.empty();
}

bool changes_sound(const TOutputOptions &options) {
  // A volume of 256 counts as unchanged, and a loudness line in ExtOptions forces conversion; this
  // relies on apply_loudness running before apply_today in BuildOutputOptions.
  return options.AudioChannels >= 0 || options.AudioSampleRate >= 0 ||
         (options.AudioVolume >= 0 && options.AudioVolume != 256) ||
         options.ExtOptions.find("loudness=") != std::string::npos;
}

// A remux copies what it can: a stream the user's choices change is
// converted, as is one the container cannot hold (the engine's fallback).
void apply_remux(TOutputOptions &options) {
  // The fallback line must be added before VideoCodec is overwritten, or it would name "copy"
  // instead of the encoder chosen so far.
  if (!changes_pictures(options)) {
    add_option(options, "vcopy_fallback=" + options.VideoCodec);
    options.VideoCodec = "copy";
  }
  if (!changes_sound(options)) {
    add_option(options, "acopy_fallback=" + options.AudioCodec);
    options.AudioCodec = "copy";
  }
}

// What today's formats add to their preset: the quality, the subtitles, the
// audio tracks and the copies of a remux.
void apply_today(const Preset &preset, const OutputChoices &choices, TOutputOptions &options) {
  add_option(options, preset.options);
  // Only the preset's own video codec is looked up; the user's encoder choice never reaches
  // today's formats.
  if (const QualityEncoder *encoder = quality_encoder(preset.video_codec))
    apply_quality(*encoder, choices.quality, options);
  const bool keep_subtitles = !preset.audio_only && choices.subtitles == SubtitleChoice::Keep;
  // Overrides the unconditional DisableSubtitle = true set earlier in BuildOutputOptions.
  options.DisableSubtitle = !keep_subtitles;
  if (keep_subtitles) add_option(options, "all_subtitles=1");
  if (preset.all_audio) add_option(options, "all_audio_tracks=1");
  if (preset.remux) apply_remux(options);
}

void apply_loudness(LoudnessChoice choice, TOutputOptions &options) {
  // A target of 0 means Off; an output with audio disabled gets no loudness option either.
  if (const int target = LoudnessTarget(choice); target != 0 && !options.DisableAudio)
    add_option(options, "loudness=" + std::to_string(target));
}

// The input's name without its extension, in the output folder when one is given.
std::string output_base(const SourceFile &source, const OutputNaming &naming) {
  // A URL loses its query and fragment, then everything up to the last slash; e.g.
  // "a/b/clip.mp4?x=1" gives "clip.mp4", then "clip" in the folder or ".". A URL ending in "/"
  // gives "stream".
  if (source.url) {
    std::string name = source.file_name.substr(0, source.file_name.find_first_of("?#"));
    name = name.substr(name.find_last_of('/') + 1);
    if (name.empty()) name = "stream";
    const std::filesystem::path folder = naming.folder.empty() ? "." : naming.folder;
    return (folder / std::filesystem::path(name).replace_extension()).string();
  }
  std::filesystem::path input(source.file_name);
  // Without a folder the output sits beside the input, keeping the input's directory.
  if (naming.folder.empty()) return input.replace_extension().string();
  return (std::filesystem::path(naming.folder) / input.filename().replace_extension()).string();
}

} // namespace

// ---- Captions ------------------------------------------------------------------------

const std::vector<std::string> &format_captions() {
  // Only the first format_count captions of the full table.
  static const std::vector<std::string> captions(all_format_captions().begin(),
                                                 all_format_captions().begin() + format_count);
  return captions;
}

const std::vector<std::string> &all_format_captions() {
  // Built once from preset_table, so index i is the caption of Format i.
  static const std::vector<std::string> captions = [] {
    std::vector<std::string> out;
    for (const Preset &preset : preset_table)
      out.emplace_back(preset.caption);
    return out;
  }();
  return captions;
}

const std::vector<std::string> &all_format_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // Each name comes from FormatName: the preset's name or its lower-case caption, e.g. "h264" or
    // "vcd".
    for (int i = 0; i < all_format_count; ++i)
      out.push_back(FormatName(static_cast<Format>(i)));
    return out;
  }();
  return names;
}

const std::vector<std::string> &wide_sample_rate_captions() {
  // The wide lists are matched by text in apply_sound_choices and apply_picture_choices; their
  // indexes are not stored.
  static const std::vector<std::string> captions{"Auto",  "8000",  "11025", "22050",
                                                 "32000", "44100", "48000", "96000"};
  return captions;
}

const std::vector<std::string> &wide_frame_rate_captions() {
  static const std::vector<std::string> captions{"Auto",  "10", "15", "23.976", "24", "25",
                                                 "29.97", "30", "50", "59.94",  "60"};
  return captions;
}

const std::vector<std::string> &subtitle_captions() {
  static const std::vector<std::string> captions{"Keep", "None"};
  return captions;
}

const std::vector<std::string> &subtitle_names() {
  // Names parallel the captions by index, as loudness_names does for loudness_captions.
  static const std::vector<std::string> names{"keep", "none"};
  return names;
}

const std::vector<std::string> &loudness_captions() {
  static const std::vector<std::string> captions{"Off", "EBU R128 (-23 LUFS)",
                                                 "Streaming (-14 LUFS)"};
  return captions;
}

const std::vector<std::string> &loudness_names() {
  static const std::vector<std::string> names{"off", "ebu", "streaming"};
  return names;
}

const std::vector<std::string> &norm_captions() {
  // Index order matters: apply_preset and OutputSuffix read 1 as PAL and 2 as NTSC.
  static const std::vector<std::string> captions{"Auto", "PAL", "NTSC"};
  return captions;
}

const std::vector<std::string> &channel_captions() {
  // Each index equals the channel count the choice sets.
  static const std::vector<std::string> captions{"Auto", "Mono", "Stereo"};
  return captions;
}

const std::vector<std::string> &sample_rate_captions() {
  static const std::vector<std::string> captions{"Auto", "8000", "11025", "22050", "44100"};
  return captions;
}

const std::vector<std::string> &frame_size_items() {
  // Each item is "size - name"; apply_picture_choices keeps the size before the first space and
  // FindFrameSize matches either half.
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
  // Order must match the encoders table in apply_audio_encoder.
  static const std::vector<std::string> captions{"Auto", "AAC", "AC3", "FLAC", "MP3"};
  return captions;
}

const std::vector<std::string> &video_encoder_captions() {
  // Order must match the switch in apply_video_encoder.
  static const std::vector<std::string> captions{"Auto", "DivX", "XviD", "X264"};
  return captions;
}

// ---- Records -------------------------------------------------------------------------

SourceFile SourceOf(const TCustomAVProbe &probe) {
  // The probe's forced format is carried into BuildInputOptions as FileFormat.
  return {probe.GetFileName(), probe.ForcedFormat};
}

bool IsAudioOnly(Format format) { return preset_of(format).audio_only; }

bool IsTodayFormat(Format format) { return preset_of(format).today; }

std::optional<QualityScale> QualityOf(Format format) {
  const QualityEncoder *encoder = quality_encoder(preset_of(format).video_codec);
  // Classic formats get no quality scale even when their codec is listed, e.g. MKV with libx264.
  if (!encoder || !IsTodayFormat(format)) return std::nullopt;
  return encoder->scale;
}

int LoudnessTarget(LoudnessChoice choice) {
  // Targets in LUFS, as in the captions; 0 means no loudness option.
  switch (choice) {
  case LoudnessChoice::EBU:
    return -23;
  case LoudnessChoice::Streaming:
    return -14;
  case LoudnessChoice::Off:
    break;
  }
  return 0;
}

void BuildInputOptions(const OutputChoices &choices, const SourceFile &source,
                       TInputOptions &options) {
  // Resets the record first, so nothing from a previous call survives.
  options = TInputOptions{};
  options.FileName = source.file_name;
  options.FileFormat = source.forced_format;
  std::vector<std::string> lines;
  // vn=1 drops the input's video for audio-only formats.
  if (IsAudioOnly(choices.format)) lines.emplace_back("vn=1");
  if (source.url) lines.emplace_back("url=1");
  // Lines are joined with newlines, none before the first.
  for (const std::string &line : lines)
    options.ExtOptions += (options.ExtOptions.empty() ? "" : "\n") + line;
}

void BuildOutputOptions(const OutputChoices &choices, const SourceFile &source,
                        TOutputOptions &options, const OutputNaming &naming) {
  const Preset &preset = preset_of(choices.format);
  options = TOutputOptions{};
  // Order matters: the user's choices first, then the preset, which overrides them wherever it
  // sets a value; today's formats skip the bit rate and encoder choices.
  apply_sound_choices(choices, options);
  apply_picture_choices(choices, options);
  if (!preset.today) apply_rate_and_encoder_choices(choices, options);
  apply_preset(preset, choices.norm, options);
  // Loudness must come before apply_today, whose remux check looks for the loudness line.
  apply_loudness(choices.loudness, options);
  options.Timestamp = 0;
  // Uses the TargetNorm apply_preset set, so disc formats get a _pal, _ntsc or _auto part in the
  // suffix.
  options.FileExt = OutputSuffix(choices.format, options.TargetNorm);
  // A test for taken names can be supplied through naming; otherwise output_name_taken decides.
  const auto taken = naming.taken ? naming.taken : output_name_taken;
  options.FileName = NewOutputName(output_base(source, naming), options.FileExt, taken);
  // Subtitles are off for every format here; apply_today may turn them back on.
  options.DisableSubtitle = true;
  if (preset.today) apply_today(preset, choices, options);
}

std::string FormatName(Format format) {
  const Preset &preset = preset_of(format);
  return preset.name.empty() ? lower(preset.caption) : std::string(preset.name);
}

std::string FormatName(const OutputChoices &choices) { return FormatName(choices.format); }

std::string OutputSuffix(Format format, int target_norm) {
  const Preset &preset = preset_of(format);
  if (preset.target_type > 0) {
    // E.g. DVD with norm 1 gives "_dvd_pal.mpg"; norm 0 gives "_dvd_auto.mpg".
    const char *norm = target_norm == 1 ? "pal" : target_norm == 2 ? "ntsc" : "auto";
    return "_" + FormatName(format) + "_" + norm + ".mpg";
  }
  if (!preset.suffix.empty()) return std::string(preset.suffix);
  // Without a suffix, the name follows a dot, e.g. ".avi" or ".mp3".
  return "." + FormatName(format);
}

std::string NewOutputName(const std::string &base, const std::string &suffix,
                          const std::function<bool(const std::string &)> &taken) {
  // The first try has no number, then 1, 2 and so on until taken returns false, e.g.
  // "clip_(new).mp4" then "clip_(new_1).mp4".
  std::string name = base + "_(new)" + suffix;
  for (int n = 1; taken(name); ++n)
    name = base + "_(new_" + std::to_string(n) + ")" + suffix;
  return name;
}

// ---- Look-ups --------------------------------------------------------------------------

int FindCaption(const std::vector<std::string> &captions, std::string_view text) {
  // Returns the first match, so a duplicate caption later in the list is never found.
  for (std::size_t i = 0; i < captions.size(); ++i)
    if (same_text(captions[i], text)) return static_cast<int>(i);
  return -1;
}

std::optional<Format> FindFormat(std::string_view name) {
  const int index = FindCaption(format_captions(), name);
  if (index < 0) return std::nullopt;
  // The caption index equals the Format value, since captions are built in Format order.
  return static_cast<Format>(index);
}

std::optional<Format> FindAnyFormat(std::string_view name) {
  // Command-line names are tried before captions, so "h264" and "MP4 H.264" find the same format.
  int index = FindCaption(all_format_names(), name);
  if (index < 0) index = FindCaption(all_format_captions(), name);
  if (index < 0) return std::nullopt;
  return static_cast<Format>(index);
}

std::optional<std::string> ParseFrameSize(std::string_view text) {
  // Splits at the first x or X; e.g. " 640 x 480 " gives "640x480", while "641x480" fails because
  // each side must be even, from 2 to 16384.
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto side = [](std::string_view part) -> std::optional<int32_t> {
    while (!part.empty() && part.front() == ' ')
      part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ')
      part.remove_suffix(1);
    // A leading digit is required here because ParseNumber would still accept a "+" or leading
    // tabs.
    if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
    const auto value = ParseNumber(part);
    if (!value || *value < 2 || *value > 16384 || *value % 2 != 0) return std::nullopt;
    return value;
  };
  const auto width = side(text.substr(0, x)), height = side(text.substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::to_string(*width) + "x" + std::to_string(*height);
}

int FindFrameSize(std::string_view text) {
  const auto &items = frame_size_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string &item = items[i];
    // Matches the whole item, the size before " - ", or the name after it, ignoring case; e.g.
    // "VGA" finds "640x480 - vga".
    const std::size_t dash = item.find(" - ");
    if (same_text(item, text) || same_text(item.substr(0, dash), text) ||
        same_text(item.substr(dash + 3), text))
      return static_cast<int>(i);
  }
  return -1;
}

std::optional<int32_t> ParseNumber(std::string_view text) {
  std::size_t start = 0;
  // Skips leading control characters and spaces; trailing ones make the parse fail because the
  // whole rest must be consumed.
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= ' ')
    ++start;
  text.remove_prefix(start);
  // from_chars accepts no '+', so one is removed here; "+-5" is then refused rather than read as
  // -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range text fails with result_out_of_range, so numbers beyond int32_t give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace tavelo::presets
