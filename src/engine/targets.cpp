// Target presets: the group of settings a disc or camcorder format needs,
// set in one step before the output file is created. The television norm
// is given or taken from the frame rate of the opened inputs.
#include "engine/engine.h"
#include "engine/options.h"

#include <cmath>
#include <optional>
#include <string_view>

namespace tavelo {
namespace {

enum class Norm { pal, ntsc, film };

// What one step of a preset sets.
enum class Setting {
  video_codec,
  audio_codec,
  output_format,
  frame_size,
  pixel_format,
  frame_rate, // by norm; the step has no values
  generic,    // a library option, by name
  sample_rate,
  channels,
  stereo_if_mono, // 2 channels when there was 1
  mux_preload,
  default_aspect, // when no aspect ratio is set yet
};

// One step. ntsc is the value for NTSC and FILM; pal, when given, the value
// for PAL.
struct PresetStep {
  Setting setting;
  const char *ntsc = nullptr;
  const char *pal = nullptr;
  const char *name = nullptr; // generic steps: the option's name
};

struct Preset {
  std::string_view type;
  std::vector<PresetStep> steps; // in the order they are applied
};

PresetStep generic(const char *name, const char *ntsc, const char *pal = nullptr) {
  return {Setting::generic, ntsc, pal, name};
}

const std::vector<Preset> &presets() {
  using S = Setting;
  static const std::vector<Preset> table = {
      {"vcd",
       {{S::video_codec, "mpeg1video"},
        {S::audio_codec, "mp2"},
        {S::output_format, "vcd"},
        {S::frame_size, "352x240", "352x288"},
        {S::frame_rate},
        generic("gop", "18", "15"),
        generic("b", "1150000"),
        generic("maxrate", "1150000"),
        generic("minrate", "1150000"),
        generic("bufsize", "327680"),
        generic("ab", "224000"),
        {S::sample_rate, "44100"},
        {S::channels, "2"},
        generic("packetsize", "2324"),
        generic("muxrate", "1411200"),
        {S::mux_preload, "0.44"},
        {S::default_aspect, "4:3"}}},
      {"svcd",
       {{S::video_codec, "mpeg2video"},
        {S::audio_codec, "mp2"},
        {S::output_format, "svcd"},
        {S::frame_size, "480x480", "480x576"},
        {S::frame_rate},
        generic("gop", "18", "15"),
        generic("b", "2040000"),
        generic("maxrate", "2516000"),
        generic("minrate", "0"),
        generic("bufsize", "1835008"),
        generic("flags", "+scan_offset"),
        generic("ab", "224000"),
        {S::sample_rate, "44100"},
        generic("packetsize", "2324"),
        {S::stereo_if_mono},
        {S::default_aspect, "4:3"}}},
      {"dvd",
       {{S::video_codec, "mpeg2video"},
        {S::audio_codec, "ac3"},
        {S::output_format, "dvd"},
        {S::frame_size, "720x480", "720x576"},
        {S::frame_rate},
        generic("gop", "18", "15"),
        generic("b", "6000000"),
        generic("maxrate", "9000000"),
        generic("minrate", "0"),
        generic("bufsize", "1835008"),
        generic("packetsize", "2048"),
        generic("muxrate", "10080000"),
        generic("ab", "448000"),
        {S::sample_rate, "48000"},
        {S::stereo_if_mono},
        {S::default_aspect, "16:9"}}},
      {"dv",
       {{S::output_format, "dv"},
        {S::frame_size, "720x480", "720x576"},
        {S::pixel_format, "yuv411p", "yuv420p"},
        {S::frame_rate},
        {S::sample_rate, "48000"},
        {S::channels, "2"}}},
      {"dv50",
       {{S::output_format, "dv"},
        {S::frame_size, "720x480", "720x576"},
        {S::pixel_format, "yuv422p"},
        {S::frame_rate},
        {S::sample_rate, "48000"},
        {S::channels, "2"}}},
  };
  return table;
}

const Preset *find_preset(const std::string &type) {
  for (const Preset &preset : presets())
    if (preset.type == type) return &preset;
  return nullptr;
}

// Generic options that the current libraries know under another name or as
// a setting of the encoder itself; tried when the preset's own name is
// refused.
struct GenericAlias {
  std::string_view name, value;
  const char *alias_name;
  const char *alias_value; // nullptr: the preset's value
};

constexpr GenericAlias generic_aliases[] = {
    {"gop", "", "g", nullptr},
    {"flags", "+scan_offset", "scan_offset", "1"},
};

std::optional<Norm> named_norm(const std::string &text) {
  if (text == "pal") return Norm::pal;
  if (text == "ntsc") return Norm::ntsc;
  if (text == "film") return Norm::film;
  return std::nullopt;
}

Norm fallback_norm(const std::string &text) {
  if (text == "film") return Norm::film;
  if (text == "ntsc") return Norm::ntsc;
  return Norm::pal;
}

// The norm of a frame rate in frames per 1000 seconds, if it has one.
std::optional<Norm> norm_of_rate(int64_t numerator, int64_t denominator) {
  if (denominator == 0) return std::nullopt;
  const double rate =
      std::nearbyint(static_cast<double>(numerator) * 1000.0 / static_cast<double>(denominator));
  if (rate == 25000) return Norm::pal;
  if (rate == 29970 || rate == 23976) return Norm::ntsc;
  return std::nullopt;
}

// The rate a video stream's codec runs at: its average frame rate, or the
// real base rate when the average is unknown.
AVRational stream_rate(const AVStream *stream) {
  const AVRational average = stream->avg_frame_rate;
  return average.num && average.den ? average : stream->r_frame_rate;
}

// The norm of the first video stream of the opened inputs that has one.
std::optional<Norm> norm_of_inputs(const RIveruzUVazud &engine) {
  for (int file = 0; file < engine.input_file_count; ++file) {
    const AVFormatContext *context = engine.input_files[file].get();
    for (unsigned i = 0; context && i < context->nb_streams; ++i) {
      const AVStream *stream = context->streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      const AVRational rate = stream_rate(stream);
      if (auto norm = norm_of_rate(rate.num, rate.den)) return norm;
    }
  }
  return std::nullopt;
}

const char *norm_frame_rate(Norm norm) {
  switch (norm) {
  case Norm::pal:
    return "25";
  case Norm::ntsc:
    return "30000/1001";
  default:
    return "24000/1001";
  }
}

// Applies the steps of a preset for a norm, in their order.
class PresetWriter {
public:
  PresetWriter(RIveruzUVazud &engine, Norm norm) : engine_(engine), norm_(norm) {}

