// Opening an input file: the demuxer with the forced format and the raw
// input parameters, forced decoders, stream probing, the start-time seek,
// and the stream properties taken back into the settings so that output
// streams start from the input's values.
#include "engine/engine.h"

#include "binding/library_error.h"
#include "engine/engine_lock.h"
#include "engine/local_input.h"
#include "engine/text_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace tavelo {
namespace {

// Stops a blocking read of a task that was asked to stop.
int interrupt_requested(void *opaque) {
  return static_cast<RIveruzUVazud *>(opaque)->stop_requested ? 1 : 0;
}

} // namespace

// The raw-input parameters of the settings, used only by demuxers that read
// them (raw audio and video, capture devices).
void RIveruzUVazud::fill_input_parameters(Dictionary &options) const {
  const VideoSettings &video = settings.video;
  auto set_int = [&options](const char *key, int64_t value) {
    options.set(key, std::to_string(value).c_str());
  };
  if (settings.audio.sample_rate > 0) set_int("sample_rate", settings.audio.sample_rate);
  if (settings.audio.channels > 0) set_int("channels", settings.audio.channels);
  if (video.frame_rate.num > 0 && video.frame_rate.den > 0)
    options.set("framerate",
                (std::to_string(video.frame_rate.num) + "/" + std::to_string(video.frame_rate.den))
                    .c_str());
  int width = video.width + video.pad_left + video.pad_right;
  int height = video.height + video.pad_top + video.pad_bottom;
  if (width > 0 && height > 0)
    options.set("video_size", (std::to_string(width) + "x" + std::to_string(height)).c_str());
  if (video.pix_fmt != AV_PIX_FMT_NONE)
    if (const char *name = lav::av_get_pix_fmt_name(static_cast<AVPixelFormat>(video.pix_fmt)))
      options.set("pixel_format", name);
  if (settings.input.video_channel) set_int("channel", settings.input.video_channel);
  if (!settings.input.tv_standard.empty())
    options.set("standard", settings.input.tv_standard.c_str());
}

bool RIveruzUVazud::open_input_file(const std::string &file_name) {
  bool opened = false;
  binding::take_library_error();
  try {
    opened = open_input_context(file_name);
  } catch (...) {
    consume_input_settings();
    throw;
  }
  consume_input_settings();
  if (!opened) last_error = with_library_reason(last_error);
  return opened;
}

// Per-input settings are used once, whether the file opened or not.
void RIveruzUVazud::consume_input_settings() {
  settings.formats = FormatChoice{};
  settings.input.video_channel = 0;
  settings.input.rate_emulation = 0;
  settings.input.url = 0;
  settings.video.codec.name.clear();
  settings.audio.codec.name.clear();
  settings.subtitle.codec.name.clear();
}

// Opens the file an opening record describes: the demuxer, the programs,
// the stream search and the start-time seek. Null with last_error set.
InputFormatPtr RIveruzUVazud::open_input_format(InputOpening &opening) {
  const std::string &file_name = opening.name;
  InputFormatPtr context(lav::avformat_alloc_context());
  if (!context) {
    last_error = describe_error(file_name, AVERROR(ENOMEM));
    return nullptr;
  }
  context->video_codec_id = opening.video_id;
  context->audio_codec_id = opening.audio_id;
  context->subtitle_codec_id = opening.subtitle_id;
  context->interrupt_callback = {interrupt_requested, this};
  Dictionary options;
  for (const auto &[key, value] : opening.options)
    options.set(key.c_str(), value.c_str());
  AVFormatContext *raw = context.release();
  std::string refusal;
  int result = opening.url ? open_network_input(raw, file_name, opening.format, options)
                           : open_local_input(raw, file_name, opening.format, options, refusal);
  if (result < 0) { // the context has been freed
    last_error = refusal.empty() ? describe_error(file_name, result)
                                 : file_name + ": Error while opening file (" + refusal + ")";
    return nullptr;
  }
  context.reset(raw);
  if (opening.program_id != 0)
    for (unsigned i = 0; i < context->nb_programs; ++i)
      if (context->programs[i]->id != opening.program_id)
        context->programs[i]->discard = AVDISCARD_ALL;
  int found;
  {
    std::lock_guard lock(engine_lock());
    found = lav::avformat_find_stream_info(context.get(), nullptr);
  }
  if (found < 0 && verbosity >= 0) {
    last_error = file_name + ": could not find codec parameters";
    return nullptr;
  }
  opening.seek_timestamp = opening.start_time;
  if (context->start_time != AV_NOPTS_VALUE) opening.seek_timestamp += context->start_time;
  if (opening.start_time != 0)
    lav::av_seek_frame(context.get(), -1, opening.seek_timestamp, AVSEEK_FLAG_BACKWARD);
  return context;
}

