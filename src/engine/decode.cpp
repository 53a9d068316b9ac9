// Decoding one packet of an input stream and handing what comes out to the
// output streams it feeds: decoded audio, pictures and subtitles to their
// encoders, the packet itself to stream copies (stream_copy.cpp).
#include "engine/engine.h"
#include "engine/text_format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace tavelo {
namespace {

// AV_NOPTS_VALUE marks a timestamp that is unknown.
bool is_stream_time_known(int64_t t) { return t != AV_NOPTS_VALUE; }

} // namespace

int RIveruzUVazud::process_input_packet(RunRecords &run, int index, AVPacket *pkt) {
  InputStreamRec &ist = run.input_streams[index];
  // The first packet starts the prediction from the current clock.
  if (ist.predicted_pts == AV_NOPTS_VALUE) ist.predicted_pts = ist.current_pts;
  // A known dts moves both the clock and the prediction, in microseconds: dts 90000 in a 1/90000
  // time base gives 1000000.
  if (pkt && is_stream_time_known(pkt->dts))
    ist.predicted_pts = ist.current_pts =
        lav::av_rescale_q(pkt->dts, ist.stream->time_base, AV_TIME_BASE_Q);
  // Streams that are only copied get the packet unchanged, and the end-of-stream null packet
  // passes nothing to them.
  if (!ist.needs_decoding) {
    if (pkt) copy_packet(run, index, pkt);
    return 0;
  }
  int result = 0;
  switch (ist.dec->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
  case AVMEDIA_TYPE_VIDEO:
    result = decode_frames(run, index, pkt);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    result = decode_subtitle(run, index, pkt);
    break;
  default:
    return -1;
  }
  if (result < 0) return result;
  // A null packet ends the stream. The audio filters are drained first, so what they still hold
  // reaches the encoders before those are flushed.
  if (!pkt) drain_audio_filters(run, index);
  if (!pkt) drain_encoders(run, index);
  return 0;
}

int RIveruzUVazud::decode_frames(RunRecords &run, int index, AVPacket *pkt) {
  InputStreamRec &ist = run.input_streams[index];
  int sent = lav::avcodec_send_packet(ist.dec, pkt);
  // AVERROR_EOF here means a null packet already put the decoder into draining, so the remaining
  // frames are still received.
  if (sent < 0 && sent != AVERROR_EOF) return -1;
  if (!ist.decoded) ist.decoded = make_frame();
  AVFrame *frame = ist.decoded.get();
  for (int count = 0;; ++count) {
    int got = lav::avcodec_receive_frame(ist.dec, frame);
    // EAGAIN asks for the next packet and EOF ends draining; both end this loop normally.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
    if (got < 0) return -1;
    if (pkt && count > 0 && verbosity > 0)
      log(0, text_format("Multiple frames in a packet from stream %d", pkt->stream_index));
    if (ist.dec->codec_type == AVMEDIA_TYPE_AUDIO)
      handle_audio_frame(run, index, frame);
    else
      handle_video_frame(run, index, frame);
    // Unreferencing lets the same frame object take the next decoded frame.
    lav::av_frame_unref(frame);
  }
}

// Sets the stream's clock from a decoded frame and moves the prediction on
// by the frame's duration.
void RIveruzUVazud::advance_clock(InputStreamRec &ist, const AVFrame *frame, int64_t duration) {
  int64_t t = frame->best_effort_timestamp;
  // A frame without a timestamp takes the time predicted from the previous one.
  ist.current_pts = is_stream_time_known(t)
                        ? lav::av_rescale_q(t, ist.stream->time_base, AV_TIME_BASE_Q)
                        : ist.predicted_pts;
  ist.predicted_pts = ist.current_pts + duration;
}

