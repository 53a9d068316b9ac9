// Stream copy: packets go out as read, from the first key frame at or after
// the output's start, with the output's start taken off their times, paced
// like decoded streams with option re. Packets without a decoding time get
// the one their presentation times imply; H.264 and HEVC in the MP4 form go
// into containers that need start codes through the matching filter.
#include "engine/engine.h"

#include <algorithm>
#include <string_view>

namespace tavelo {
namespace {

// The filter that turns the MP4 form of the codec (length-prefixed units,
// parameter sets in the extradata) into start codes; nullptr for other codecs.
const char *annex_b_filter(AVCodecID codec) {
  switch (codec) {
  case AV_CODEC_ID_H264:
    return "h264_mp4toannexb";
  case AV_CODEC_ID_HEVC:
    return "hevc_mp4toannexb";
  default:
    return nullptr;
  }
}

// Extradata in the MP4 form starts with its version, 1; start codes with 0.
bool in_mp4_form(const AVCodecParameters *par) {
  return par->extradata && par->extradata_size > 0 && par->extradata[0] == 1;
}

} // namespace

// A copied stream in the MP4 form needs start codes in a container that
// keeps no parameter sets of its own (AVI, raw and program streams).
void RIveruzUVazud::add_copy_bitstream_filters(const OutputStreamRec &ost) {
  const AVCodecParameters *par = ost.stream->codecpar;
  const char *filter = annex_b_filter(par->codec_id);
  const AVOutputFormat *format = output_files[ost.out_file]->oformat;
  if (!filter || !in_mp4_form(par) || (format->flags & AVFMT_GLOBALHEADER)) return;
  std::vector<std::string> &names =
      output_streams[ost.out_file][ost.stream_in_file].bitstream_filters;
  if (std::find(names.begin(), names.end(), filter) == names.end())
    names.insert(names.begin(), filter);
}

// The decoding time a packet's presentation time implies: the smallest of
// the last reorder-delay + 1 presentation times (input time base).
int64_t RIveruzUVazud::implied_dts(InputStreamRec &ist, const AVPacket *pkt) {
  if (pkt->pts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const int delay = std::clamp(ist.stream->codecpar->video_delay, 0, 16);
  std::vector<int64_t> &times = ist.copy_pts_window;
  if (times.empty()) {
    // Before the first packet the times lie a frame apart, earlier.
    for (int i = 0; i <= delay; ++i)
      times.push_back(pkt->pts - (delay - i + 1) * std::max<int64_t>(pkt->duration, 1));
  }
  times.front() = pkt->pts;
  for (size_t i = 0; i + 1 < times.size() && times[i] > times[i + 1]; ++i)
    std::swap(times[i], times[i + 1]);
  return times.front();
}

// The time base of a copied video stream: the input's, except in AVI, which
// stores one picture per tick: a fine time base (Matroska's milliseconds)
// would give a thousand ticks a second, most of them empty; there it is one
// tick per picture of the input's rate.
AVRational RIveruzUVazud::copy_time_base(const OutputStreamRec &ost,
                                         const InputStreamRec &ist) const {
  const AVRational tb = ist.stream->time_base;
  const AVRational rate =
      ist.stream->avg_frame_rate.num > 0 ? ist.stream->avg_frame_rate : ist.stream->r_frame_rate;
  const std::string_view format = output_files[ost.out_file]->oformat->name;
  if (ist.stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || format != "avi" ||
      av_q2d(tb) >= 1.0 / 500 || rate.num <= 0 || rate.den <= 0)
    return tb;
  return av_inv_q(rate);
}

// Decoding times go up, presentation times never before them: a coarser
// time base may round two packets onto one tick.
void RIveruzUVazud::keep_copy_times_in_order(OutputStreamRec &ost, AVPacket *out) {
  if (out->dts == AV_NOPTS_VALUE) return;
  if (ost.frames_written > 0 && out->dts <= ost.last_copy_dts) out->dts = ost.last_copy_dts + 1;
  if (out->pts != AV_NOPTS_VALUE && out->pts < out->dts) out->pts = out->dts;
  ost.last_copy_dts = out->dts;
}

// The clock of a copied stream, and the packet's decoding time: a packet
// without one gets the time its presentation time implies (containers such
// as Matroska store none for the first pictures of a stream with B-frames).
int64_t RIveruzUVazud::advance_copy_clock(InputStreamRec &ist, const AVPacket *pkt) {
  const int64_t implied = implied_dts(ist, pkt);
  const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : implied;
  if (pkt->dts == AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE)
    ist.current_pts = lav::av_rescale_q(dts, ist.stream->time_base, AV_TIME_BASE_Q);
  else if (pkt->dts == AV_NOPTS_VALUE && ist.predicted_pts != AV_NOPTS_VALUE)
    ist.current_pts = ist.predicted_pts;
  int64_t duration = lav::av_rescale_q(pkt->duration, ist.stream->time_base, AV_TIME_BASE_Q);
  const AVRational rate = ist.stream->avg_frame_rate;
  if (duration <= 0 && ist.stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0)
    duration = lav::av_rescale(1000000, rate.den, rate.num);
  ist.predicted_pts = ist.current_pts + std::max<int64_t>(duration, 0);
  return dts;
}

// Whether a copied stream takes the packet: nothing before the first key
// frame at or after the output's start.
bool RIveruzUVazud::copy_starts_here(const OutputStreamRec &ost, const InputStreamRec &ist,
                                     const AVPacket *pkt) const {
  if (ost.frames_written > 0) return true;
  if (!(pkt->flags & AV_PKT_FLAG_KEY)) return false;
  const int64_t start = settings.input.start_time;
  if (start == 0) return true;
  const int64_t at = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const int64_t time = at != AV_NOPTS_VALUE
                           ? lav::av_rescale_q(at, ist.stream->time_base, AV_TIME_BASE_Q)
                           : ist.current_pts;
  return time >= start;
}

void RIveruzUVazud::copy_packet(RunRecords &run, int index, const AVPacket *pkt) {
  InputStreamRec &ist = run.input_streams[index];
  const int64_t dts = advance_copy_clock(ist, pkt);
  emulate_rate(ist);
  for (OutputStreamRec &ost : run.output_streams) {
    if (ost.source != index || ost.needs_encoding) continue;
    if (!copy_starts_here(ost, ist, pkt)) continue;
    write_copied_packet(ost, ist, pkt, dts);
  }
}

void RIveruzUVazud::write_copied_packet(OutputStreamRec &ost, const InputStreamRec &ist,
                                        const AVPacket *pkt, int64_t dts) {
  if (!ost.scratch_packet) ost.scratch_packet = make_packet();
  AVPacket *out = ost.scratch_packet.get();
  if (lav::av_packet_ref(out, pkt) < 0) throw FFMpegException("av_malloc fail");
  const AVRational from = ist.stream->time_base, to = ost.stream->time_base;
  const int64_t start = lav::av_rescale_q(settings.input.start_time, AV_TIME_BASE_Q, from);
  out->pts =
      pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : lav::av_rescale_q(pkt->pts - start, from, to);
  out->dts = dts == AV_NOPTS_VALUE ? lav::av_rescale_q(ist.current_pts - settings.input.start_time,
                                                       AV_TIME_BASE_Q, to)
                                   : lav::av_rescale_q(dts - start, from, to);
  out->duration = lav::av_rescale_q(pkt->duration, from, to);
  out->stream_index = ost.stream_in_file;
  keep_copy_times_in_order(ost, out);
  const AVMediaType type = ost.stream->codecpar->codec_type;
  if (type == AVMEDIA_TYPE_AUDIO) audio_bytes += pkt->size;
  if (type == AVMEDIA_TYPE_VIDEO) {
    video_bytes += pkt->size;
    ++ost.sync_pts;
  }
  write_packet(ost, out);
  ++ost.frames_written;
}

} // namespace tavelo
