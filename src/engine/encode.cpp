// The way out of the engine: every encoder's packets and every copied
// packet reach their file through write_packet, after the stream's
// bitstream filters.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <cstring>

namespace tavelo {
namespace {

// What the encoder says about the packet: quality, picture type, errors.
void read_coded_info(const AVPacket *pkt, CodedFrameInfo &coded) {
  // key_frame is set even without stats. The stats carry a 4-byte quality, the picture type at
  // byte 4 and an error count at byte 5. After that come up to three 8-byte errors starting at
  // offset 8. Each error is read only if it fits in the buffer: size 16 with a count of 3 reads
  // only error[0].
  coded.key_frame = pkt->flags & AV_PKT_FLAG_KEY;
  size_t size = 0;
  const uint8_t *stats = lav::av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
  if (!stats || size < 5) return;
  int32_t quality;
  std::memcpy(&quality, stats, 4);
  coded.quality = quality;
  coded.picture_type = lav::av_get_picture_type_char(static_cast<AVPictureType>(stats[4]));
  int errors = size >= 6 ? stats[5] : 0;
  for (int i = 0; i < 3 && i < errors && 8 + 8 * (i + 1) <= static_cast<int>(size); ++i)
    std::memcpy(&coded.error[i], stats + 8 + 8 * i, 8);
}

} // namespace

void RIveruzUVazud::filter_failed(const OutputStreamRec &ost, const AVBSFContext *bsf,
                                  int stream_index, int code) {
  // When nobody listens and errors do not stop the run, there is nothing to report.
  if (!on_log && !settings.run.exit_on_error) return;
  const char *codec = ost.needs_encoding && ost.enc->codec ? ost.enc->codec->name : "copy";
  std::string message = describe_error(
      text_format("%s failed for stream %d, codec %s", bsf->filter->name, stream_index, codec),
      code);
  if (settings.run.exit_on_error) throw FFMpegException(message);
  log(0, message);
}

void RIveruzUVazud::write_one_packet(OutputStreamRec &ost, AVPacket *pkt) {
  // Keeps the furthest end time written, computed as pts (or dts when pts is missing) plus
  // duration. A packet with no pts and no positive duration leaves it unchanged.
  if (pkt->duration > 0 || pkt->pts != AV_NOPTS_VALUE) {
    int64_t end = (pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts) + pkt->duration;
    if (end > ost.last_end_ts) ost.last_end_ts = end;
  }
  int result = lav::av_interleaved_write_frame(output_files[ost.out_file].get(), pkt);
  if (result < 0) throw FFMpegException(describe_error("av_interleaved_write_frame()", result));
  ++ost.packets_written;
}

void RIveruzUVazud::write_packet(OutputStreamRec &ost, AVPacket *pkt) {
  if (ost.bitstream_filters.empty()) {
    write_one_packet(ost, pkt);
    return;
  }
  // Holds the batch for the current filter. It starts as the single input packet, with its
  // reference moved out of pkt. After each filter it is replaced by that filter's output, since
  // one packet may become several or none.
  std::vector<PacketPtr> packets;
  packets.push_back(make_packet());
  lav::av_packet_move_ref(packets.back().get(), pkt);
  for (BsfPtr &bsf : ost.bitstream_filters) {
    std::vector<PacketPtr> filtered;
    for (PacketPtr &in : packets) {
      int stream_index = in->stream_index;
      // keep is an extra reference taken before sending, because sending hands in's data to the
      // filter. It replaces the output if the filter fails.
      PacketPtr keep = make_packet();
      lav::av_packet_ref(keep.get(), in.get());
      int result = lav::av_bsf_send_packet(bsf.get(), in.get());
      // Drains the filter until it asks for more input or ends; the result is always negative when
      // the loop exits.
      while (result >= 0) {
        PacketPtr out = make_packet();
        result = lav::av_bsf_receive_packet(bsf.get(), out.get());
        if (result >= 0) {
          out->stream_index = stream_index;
          filtered.push_back(std::move(out));
        }
      }
      // EAGAIN and EOF are the normal ways to stop. Any other code is reported, or thrown when
      // exit_on_error is set, and then the unfiltered copy is passed on.
      if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        filter_failed(ost, bsf.get(), stream_index, result);
        filtered.push_back(std::move(keep)); // the packet goes on unfiltered
      }
    }
    packets = std::move(filtered);
  }
  for (PacketPtr &out : packets)
    write_one_packet(ost, out.get());
}

// Sends one frame (or none, to drain) to the encoder and writes every
// packet it gives back. Returns the size of the last packet.
int RIveruzUVazud::encode_and_write(OutputStreamRec &ost, const AVFrame *frame) {
  // A null frame drains the encoder. EOF on send means it was already draining, and receiving
  // still runs. Only video failures throw; audio returns 0.
  int sent = lav::avcodec_send_frame(ost.enc, frame);
  if (sent < 0 && sent != AVERROR_EOF) {
    if (ost.enc->codec_type == AVMEDIA_TYPE_VIDEO) throw FFMpegException("Video encoding failed");
    return 0;
  }
  int last_size = 0;
  // One packet is reused for every receive. The writer takes its reference, so it is blank again
  // before the next receive.
  if (!ost.scratch_packet) ost.scratch_packet = make_packet();
  AVPacket *pkt = ost.scratch_packet.get();
  while (true) {
    int got = lav::avcodec_receive_packet(ost.enc, pkt);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
    if (got < 0) {
      if (ost.enc->codec_type == AVMEDIA_TYPE_VIDEO) throw FFMpegException("Video encoding failed");
      break;
    }
    read_coded_info(pkt, ost.coded);
    last_size = pkt->size;
    if (ost.enc->codec_type == AVMEDIA_TYPE_VIDEO)
      video_bytes += pkt->size;
    else
      audio_bytes += pkt->size;
    if (ost.pass_log_file && ost.enc->stats_out)
      lav::my_fprintf(ost.pass_log_file.get(), "%s", ost.enc->stats_out);
    // Moves timestamps from the encoder's time base into the muxer stream's own time base.
    lav::av_packet_rescale_ts(pkt, ost.enc->time_base, ost.stream->time_base);
    pkt->stream_index = ost.stream_in_file;
    write_packet(ost, pkt);
  }
  return last_size;
}

// At the end of a stream: the rest of the audio waiting for a full frame,
// then everything the encoders still hold.
void RIveruzUVazud::drain_encoders(RunRecords &run, int index) {
  for (OutputStreamRec &ost : run.output_streams) {
    // Only open encoders fed by input stream index are drained. Clearing encoder_open makes sure
    // each is drained once.
    if (ost.source != index || !ost.needs_encoding || !ost.encoder_open) continue;
    AVMediaType type = ost.enc->codec_type;
    // Audio samples waiting in the FIFO, short of a full frame, are encoded first so they are not
    // lost by the final drain.
    if (type == AVMEDIA_TYPE_AUDIO) flush_audio_fifo(ost);
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) encode_and_write(ost, nullptr);
    ost.encoder_open = false;
  }
}

} // namespace tavelo