void RIveruzUVazud::handle_audio_frame(RunRecords &run, int index, AVFrame *frame) {
  InputStreamRec &ist = run.input_streams[index];
  // The duration is in microseconds and truncated: 1024 samples at 48000 Hz give 21333. An unknown
  // sample rate gives 0.
  int64_t duration =
      frame->sample_rate > 0 ? int64_t(frame->nb_samples) * 1000000 / frame->sample_rate : 0;
  advance_clock(ist, frame, duration);
  // 256 is unity gain, so only other volumes touch the samples.
  if (settings.audio.volume != 256) apply_volume(frame, settings.audio.volume);
  emulate_rate(ist);
  // Frames before the start time are dropped only after the clock has moved and the rate was kept,
  // so the timing stays right.
  if (!past_start_time(ist)) return;
  if (audio_filters_wanted(ist))
    filter_audio_frame(run, index, frame);
  else
    dispatch_audio(run, index, frame);
}

void RIveruzUVazud::dispatch_audio(RunRecords &run, int index, const AVFrame *frame) {
  InputStreamRec &ist = run.input_streams[index];
  for (OutputStreamRec &ost : run.output_streams)
    if (ost.source == index && ost.needs_encoding) output_audio(ost, ist, frame);
}

int64_t RIveruzUVazud::video_frame_duration(const InputStreamRec &ist, const AVFrame *frame) {
  // The packet's duration is in the stream's time base. Without it, one frame at the decoder's
  // frame rate is used: 30000/1001 gives 1000000*1001/30000, rounded to 33367 microseconds. When
  // neither is known the duration is 0.
  if (frame->pkt_duration > 0)
    return lav::av_rescale_q(frame->pkt_duration, ist.stream->time_base, AV_TIME_BASE_Q);
  AVRational rate = ist.dec->framerate;
  if (rate.num > 0 && rate.den > 0) return lav::av_rescale(1000000, rate.den, rate.num);
  return 0;
}

