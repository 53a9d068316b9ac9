// The video, audio and subtitle streams of an output file: each gets an
// encoder context owned by the engine, filled from the settings. Codecs are
// opened later, when the task runs.
#include "engine/engine.h"
#include "binding/library_error.h"
#include "engine/options.h"
#include "engine/text_format.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

namespace tavelo {
namespace {

AVStream *new_stream(AVFormatContext *oc) {
  AVStream *st = lav::avformat_new_stream(oc, nullptr);
  if (!st) throw FFMpegException("Could not alloc stream");
  st->id = static_cast<int>(oc->nb_streams) - 1;
  return st;
}

CodecContextPtr new_codec_context(const AVCodec *codec, AVMediaType type) {
  CodecContextPtr c(lav::avcodec_alloc_context3(codec));
  if (!c) throw FFMpegException("Could not alloc stream");
  c->codec_type = type;
  return c;
}

// The frame rate of the encoder's list closest to the wanted one; ties keep
// the earlier entry.
// MPEG-1 lists the rates its decoders must know, the standard eight first;
// the encoder refuses the others (15 fps among them) unless told to break
// the standard.
int usable_frame_rates(const AVCodec *encoder) {
  return encoder->id == AV_CODEC_ID_MPEG1VIDEO ? 8 : INT_MAX;
}

AVRational nearest_frame_rate(const AVRational *list, AVRational rate, int count) {
  AVRational best{0, 0};
  AVRational best_error{INT_MAX, 1};
  for (const AVRational *p = list; p->den && p - list < count; ++p) {
    AVRational error;
    lav::av_reduce(&error.num, &error.den, int64_t(p->den) * rate.num - int64_t(p->num) * rate.den,
                   int64_t(p->den) * rate.den, INT_MAX);
    error.num = std::abs(error.num);
    if (int64_t(error.num) * best_error.den < int64_t(best_error.num) * error.den) {
      best = *p;
      best_error = error;
    }
  }
  return best;
}

// Parses "start,end,q/start,end,q/..." into the encoder's override list.
void parse_rc_override(AVCodecContext *c, const std::string &text) {
  const char *p = text.c_str();
  std::vector<RcOverride> entries;
  while (true) {
    RcOverride entry{};
    char *end = nullptr;
    entry.start_frame = static_cast<int>(std::strtol(p, &end, 10));
    if (!*end) throw FFMpegException("error parsing rc_override");
    p = end + 1;
    entry.end_frame = static_cast<int>(std::strtol(p, &end, 10));
    if (!*end) throw FFMpegException("error parsing rc_override");
    p = end + 1;
    int q = static_cast<int>(std::strtol(p, &end, 10));
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = -q / 100.0f;
    }
    entries.push_back(entry);
    p = std::strchr(p, '/');
    if (!p) break;
    ++p;
  }
  c->rc_override = static_cast<RcOverride *>(lav::av_malloc(entries.size() * sizeof(RcOverride)));
  if (!c->rc_override) throw FFMpegException("Could not alloc stream");
  std::memcpy(c->rc_override, entries.data(), entries.size() * sizeof(RcOverride));
  c->rc_override_count = static_cast<int>(entries.size());
}

// A copy the codec context owns (it frees its matrices itself).
uint16_t *matrix_copy(const QuantMatrix &matrix) {
  auto *copy = static_cast<uint16_t *>(lav::av_malloc(sizeof(matrix)));
  if (!copy) throw FFMpegException("Could not alloc stream");
  std::memcpy(copy, matrix.data(), sizeof(matrix));
  return copy;
}

// Motion JPEG takes limited-range YUV only when told to bend the standard:
// it gets the full-range twin of the format instead.
AVPixelFormat full_range_format(AVPixelFormat format) {
  switch (format) {
  case AV_PIX_FMT_YUV420P:
    return AV_PIX_FMT_YUVJ420P;
  case AV_PIX_FMT_YUV422P:
    return AV_PIX_FMT_YUVJ422P;
  case AV_PIX_FMT_YUV444P:
    return AV_PIX_FMT_YUVJ444P;
  default:
    return format;
  }
}

bool listed_pixel_format(const AVPixelFormat *list, int format) {
  for (; *list != AV_PIX_FMT_NONE; ++list)
    if (*list == format) return true;
  return false;
}

// Rounds a side to the nearest multiple of step that is at least step.
int nearest_multiple(int side, int step) {
  int rounded = (side + step / 2) / step * step;
  return rounded < step ? step : rounded;
}

// Sizes and multiples the encoders insist on; any other size is refused
// when the codec opens, so the nearest size the encoder takes is chosen.
void fit_picture_size(AVCodecContext *c) {
  static const std::pair<int, int> h263_sizes[] = {
      {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  if (c->width <= 0 || c->height <= 0) return;
  switch (c->codec_id) {
  case AV_CODEC_ID_H263: {
    auto distance = [c](const std::pair<int, int> &size) {
      return std::abs(size.first - c->width) + std::abs(size.second - c->height);
    };
    const std::pair<int, int> *best = &h263_sizes[0];
    for (const auto &size : h263_sizes)
      if (distance(size) < distance(*best)) best = &size;
    c->width = best->first;
    c->height = best->second;
    return;
  }
  case AV_CODEC_ID_RV10:
    c->width = nearest_multiple(c->width, 16);
    c->height = nearest_multiple(c->height, 16);
    return;
  case AV_CODEC_ID_RV20:
  case AV_CODEC_ID_H263P:
  case AV_CODEC_ID_FLV1:
    c->width = nearest_multiple(c->width, 4);
    c->height = nearest_multiple(c->height, 4);
    return;
  default:
    break;
  }
  // Subsampled pictures: whole chroma blocks.
  const AVPixFmtDescriptor *desc = lav::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(c->pix_fmt));
  if (!desc) return;
  int w_mask = (1 << desc->log2_chroma_w) - 1, h_mask = (1 << desc->log2_chroma_h) - 1;
  if (c->width > w_mask) c->width &= ~w_mask;
  if (c->height > h_mask) c->height &= ~h_mask;
}

// Limits of audio encoders that do not list what they take.
struct AudioLimits {
  AVCodecID id;
  int max_channels;
  int max_sample_rate;
  const int *rates; // the only rates taken, 0-terminated; none: any up to the maximum
};
constexpr int swf_adpcm_rates[] = {11025, 22050, 44100, 0};
constexpr AudioLimits audio_limits[] = {
    {AV_CODEC_ID_WMAV1, 2, 48000, nullptr},
    {AV_CODEC_ID_WMAV2, 2, 48000, nullptr},
    {AV_CODEC_ID_ADPCM_SWF, 2, 44100, swf_adpcm_rates},
    {AV_CODEC_ID_RA_144, 1, 8000, nullptr},
};

const AudioLimits *limits_of(AVCodecID id) {
  for (const AudioLimits &limits : audio_limits)
    if (limits.id == id) return &limits;
  return nullptr;
}

// The sample rate the encoder takes that is nearest to the wanted one.
int nearest_sample_rate(const int *list, int rate) {
  if (!list || !*list) return rate;
  int best = list[0];
  for (const int *p = list; *p; ++p)
    if (std::abs(*p - rate) < std::abs(best - rate) ||
        (std::abs(*p - rate) == std::abs(best - rate) && *p > best))
      best = *p;
  return best;
}

// The channel layout of the encoder with the count nearest to the wanted
// one, or the default layout of that count when the encoder takes any.
void choose_channel_layout(AVCodecContext *c, const AVCodec *codec, int channels) {
  lav::av_channel_layout_uninit(&c->ch_layout);
  if (const AudioLimits *limits = codec ? limits_of(codec->id) : nullptr)
    channels = std::min(channels, limits->max_channels);
  if (!codec || !codec->ch_layouts || !codec->ch_layouts[0].nb_channels) {
    lav::av_channel_layout_default(&c->ch_layout, channels > 0 ? channels : 2);
    return;
  }
  const AVChannelLayout *best = &codec->ch_layouts[0];
  for (const AVChannelLayout *p = codec->ch_layouts; p->nb_channels; ++p)
    if (std::abs(p->nb_channels - channels) < std::abs(best->nb_channels - channels)) best = p;
  lav::av_channel_layout_copy(&c->ch_layout, best);
}

// ---- The codecs and tags a container takes ------------------------------------

// The kind and codec of a stream.
struct StreamShape {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID id = AV_CODEC_ID_NONE;
};

// An output context that writes into memory, for asking a muxer whether it
// sets a stream up; nothing of it reaches a file.
class TrialOutput {
public:
  explicit TrialOutput(const AVOutputFormat *format) {
    if (lav::avformat_alloc_output_context2(&oc_, format, nullptr, nullptr) < 0) oc_ = nullptr;
    if (oc_ && lav::avio_open_dyn_buf(&oc_->pb) < 0) oc_->pb = nullptr;
  }
  ~TrialOutput() {
    if (!oc_) return;
    AVIOContext *pb = oc_->pb;
    lav::avformat_free_context(oc_);
    uint8_t *buffer = nullptr;
    if (pb) lav::avio_close_dyn_buf(pb, &buffer);
    lav::av_free(buffer);
  }
  TrialOutput(const TrialOutput &) = delete;
  TrialOutput &operator=(const TrialOutput &) = delete;
  AVFormatContext *get() const { return oc_ && oc_->pb ? oc_ : nullptr; }

private:
  AVFormatContext *oc_ = nullptr;
};

// Whether the muxer sets up a stream of that codec; true when it cannot be
// asked (the header then decides). The stream has a size and a rate every
// container takes: the encoder's own are fitted later, and the question is
// the codec's.
bool muxer_sets_up(const AVOutputFormat *format, int strictness, const StreamShape &shape) {
  TrialOutput trial(format);
  AVFormatContext *oc = trial.get();
  AVStream *st = oc ? lav::avformat_new_stream(oc, nullptr) : nullptr;
  if (!st) return true;
  oc->strict_std_compliance = strictness;
  AVCodecParameters *par = st->codecpar;
  par->codec_type = shape.type;
  par->codec_id = shape.id;
  if (shape.type == AVMEDIA_TYPE_VIDEO) {
    par->width = 352;
    par->height = 288;
    par->format = AV_PIX_FMT_YUV420P;
    st->time_base = AVRational{1, 25};
  } else if (shape.type == AVMEDIA_TYPE_AUDIO) {
    par->sample_rate = 44100;
    lav::av_channel_layout_default(&par->ch_layout, 2);
    st->time_base = AVRational{1, par->sample_rate};
  } else {
    st->time_base = AVRational{1, 1000};
  }
  return lav::avformat_init_output(oc, nullptr) >= 0;
}

AVCodecID own_codec(const AVOutputFormat *format, AVMediaType type) {
  switch (type) {
  case AVMEDIA_TYPE_VIDEO:
    return format->video_codec;
  case AVMEDIA_TYPE_SUBTITLE:
    return format->subtitle_codec;
  default:
    return format->audio_codec;
  }
}

// Pairs a muxer writes but no reader takes apart again: WAV is read in blocks
// of a fixed size, which cut raw AAC frames apart.
bool unreadable_pair(const AVOutputFormat *format, AVCodecID id) {
  return std::string_view(format->name) == "wav" && id == AV_CODEC_ID_AAC;
}

// Whether the container takes the codec. A raw stream (a muxer without time
// stamps: .m1v, .ac3, .mp3 ...) and SWF, which looks at its codecs only when
// it writes its header, take their own codecs alone. The others answer from
// their codec lists, and a trial set-up tells what a list does not (an
// experimental pairing, a codec outside the container's specification). A
// muxer that keeps no list is left to decide when the header is written.
bool container_takes(const AVOutputFormat *format, int strictness, const StreamShape &shape) {
  if (shape.id == own_codec(format, shape.type)) return true;
  if (unreadable_pair(format, shape.id)) return false;
  if ((format->flags & AVFMT_NOTIMESTAMPS) || std::string_view(format->name) == "swf") return false;
  const int answer = lav::avformat_query_codec(format, shape.id, strictness);
  if (answer < 0) return true;
  return answer > 0 && muxer_sets_up(format, strictness, shape);
}

// A tag stays where the container keeps no tag tables or where its tables
// give the tag to this codec.
bool container_takes_tag(const AVOutputFormat *format, AVCodecID id, uint32_t tag) {
  return !format->codec_tag || lav::av_codec_get_id(format->codec_tag, tag) == id;
}

std::string tag_text(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i, tag >>= 8)
    text += static_cast<char>(tag & 0xff);
  return text;
}

// The codecs tried, in order, when the container does not take the one asked
// for: a lossless sound stays lossless where it can, then the container's own
// codec and the common ones.
std::vector<AVCodecID> nearer_codecs(const AVOutputFormat *format, AVMediaType type,
                                     AVCodecID asked) {
  if (type == AVMEDIA_TYPE_VIDEO)
    return {format->video_codec, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264, AV_CODEC_ID_MPEG2VIDEO};
  std::vector<AVCodecID> codecs;
  const AVCodecDescriptor *descriptor = lav::avcodec_descriptor_get(asked);
  if (descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) &&
      !(descriptor->props & AV_CODEC_PROP_LOSSY))
    codecs = {AV_CODEC_ID_ALAC, AV_CODEC_ID_PCM_S16LE};
  codecs.insert(codecs.end(), {format->audio_codec, AV_CODEC_ID_AAC, AV_CODEC_ID_MP3,
                               AV_CODEC_ID_MP2, AV_CODEC_ID_AC3});
  return codecs;
}