bool RIveruzUVazud::open_input_context(const std::string &file_name) {
  if (input_file_count >= MAX_FILES) {
    last_error = "Too many input files";
    return false;
  }
  InputOpening opening;
  opening.name = file_name;
  if (!find_codec_id(settings.video.codec.name, AVMEDIA_TYPE_VIDEO, false, opening.video_id) ||
      !find_codec_id(settings.audio.codec.name, AVMEDIA_TYPE_AUDIO, false, opening.audio_id) ||
      !find_codec_id(settings.subtitle.codec.name, AVMEDIA_TYPE_SUBTITLE, false,
                     opening.subtitle_id))
    return false;
  if (settings.run.pgmyuv_compat) opening.video_id = AV_CODEC_ID_PGMYUV;
  opening.format = settings.formats.input;
  opening.url = settings.input.url != 0;
  opening.program_id = settings.run.program_id;
  opening.start_time = settings.input.start_time;
  Dictionary options;
  fill_input_parameters(options);
  apply_generic_options(options, OptionHolder::format, AV_OPT_FLAG_DECODING_PARAM);
  for (const AVDictionaryEntry *e = nullptr;
       (e = lav::av_dict_get(options.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    opening.options.emplace_back(e->key, e->value);

  InputFormatPtr context = open_input_format(opening);
  if (!context) return false;
  const bool seeked = settings.input.start_time != 0;
  settings.input.start_time = 0;

  std::vector<CodecContextPtr> decoders;
  for (unsigned i = 0; i < context->nb_streams; ++i)
    decoders.push_back(open_input_stream(context.get(), context->streams[i]));

  if (context->duration != AV_NOPTS_VALUE && context->duration / 1000 > expected_duration_ms)
    expected_duration_ms = static_cast<int32_t>(
        std::min<int64_t>(context->duration / 1000, std::numeric_limits<int32_t>::max()));

  int index = input_file_count;
  input_ts_offsets[index] =
      settings.input.ts_offset - (settings.run.copy_ts ? 0 : opening.seek_timestamp);
  input_loop[index] = settings.input.loop != 0;
  input_rate_emulation[index] = settings.input.rate_emulation != 0;
  // The seek lands on the key frame before the start: what comes before the
  // start (a negative time after the offset) is decoded but not output.
  input_starts_at_zero[index] = seeked && !settings.run.copy_ts;
  if (verbosity >= 0) lav::av_dump_format(context.get(), index, file_name.c_str(), 0);
  input_decoders[index] = std::move(decoders);
  input_files[index] = std::move(context);
  input_names[index] = file_name;
  input_openings[index] = std::move(opening);
  ++input_file_count;
  return true;
}

// ---- Parked inputs ----------------------------------------------------------------

void RIveruzUVazud::park_inputs() {
  for (int i = 0; i < input_file_count; ++i) {
    InputOpening &opening = input_openings[i];
    AVFormatContext *context = input_files[i].get();
    if (!context) continue;
    opening.stream_types.clear();
    opening.discards.clear();
    for (unsigned k = 0; k < context->nb_streams; ++k) {
      opening.stream_types.push_back(context->streams[k]->codecpar->codec_type);
      opening.discards.push_back(context->streams[k]->discard);
    }
    inputs_closing();
    input_decoders[i].clear();
    input_files[i].reset();
  }
}

bool RIveruzUVazud::inputs_parked() const {
  for (int i = 0; i < input_file_count; ++i)
    if (!input_files[i]) return true;
  return false;
}

bool RIveruzUVazud::reopen_parked_inputs() {
  for (int i = 0; i < input_file_count; ++i) {
    if (input_files[i]) continue;
    InputOpening &opening = input_openings[i];
    InputFormatPtr context = open_input_format(opening);
    if (!context && stop_requested) return false; // the stop cut the opening short
    if (!context) throw FFMpegException(last_error);
    bool same = context->nb_streams == opening.stream_types.size();
    for (unsigned k = 0; same && k < context->nb_streams; ++k)
      same = context->streams[k]->codecpar->codec_type == opening.stream_types[k];
    if (!same)
      throw FFMpegException(opening.name +
                            ": the file has changed since it was added; add it again");
    std::vector<CodecContextPtr> decoders;
    for (unsigned k = 0; k < context->nb_streams; ++k) {
      context->streams[k]->discard = opening.discards[k];
      decoders.push_back(make_decoder(context.get(), context->streams[k]));
    }
    input_decoders[i] = std::move(decoders);
    input_files[i] = std::move(context);
  }
  return true;
}

// Makes the decoder context of one stream and takes its properties back
// into the settings; also applies the discard choices of vn, an, sn, vdt.
// The decoder context of a stream, with the stream's parameters and the
// generic decoder options; not opened.
CodecContextPtr RIveruzUVazud::make_decoder(AVFormatContext *context, AVStream *stream) const {
  const AVCodecParameters *par = stream->codecpar;
  if (par->codec_type < AVMEDIA_TYPE_UNKNOWN || par->codec_type >= AVMEDIA_TYPE_NB)
    throw FFMpegException("invalid codec_type");
  const AVCodec *decoder = lav::avcodec_find_decoder(par->codec_id);
  CodecContextPtr dec(lav::avcodec_alloc_context3(decoder));
  if (!dec || lav::avcodec_parameters_to_context(dec.get(), par) < 0)
    throw FFMpegException("av_mallocz fail");
  dec->pkt_timebase = stream->time_base;
  dec->thread_count = thread_count;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    apply_context_options(dec.get(), OptionHolder::video,
                          AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    if (dec->pix_fmt == AV_PIX_FMT_NONE) dec->pix_fmt = AV_PIX_FMT_YUV420P;
    dec->framerate = lav::av_guess_frame_rate(context, stream, nullptr);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    apply_context_options(dec.get(), OptionHolder::audio,
                          AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  }
  return dec;
}

CodecContextPtr RIveruzUVazud::open_input_stream(AVFormatContext *context, AVStream *stream) {
  CodecContextPtr dec = make_decoder(context, stream);
  switch (stream->codecpar->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    take_video_properties(stream, dec.get());
    break;
  case AVMEDIA_TYPE_AUDIO:
    settings.audio.channels = dec->ch_layout.nb_channels;
    settings.audio.sample_rate = dec->sample_rate;
    settings.audio.channels_chosen = settings.audio.rate_chosen = false;
    settings.audio.sample_fmt = dec->sample_fmt;
    if (settings.audio.disabled) stream->discard = AVDISCARD_ALL;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    if (settings.subtitle.disabled) stream->discard = AVDISCARD_ALL;
    break;
  default:
    break;
  }
  return dec;
}

// A display matrix the engine cannot follow is named in the log: the
// pictures then go out as they are stored.
void RIveruzUVazud::log_display_rotation(const AVStream *stream) {
  const auto *matrix = reinterpret_cast<const int32_t *>(
      lav::av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return;
  double angle = display_rotation(stream);
  if (std::isnan(angle))
    log(1, text_format("Stream %d: its display matrix is not a plain rotation; the pictures are "
                       "left as they are stored",
                       stream->index));
  else if (std::lround(angle) % 90 != 0)
    log(1, text_format("Stream %d: a display rotation of %.1f degrees is no quarter turn; the "
                       "pictures are left as they are stored",
                       stream->index, angle));
}

// A cover picture gives the video properties only when nothing before it
// did (neither a video stream nor the user's size): a stream map may still
// name it as a source. It is not read otherwise.
void RIveruzUVazud::take_video_properties(AVStream *stream, const AVCodecContext *dec) {
  VideoSettings &video = settings.video;
  const bool cover = is_attached_picture(stream);
  if (cover) stream->discard = AVDISCARD_ALL;
  if (cover && (video.width != 0 || video.height != 0)) return;
  log_display_rotation(stream);
  // Pictures shown a quarter turn round are taller than they are stored.
  const bool sideways = upright_quarter_turns(stream) % 2 != 0;
  video.width = sideways ? dec->height : dec->width;
  video.height = sideways ? dec->width : dec->height;
  AVRational sar =
      stream->sample_aspect_ratio.num ? stream->sample_aspect_ratio : dec->sample_aspect_ratio;
  if (sideways) std::swap(sar.num, sar.den);
  double aspect = sar.num && sar.den ? double(sar.num) / sar.den : 0.0;
  if (video.width != 0 && video.height != 0)
    aspect = aspect != 0 ? video.width * aspect / video.height : double(video.width) / video.height;
  else if (aspect == 0)
    aspect = 4.0 / 3.0;
  video.aspect_ratio = static_cast<float>(aspect);
  video.pix_fmt = dec->pix_fmt;

  AVRational rate = dec->framerate;
  AVRational codec_rate = stream->avg_frame_rate;
  if (codec_rate.num && codec_rate.den && rate.num && rate.den && av_cmp_q(codec_rate, rate) != 0 &&
      verbosity > 0)
    log(1, text_format("Seems stream %d codec frame rate differs from container frame rate: "
                       "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                       stream->index, av_q2d(codec_rate), codec_rate.num, codec_rate.den,
                       av_q2d(rate), rate.num, rate.den));
  video.frame_rate = rate;
  if (video.disabled || cover)
    stream->discard = AVDISCARD_ALL;
  else if (video.discard)
    stream->discard = static_cast<AVDiscard>(video.discard);
}

} // namespace tavelo