void RIveruzUVazud::handle_video_frame(RunRecords &run, int index, AVFrame *frame) {
  InputStreamRec &ist = run.input_streams[index];
  advance_clock(ist, frame, video_frame_duration(ist, frame));
  ist.quality = static_cast<float>(frame->quality);
  AVFrame *picture = frame;
  preprocess_video_frame(ist, picture);
  emulate_rate(ist);
  // Without a filter graph, the decoded picture goes to the encoders as it is.
  if (!ist.filter_graph) {
    if (past_start_time(ist)) dispatch_picture(run, index, picture);
    return;
  }
  picture->pts = ist.current_pts; // the graph runs on microseconds
  // KEEP_REF leaves the decoder's frame referenced, since decode_frames unreferences it
  // afterwards.
  if (lav::av_buffersrc_add_frame_flags(ist.filter_src, picture, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
    return;
  if (!ist.filtered) ist.filtered = make_frame();
  AVFrame *filtered = ist.filtered.get();
  while (lav::av_buffersink_get_frame(ist.filter_out, filtered) >= 0) {
    // The clock follows what the graph gives out, so the start-time check and the encoders see the
    // filtered timing.
    if (filtered->pts != AV_NOPTS_VALUE) ist.current_pts = filtered->pts;
    if (past_start_time(ist)) dispatch_picture(run, index, filtered);
    lav::av_frame_unref(filtered);
  }
}

void RIveruzUVazud::dispatch_picture(RunRecords &run, int index, AVFrame *picture) {
  InputStreamRec &ist = run.input_streams[index];
  for (OutputStreamRec &ost : run.output_streams) {
    if (ost.source != index || !ost.needs_encoding) continue;
    int frame_size = output_video(ost, ist, picture);
    // Stats are written only when a stats file is set and the encoder returned a nonzero size.
    if (!settings.run.vstats_file.empty() && frame_size) write_video_stats(ost, frame_size);
  }
}

bool RIveruzUVazud::past_start_time(const InputStreamRec &ist) const {
  // When input_starts_at_zero is set for the stream's file, a negative clock is always before the
  // start. A start time of 0 lets everything else through.
  if (input_starts_at_zero[ist.in_file] && ist.current_pts < 0) return false;
  return settings.input.start_time == 0 || ist.current_pts >= settings.input.start_time;
}

// Holds a stream read at its native rate back to the wall clock.
void RIveruzUVazud::emulate_rate(InputStreamRec &ist) {
  if (!ist.rate_emulation) return;
  // The first frame pins wall_start so that elapsed wall time equals the stream clock. Later
  // frames sleep when the clock runs more than 50 ms ahead: a clock of 2000000 with 1900000
  // elapsed sleeps 100000 microseconds.
  if (ist.frames_read++ == 0) {
    ist.wall_start = lav::av_gettime_relative() - ist.current_pts;
    return;
  }
  int64_t ahead = ist.current_pts - (lav::av_gettime_relative() - ist.wall_start);
  if (ahead > 50000) std::this_thread::sleep_for(std::chrono::microseconds(ahead));
}

namespace {

// Integer samples scaled by volume / 256, rounded, computed in Wide and
// clipped to the sample type's range; `zero` is the format's silence.
template <class Sample, class Wide = int64_t>
void scale_integer_samples(uint8_t *data, int count, int volume, Wide zero = 0) {
  constexpr Wide low = std::numeric_limits<Sample>::min();
  constexpr Wide high = std::numeric_limits<Sample>::max();
  auto *samples = reinterpret_cast<Sample *>(data);
  for (int i = 0; i < count; ++i) {
    // Adding half of 256 before the shift rounds the result: an S16 sample of 1000 at volume 384
    // gives (384000+128)>>8 = 1500. U8 is offset by its silence of 128, so it scales around the
    // middle.
    const Wide scaled = ((Wide(samples[i]) - zero) * volume + 128) >> 8;
    samples[i] = static_cast<Sample>(std::clamp(scaled + zero, low, high));
  }
}

// Floating-point samples scaled and clipped to full scale, [-1, 1]: an
// encoder may abort on samples beyond it. A sample that is no number
// becomes silence.
template <class Sample> void scale_float_samples(uint8_t *data, int count, int volume) {
  const Sample gain = static_cast<Sample>(volume) / 256;
  auto *samples = reinterpret_cast<Sample *>(data);
  for (int i = 0; i < count; ++i) {
    const Sample scaled = samples[i] * gain;
    samples[i] = std::isnan(scaled) ? Sample(0) : std::clamp(scaled, Sample(-1), Sample(1));
  }
}

void scale_samples(AVSampleFormat packed, uint8_t *data, int count, int volume) {
  switch (packed) {
  case AV_SAMPLE_FMT_U8:
    return scale_integer_samples<uint8_t>(data, count, volume, int64_t{128});
  case AV_SAMPLE_FMT_S16:
    return scale_integer_samples<int16_t>(data, count, volume);
  case AV_SAMPLE_FMT_S32:
    return scale_integer_samples<int32_t>(data, count, volume);
  case AV_SAMPLE_FMT_S64:
    // S64 samples are widened to __int128 so the product with the volume cannot overflow.
    return scale_integer_samples<int64_t, __int128>(data, count, volume);
  case AV_SAMPLE_FMT_FLT:
    return scale_float_samples<float>(data, count, volume);
  case AV_SAMPLE_FMT_DBL:
    return scale_float_samples<double>(data, count, volume);
  // Other formats are left unchanged.
  default:
    return;
  }
}

} // namespace

// Scales every sample by volume / 256, in the decoder's own sample format.
void RIveruzUVazud::apply_volume(AVFrame *frame, int volume) {
  // Making the frame writable may copy shared buffers; when that fails, the frame stays unscaled.
  if (lav::av_frame_make_writable(frame) < 0) return;
  auto format = static_cast<AVSampleFormat>(frame->format);
  int planar = lav::av_sample_fmt_is_planar(format);
  // Planar audio has one plane of nb_samples per channel, while packed audio has one plane with
  // all channels interleaved. Stereo with 1024 samples therefore gives 2 planes of 1024, or one
  // plane of 2048.
  int planes = planar ? frame->ch_layout.nb_channels : 1;
  int count = frame->nb_samples * (planar ? 1 : frame->ch_layout.nb_channels);
  for (int p = 0; p < planes; ++p)
    scale_samples(lav::av_get_packed_sample_fmt(format), frame->extended_data[p], count, volume);
}

} // namespace tavelo