// Gives the stream the nearest encoder its container takes when the
// container does not take the codec asked for (or it has no encoder), and
// says so through note; with none, the stream keeps what was asked and the
// header tells why it cannot be written.
void fit_codec_to_container(const AVOutputFormat *format, int strictness, StreamShape shape,
                            const AVCodec *&encoder,
                            const std::function<void(const std::string &)> &note) {
  if (shape.id == AV_CODEC_ID_NONE) return;
  if (encoder && container_takes(format, strictness, shape)) return;
  std::string reason = binding::take_library_error();
  const AVCodecID asked = shape.id;
  for (AVCodecID id : nearer_codecs(format, shape.type, asked)) {
    const AVCodec *candidate = id != asked ? lav::avcodec_find_encoder(id) : nullptr;
    shape.id = id;
    if (!candidate || !container_takes(format, strictness, shape)) continue;
    reason = reason.empty() ? "" : " (" + std::string(trim_blanks(reason)) + ")";
    note(text_format("The %s container does not take %s%s: %s is used instead", format->name,
                     encoder ? encoder->name : lav::avcodec_get_name(asked), reason.c_str(),
                     candidate->name));
    encoder = candidate;
    binding::take_library_error();
    return;
  }
}

// The tag asked for, unless the container would refuse it for the codec: the
// stream then gets the container's own tag. A copied stream (no codec yet,
// id none) keeps it.
void set_codec_tag(AVCodecContext *c, const AVOutputFormat *format, AVCodecID id, uint32_t tag,
                   const std::function<void(const std::string &)> &note) {
  if (!tag) return;
  if (id == AV_CODEC_ID_NONE || container_takes_tag(format, id, tag)) {
    c->codec_tag = tag;
    return;
  }
  note(text_format("The %s container does not take the tag %s for %s: its own tag is used",
                   format->name, tag_text(tag).c_str(), lav::avcodec_get_name(id)));
}

} // namespace

