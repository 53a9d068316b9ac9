// Subtitles: decoded into the library's subtitle record and encoded again
// for each subtitle output stream fed by the input. A DVB subtitle is a page
// that stays until another page replaces it: the end of a subtitle is an
// empty page, sent at its end unless the next subtitle comes first.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <utility>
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
  if (!pkt) { // subtitle decoders hold nothing back; a last page comes down
    for (OutputStreamRec &ost : run.output_streams)
      if (ost.source == index && ost.needs_encoding) clear_subtitle_page(ost, AV_NOPTS_VALUE);
    return 0;
  }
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

// Encodes the subtitle into a packet at pts (output time base) that lasts
// duration (0: unknown) and writes it; false when the encoder refused it.
bool RIveruzUVazud::write_subtitle(OutputStreamRec &ost, const AVSubtitle &sub, int64_t pts,
                                   int64_t duration) {
  std::vector<uint8_t> buffer(subtitle_buffer_size);
  int size = lav::avcodec_encode_subtitle(ost.enc, buffer.data(), subtitle_buffer_size, &sub);
  if (size < 0) {
    if (settings.run.exit_on_error) throw FFMpegException("Subtitle encoding failed");
    log(0, "Subtitle encoding failed");
    return false;
  }
  PacketPtr pkt = make_packet();
  if (lav::av_new_packet(pkt.get(), size) < 0) throw FFMpegException("av_malloc fail");
  std::copy_n(buffer.data(), size, pkt->data);
  pkt->stream_index = ost.stream_in_file;
  pkt->pts = pkt->dts = pts;
  pkt->duration = duration;
  ++ost.frames_written;
  write_packet(ost, pkt.get());
  return true;
}

// Sends the empty page that takes the shown DVB subtitle down, when one is
// due before `next` (output time base; AV_NOPTS_VALUE: the end of the run).
// A subtitle that comes before it replaces the page itself.
void RIveruzUVazud::clear_subtitle_page(OutputStreamRec &ost, int64_t next) {
  const int64_t due = std::exchange(ost.subtitle_clear_pts, AV_NOPTS_VALUE);
  if (due == AV_NOPTS_VALUE || (next != AV_NOPTS_VALUE && next < due)) return;
  AVSubtitle empty{};
  write_subtitle(ost, empty, due, 0);
}

void RIveruzUVazud::output_subtitle(OutputStreamRec &ost, const InputStreamRec &ist,
                                    const AVSubtitle &sub, int64_t pts) {
  if (pts == AV_NOPTS_VALUE) {
    if (settings.run.exit_on_error) throw FFMpegException("Subtitle packets must have a pts");
    log(0, "Subtitle packets must have a pts");
    return;
  }
  const AVRational ms{1, 1000}, tb = ost.stream->time_base;
  const int64_t base = lav::av_rescale_q(pts, ist.stream->time_base, tb);
  if (ost.enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE) {
    const int64_t start = base + lav::av_rescale_q(sub.start_display_time, ms, tb);
    clear_subtitle_page(ost, start);
    AVSubtitle page = sub;
    page.start_display_time = 0;
    page.end_display_time = sub.end_display_time - sub.start_display_time;
    if (write_subtitle(ost, page, start, 0) && sub.num_rects > 0)
      ost.subtitle_clear_pts = base + lav::av_rescale_q(sub.end_display_time, ms, tb);
    return;
  }
  // Text encoders want the display times relative to the packet; the packet
  // carries how long the subtitle shows.
  AVSubtitle shown = sub;
  const uint32_t duration_ms = sub.end_display_time - sub.start_display_time;
  shown.start_display_time = 0;
  shown.end_display_time = duration_ms;
  write_subtitle(ost, shown, base + lav::av_rescale_q(sub.start_display_time, ms, tb),
                 lav::av_rescale_q(duration_ms, ms, tb));
}

} // namespace tavelo
