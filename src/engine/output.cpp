// Creating an output file: its container, one stream per kind that the
// settings and the inputs call for, the encoder context of each stream, the
// file's metadata and the muxer's parameters.
#include "engine/engine.h"

#include "binding/library_error.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>

namespace tavelo {
namespace {

// Empty names never match, and the non-throwing overload turns a missing file into false, so an
// output that does not exist yet is never taken for an input.
bool same_file(const std::string &a, const std::string &b) {
  std::error_code ec;
  if (a.empty() || b.empty()) return false;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// AV_OPT_SEARCH_CHILDREN also looks in child objects such as the muxer's private options.
void set_int_option(void *object, const char *name, int64_t value) {
  lav::av_opt_set_int(object, name, value, AV_OPT_SEARCH_CHILDREN);
}

// Converts Unix seconds to UTC text whose fraction is always zeros; 0 gives
// "1970-01-01T00:00:00.000000Z".
std::string iso_time(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return text;
}

} // namespace

// The names are lower-cased and matched whole, so "Scale=640:480,fps=25" is true via "scale",
// while "scale2ref" or "fps" alone is false. An empty string is false.
bool RIveruzUVazud::filters_resize_frame(const std::string &filters) {
  std::string text;
  for (char c : filters)
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    // With no comma left, the length npos takes the rest of the text as the last item.
    std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // An item without "=" is used whole as the filter name.
    std::string name = item.substr(0, item.find('='));
    if (std::string(",crop,rotate,scale,transpose,").find("," + name + ",") != std::string::npos)
      return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

AVRational RIveruzUVazud::ratio_to_rational(double x) {
  // e is the binary exponent of |x|, rounded. The 1e-20 keeps the log finite when x is 0.
  int e = static_cast<int>(std::nearbyint(std::log(std::fabs(x) + 1e-20) / std::log(2.0)));
  // Without the clamp, a value below 1 would give a shift beyond 61 and overflow the int64
  // denominator.
  if (e < 0) e = 0;
  int64_t denominator = int64_t(1) << (61 - e);
  AVRational q{0, 1};
  // av_reduce limits numerator and denominator to 255. For 1.5, e is 1 and the denominator is
  // 2^60, so the numerator is 3*2^59 and the result is 3/2. For 0, it is 0/1.
  lav::av_reduce(&q.num, &q.den, static_cast<int64_t>(std::nearbyint(x * denominator + 0.5)),
                 denominator, 255);
  return q;
}

void RIveruzUVazud::check_audio_video_sub_inputs(bool &has_video, bool &has_audio,
                                                 bool &has_subtitle) const {
  // An attached picture counts as video only when a map selects it. A stream of an unlisted type
  // throws, which create_output_streams turns into last_error.
  has_video = has_audio = has_subtitle = false;
  for (int i = 0; i < input_file_count; ++i) {
    AVFormatContext *ic = input_files[i].get();
    for (unsigned j = 0; j < ic->nb_streams; ++j) {
      switch (ic->streams[j]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO: // a cover picture only when a map names it
        has_video = has_video || !is_attached_picture(ic->streams[j]) ||
                    stream_is_mapped(i, static_cast<int>(j));
        break;
      case AVMEDIA_TYPE_AUDIO:
        has_audio = true;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        has_subtitle = true;
        break;
      case AVMEDIA_TYPE_UNKNOWN:
      case AVMEDIA_TYPE_DATA:
      case AVMEDIA_TYPE_ATTACHMENT:
        break;
      default:
        throw FFMpegException("invalid codec_type of input file");
      }
    }
  }
}

bool RIveruzUVazud::open_output_file(const std::string &file_name) {
  bool opened = false;
  // Clears any pending library error, so the reason added on failure belongs to this attempt.
  binding::take_library_error();
  try {
    opened = open_output_context(file_name);
  } catch (...) {
    // The chosen formats are reset on success, failure and exception alike, so a forced format
    // applies to one output file only.
    settings.formats = FormatChoice{};
    throw;
  }
  settings.formats = FormatChoice{};
  if (!opened) last_error = with_library_reason(last_error);
  return opened;
}

bool RIveruzUVazud::check_output_name(const std::string &file_name) {
  for (int i = 0; i < input_file_count; ++i)
    if (same_file(file_name, input_names[i])) {
      // The input number in the message counts from 0.
      last_error = "Output file '" + file_name + "' is the same file as input file #" +
                   std::to_string(i) + "; choose another output name";
      return false;
    }
  return true;
}

bool RIveruzUVazud::open_output_context(const std::string &file_name) {
  // The checks run in this order: file count, crop or pad against the filters, then name and
  // format, all before any context is allocated.
  if (output_file_count >= MAX_FILES) {
    last_error = "Too many output files";
    return false;
  }
  const VideoSettings &video = settings.video;
  if (!video.filters.empty() &&
      video.crop_top + video.crop_bottom + video.crop_left + video.crop_right != 0) {
    last_error = "Cannot enable crop options and filters at the same time.";
    return false;
  }
  if (video.pad_top + video.pad_bottom + video.pad_left + video.pad_right != 0 &&
      filters_resize_frame(video.filters)) {
    last_error = "Cannot enable pad options and the filters which resize frame at the same "
                 "time. (crop, rotate, scale, transpose, etc.)";
    return false;
  }
  vfilters_active = !video.filters.empty();
  if (!check_output_name(file_name)) return false;

  const AVOutputFormat *format = settings.formats.output;
  if (!format) format = lav::av_guess_format(nullptr, file_name.c_str(), nullptr);
  if (!format) {
    last_error = "Unable to find a suitable output format for '" + file_name + "'";
    return false;
  }
  AVFormatContext *raw = nullptr;
  if (lav::avformat_alloc_output_context2(&raw, format, nullptr, file_name.c_str()) < 0 || !raw) {
    last_error = describe_error(file_name, AVERROR(ENOMEM));
    return false;
  }
  // From here oc owns the context, so every early return frees it.
  OutputFormatPtr oc(raw);
  std::vector<OutputStreamSetup> streams;
  // The stream creators add to this local list through the member pointer. It is cleared before
  // the result is checked, so it never outlives the vector.
  output_streams_in_progress_ = &streams;
  bool created = create_output_streams(oc.get());
  output_streams_in_progress_ = nullptr;
  if (!created) return false;
  write_output_metadata(oc.get());

  // A format that needs a number, such as an image sequence, fails with EDOM unless the name holds
  // a frame-number pattern.
  if ((format->flags & AVFMT_NEEDNUMBER) && !lav::av_filename_number_test(oc->url)) {
    last_error = describe_error(file_name, AVERROR(EDOM));
    return false;
  }
  // Any file the muxer opens itself is a local file.
  lav::av_opt_set(oc.get(), "protocol_whitelist", "file", 0);
  std::string reason;
  // A target is reserved only when the muxer writes through a file of its own.
  if (!(format->flags & AVFMT_NOFILE) &&
      !output_targets[output_file_count].reserve(file_name, reason)) {
    last_error = "Could not open '" + file_name + "': " + reason;
    return false;
  }
  set_muxer_parameters(oc.get());
  // The streams and the context are stored under the same index, which is advanced only after both
  // are in place.
  output_streams[output_file_count] = std::move(streams);
  output_files[output_file_count] = std::move(oc);
  ++output_file_count;
  return true;
}

// Decides which kinds of stream the file gets and creates them.
bool RIveruzUVazud::create_output_streams(AVFormatContext *oc) {
  const AVOutputFormat *format = oc->oformat;
  // A kind is wanted when it is copied, the container has a default codec for it, or a codec is
  // named.
  bool use_video = settings.video.codec.copy || format->video_codec != AV_CODEC_ID_NONE ||
                   !settings.video.codec.name.empty();
  bool use_audio = settings.audio.codec.copy || format->audio_codec != AV_CODEC_ID_NONE ||
                   !settings.audio.codec.name.empty();
  bool use_subtitle = settings.subtitle.codec.copy || format->subtitle_codec != AV_CODEC_ID_NONE ||
                      !settings.subtitle.codec.name.empty();
  const OutputSettings &out = settings.output;
  // Kept subtitles are whatever the inputs hold that the container takes.
  if (out.all_subtitles) use_subtitle = true;
  // With inputs open, a kind is kept only if some input has it. With no inputs, the wishes stand
  // as they are.
  if (input_file_count > 0) {
    bool has_video, has_audio, has_subtitle;
    try {
      check_audio_video_sub_inputs(has_video, has_audio, has_subtitle);
    } catch (const std::exception &e) {
      last_error = std::string("check_audio_video_sub_inputs fail: ") + e.what();
      return false;
    }
    use_video = use_video && has_video;
    use_audio = use_audio && has_audio;
    use_subtitle = use_subtitle && has_subtitle;
  }
  // Disabling subtitles overrides all_subtitles.
  if (settings.subtitle.disabled) use_subtitle = false;
  using Create = void (RIveruzUVazud::*)(AVFormatContext *);
  const Create audio = out.all_audio_tracks ? &RIveruzUVazud::new_kept_audio_streams
                                            : &RIveruzUVazud::new_audio_stream_of_inputs;
  const Create subtitle = out.all_subtitles ? &RIveruzUVazud::new_kept_subtitle_streams
                                            : &RIveruzUVazud::new_subtitle_stream;
  struct Step {
    bool wanted;
    Create create;
    const char *name;
  } steps[] = {
      {!settings.video.disabled && use_video, &RIveruzUVazud::new_video_stream_of_inputs,
       "new_video_stream"},
      {!settings.audio.disabled && use_audio, audio, "new_audio_stream"},
      {use_subtitle, subtitle, "new_subtitle_stream"},
  };
  // The steps run in the order video, audio, subtitle. The first exception stops the rest, and the
  // failing step's name goes into last_error.
  for (const Step &step : steps) {
    if (!step.wanted) continue;
    try {
      (this->*step.create)(oc);
    } catch (const std::exception &e) {
      last_error = std::string(step.name) + " fail: " + e.what();
      return false;
    }
  }
  return true;
}

void RIveruzUVazud::write_output_metadata(AVFormatContext *oc) {
  const OutputSettings &out = settings.output;
  auto set = [oc](const char *key, const std::string &value) {
    if (!value.empty()) lav::av_dict_set(&oc->metadata, key, value.c_str(), 0);
  };
  // A timestamp of 0 means none. Empty strings are skipped by set.
  if (out.timestamp != 0) set("creation_time", iso_time(out.timestamp));
  set("title", out.title);
  set("artist", out.author);
  set("copyright", out.copyright);
  set("comment", out.comment);
  set("album", out.album);
  set("genre", out.genre);
  if (out.year > 0) set("date", std::to_string(out.year));
  // Year and track are written only when positive; track 7 becomes "7".
  if (out.track > 0) set("track", std::to_string(out.track));
}

void RIveruzUVazud::set_muxer_parameters(AVFormatContext *oc) {
  const OutputSettings &out = settings.output;
  // Settings in seconds are scaled to microseconds, so a mux_delay of 0.7 gives 700000.
  oc->max_delay = static_cast<int>(out.mux_delay * 1000000);
  set_int_option(oc, "preload", static_cast<int64_t>(out.mux_preload * 1000000));
  // A negative loop leaves the container's default unchanged.
  if (out.loop >= 0) set_int_option(oc, "loop", out.loop);
  Dictionary options;
  apply_generic_options(options, OptionHolder::format, AV_OPT_FLAG_ENCODING_PARAM);
  set_object_options(oc, options);
}

void RIveruzUVazud::add_output_stream(AVMediaType type) {
  // Streams always go to the most recently opened output file.
  if (output_file_count == 0)
    throw FFMpegException("No output file to add a stream to: add the output file first");
  AVFormatContext *oc = output_files[output_file_count - 1].get();
  output_streams_in_progress_ = &output_streams[output_file_count - 1];
  try {
    // Any type other than video or audio creates a subtitle stream.
    if (type == AVMEDIA_TYPE_VIDEO)
      new_video_stream(oc);
    else if (type == AVMEDIA_TYPE_AUDIO)
      new_audio_stream(oc);
    else
      new_subtitle_stream(oc);
  } catch (...) {
    // The pointer is reset on both paths so it never outlives the call.
    output_streams_in_progress_ = nullptr;
    throw;
  }
  output_streams_in_progress_ = nullptr;
}

} // namespace tavelo