bool RIveruzUVazud::container_takes_codec(const AVOutputFormat *format, int strictness,
                                          AVMediaType type, AVCodecID id) {
  return container_takes(format, strictness, StreamShape{type, id});
}

// The muxer gets the format options (strict among them) after its streams.
int RIveruzUVazud::output_strictness(const AVFormatContext *oc) const {
  return format_defaults ? format_defaults->strict_std_compliance : oc->strict_std_compliance;
}

RIveruzUVazud::OutputStreamSetup &RIveruzUVazud::add_stream_setup(AVStream *st, CodecContextPtr c,
                                                                  std::vector<std::string> &bsf) {
  std::vector<OutputStreamSetup> &streams = *output_streams_in_progress_;
  streams.resize(st->index + 1);
  OutputStreamSetup &setup = streams[st->index];
  setup.enc = std::move(c);
  setup.bitstream_filters = std::move(bsf);
  bsf.clear();
  return setup;
}

void RIveruzUVazud::set_video_headers(AVCodecContext *c, const AVOutputFormat *format) {
  int mode = settings.video.global_header_mode;
  AVCodecContext *defaults = codec_defaults[AVMEDIA_TYPE_VIDEO].get();
  if ((mode & 1) || (mode == 0 && (format->flags & AVFMT_GLOBALHEADER))) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (defaults) defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (mode & 2) {
    c->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    if (defaults) defaults->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }
}

