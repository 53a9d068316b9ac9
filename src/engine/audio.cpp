// Encoding audio: the output keeps its sample clock in step with its sync
// source (dropping samples, adding silence or nudging the resampler), the
// resampler converts layout, rate and sample format, and a FIFO cuts the
// samples into the encoder's frames.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tavelo {
namespace {

// Silence is at most this long per block: as much as 131072 bytes of
// 16-bit samples per channel would hold.
constexpr int64_t max_silence_bytes = 131072;

// A stream that starts this late gets silence before its first sample, so
// that it keeps its place where the container counts samples from the start;
// a later start than the limit is left as it is.
constexpr double least_lead_in_seconds = 0.1;
constexpr double most_lead_in_seconds = 60.0;

int channels_of(const AVCodecContext *c) { return c->ch_layout.nb_channels; }

} // namespace

bool RIveruzUVazud::same_audio_format(const AVFrame *a, const AVFrame *b) {
  return a->format == b->format && a->sample_rate == b->sample_rate &&
         lav::av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0;
}

bool RIveruzUVazud::audio_needs_conversion(const OutputStreamRec &ost, const AVFrame *frame) const {
  const AVCodecContext *enc = ost.enc;
  return ost.audio_resample_needed || frame->format != enc->sample_fmt ||
         frame->sample_rate != enc->sample_rate ||
         lav::av_channel_layout_compare(&frame->ch_layout, &enc->ch_layout) != 0;
}

void RIveruzUVazud::open_resampler(OutputStreamRec &ost, const AVFrame *frame) {
  const AVCodecContext *enc = ost.enc;
  SwrContext *raw = nullptr;
  // The library takes non-const layouts but does not change them.
  int result = lav::swr_alloc_set_opts2(
      &raw, const_cast<AVChannelLayout *>(&enc->ch_layout), enc->sample_fmt, enc->sample_rate,
      const_cast<AVChannelLayout *>(&frame->ch_layout), static_cast<AVSampleFormat>(frame->format),
      frame->sample_rate, 0, nullptr);
  SwrPtr swr(raw);
  if (result < 0 || lav::swr_init(swr.get()) < 0)
    throw FFMpegException(text_format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz",
                                      frame->ch_layout.nb_channels, frame->sample_rate,
                                      channels_of(enc), enc->sample_rate));
  ost.resampler = std::move(swr);
  ost.audio_resample_needed = true;
  ost.resampler_input = make_frame();
  ost.resampler_input->format = frame->format;
  ost.resampler_input->sample_rate = frame->sample_rate;
  lav::av_channel_layout_copy(&ost.resampler_input->ch_layout, &frame->ch_layout);
}

// Moves the block's start so that the output clock meets the sync clock:
// returns how many input samples to drop (negative: silence to add first).
int64_t RIveruzUVazud::audio_drift_correction(OutputStreamRec &ost, InputStreamRec &ist,
                                              const AVFrame *frame) {
  const AVCodecContext *enc = ost.enc;
  double sync_time = (ost.sync_source->current_pts - settings.input.start_time) / 1000000.0;
  int64_t waiting = lav::av_audio_fifo_size(ost.audio_fifo.get());
  int method = settings.run.audio_sync_method;
  if (method == 0) {
    ost.sync_pts = std::llrint(enc->sample_rate * sync_time) - waiting;
    return 0;
  }
  double delta = enc->sample_rate * sync_time - ost.sync_pts - waiting;
  if (std::fabs(delta) <= 50) return 0;
  if (ist.at_start || std::fabs(delta) > enc->sample_rate * settings.run.audio_drift_threshold) {
    auto idelta = static_cast<int64_t>(delta * frame->sample_rate / enc->sample_rate);
    if (idelta < 0) {
      int64_t dropped = std::min<int64_t>(-idelta, frame->nb_samples);
      if (verbosity > 2)
        log(1, text_format("discarding %d audio samples", static_cast<int>(-delta)));
      if (dropped < frame->nb_samples) ist.at_start = false;
      return dropped;
    }
    int64_t limit = max_silence_bytes / (2 * std::max(1, frame->ch_layout.nb_channels));
    int64_t silence = idelta;
    if (silence + frame->nb_samples <= limit)
      ist.at_start = false;
    else
      silence = std::max<int64_t>(0, limit - frame->nb_samples);
    if (verbosity > 2)
      log(1, text_format("adding %d audio samples of silence", static_cast<int>(delta)));
    return -silence;
  }
  if (method > 1 && ost.resampler) {
    // Clipped before the conversion: delta may lie far beyond an int.
    int comp = static_cast<int>(std::clamp(delta, -double(method), double(method)));
    if (verbosity > 2)
      log(1, text_format("compensating audio timestamp drift:%f compensation:%d in:%d", delta, comp,
                         enc->sample_rate));
    lav::swr_set_compensation(ost.resampler.get(), comp, enc->sample_rate);
  }
  return 0;
}

