// Owning handles for every library object the engine holds. Each deleter
// calls the library's own free function through the run-time binding.
#pragma once

#include "binding/media_libraries.h"

#include <memory>

namespace tavelo {

struct FrameDeleter {
  void operator()(AVFrame *f) const { lav::av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket *p) const { lav::av_packet_free(&p); }
};
// Codec contexts are freed under the engine lock (see engine_lock.h), since
// closing a codec is not safe alongside another thread opening one.
struct CodecContextDeleter {
  void operator()(AVCodecContext *c) const;
};
struct InputFormatDeleter {
  void operator()(AVFormatContext *c) const { lav::avformat_close_input(&c); }
};
// Closes the file of an output context (when the format writes one and the
// I/O context is the library's, not an OutputTarget's) and frees the context
// with its streams.
struct OutputFormatDeleter {
  void operator()(AVFormatContext *c) const {
    if (c->oformat && !(c->oformat->flags & AVFMT_NOFILE) && !(c->flags & AVFMT_FLAG_CUSTOM_IO) &&
        c->pb)
      lav::avio_closep(&c->pb);
    lav::avformat_free_context(c);
  }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph *g) const { lav::avfilter_graph_free(&g); }
};
struct FilterInOutDeleter {
  void operator()(AVFilterInOut *io) const { lav::avfilter_inout_free(&io); }
};
struct SwrDeleter {
  void operator()(SwrContext *s) const { lav::swr_free(&s); }
};
struct SwsDeleter {
  void operator()(SwsContext *s) const { lav::sws_freeContext(s); }
};
struct AudioFifoDeleter {
  void operator()(AVAudioFifo *f) const { lav::av_audio_fifo_free(f); }
};
struct BsfDeleter {
  void operator()(AVBSFContext *b) const { lav::av_bsf_free(&b); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary *d) const { lav::av_dict_free(&d); }
};
struct AvMemoryDeleter {
  void operator()(void *p) const { lav::av_free(p); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters *p) const { lav::avcodec_parameters_free(&p); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using AvMemoryPtr = std::unique_ptr<void, AvMemoryDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// A dictionary handed to library calls that take AVDictionary**: the
// library may replace or free the pointer, so it lives in a plain field.
class Dictionary {
public:
  Dictionary() = default;
  Dictionary(const Dictionary &) = delete;
  Dictionary &operator=(const Dictionary &) = delete;
  ~Dictionary() { lav::av_dict_free(&dict_); }
  AVDictionary **address() { return &dict_; }
  AVDictionary *get() const { return dict_; }
  void set(const char *key, const char *value) { lav::av_dict_set(&dict_, key, value, 0); }

private:
  AVDictionary *dict_ = nullptr;
};

FramePtr make_frame();
PacketPtr make_packet();

} // namespace tavelo