AVRational RIveruzUVazud::video_sample_aspect(int width, int height) const {
  double aspect = settings.video.aspect_ratio;
  return width != 0 && height != 0 ? ratio_to_rational(height * aspect / width)
                                   : ratio_to_rational(aspect * 3 / 4);
}

void RIveruzUVazud::new_video_stream(AVFormatContext *oc) {
  VideoSettings &video = settings.video;
  struct Consume { // the per-stream settings are used once, whatever happens
    VideoSettings &v;
    ~Consume() {
      v.disabled = 0;
      v.codec = CodecChoice{};
    }
  } consume{video};
  const auto note = [this](const std::string &line) { log(1, line); };
  const int strictness = output_strictness(oc);

  AVStream *st = new_stream(oc);
  const AVCodec *encoder = nullptr;
  AVCodecID id = AV_CODEC_ID_NONE;
  if (!video.codec.copy) {
    // An encoder asked for by name is used itself (libxvid rather than the
    // first MPEG-4 encoder).
    if (!video.codec.name.empty()) {
      if (!find_codec_id(video.codec.name, AVMEDIA_TYPE_VIDEO, true, id))
        throw FFMpegException(last_error);
      encoder = lav::avcodec_find_encoder_by_name(video.codec.name.c_str());
    } else {
      id = lav::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO);
      encoder = lav::avcodec_find_encoder(id);
    }
    const StreamShape shape{AVMEDIA_TYPE_VIDEO, id};
    fit_codec_to_container(oc->oformat, strictness, shape, encoder, note);
    if (encoder) id = encoder->id;
  }
  OutputStreamSetup &setup =
      add_stream_setup(st, new_codec_context(encoder, AVMEDIA_TYPE_VIDEO), video.bitstream_filters);
  AVCodecContext *c = setup.enc.get();
  c->thread_count = thread_count;
  set_codec_tag(c, oc->oformat, video.codec.copy ? AV_CODEC_ID_NONE : id, video.codec_tag, note);
  set_video_headers(c, oc->oformat);
  if (video.codec.copy) {
    setup.stream_copy = true;
    st->sample_aspect_ratio = video_sample_aspect(video.width, video.height);
    return;
  }
  c->codec_id = id;
  configure_video_encoder(st, c, encoder);
}

