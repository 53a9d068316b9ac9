// A converter written with the media libraries alone: see bare_converter.h.
#include "bare_converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::bench::bare {
namespace {

// ---- Ownership of library objects -------------------------------------------------------

struct Free {
  // One deleter for every owned library type, chosen by overload, so Owned<T> below serves each of
  // them.
  void operator()(AVFormatContext *ic) const { avformat_close_input(&ic); }
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
  void operator()(AVFrame *f) const { av_frame_free(&f); }
  void operator()(AVPacket *p) const { av_packet_free(&p); }
  void operator()(SwsContext *s) const { sws_freeContext(s); }
  void operator()(SwrContext *s) const { swr_free(&s); }
  void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
  void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
struct FreeOutput {
  void operator()(AVFormatContext *oc) const {
    // The I/O handle is opened separately in convert, so it is closed here before the context is
    // freed; formats flagged AVFMT_NOFILE never get one.
    if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;
using OutputPtr = std::unique_ptr<AVFormatContext, FreeOutput>;

// The buffer starts zeroed, so the text is terminated even when the library writes nothing into
// it.
std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Turns a negative library result into an exception naming the step; non-negative results pass
// through, so callers can use counts such as the one swr_convert returns.
int check(int result, const char *what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + error_text(result));
  return result;
}

// The null-pointer counterpart of check, for allocators and lookups that report failure by
// returning null.
template <typename T> T *require(T *pointer, const char *what) {
  if (!pointer) throw std::runtime_error(what);
  return pointer;
}

// ---- Options ----------------------------------------------------------------------------

AVDictionary *dictionary_of(const std::vector<std::string> &pairs) {
  // Each pair is split at its first '=', so a value may itself contain '='; a later pair with the
  // same name replaces the earlier one, and an empty list gives a null dictionary.
  AVDictionary *dict = nullptr;
  for (const std::string &pair : pairs) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not NAME=VALUE: " + pair);
    av_dict_set(&dict, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 0);
  }
  return dict;
}

// Sets what the options name on an object and refuses names it does not know.
void apply_options(void *object, const std::vector<std::string> &pairs) {
  Owned<AVDictionary> dict(dictionary_of(pairs));
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop visits each once;
  // AV_OPT_SEARCH_CHILDREN also reaches private options of the codec or muxer, and an unknown name
  // makes check throw with that name.
  for (const AVDictionaryEntry *e = nullptr;
       (e = av_dict_get(dict.get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    check(av_opt_set(object, e->key, e->value, AV_OPT_SEARCH_CHILDREN), e->key);
}

// ---- One stream from input to output ----------------------------------------------------

struct Leg {
  AVStream *in = nullptr;
  AVStream *out = nullptr;
  Owned<AVCodecContext> dec, enc; // none for a stream copy
  Owned<SwsContext> scaler;
  Owned<SwrContext> resampler;
  Owned<AVAudioFifo> fifo;
  Owned<AVFrame> converted; // scaler or resampler output
  Owned<AVFrame> block;     // one encoder frame of audio
  // Counted in the encoder's time base: frames for video, samples for audio; output stamps come
  // from this count, not from the input's stamps.
  int64_t next_pts = 0;
};

// Null when the input has no stream of the type, so add_leg then adds no leg.
AVStream *best_stream(AVFormatContext *ic, AVMediaType type) {
  const int index = av_find_best_stream(ic, type, -1, -1, nullptr, 0);
  return index < 0 ? nullptr : ic->streams[index];
}

Owned<AVCodecContext> open_decoder(AVStream *st, int threads) {
  const AVCodec *codec = require(avcodec_find_decoder(st->codecpar->codec_id), "no decoder");
  Owned<AVCodecContext> dec(require(avcodec_alloc_context3(codec), "decoder context"));
  check(avcodec_parameters_to_context(dec.get(), st->codecpar), "decoder parameters");
  // Tells the decoder the units of the packets' time stamps.
  dec->pkt_timebase = st->time_base;
  dec->thread_count = threads;
  check(avcodec_open2(dec.get(), codec, nullptr), "open decoder");
  return dec;
}

const AVCodec *encoder_for(const StreamSettings &s, const AVOutputFormat *format, const char *file,
                           AVMediaType type) {
  // An explicit encoder name wins; otherwise the muxer's default codec for this media type is
  // guessed from the format and file name, and either lookup failing throws.
  if (!s.codec.empty())
    return require(avcodec_find_encoder_by_name(s.codec.c_str()), "no such encoder");
  return require(avcodec_find_encoder(av_guess_codec(format, nullptr, file, nullptr, type)),
                 "the muxer has no default encoder");
}

// Runs after the leg's encoder fields are set and before the header is written: the global-header
// flag and the options must be in place before avcodec_open2, and the stream's parameters are
// copied from the opened encoder.
void open_encoder(Leg &leg, AVFormatContext *oc, const Settings &s, const StreamSettings &ss) {
  AVCodecContext *enc = leg.enc.get();
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  enc->thread_count = s.threads;
  apply_options(enc, ss.options);
  if (enc->rc_initial_buffer_occupancy == 0)
    enc->rc_initial_buffer_occupancy = enc->rc_buffer_size * 3 / 4;
  check(avcodec_open2(enc, enc->codec, nullptr), "open encoder");
  check(avcodec_parameters_from_context(leg.out->codecpar, enc), "stream parameters");
  // The muxer may change this time base when the header is written; encode rescales every packet
  // to whatever it is then.
  leg.out->time_base = enc->time_base;
}

// Searches a list ended by `end`; a null list counts as not containing the value.
template <typename T> bool listed(const T *list, T value, T end) {
  for (; list && *list != end; ++list)
    if (*list == value) return true;
  return false;
}

void video_leg(Leg &leg, AVFormatContext *ic, AVFormatContext *oc, const Settings &s) {
  AVCodecContext *dec = leg.dec.get();
  const AVCodec *codec = encoder_for(s.video, oc->oformat, oc->url, AVMEDIA_TYPE_VIDEO);
  leg.enc.reset(require(avcodec_alloc_context3(codec), "encoder context"));
  AVCodecContext *enc = leg.enc.get();
  const AVRational rate = av_guess_frame_rate(ic, leg.in, nullptr);
  // One frame per time-base unit, so next_pts can simply count frames: at 25 fps the time base is
  // 1/25.
  enc->time_base = av_inv_q(rate);
  enc->framerate = rate;
  enc->width = dec->width;
  enc->height = dec->height;
  // --size overrides the decoder's size; sscanf writes straight into the encoder's fields, and
  // text it cannot read as two numbers throws.
  if (!s.size.empty() && std::sscanf(s.size.c_str(), "%dx%d", &enc->width, &enc->height) != 2)
    throw std::runtime_error("bad --size");
  // The decoder's pixel format is kept when the encoder lists it or lists none; otherwise the
  // encoder's first listed format is taken, which then makes a scaler necessary below.
  enc->pix_fmt = listed(codec->pix_fmts, dec->pix_fmt, AV_PIX_FMT_NONE) || !codec->pix_fmts
                     ? dec->pix_fmt
                     : codec->pix_fmts[0];
  // The input's picture shape, kept through the sample aspect ratio.
  const AVRational in_sar = leg.in->sample_aspect_ratio.num ? leg.in->sample_aspect_ratio
                            : dec->sample_aspect_ratio.num  ? dec->sample_aspect_ratio
                                                            : AVRational{1, 1};
  // The input's display aspect, width times sample aspect over height, passed through float:
  // 1280x720 with square pixels gives 1.7778.
  const double aspect = static_cast<float>(dec->width * av_q2d(in_sar) / dec->height);
  // The output's sample aspect is chosen so the new size shows the same shape: for 320x240 it is
  // 240 * 1.7778 / 320 = 4/3, so 320 pixels each 4/3 wide fill 16:9.
  enc->sample_aspect_ratio = av_d2q(enc->height * aspect / enc->width, 255);
  leg.out->sample_aspect_ratio = enc->sample_aspect_ratio;
  open_encoder(leg, oc, s, s.video);
  // Same size and format: no scaler, and encode_picture hands the decoded frame to the encoder
  // itself.
  if (enc->width == dec->width && enc->height == dec->height && enc->pix_fmt == dec->pix_fmt)
    return;
  leg.scaler.reset(
      require(sws_getContext(dec->width, dec->height, dec->pix_fmt, enc->width, enc->height,
                             enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr),
              "scaler"));
  // One frame receives every scaled picture; encode_picture makes it writable before each use
  // because the encoder may still hold a reference to it.
  leg.converted.reset(av_frame_alloc());
  leg.converted->format = enc->pix_fmt;
  leg.converted->width = enc->width;
  leg.converted->height = enc->height;
  check(av_frame_get_buffer(leg.converted.get(), 0), "picture buffer");
}

// The listed rate nearest to wanted, the earlier one on a tie; a null list means the encoder
// accepts any rate. Wanting 22050 from 32000, 44100, 48000 gives 32000 (9950 away against 22050).
int nearest_rate(const int *rates, int wanted) {
  if (!rates) return wanted;
  int best = rates[0];
  for (; *rates; ++rates)
    if (std::abs(*rates - wanted) < std::abs(best - wanted)) best = *rates;
  return best;
}

void audio_leg(Leg &leg, AVFormatContext *oc, const Settings &s) {
  AVCodecContext *dec = leg.dec.get();
  const AVCodec *codec = encoder_for(s.audio, oc->oformat, oc->url, AVMEDIA_TYPE_AUDIO);
  leg.enc.reset(require(avcodec_alloc_context3(codec), "encoder context"));
  AVCodecContext *enc = leg.enc.get();
  enc->sample_rate =
      nearest_rate(codec->supported_samplerates, s.sample_rate ? s.sample_rate : dec->sample_rate);
  // One sample per time-base unit, so next_pts counts samples.
  enc->time_base = AVRational{1, enc->sample_rate};
  // The default layout for the channel count from --ac or the input; only the input's channel
  // count is carried over, not its layout.
  av_channel_layout_default(&enc->ch_layout, s.channels ? s.channels : dec->ch_layout.nb_channels);
  // The decoder's sample format when the encoder lists it, else the encoder's first listed one.
  enc->sample_fmt = listed(codec->sample_fmts, dec->sample_fmt, AV_SAMPLE_FMT_NONE)
                        ? dec->sample_fmt
                        : codec->sample_fmts[0];
  open_encoder(leg, oc, s, s.audio);
  const bool any_size = codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
  // frame_size is known only once the encoder is open; 0 marks an encoder taking blocks of any
  // size, and encode_fifo then sends whatever the FIFO holds as one block.
  if (enc->frame_size <= 0 || any_size) enc->frame_size = 0;
  // The FIFO grows on write as needed; 4096 samples is only its first capacity.
  leg.fifo.reset(require(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 4096),
                         "audio FIFO"));
}

// ---- Encoding ---------------------------------------------------------------------------

void encode(Leg &leg, AVFormatContext *oc, const AVFrame *frame, AVPacket *pkt) {
  // A null frame puts the encoder into drain mode. EAGAIN (needs more input) and EOF (drained)
  // both end the loop normally; any other negative result throws.
  check(avcodec_send_frame(leg.enc.get(), frame), "encode");
  int result;
  while ((result = avcodec_receive_packet(leg.enc.get(), pkt)) >= 0) {
    // Packets come out in the encoder's time base and are rescaled to the output stream's.
    av_packet_rescale_ts(pkt, leg.enc->time_base, leg.out->time_base);
    pkt->stream_index = leg.out->index;
    check(av_interleaved_write_frame(oc, pkt), "write packet");
  }
  if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) check(result, "encode");
}

void encode_picture(Leg &leg, AVFormatContext *oc, AVFrame *picture, AVPacket *pkt) {
  AVFrame *coded = picture;
  if (leg.scaler) {
    coded = leg.converted.get();
    check(av_frame_make_writable(coded), "picture buffer");
    sws_scale(leg.scaler.get(), picture->data, picture->linesize, 0, picture->height, coded->data,
              coded->linesize);
  }
  // Stamps are frame numbers from 0 in the one-frame time base, so gaps or offsets in the input's
  // own stamps do not reach the output.
  coded->pts = leg.next_pts++;
  // Cleared so the picture type the decoder reported is not passed to the encoder as a forced
  // frame type.
  coded->pict_type = AV_PICTURE_TYPE_NONE;
  coded->sample_aspect_ratio = leg.enc->sample_aspect_ratio;
  encode(leg, oc, coded, pkt);
}

bool same_audio_format(const AVFrame *frame, const AVCodecContext *enc) {
  return frame->format == enc->sample_fmt && frame->sample_rate == enc->sample_rate &&
         av_channel_layout_compare(&frame->ch_layout, &enc->ch_layout) == 0;
}

// Room for `samples` converted samples.
void reserve_converted(Leg &leg, int samples) {
  // The buffer only grows: a request no larger than the current frame keeps it, so blocks of a
  // steady size allocate once.
  if (leg.converted && leg.converted->nb_samples >= samples) return;
  const AVCodecContext *enc = leg.enc.get();
  leg.converted.reset(av_frame_alloc());
  leg.converted->format = enc->sample_fmt;
  leg.converted->nb_samples = samples;
  av_channel_layout_copy(&leg.converted->ch_layout, &enc->ch_layout);
  check(av_frame_get_buffer(leg.converted.get(), 0), "audio buffer");
}

// Puts a decoded block into the FIFO, converted when it needs to be.
void queue_audio(Leg &leg, const AVFrame *frame) {
  const AVCodecContext *enc = leg.enc.get();
  // Once a resampler exists every later block goes through it, even when the format matches, so
  // the samples it still buffers come out ahead of later ones.
  if (!leg.resampler && same_audio_format(frame, enc)) {
    check(av_audio_fifo_write(leg.fifo.get(), reinterpret_cast<void **>(frame->extended_data),
                              frame->nb_samples),
          "audio FIFO");
    return;
  }
  if (!leg.resampler) {
    // The resampler is built from the first block that needs converting; its input rate, layout
    // and format are fixed from then on.
    SwrContext *swr = nullptr;
    // The library takes the layouts as non-const but only reads them.
    check(swr_alloc_set_opts2(&swr, const_cast<AVChannelLayout *>(&enc->ch_layout), enc->sample_fmt,
                              enc->sample_rate, const_cast<AVChannelLayout *>(&frame->ch_layout),
                              static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                              nullptr),
          "resampler");
    leg.resampler.reset(swr);
    check(swr_init(swr), "resampler");
  }
  // An upper bound on the output for this input, counting what the resampler still buffers: 1024
  // samples from 44.1 to 48 kHz give about 1115 plus any buffered ones.
  const int room = swr_get_out_samples(leg.resampler.get(), frame->nb_samples);
  reserve_converted(leg, room);
  // The count actually written may be less than room; only that many are queued.
  const int got =
      check(swr_convert(leg.resampler.get(), leg.converted->extended_data, room,
                        const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples),
            "resample");
  check(av_audio_fifo_write(leg.fifo.get(), reinterpret_cast<void **>(leg.converted->extended_data),
                            got),
        "audio FIFO");
}

// What is left in the resampler at the end.
void drain_resampler(Leg &leg) {
  if (!leg.resampler) return;
  // With 0 input samples this reports what the resampler still buffers; a null input to
  // swr_convert then flushes it.
  const int room = swr_get_out_samples(leg.resampler.get(), 0);
  if (room <= 0) return;
  reserve_converted(leg, room);
  const int got = check(
      swr_convert(leg.resampler.get(), leg.converted->extended_data, room, nullptr, 0), "resample");
  check(av_audio_fifo_write(leg.fifo.get(), reinterpret_cast<void **>(leg.converted->extended_data),
                            got),
        "audio FIFO");
}

// Encodes whole encoder frames from the FIFO; at the end also the rest,
// padded with silence for encoders that take only whole frames.
void encode_fifo(Leg &leg, AVFormatContext *oc, AVPacket *pkt, bool final) {
  const AVCodecContext *enc = leg.enc.get();
  const int available = av_audio_fifo_size(leg.fifo.get());
  // With a fixed frame size every block is exactly that long; with 0 a block takes all the FIFO
  // holds, so the block frame is remade whenever that amount changes.
  const int size = enc->frame_size > 0 ? enc->frame_size : available;
  if (size <= 0) return;
  if (!leg.block || leg.block->nb_samples != size) {
    leg.block.reset(av_frame_alloc());
    leg.block->format = enc->sample_fmt;
    leg.block->sample_rate = enc->sample_rate;
    leg.block->nb_samples = size;
    av_channel_layout_copy(&leg.block->ch_layout, &enc->ch_layout);
    check(av_frame_get_buffer(leg.block.get(), 0), "audio buffer");
  }
  AVFrame *block = leg.block.get();
  const bool small_last = enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
  // Before the end only full blocks are taken, leaving a partial one for later calls; at the end
  // any leftover sample starts a block. Frame size 1152 with 2500 queued: two full blocks, then
  // one of 196.
  while (av_audio_fifo_size(leg.fifo.get()) >= (final ? 1 : size)) {
    check(av_frame_make_writable(block), "audio buffer");
    const int got =
        av_audio_fifo_read(leg.fifo.get(), reinterpret_cast<void **>(block->extended_data), size);
    // Reset first because a previous short block may have shrunk it.
    block->nb_samples = size;
    // A short last block is sent as it is when the encoder accepts one, else padded to full size
    // with silence.
    if (got < size && small_last)
      block->nb_samples = got;
    else if (got < size)
      av_samples_set_silence(block->extended_data, got, size - got, block->ch_layout.nb_channels,
                             enc->sample_fmt);
    block->pts = leg.next_pts;
    // Advances by the samples sent, padding included, so a padded last block ends past the input's
    // own length.
    leg.next_pts += block->nb_samples;
    encode(leg, oc, block, pkt);
  }
}

// Decodes a packet (none: drains) and encodes what comes out.
void decode(Leg &leg, AVFormatContext *oc, const AVPacket *in, AVFrame *frame, AVPacket *pkt) {
  // A null packet puts the decoder into drain mode, so finish_leg gets its last frames through the
  // same loop.
  check(avcodec_send_packet(leg.dec.get(), in), "decode");
  // The loop ends on EAGAIN, EOF or an error alike; only a failed send throws.
  while (avcodec_receive_frame(leg.dec.get(), frame) >= 0) {
    if (leg.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
      encode_picture(leg, oc, frame, pkt);
    } else {
      queue_audio(leg, frame);
      // Full blocks are encoded at once, so fewer than one block's samples stay queued between
      // packets.
      encode_fifo(leg, oc, pkt, false);
    }
    // Releases the decoded data so the same frame can take the next picture or block.
    av_frame_unref(frame);
  }
}

void copy_packet(Leg &leg, AVFormatContext *oc, AVPacket *pkt) {
  // Stream copy keeps the packet's data and only moves its stamps into the output stream's time
  // base; pos is cleared since the input's byte position means nothing in the output.
  av_packet_rescale_ts(pkt, leg.in->time_base, leg.out->time_base);
  pkt->stream_index = leg.out->index;
  pkt->pos = -1;
  check(av_interleaved_write_frame(oc, pkt), "write packet");
}

// ---- The conversion ---------------------------------------------------------------------

Owned<AVFormatContext> open_input(const std::string &path) {
  AVFormatContext *raw = nullptr;
  // The input's path serves as the step name in the error.
  check(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), path.c_str());
  Owned<AVFormatContext> ic(raw);
  check(avformat_find_stream_info(ic.get(), nullptr), "stream info");
  return ic;
}

OutputPtr create_output(const Settings &s) {
  AVFormatContext *raw = nullptr;
  check(avformat_alloc_output_context2(&raw, nullptr, s.format.empty() ? nullptr : s.format.c_str(),
                                       s.output.c_str()),
        "output format");
  OutputPtr oc(raw);
  // In microseconds: the muxer may hold packets up to 0.7 s to interleave them.
  oc->max_delay = 700000;
  apply_options(oc.get(), s.muxer_options);
  return oc;
}

void add_leg(std::vector<Leg> &legs, AVFormatContext *ic, AVFormatContext *oc, const Settings &s,
             AVMediaType type) {
  const StreamSettings &ss = type == AVMEDIA_TYPE_VIDEO ? s.video : s.audio;
  // A disabled or absent stream adds no leg, so the output may have one stream or none.
  AVStream *in = ss.disabled ? nullptr : best_stream(ic, type);
  if (!in) return;
  Leg &leg = legs.emplace_back();
  leg.in = in;
  leg.out = require(avformat_new_stream(oc, nullptr), "new stream");
  if (ss.codec == "copy") {
    check(avcodec_parameters_copy(leg.out->codecpar, in->codecpar), "stream parameters");
    // Cleared so the output muxer picks its own tag; the input container's tag may not suit it.
    leg.out->codecpar->codec_tag = 0;
    leg.out->time_base = in->time_base;
    leg.out->sample_aspect_ratio = in->sample_aspect_ratio;
    return;
  }
  // Opened before video_leg and audio_leg because both read its size, formats and rate.
  leg.dec = open_decoder(in, s.threads);
  if (type == AVMEDIA_TYPE_VIDEO)
    video_leg(leg, ic, oc, s);
  else
    audio_leg(leg, oc, s);
}

void finish_leg(Leg &leg, AVFormatContext *oc, AVFrame *frame, AVPacket *pkt) {
  // Order matters: the decoder is drained first (encoding its last frames), then the resampler
  // into the FIFO, then the FIFO's rest, and last the encoder with a null frame; copy legs have
  // nothing to drain.
  if (!leg.enc) return;
  decode(leg, oc, nullptr, frame, pkt);
  if (leg.fifo) {
    drain_resampler(leg);
    encode_fifo(leg, oc, pkt, true);
  }
  encode(leg, oc, nullptr, pkt);
}

} // namespace

void convert(const Settings &s) {
  Owned<AVFormatContext> ic = open_input(s.input);
  OutputPtr oc = create_output(s);
  std::vector<Leg> legs;
  // At most two legs: one video, one audio.
  legs.reserve(2);
  add_leg(legs, ic.get(), oc.get(), s, AVMEDIA_TYPE_VIDEO);
  add_leg(legs, ic.get(), oc.get(), s, AVMEDIA_TYPE_AUDIO);
  // Maps each input stream index to its leg; packets of streams without a leg are read and
  // dropped.
  std::vector<Leg *> by_input(ic->nb_streams, nullptr);
  for (Leg &leg : legs)
    by_input[leg.in->index] = &leg;
  // The file is opened only once every stream is set up, and only when the muxer writes through
  // one.
  if (!(oc->oformat->flags & AVFMT_NOFILE))
    check(avio_open(&oc->pb, s.output.c_str(), AVIO_FLAG_WRITE), "create output");
  check(avformat_write_header(oc.get(), nullptr), "write header");

  Owned<AVPacket> in(av_packet_alloc()), out(av_packet_alloc());
  Owned<AVFrame> frame(av_frame_alloc());
  // av_read_frame fails at the end of input and on a read error alike; both end the loop.
  while (av_read_frame(ic.get(), in.get()) >= 0) {
    if (Leg *leg = by_input[in->stream_index]) {
      if (leg->enc)
        decode(*leg, oc.get(), in.get(), frame.get(), out.get());
      else
        copy_packet(*leg, oc.get(), in.get());
    }
    av_packet_unref(in.get());
  }
  // Every leg is flushed after the last packet, video first, then audio, before the trailer is
  // written.
  for (Leg &leg : legs)
    finish_leg(leg, oc.get(), frame.get(), out.get());
  check(av_write_trailer(oc.get()), "write trailer");
}

} // namespace tavelo::bench::bare