// Input samples of silence that put a late first block in its place: the
// output's sample clock then starts at 0, as the pictures do. Checked once,
// for the first block, and only while the clock follows the input's times.
int64_t RIveruzUVazud::audio_lead_in(OutputStreamRec &ost, const AVFrame *frame) {
  if (std::exchange(ost.lead_in_checked, true) || settings.run.audio_sync_method != 0 ||
      settings.run.copy_ts)
    return 0;
  const int64_t late = ost.sync_pts; // the time of the first sample, in samples
  const double seconds = double(late) / ost.enc->sample_rate;
  if (seconds < least_lead_in_seconds) return 0;
  if (seconds > most_lead_in_seconds) {
    log(1, text_format("The audio starts %.1f s late; it is not filled with silence", seconds));
    return 0;
  }
  ost.sync_pts -= late;
  return lav::av_rescale(late, frame->sample_rate, ost.enc->sample_rate);
}

// A frame of the encoder's format with room for samples, reused while no
// one else holds its buffer.
AVFrame *RIveruzUVazud::reusable_audio_frame(FramePtr &frame, const AVCodecContext *enc,
                                             int samples) {
  auto capacity = [](const AVFrame *f) {
    int bytes = lav::av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format));
    int per_sample = lav::av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format))
                         ? bytes
                         : bytes * f->ch_layout.nb_channels;
    return per_sample > 0 ? f->linesize[0] / per_sample : 0;
  };
  if (!frame || capacity(frame.get()) < samples || !lav::av_frame_is_writable(frame.get())) {
    frame = make_frame();
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    lav::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    frame->nb_samples = samples;
    if (lav::av_frame_get_buffer(frame.get(), 0) < 0) throw FFMpegException("av_malloc failed");
  }
  frame->nb_samples = samples;
  return frame.get();
}

// Converts samples (in the input's format, or already in the encoder's when
// there is no resampler) and queues them in the FIFO. No data: drains the
// resampler.
void RIveruzUVazud::convert_into_fifo(OutputStreamRec &ost, const uint8_t *const *data, int count) {
  const uint8_t *const *queued = data;
  if (ost.resampler) {
    int room = lav::swr_get_out_samples(ost.resampler.get(), count);
    if (room <= 0) return;
    AVFrame *out = reusable_audio_frame(ost.converted_audio, ost.enc, room);
    count = lav::swr_convert(ost.resampler.get(), out->extended_data, room,
                             const_cast<const uint8_t **>(data), data ? count : 0);
    if (count < 0) {
      if (settings.run.exit_on_error) throw FFMpegException("av_audio_convert() failed");
      log(0, "av_audio_convert() failed");
      return;
    }
    queued = out->extended_data;
  }
  if (count > 0 && lav::av_audio_fifo_write(
                       ost.audio_fifo.get(),
                       reinterpret_cast<void **>(const_cast<uint8_t **>(queued)), count) < count)
    throw FFMpegException("av_fifo_realloc2() failed");
}

// Queues samples of silence in the format of the block, a piece at a time.
void RIveruzUVazud::queue_silence(OutputStreamRec &ost, const AVFrame *frame, int64_t samples) {
  constexpr int piece = 16384;
  FramePtr quiet = make_frame();
  quiet->format = frame->format;
  quiet->sample_rate = frame->sample_rate;
  lav::av_channel_layout_copy(&quiet->ch_layout, &frame->ch_layout);
  quiet->nb_samples = static_cast<int>(std::min<int64_t>(samples, piece));
  if (lav::av_frame_get_buffer(quiet.get(), 0) < 0) throw FFMpegException("av_malloc failed");
  lav::av_samples_set_silence(quiet->extended_data, 0, quiet->nb_samples,
                              frame->ch_layout.nb_channels,
                              static_cast<AVSampleFormat>(frame->format));
  for (int64_t left = samples; left > 0; left -= piece) {
    convert_into_fifo(ost, quiet->extended_data, static_cast<int>(std::min<int64_t>(left, piece)));
    encode_audio_fifo(ost, false);
  }
}