void RIveruzUVazud::configure_video_encoder(AVStream *st, AVCodecContext *c,
                                            const AVCodec *encoder) {
  const VideoSettings &video = settings.video;
  AVRational rate = video.frame_rate.num ? video.frame_rate : AVRational{25, 1};
  apply_context_options(c, OptionHolder::video,
                        AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  c->time_base = AVRational{rate.den, rate.num};
  if (encoder && encoder->supported_framerates) {
    AVRational best =
        nearest_frame_rate(encoder->supported_framerates, rate, usable_frame_rates(encoder));
    if (best.den) c->time_base = AVRational{best.den, best.num};
  }
  c->framerate = AVRational{c->time_base.den, c->time_base.num};
  c->width = video.width + video.pad_left + video.pad_right;
  c->height = video.height + video.pad_top + video.pad_bottom;
  c->sample_aspect_ratio = video_sample_aspect(c->width, c->height);
  c->pix_fmt = static_cast<AVPixelFormat>(video.pix_fmt);
  if (encoder && encoder->pix_fmts && !listed_pixel_format(encoder->pix_fmts, c->pix_fmt))
    c->pix_fmt = encoder->pix_fmts[0];
  if (c->pix_fmt == AV_PIX_FMT_NONE) c->pix_fmt = AV_PIX_FMT_YUV420P;
  if (c->codec_id == AV_CODEC_ID_MJPEG) c->pix_fmt = full_range_format(c->pix_fmt);
  fit_picture_size(c);
  st->sample_aspect_ratio = c->sample_aspect_ratio;
  if (video.intra_only) c->gop_size = 0;
  if (video.qscale != 0 || video.same_quality) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = static_cast<int>(FF_QP2LAMBDA * video.qscale);
  }
  if (video.intra_matrix) c->intra_matrix = matrix_copy(*video.intra_matrix);
  if (video.inter_matrix) c->inter_matrix = matrix_copy(*video.inter_matrix);
  if (!video.rc_override.empty()) parse_rc_override(c, video.rc_override);
  if (c->rc_initial_buffer_occupancy == 0)
    c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
  c->intra_dc_precision = video.intra_dc_precision - 8;
  if (video.psnr) c->flags |= AV_CODEC_FLAG_PSNR;
  if (video.pass == 1)
    c->flags |= AV_CODEC_FLAG_PASS1;
  else if (video.pass != 0)
    c->flags |= AV_CODEC_FLAG_PASS2;
}