  void apply(const Preset &preset) {
    for (const PresetStep &step : preset.steps)
      apply(step);
  }

private:
  const char *value(const PresetStep &step) const {
    return norm_ == Norm::pal && step.pal ? step.pal : step.ntsc;
  }

  void apply(const PresetStep &step) {
    Settings &s = engine_.settings;
    switch (step.setting) {
    case Setting::video_codec:
      engine_.set_video_codec(value(step));
      break;
    case Setting::audio_codec:
      engine_.set_audio_codec(value(step));
      break;
    case Setting::output_format:
      engine_.set_output_format(value(step));
      break;
    case Setting::frame_size:
      engine_.set_frame_size(value(step));
      break;
    case Setting::pixel_format:
      engine_.set_option("pix_fmt", value(step));
      break;
    case Setting::frame_rate:
      engine_.set_frame_rate(norm_frame_rate(norm_));
      break;
    case Setting::generic:
      set_generic(step.name, value(step));
      break;
    case Setting::sample_rate:
      s.audio.sample_rate = option_int(value(step));
      break;
    case Setting::channels:
      s.audio.channels = option_int(value(step));
      break;
    case Setting::stereo_if_mono:
      if (s.audio.channels == 1) s.audio.channels = 2;
      break;
    case Setting::mux_preload:
      s.output.mux_preload = static_cast<float>(option_float(value(step)));
      break;
    case Setting::default_aspect:
      set_default_aspect(value(step));
      break;
    }
  }

  void set_generic(const char *name, const char *text) {
    if (engine_.set_generic_option(name, text)) return;
    for (const GenericAlias &alias : generic_aliases)
      if (alias.name == name && (alias.value.empty() || alias.value == text)) {
        engine_.set_generic_option(alias.alias_name, alias.alias_value ? alias.alias_value : text);
        return;
      }
  }

  void set_default_aspect(const char *ratio) {
    if (engine_.settings.video.aspect_ratio != 0) return;
    engine_.log(1, std::string("Assuming ") + ratio + " for aspect ratio");
    engine_.set_aspect_ratio(ratio);
  }

  RIveruzUVazud &engine_;
  Norm norm_;
};

} // namespace

void RIveruzUVazud::apply_target(const std::string &target) {
  const std::string_view text = trim_blanks(target);
  for (std::string_view norm : {"pal", "ntsc", "film"}) {
    const std::string prefix = std::string(norm) + "-";
    if (text.starts_with(prefix)) {
      apply_target(std::string(text.substr(prefix.size())), std::string(norm), "ntsc");
      return;
    }
  }
  apply_target(std::string(text), "auto", "ntsc");
}

bool RIveruzUVazud::inputs_have_video() const {
  bool video = false, audio = false, subtitle = false;
  check_audio_video_sub_inputs(video, audio, subtitle);
  return video;
}

void RIveruzUVazud::apply_target(const std::string &type, const std::string &norm_text,
                                 const std::string &fallback) {
  std::optional<Norm> norm = named_norm(norm_text);
  if (!norm) {
    const AVRational rate = settings.video.frame_rate;
    // An input without video has no rate to tell the norm by (an audio file
    // to a disc format): the fallback decides.
    if (rate.den == 0 && (input_file_count == 0 || inputs_have_video()))
      throw FFMpegException("frame_rate is invalid.");
    if (rate.den != 0) norm = norm_of_rate(rate.num, rate.den);
    if (!norm) norm = norm_of_inputs(*this);
    if (!norm) norm = fallback_norm(fallback);
    if (verbosity > 0)
      log(1, std::string("Assuming ") + (*norm == Norm::pal ? "PAL" : "NTSC") + " for target.");
  }
  const Preset *preset = find_preset(type);
  if (!preset) throw FFMpegException("Unknown target type");
  PresetWriter(*this, *norm).apply(*preset);
}

} // namespace tavelo
