// The video filter graph of a stream: a buffer source fed with decoded
// pictures, the quarter turns that show them upright (from the stream's
// display matrix) and, with option vfilters, an optional scaler and the
// user's filters between the labels "in" and "out"; a sink gives the
// encoder's pixel format.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <cmath>

namespace tavelo {

AVFilterContext *create_filter(AVFilterGraph *graph, const char *filter, const char *name,
                               const std::string &args) {
  AVFilterContext *context = nullptr;
  const AVFilter *f = lav::avfilter_get_by_name(filter);
  if (!f || lav::avfilter_graph_create_filter(
                &context, f, name, args.empty() ? nullptr : args.c_str(), nullptr, graph) < 0)
    return nullptr;
  return context;
}

namespace {

// A new filter fed by last; null when it cannot be made or linked.
AVFilterContext *append_filter(AVFilterGraph *graph, AVFilterContext *last, const char *filter,
                               const char *name, const std::string &args) {
  AVFilterContext *next = create_filter(graph, filter, name, args);
  if (!next || lav::avfilter_link(last, 0, next, 0) < 0) return nullptr;
  return next;
}

// Turns the pictures counterclockwise by the quarter turns; null on failure.
AVFilterContext *append_turns(AVFilterGraph *graph, AVFilterContext *last, int turns) {
  switch (turns) {
  case 1:
    return append_filter(graph, last, "transpose", "upright", "cclock");
  case 2:
    last = append_filter(graph, last, "hflip", "upright_h", "");
    return last ? append_filter(graph, last, "vflip", "upright_v", "") : nullptr;
  case 3:
    return append_filter(graph, last, "transpose", "upright", "clock");
  default:
    return last;
  }
}

// The buffer source of decoded pictures and the sink that hands them on in
// the encoder's pixel format.
struct GraphEnds {
  AVFilterContext *src = nullptr;
  AVFilterContext *sink = nullptr;
};

GraphEnds create_graph_ends(AVFilterGraph *graph, const AVCodecContext *dec,
                            const AVCodecContext *enc) {
  AVRational sar = dec->sample_aspect_ratio.num ? dec->sample_aspect_ratio : AVRational{1, 1};
  std::string args =
      text_format("video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", dec->width,
                  dec->height, dec->pix_fmt, sar.num, sar.den);
  GraphEnds ends{create_filter(graph, "buffer", "src", args),
                 create_filter(graph, "buffersink", "out", "")};
  AVPixelFormat formats[] = {enc->pix_fmt, AV_PIX_FMT_NONE};
  if (ends.sink &&
      lav::av_opt_set_bin(ends.sink, "pix_fmts", reinterpret_cast<const uint8_t *>(formats),
                          sizeof(formats[0]), AV_OPT_SEARCH_CHILDREN) < 0)
    ends.sink = nullptr;
  return ends;
}

// A scaler to the encoder's size inside the pad bands, when the upright
// pictures (width x height) are not of that size.
AVFilterContext *append_scaler(AVFilterGraph *graph, AVFilterContext *last, const VideoSettings &v,
                               const AVCodecContext *enc, int width, int height) {
  int inner_width = enc->width - v.pad_left - v.pad_right;
  int inner_height = enc->height - v.pad_top - v.pad_bottom;
  if (width == inner_width && height == inner_height) return last;
  return append_filter(graph, last, "scale", "scale",
                       text_format("%d:%d", inner_width, inner_height));
}

// The encoder takes the size the user's filters give, with the pad bands
// around it; false when the filters resize a padded picture.
bool fit_encoder_to_sink(AVCodecContext *enc, const AVFilterContext *sink, const VideoSettings &v) {
  int width = sink->inputs[0]->w, height = sink->inputs[0]->h;
  bool padded = v.pad_top || v.pad_bottom || v.pad_left || v.pad_right;
  if (padded && !(width == v.width && height == v.height)) return false;
  enc->width = width + v.pad_left + v.pad_right;
  enc->height = height + v.pad_top + v.pad_bottom;
  return true;
}

} // namespace

double RIveruzUVazud::display_rotation(const AVStream *stream) {
  const auto *matrix = reinterpret_cast<const int32_t *>(
      lav::av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return NAN;
  // A mirroring matrix has a negative determinant in its upper-left corner.
  if (int64_t(matrix[0]) * matrix[4] - int64_t(matrix[1]) * matrix[3] < 0) return NAN;
  double angle = lav::av_display_rotation_get(matrix);
  if (std::isnan(angle)) return NAN;
  return angle < 0 ? angle + 360 : angle;
}

int RIveruzUVazud::upright_quarter_turns(const AVStream *stream) {
  double angle = display_rotation(stream);
  if (std::isnan(angle)) return 0;
  long degrees = std::lround(angle);
  return degrees % 90 == 0 ? static_cast<int>(degrees / 90 % 4) : 0;
}

int link_filter_chain(AVFilterGraph *graph, AVFilterContext *last, AVFilterContext *sink,
                      const std::string &filters) {
  if (filters.empty()) return lav::avfilter_link(last, 0, sink, 0) < 0 ? -1 : 0;
  FilterInOutPtr outputs(lav::avfilter_inout_alloc());
  FilterInOutPtr inputs(lav::avfilter_inout_alloc());
  if (!outputs || !inputs) return -1;
  outputs->name = lav::av_strdup("in");
  outputs->filter_ctx = last;
  inputs->name = lav::av_strdup("out");
  inputs->filter_ctx = sink;
  AVFilterInOut *in = inputs.release(), *out = outputs.release();
  int result = lav::avfilter_graph_parse_ptr(graph, filters.c_str(), &in, &out, nullptr);
  lav::avfilter_inout_free(&in);
  lav::avfilter_inout_free(&out);
  return result < 0 ? -1 : 0;
}

bool RIveruzUVazud::filter_graph_possible() {
  const VideoSettings &v = settings.video;
  if (vfilters_active && (v.crop_top || v.crop_bottom || v.crop_left || v.crop_right)) {
    last_error = "Cannot enable crop options and filters at the same time.";
    return false;
  }
  if (!binding::load_filter_library()) {
    last_error = binding::library_load_error(binding::Library::avfilter);
    return false;
  }
  return true;
}

// Without user filters the graph only turns the pictures: cropping, scaling
// and padding then happen on the upright pictures as they do without a graph.
int RIveruzUVazud::configure_video_filters(InputStreamRec &ist, OutputStreamRec &ost) {
  const VideoSettings &v = settings.video;
  if (!filter_graph_possible()) return -1;
  FilterGraphPtr graph(lav::avfilter_graph_alloc());
  if (!graph) return -1;
  const GraphEnds ends = create_graph_ends(graph.get(), ist.dec, ost.enc);
  if (!ends.src || !ends.sink) return -1;
  const int turns = upright_quarter_turns(ist.stream);
  AVFilterContext *last = append_turns(graph.get(), ends.src, turns);
  if (vfilters_active && last) {
    const bool sideways = turns % 2 != 0;
    last = append_scaler(graph.get(), last, v, ost.enc, sideways ? ist.dec->height : ist.dec->width,
                         sideways ? ist.dec->width : ist.dec->height);
  }
  if (!last || link_filter_chain(graph.get(), last, ends.sink, settings.video.filters) < 0)
    return -1;
  if (lav::avfilter_graph_config(graph.get(), nullptr) < 0) return -1;
  if (vfilters_active && !fit_encoder_to_sink(ost.enc, ends.sink, v)) {
    last_error = "Cannot enable pad options and the filters which resize frame at the same "
                 "time. (crop, rotate, scale, transpose, etc.)";
    return -1;
  }
  ist.filter_src = ends.src;
  ist.filter_out = ends.sink;
  ist.filter_graph = std::move(graph);
  return 0;
}

} // namespace tavelo
