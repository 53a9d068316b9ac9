// The video filter graph of a stream (option vfilters): a buffer source fed
// with decoded pictures, an optional scaler, the user's filters between the
// labels "in" and "out", and a sink that gives the encoder's pixel format.
#include "engine/engine.h"
#include "engine/text_format.h"

namespace tavelo {
namespace {

AVFilterContext *create_filter(AVFilterGraph *graph, const char *filter, const char *name,
                               const std::string &args) {
  AVFilterContext *context = nullptr;
  const AVFilter *f = lav::avfilter_get_by_name(filter);
  if (!f || lav::avfilter_graph_create_filter(
                &context, f, name, args.empty() ? nullptr : args.c_str(), nullptr, graph) < 0)
    return nullptr;
  return context;
}

} // namespace

int RIveruzUVazud::link_user_filters(AVFilterGraph *graph, AVFilterContext *last,
                                     AVFilterContext *sink) {
  if (settings.video.filters.empty()) return lav::avfilter_link(last, 0, sink, 0) < 0 ? -1 : 0;
  FilterInOutPtr outputs(lav::avfilter_inout_alloc());
  FilterInOutPtr inputs(lav::avfilter_inout_alloc());
  if (!outputs || !inputs) return -1;
  outputs->name = lav::av_strdup("in");
  outputs->filter_ctx = last;
  inputs->name = lav::av_strdup("out");
  inputs->filter_ctx = sink;
  AVFilterInOut *in = inputs.release(), *out = outputs.release();
  int result =
      lav::avfilter_graph_parse_ptr(graph, settings.video.filters.c_str(), &in, &out, nullptr);
  lav::avfilter_inout_free(&in);
  lav::avfilter_inout_free(&out);
  return result < 0 ? -1 : 0;
}

int RIveruzUVazud::configure_video_filters(InputStreamRec &ist, OutputStreamRec &ost) {
  const VideoSettings &v = settings.video;
  if (v.crop_top || v.crop_bottom || v.crop_left || v.crop_right) {
    last_error = "Cannot enable crop options and filters at the same time.";
    return -1;
  }
  if (!binding::load_filter_library()) {
    last_error = binding::library_load_error(binding::Library::avfilter);
    return -1;
  }
  FilterGraphPtr graph(lav::avfilter_graph_alloc());
  if (!graph) return -1;
  AVCodecContext *dec = ist.dec, *enc = ost.enc;
  AVRational sar = dec->sample_aspect_ratio.num ? dec->sample_aspect_ratio : AVRational{1, 1};
  std::string args =
      text_format("video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", dec->width,
                  dec->height, dec->pix_fmt, sar.num, sar.den);
  AVFilterContext *src = create_filter(graph.get(), "buffer", "src", args);
  AVFilterContext *sink = create_filter(graph.get(), "buffersink", "out", "");
  if (!src || !sink) return -1;
  AVPixelFormat formats[] = {enc->pix_fmt, AV_PIX_FMT_NONE};
  if (lav::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t *>(formats),
                          sizeof(formats[0]), AV_OPT_SEARCH_CHILDREN) < 0)
    return -1;
  AVFilterContext *last = src;
  int inner_width = enc->width - v.pad_left - v.pad_right;
  int inner_height = enc->height - v.pad_top - v.pad_bottom;
  if (dec->width + v.pad_left + v.pad_right != enc->width ||
      dec->height + v.pad_top + v.pad_bottom != enc->height) {
    AVFilterContext *scale = create_filter(graph.get(), "scale", "scale",
                                           text_format("%d:%d", inner_width, inner_height));
    if (!scale || lav::avfilter_link(last, 0, scale, 0) < 0) return -1;
    last = scale;
  }
  if (link_user_filters(graph.get(), last, sink) < 0) return -1;
  if (lav::avfilter_graph_config(graph.get(), nullptr) < 0) return -1;
  int width = sink->inputs[0]->w, height = sink->inputs[0]->h;
  bool padded = v.pad_top || v.pad_bottom || v.pad_left || v.pad_right;
  if (padded && !(width == v.width && height == v.height)) {
    last_error = "Cannot enable pad options and the filters which resize frame at the same "
                 "time. (crop, rotate, scale, transpose, etc.)";
    return -1;
  }
  enc->width = width + v.pad_left + v.pad_right;
  enc->height = height + v.pad_top + v.pad_bottom;
  ist.filter_src = src;
  ist.filter_out = sink;
  ist.filter_graph = std::move(graph);
  return 0;
}

} // namespace tavelo