void RIveruzUVazud::new_audio_stream(AVFormatContext *oc) {
  AudioSettings &audio = settings.audio;
  struct Consume {
    AudioSettings &a;
    ~Consume() {
      a.disabled = 0;
      a.codec = CodecChoice{};
      a.language.clear();
    }
  } consume{audio};
  const auto note = [this](const std::string &line) { log(1, line); };
  const int strictness = output_strictness(oc);

  AVStream *st = new_stream(oc);
  const AVCodec *encoder = nullptr;
  AVCodecID id = AV_CODEC_ID_NONE;
  if (!audio.codec.copy) {
    id = lav::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO);
    if (!audio.codec.name.empty() && !find_codec_id(audio.codec.name, AVMEDIA_TYPE_AUDIO, true, id))
      throw FFMpegException(last_error);
    encoder = audio.codec.name.empty()
                  ? lav::avcodec_find_encoder(id)
                  : lav::avcodec_find_encoder_by_name(audio.codec.name.c_str());
    const StreamShape shape{AVMEDIA_TYPE_AUDIO, id};
    fit_codec_to_container(oc->oformat, strictness, shape, encoder, note);
    if (encoder) id = encoder->id;
  }
  OutputStreamSetup &setup =
      add_stream_setup(st, new_codec_context(encoder, AVMEDIA_TYPE_AUDIO), audio.bitstream_filters);
  AVCodecContext *c = setup.enc.get();
  c->thread_count = thread_count;
  set_codec_tag(c, oc->oformat, audio.codec.copy ? AV_CODEC_ID_NONE : id, audio.codec_tag, note);
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) {
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (AVCodecContext *defaults = codec_defaults[AVMEDIA_TYPE_AUDIO].get())
      defaults->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (audio.codec.copy) {
    setup.stream_copy = true;
    lav::av_channel_layout_default(&c->ch_layout, audio.channels);
  } else {
    c->codec_id = id;
    apply_context_options(c, OptionHolder::audio,
                          AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
    if (audio.quality > -99999) {
      c->flags |= AV_CODEC_FLAG_QSCALE;
      c->global_quality = static_cast<int>(FF_QP2LAMBDA * audio.quality);
    }
    choose_channel_layout(c, encoder, audio.channels);
    c->sample_fmt = static_cast<AVSampleFormat>(audio.sample_fmt);
    if (encoder && encoder->sample_fmts) {
      bool listed = false;
      for (const AVSampleFormat *f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        listed = listed || *f == c->sample_fmt;
      if (!listed) c->sample_fmt = encoder->sample_fmts[0];
    }
  }
  c->sample_rate = audio.codec.copy || !encoder
                       ? audio.sample_rate
                       : nearest_sample_rate(encoder->supported_samplerates, audio.sample_rate);
  if (const AudioLimits *limits = encoder ? limits_of(encoder->id) : nullptr)
    c->sample_rate = limits->rates ? nearest_sample_rate(limits->rates, c->sample_rate)
                                   : std::min(c->sample_rate, limits->max_sample_rate);
  c->time_base = AVRational{1, c->sample_rate > 0 ? c->sample_rate : 1};
  set_stream_language(st, audio.language);
}

void RIveruzUVazud::set_stream_language(AVStream *st, const std::string &language) {
  if (language.empty()) return;
  lav::av_dict_set(&st->metadata, "language", language.substr(0, 3).c_str(), 0);
}

void RIveruzUVazud::new_subtitle_stream(AVFormatContext *oc) {
  SubtitleSettings &subtitle = settings.subtitle;
  struct Consume {
    SubtitleSettings &s;
    ~Consume() {
      s.disabled = 0;
      s.codec = CodecChoice{};
      s.language.clear();
    }
  } consume{subtitle};

  AVStream *st = new_stream(oc);
  AVCodecID id = AV_CODEC_ID_NONE;
  const AVCodec *encoder = nullptr;
  if (!subtitle.codec.copy) {
    // Without a name the container's own subtitle codec serves.
    if (subtitle.codec.name.empty())
      id = lav::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_SUBTITLE);
    else if (!find_codec_id(subtitle.codec.name, AVMEDIA_TYPE_SUBTITLE, true, id))
      throw FFMpegException(last_error);
    encoder = lav::avcodec_find_encoder(id);
  }
  OutputStreamSetup &setup = add_stream_setup(st, new_codec_context(encoder, AVMEDIA_TYPE_SUBTITLE),
                                              subtitle.bitstream_filters);
  AVCodecContext *c = setup.enc.get();
  if (subtitle.codec.copy) {
    setup.stream_copy = true;
  } else {
    c->codec_id = id;
    c->time_base = AV_TIME_BASE_Q;
    apply_context_options(c, OptionHolder::subtitle,
                          AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
  }
  set_stream_language(st, subtitle.language);
}

} // namespace tavelo
