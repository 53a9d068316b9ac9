// The audio filter graph of a stream: decoded sound goes through a gain that
// brings it to the asked loudness (option loudness) and the user's filters
// (option afilters) before it reaches the encoders. The loudness is measured
// first, by a pass that reads the stream's sound alone through `ebur128`.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tavelo {
namespace {

// The true peak that a gain may not push the sound above, in dBTP.
constexpr double peak_ceiling_db = -1.0;
// The limiter holds the samples this much lower: peaks between them rise
// above the samples.
constexpr double limiter_margin_db = 0.5;

// Filters take only channels with known places: a decoder that gives just a
// count (WAV, for one) gets the usual layout for it.
void give_known_layout(AVFrame *frame) {
  if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  const int channels = frame->ch_layout.nb_channels;
  lav::av_channel_layout_uninit(&frame->ch_layout);
  lav::av_channel_layout_default(&frame->ch_layout, channels);
}

// The buffer source for frames like this one, timed in microseconds.
AVFilterContext *make_audio_source(AVFilterGraph *graph, const AVFrame *frame) {
  char layout[128] = "";
  lav::av_channel_layout_describe(&frame->ch_layout, layout, sizeof(layout));
  const std::string args = text_format(
      "time_base=1/1000000:sample_rate=%d:sample_fmt=%s:channel_layout=%s", frame->sample_rate,
      lav::av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)), layout);
  return create_filter(graph, "abuffer", "src", args);
}

// A double from a frame's metadata, NaN when it has none.
double metadata_value(const AVFrame *frame, const char *key) {
  const AVDictionaryEntry *entry = lav::av_dict_get(frame->metadata, key, nullptr, 0);
  return entry ? std::strtod(entry->value, nullptr) : NAN;
}

// Measures sound through `ebur128` (true peaks on): its frames' metadata
// carry the integrated loudness so far and the highest true peak of each
// channel. Built for the format of the first block it gets.
class LoudnessMeter {
public:
  // chain: filters the sound goes through before it is measured.
  explicit LoudnessMeter(std::string chain) : chain_(std::move(chain)) {}

