// Opening an input file: the demuxer with the forced format and the raw
// input parameters, forced decoders, stream probing, the start-time seek,
// and the stream properties taken back into the settings so that output
// streams start from the input's values.
#include "engine/engine.h"
#include "engine/engine_lock.h"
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

// A local file whose name contains ":" would be taken for a protocol.
std::string input_url(const std::string &file_name) {
  std::error_code ec;
  if (file_name.find(':') != std::string::npos && std::filesystem::exists(file_name, ec))
    return "file:" + file_name;
  return file_name;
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
  try {
    opened = open_input_context(file_name);
  } catch (...) {
    consume_input_settings();
    throw;
  }
  consume_input_settings();
  return opened;
}

// Per-input settings are used once, whether the file opened or not.
void RIveruzUVazud::consume_input_settings() {
  settings.formats = FormatChoice{};
  settings.input.video_channel = 0;
  settings.input.rate_emulation = 0;
  settings.video.codec.name.clear();
  settings.audio.codec.name.clear();
  settings.subtitle.codec.name.clear();
}

bool RIveruzUVazud::open_input_context(const std::string &file_name) {
  if (input_file_count >= MAX_FILES) {
    last_error = "Too many input files";
    return false;
  }
  AVCodecID video_id, audio_id, subtitle_id;
  if (!find_codec_id(settings.video.codec.name, AVMEDIA_TYPE_VIDEO, false, video_id) ||
      !find_codec_id(settings.audio.codec.name, AVMEDIA_TYPE_AUDIO, false, audio_id) ||
      !find_codec_id(settings.subtitle.codec.name, AVMEDIA_TYPE_SUBTITLE, false, subtitle_id))
    return false;
  if (settings.run.pgmyuv_compat) video_id = AV_CODEC_ID_PGMYUV;

  InputFormatPtr context(lav::avformat_alloc_context());
  if (!context) {
    last_error = describe_error(file_name, AVERROR(ENOMEM));
    return false;
  }
  context->video_codec_id = video_id;
  context->audio_codec_id = audio_id;
  context->subtitle_codec_id = subtitle_id;
  context->interrupt_callback = {interrupt_requested, this};

  Dictionary options;
  fill_input_parameters(options);
  apply_generic_options(options, OptionHolder::format, AV_OPT_FLAG_DECODING_PARAM);
  AVFormatContext *raw = context.release();
  int result = lav::avformat_open_input(&raw, input_url(file_name).c_str(), settings.formats.input,
                                        options.address());
  if (result < 0) { // the library has freed the context
    last_error = describe_error(file_name, result);
    return false;
  }
  context.reset(raw);

  if (settings.run.program_id != 0)
    for (unsigned i = 0; i < context->nb_programs; ++i)
      if (context->programs[i]->id != settings.run.program_id)
        context->programs[i]->discard = AVDISCARD_ALL;

  int found;
  {
    std::lock_guard lock(engine_lock());
    found = lav::avformat_find_stream_info(context.get(), nullptr);
  }
  if (found < 0 && verbosity >= 0) {
    last_error = file_name + ": could not find codec parameters";
    return false;
  }

  int64_t timestamp = settings.input.start_time;
  if (context->start_time != AV_NOPTS_VALUE) timestamp += context->start_time;
  bool seeked = settings.input.start_time != 0;
  if (seeked) {
    lav::av_seek_frame(context.get(), -1, timestamp, AVSEEK_FLAG_BACKWARD);
    settings.input.start_time = 0;
  }

  std::vector<CodecContextPtr> decoders;
  for (unsigned i = 0; i < context->nb_streams; ++i)
    decoders.push_back(open_input_stream(context.get(), context->streams[i]));

  if (context->duration != AV_NOPTS_VALUE && context->duration / 1000 > expected_duration_ms)
    expected_duration_ms = static_cast<int32_t>(
        std::min<int64_t>(context->duration / 1000, std::numeric_limits<int32_t>::max()));

  int index = input_file_count;
  input_ts_offsets[index] = settings.input.ts_offset - (settings.run.copy_ts ? 0 : timestamp);
  input_loop[index] = settings.input.loop != 0;
  input_rate_emulation[index] = settings.input.rate_emulation != 0;
  // The seek lands on the key frame before the start: what comes before the
  // start (a negative time after the offset) is decoded but not output.
  input_starts_at_zero[index] = seeked && !settings.run.copy_ts;
  if (verbosity >= 0) lav::av_dump_format(context.get(), index, file_name.c_str(), 0);
  input_decoders[index] = std::move(decoders);
  input_files[index] = std::move(context);
  ++input_file_count;
  return true;
}

// Makes the decoder context of one stream and takes its properties back
// into the settings; also applies the discard choices of vn, an, sn, vdt.
CodecContextPtr RIveruzUVazud::open_input_stream(AVFormatContext *context, AVStream *stream) {
  const AVCodecParameters *par = stream->codecpar;
  if (par->codec_type < AVMEDIA_TYPE_UNKNOWN || par->codec_type >= AVMEDIA_TYPE_NB)
    throw FFMpegException("invalid codec_type");
  const AVCodec *decoder = lav::avcodec_find_decoder(par->codec_id);
  CodecContextPtr dec(lav::avcodec_alloc_context3(decoder));
  if (!dec || lav::avcodec_parameters_to_context(dec.get(), par) < 0)
    throw FFMpegException("av_mallocz fail");
  dec->pkt_timebase = stream->time_base;
  dec->thread_count = thread_count;

  switch (par->codec_type) {
  case AVMEDIA_TYPE_VIDEO:
    take_video_properties(context, stream, dec.get());
    break;
  case AVMEDIA_TYPE_AUDIO:
    apply_context_options(dec.get(), OptionHolder::audio,
                          AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    settings.audio.channels = dec->ch_layout.nb_channels;
    settings.audio.sample_rate = dec->sample_rate;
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

void RIveruzUVazud::take_video_properties(AVFormatContext *context, AVStream *stream,
                                          AVCodecContext *dec) {
  apply_context_options(dec, OptionHolder::video,
                        AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
  VideoSettings &video = settings.video;
  video.height = dec->height;
  video.width = dec->width;
  AVRational sar =
      stream->sample_aspect_ratio.num ? stream->sample_aspect_ratio : dec->sample_aspect_ratio;
  double aspect = sar.num && sar.den ? double(sar.num) / sar.den : 0.0;
  if (video.width != 0 && video.height != 0)
    aspect = aspect != 0 ? video.width * aspect / video.height : double(video.width) / video.height;
  else if (aspect == 0)
    aspect = 4.0 / 3.0;
  video.aspect_ratio = static_cast<float>(aspect);
  if (dec->pix_fmt == AV_PIX_FMT_NONE) dec->pix_fmt = AV_PIX_FMT_YUV420P;
  video.pix_fmt = dec->pix_fmt;

  AVRational rate = lav::av_guess_frame_rate(context, stream, nullptr);
  AVRational codec_rate = stream->avg_frame_rate;
  dec->framerate = rate;
  if (codec_rate.num && codec_rate.den && rate.num && rate.den && av_cmp_q(codec_rate, rate) != 0 &&
      verbosity > 0)
    log(1, text_format("Seems stream %d codec frame rate differs from container frame rate: "
                       "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                       stream->index, av_q2d(codec_rate), codec_rate.num, codec_rate.den,
                       av_q2d(rate), rate.num, rate.den));
  video.frame_rate = rate;
  if (video.disabled)
    stream->discard = AVDISCARD_ALL;
  else if (video.discard)
    stream->discard = static_cast<AVDiscard>(video.discard);
}

} // namespace tavelo