// Queues a block of decoded audio, less skip samples at its start and
// skip_tail at its end, after silence samples of silence.
void RIveruzUVazud::queue_audio(OutputStreamRec &ost, const AVFrame *frame, int64_t skip,
                                int64_t silence, int64_t skip_tail) {
  // Decoders may change layout, rate or format mid-stream (a broadcast going
  // from stereo to mono): the resampler is made again for the new input.
  if (ost.resampler && !same_audio_format(ost.resampler_input.get(), frame)) {
    convert_into_fifo(ost, nullptr, 0);
    ost.resampler.reset();
  }
  if (!ost.resampler && audio_needs_conversion(ost, frame)) open_resampler(ost, frame);
  int channels = frame->ch_layout.nb_channels;
  auto format = static_cast<AVSampleFormat>(frame->format);
  if (silence > 0) queue_silence(ost, frame, silence);
  int count = static_cast<int>(frame->nb_samples - skip - skip_tail);
  if (count <= 0) return;
  bool planar = lav::av_sample_fmt_is_planar(format);
  int step = lav::av_get_bytes_per_sample(format) * (planar ? 1 : channels);
  std::vector<const uint8_t *> &planes = ost.audio_planes;
  planes.resize(planar ? channels : 1);
  for (size_t p = 0; p < planes.size(); ++p)
    planes[p] = frame->extended_data[p] + skip * step;
  convert_into_fifo(ost, planes.data(), count);
}

// Encodes whole frames from the FIFO; with final set, also the rest,
// filled up with silence for encoders that take only whole frames.
void RIveruzUVazud::encode_audio_fifo(OutputStreamRec &ost, bool final) {
  AVCodecContext *enc = ost.enc;
  AVAudioFifo *fifo = ost.audio_fifo.get();
  bool variable =
      enc->frame_size <= 1 || (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  while (ost.frames_written < max_frames[AVMEDIA_TYPE_AUDIO]) {
    int waiting = lav::av_audio_fifo_size(fifo);
    if (waiting <= 0) return;
    int frame_size = variable ? waiting : enc->frame_size;
    if (waiting < frame_size && !final) return;
    bool small_last = enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    AVFrame *frame = reusable_audio_frame(
        ost.encoder_frame, enc, waiting < frame_size && small_last ? waiting : frame_size);
    int got = lav::av_audio_fifo_read(fifo, reinterpret_cast<void **>(frame->extended_data),
                                      std::min(waiting, frame->nb_samples));
    if (got < frame->nb_samples)
      lav::av_samples_set_silence(frame->extended_data, got, frame->nb_samples - got,
                                  channels_of(enc), enc->sample_fmt);
    frame->pts = ost.sync_pts;
    int samples = frame->nb_samples;
    encode_and_write(ost, frame);
    ost.sync_pts += samples;
    ++ost.frames_written;
  }
}

void RIveruzUVazud::output_audio(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *frame) {
  int64_t correction = audio_drift_correction(ost, ist, frame);
  int64_t skip = correction > 0 ? correction : 0;
  int64_t skip_tail = 0;
  int64_t silence = correction < 0 ? -correction : audio_lead_in(ost, frame);
  if (skip >= frame->nb_samples) return;
  int64_t limit = settings.output.recording_time;
  if (limit != std::numeric_limits<int64_t>::max()) {
    // Samples past the recording time are not encoded.
    int64_t room = lav::av_rescale(limit, ost.enc->sample_rate, 1000000) - ost.sync_pts -
                   lav::av_audio_fifo_size(ost.audio_fifo.get()) - silence;
    int64_t keep = lav::av_rescale(room, frame->sample_rate, ost.enc->sample_rate);
    if (keep <= 0) return;
    skip_tail = std::max<int64_t>(0, frame->nb_samples - skip - keep);
  }
  queue_audio(ost, frame, skip, silence, skip_tail);
  encode_audio_fifo(ost, false);
}

// At the end: what the resampler still holds, then every sample left.
void RIveruzUVazud::flush_audio_fifo(OutputStreamRec &ost) {
  if (ost.resampler) convert_into_fifo(ost, nullptr, 0);
  encode_audio_fifo(ost, true);
}

} // namespace tavelo