  void add(AVFrame *frame) {
    give_known_layout(frame);
    if (!graph_) build(frame);
    if (lav::av_buffersrc_add_frame_flags(src_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
      throw FFMpegException("Could not measure the loudness of the sound");
    take();
  }

  // Integrated loudness (LUFS) and true peak (dBTP); NaN when unknown.
  std::pair<double, double> finish() {
    if (graph_ && lav::av_buffersrc_add_frame_flags(src_, nullptr, 0) >= 0) take();
    return {integrated_, peak_ > 0 ? 20 * std::log10(peak_) : NAN};
  }

private:
  void build(const AVFrame *frame) {
    graph_.reset(lav::avfilter_graph_alloc());
    if (!graph_) throw FFMpegException("av_malloc fail");
    src_ = make_audio_source(graph_.get(), frame);
    sink_ = create_filter(graph_.get(), "abuffersink", "out", "");
    const std::string chain = (chain_.empty() ? "" : chain_ + ",") + "ebur128=peak=true:metadata=1";
    if (!src_ || !sink_ || link_filter_chain(graph_.get(), src_, sink_, chain) < 0 ||
        lav::avfilter_graph_config(graph_.get(), nullptr) < 0)
      throw FFMpegException("Could not set up the loudness meter");
    measured_ = make_frame();
    for (int c = 0; c < frame->ch_layout.nb_channels; ++c)
      peak_keys_.push_back(text_format("lavfi.r128.true_peaks_ch%d", c));
  }

  void take() {
    while (lav::av_buffersink_get_frame(sink_, measured_.get()) >= 0) {
      const double value = metadata_value(measured_.get(), "lavfi.r128.I");
      if (!std::isnan(value)) integrated_ = value;
      for (const std::string &key : peak_keys_) // linear, the highest so far
        peak_ = std::max(peak_, metadata_value(measured_.get(), key.c_str()));
      lav::av_frame_unref(measured_.get());
    }
  }

  std::string chain_;
  FilterGraphPtr graph_;
  AVFilterContext *src_ = nullptr, *sink_ = nullptr;
  FramePtr measured_;
  std::vector<std::string> peak_keys_; // the metadata key of each channel's true peak
  double integrated_ = NAN;
  double peak_ = 0; // linear
};

} // namespace

// Builds the stream's graph for frames like this one: the loudness gain, the
// user's filters and a sink that takes any format (the resampler of each
// output adapts it). False when it cannot be built.
bool RIveruzUVazud::configure_audio_filters(InputStreamRec &ist, const AVFrame *frame) {
  if (!binding::load_filter_library()) {
    last_error = binding::library_load_error(binding::Library::avfilter);
    return false;
  }
  FilterGraphPtr graph(lav::avfilter_graph_alloc());
  if (!graph) return false;
  AVFilterContext *src = make_audio_source(graph.get(), frame);
  AVFilterContext *sink = create_filter(graph.get(), "abuffersink", "out", "");
  if (!src || !sink) return false;
  std::string filters = settings.audio.filters;
  if (ist.loudness_gain_db != 0)
    filters = loudness_filters(ist) + (filters.empty() ? "" : "," + filters);
  if (link_filter_chain(graph.get(), src, sink, filters) < 0 ||
      lav::avfilter_graph_config(graph.get(), nullptr) < 0)
    return false;
  ist.filter_src = src;
  ist.filter_out = sink;
  ist.filter_graph = std::move(graph);
  if (!ist.graph_input) ist.graph_input = make_frame();
  lav::av_frame_unref(ist.graph_input.get());
  ist.graph_input->format = frame->format;
  ist.graph_input->sample_rate = frame->sample_rate;
  lav::av_channel_layout_copy(&ist.graph_input->ch_layout, &frame->ch_layout);
  return true;
}

// The gain, and where it would lift the peaks above the ceiling a limiter
// that holds them under it (with room for the peaks between samples).
std::string RIveruzUVazud::loudness_filters(const InputStreamRec &ist) {
  std::string filters = text_format("volume=%.2fdB", ist.loudness_gain_db);
  if (ist.loudness_limited)
    filters += text_format(",alimiter=limit=%.4f:attack=1:release=50:level=0",
                           std::pow(10.0, (peak_ceiling_db - limiter_margin_db) / 20));
  return filters;
}

bool RIveruzUVazud::audio_filters_wanted(const InputStreamRec &ist) const {
  return !settings.audio.filters.empty() || ist.loudness_gain_db != 0;
}

// Sends a decoded block through the stream's graph (made again when the
// decoder changes the format) and hands on what comes out, with the
// stream's clock at each filtered block.
void RIveruzUVazud::filter_audio_frame(RunRecords &run, int index, AVFrame *frame) {
  InputStreamRec &ist = run.input_streams[index];
  give_known_layout(frame);
  if (!ist.filter_graph || !same_audio_format(ist.graph_input.get(), frame)) {
    if (ist.filter_graph) drain_audio_filters(run, index);
    if (!configure_audio_filters(ist, frame))
      throw FFMpegException(last_error.empty() ? "Error opening audio filters!"
                                               : "Error opening audio filters: " + last_error);
  }
  frame->pts = ist.current_pts;
  if (lav::av_buffersrc_add_frame_flags(ist.filter_src, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
    throw FFMpegException("Error while filtering audio");
  take_filtered_audio(run, index);
}

void RIveruzUVazud::take_filtered_audio(RunRecords &run, int index) {
  InputStreamRec &ist = run.input_streams[index];
  if (!ist.filtered) ist.filtered = make_frame();
  AVFrame *filtered = ist.filtered.get();
  while (lav::av_buffersink_get_frame(ist.filter_out, filtered) >= 0) {
    if (filtered->pts != AV_NOPTS_VALUE) ist.current_pts = filtered->pts;
    dispatch_audio(run, index, filtered);
    lav::av_frame_unref(filtered);
  }
}

// At the end of the stream, or before the graph is made again: what the
// filters still hold.
void RIveruzUVazud::drain_audio_filters(RunRecords &run, int index) {
  InputStreamRec &ist = run.input_streams[index];
  if (!ist.filter_graph || ist.dec->codec_type != AVMEDIA_TYPE_AUDIO) return;
  if (lav::av_buffersrc_add_frame_flags(ist.filter_src, nullptr, 0) >= 0)
    take_filtered_audio(run, index);
  ist.filter_graph.reset();
  ist.filter_src = ist.filter_out = nullptr;
}

// The first pass of a conversion with option loudness: reads the source of
// each encoded audio output alone, measures it and sets the gain that brings
// it to the target without a true peak above the ceiling.
void RIveruzUVazud::measure_loudness(RunRecords &run) {
  if (settings.audio.loudness == 0) return;
  if (!binding::load_filter_library())
    throw FFMpegException("Cannot measure the loudness: " +
                          binding::library_load_error(binding::Library::avfilter));
  for (OutputStreamRec &ost : run.output_streams) {
    if (!ost.needs_encoding || ost.enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    InputStreamRec &ist = run.input_streams[ost.source];
    if (ist.loudness_measured) continue;
    ist.loudness_measured = true;
    const auto [integrated, true_peak] = read_loudness(ist, "");
    if (stop_requested) return;
    if (std::isnan(integrated) || integrated < -69) {
      log(1, "Loudness: the sound is silent; it is left as it is");
      continue;
    }
    const double gain = settings.audio.loudness - integrated;
    ist.loudness_gain_db = gain;
    ist.loudness_limited = !std::isnan(true_peak) && true_peak + gain > peak_ceiling_db;
    log(1, text_format("Loudness: input stream #%d.%d at %.1f LUFS (true peak %.1f dBTP); gain "
                       "%+.2f dB for %.1f LUFS%s",
                       ist.in_file, ist.stream_in_file, integrated, true_peak, gain,
                       settings.audio.loudness,
                       ist.loudness_limited ? ", peaks limited to -1 dBTP" : ""));
    if (ist.loudness_limited) fit_limited_gain(ist);
  }
}

// A limiter takes loudness away with the peaks: the sound is measured again
// after gain and limiter, and the gain moved by what is missing, until the
// result is within a few tenths of the target.
void RIveruzUVazud::fit_limited_gain(InputStreamRec &ist) {
  constexpr int most_rounds = 4;
  constexpr double close_enough_lu = 0.2;
  for (int round = 0; round < most_rounds && !stop_requested; ++round) {
    const double reached = read_loudness(ist, loudness_filters(ist)).first;
    if (std::isnan(reached)) return;
    const double missing = settings.audio.loudness - reached;
    log(1, text_format("Loudness: %.1f LUFS with gain %+.2f dB and the limiter", reached,
                       ist.loudness_gain_db));
    if (std::fabs(missing) <= close_enough_lu) return;
    ist.loudness_gain_db += missing;
  }
}

std::pair<double, double> RIveruzUVazud::read_loudness(const InputStreamRec &ist,
                                                       const std::string &chain) {
  InputFormatPtr input = open_input_format(input_openings[ist.in_file]);
  if (!input)
    throw FFMpegException("Could not read the input again to measure its loudness: " + last_error);
  for (unsigned i = 0; i < input->nb_streams; ++i)
    input->streams[i]->discard =
        static_cast<int>(i) == ist.stream_in_file ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  AVStream *stream = input->streams[ist.stream_in_file];
  CodecContextPtr dec = make_decoder(input.get(), stream);
  open_decoder(dec.get(), ist.in_file, ist.stream_in_file);
  LoudnessMeter meter(chain);
  PacketPtr packet = make_packet();
  FramePtr frame = make_frame();
  auto decode = [&](const AVPacket *pkt) {
    if (lav::avcodec_send_packet(dec.get(), pkt) < 0 && pkt) return;
    while (lav::avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      meter.add(frame.get());
      lav::av_frame_unref(frame.get());
    }
  };
  while (!stop_requested && lav::av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == ist.stream_in_file) decode(packet.get());
    lav::av_packet_unref(packet.get());
    pause_point();
  }
  decode(nullptr);
  return meter.finish();
}

} // namespace tavelo
