// Subtitles: decoded into the library's subtitle record and encoded again
// for each subtitle output stream fed by the input.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <vector>

namespace tavelo {
namespace {

struct SubtitleGuard {
  AVSubtitle *sub;
  ~SubtitleGuard() { lav::avsubtitle_free(sub); }
};

constexpr int subtitle_buffer_size = 65536;

} // namespace

int RIveruzUVazud::decode_subtitle(RunRecords &run, int index, AVPacket *pkt) {
  if (!pkt) return 0; // subtitle decoders hold nothing back
  InputStreamRec &ist = run.input_streams[index];
  AVSubtitle sub{};
  int got = 0;
  if (lav::avcodec_decode_subtitle2(ist.dec, &sub, &got, pkt) < 0) return -1;
  if (!got) return 0;
  SubtitleGuard guard{&sub};
  if (!past_start_time(ist)) return 0;
  for (OutputStreamRec &ost : run.output_streams)
    if (ost.source == index && ost.needs_encoding) output_subtitle(ost, ist, sub, pkt->pts);
  return 0;
}

void RIveruzUVazud::output_subtitle(OutputStreamRec &ost, const InputStreamRec &ist,
                                    const AVSubtitle &sub, int64_t pts) {
  if (pts == AV_NOPTS_VALUE) {
    if (settings.run.exit_on_error) throw FFMpegException("Subtitle packets must have a pts");
    log(0, "Subtitle packets must have a pts");
    return;
  }
  bool dvb = ost.enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  std::vector<uint8_t> buffer(subtitle_buffer_size);
  int64_t base = lav::av_rescale_q(pts, ist.stream->time_base, ost.stream->time_base);
  // Text encoders now want the display times relative to the packet; the
  // packet carries how long the subtitle shows.
  AVSubtitle shown = sub;
  uint32_t duration_ms = sub.end_display_time - sub.start_display_time;
  if (!dvb) {
    base += lav::av_rescale_q(sub.start_display_time, AVRational{1, 1000}, ost.stream->time_base);
    shown.start_display_time = 0;
    shown.end_display_time = duration_ms;
  }
  for (int i = 0; i < (dvb ? 2 : 1); ++i) {
    int size = lav::avcodec_encode_subtitle(ost.enc, buffer.data(), subtitle_buffer_size, &shown);
    if (size < 0) {
      if (settings.run.exit_on_error) throw FFMpegException("Subtitle encoding failed");
      log(0, "Subtitle encoding failed");
      return;
    }
    PacketPtr pkt = make_packet();
    if (lav::av_new_packet(pkt.get(), size) < 0) throw FFMpegException("av_malloc fail");
    std::copy_n(buffer.data(), size, pkt->data);
    pkt->stream_index = ost.stream_in_file;
    pkt->pts = base;
    if (dvb)
      pkt->pts += lav::av_rescale_q(i == 0 ? sub.start_display_time : sub.end_display_time,
                                    AVRational{1, 1000}, ost.stream->time_base);
    else
      pkt->duration = lav::av_rescale_q(duration_ms, AVRational{1, 1000}, ost.stream->time_base);
    pkt->dts = pkt->pts;
    ++ost.frames_written;
    write_packet(ost, pkt.get());
  }
}

} // namespace tavelo
