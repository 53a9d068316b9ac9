// Encoding audio: the output keeps its sample clock in step with its sync
// source (dropping samples, adding silence or nudging the resampler), the
// resampler converts layout, rate and sample format, and a FIFO cuts the
// samples into the encoder's frames.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <cmath>
#include <limits>

namespace tavelo {
namespace {

// Silence is at most this long per block: as much as 131072 bytes of
// 16-bit samples per channel would hold.
constexpr int64_t max_silence_bytes = 131072;

int channels_of(const AVCodecContext *c) { return c->ch_layout.nb_channels; }

}  // namespace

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
  int result = lav::swr_alloc_set_opts2(&raw, const_cast<AVChannelLayout *>(&enc->ch_layout),
                                        enc->sample_fmt, enc->sample_rate,
                                        const_cast<AVChannelLayout *>(&frame->ch_layout),
                                        static_cast<AVSampleFormat>(frame->format),
                                        frame->sample_rate, 0, nullptr);
  SwrPtr swr(raw);
  if (result < 0 || lav::swr_init(swr.get()) < 0)
    throw FFMpegException(text_format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz",
                                      frame->ch_layout.nb_channels, frame->sample_rate,
                                      channels_of(enc), enc->sample_rate));
  ost.resampler = std::move(swr);
  ost.audio_resample_needed = true;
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
    if (silence + frame->nb_samples <= limit) ist.at_start = false;
    else silence = std::max<int64_t>(0, limit - frame->nb_samples);
    if (verbosity > 2)
      log(1, text_format("adding %d audio samples of silence", static_cast<int>(delta)));
    return -silence;
  }
  if (method > 1 && ost.resampler) {
    int comp = std::clamp(static_cast<int>(delta), -method, method);
    if (verbosity > 2)
      log(1, text_format("compensating audio timestamp drift:%f compensation:%d in:%d", delta,
                         comp, enc->sample_rate));
    lav::swr_set_compensation(ost.resampler.get(), comp, enc->sample_rate);
  }
  return 0;
}

// Converts samples into the encoder's format and queues them in the FIFO.
void RIveruzUVazud::queue_audio(OutputStreamRec &ost, const AVFrame *frame, int64_t skip,
                                int64_t silence, int64_t skip_tail) {
  const AVCodecContext *enc = ost.enc;
  int in_count = static_cast<int>(frame->nb_samples - skip - skip_tail);
  FramePtr block = make_frame();
  block->format = frame->format;
  block->sample_rate = frame->sample_rate;
  lav::av_channel_layout_copy(&block->ch_layout, &frame->ch_layout);
  block->nb_samples = static_cast<int>(silence + in_count);
  if (block->nb_samples <= 0) return;
  if (lav::av_frame_get_buffer(block.get(), 0) < 0) throw FFMpegException("av_malloc failed");
  int channels = frame->ch_layout.nb_channels;
  auto format = static_cast<AVSampleFormat>(frame->format);
  lav::av_samples_set_silence(block->extended_data, 0, static_cast<int>(silence), channels, format);
  lav::av_samples_copy(block->extended_data, frame->extended_data, static_cast<int>(silence),
                       static_cast<int>(skip), in_count, channels, format);

  if (!ost.resampler && audio_needs_conversion(ost, frame)) open_resampler(ost, frame);
  if (!ost.resampler) {
    if (lav::av_audio_fifo_write(ost.audio_fifo.get(), reinterpret_cast<void **>(block->extended_data),
                                 block->nb_samples) < block->nb_samples)
      throw FFMpegException("av_fifo_realloc2() failed");
    return;
  }
  FramePtr converted = make_frame();
  converted->format = enc->sample_fmt;
  converted->sample_rate = enc->sample_rate;
  lav::av_channel_layout_copy(&converted->ch_layout, &enc->ch_layout);
  converted->nb_samples = lav::swr_get_out_samples(ost.resampler.get(), block->nb_samples);
  if (converted->nb_samples <= 0) return;
  if (lav::av_frame_get_buffer(converted.get(), 0) < 0) throw FFMpegException("av_malloc failed");
  int count = lav::swr_convert(ost.resampler.get(), converted->extended_data, converted->nb_samples,
                               const_cast<const uint8_t **>(block->extended_data),
                               block->nb_samples);
  if (count < 0) {
    if (settings.run.exit_on_error) throw FFMpegException("av_audio_convert() failed");
    log(0, "av_audio_convert() failed");
    return;
  }
  if (lav::av_audio_fifo_write(ost.audio_fifo.get(),
                               reinterpret_cast<void **>(converted->extended_data), count) < count)
    throw FFMpegException("av_fifo_realloc2() failed");
}

// Encodes whole frames from the FIFO; with final set, also the rest,
// filled up with silence for encoders that take only whole frames.
void RIveruzUVazud::encode_audio_fifo(OutputStreamRec &ost, bool final) {
  AVCodecContext *enc = ost.enc;
  AVAudioFifo *fifo = ost.audio_fifo.get();
  bool variable = enc->frame_size <= 1 ||
                  (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  while (true) {
    int waiting = lav::av_audio_fifo_size(fifo);
    if (waiting <= 0) return;
    int frame_size = variable ? waiting : enc->frame_size;
    if (waiting < frame_size && !final) return;
    FramePtr frame = make_frame();
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    lav::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    bool small_last = enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    frame->nb_samples = waiting < frame_size && small_last ? waiting : frame_size;
    if (lav::av_frame_get_buffer(frame.get(), 0) < 0) throw FFMpegException("av_malloc failed");
    int got = lav::av_audio_fifo_read(fifo, reinterpret_cast<void **>(frame->extended_data),
                                      std::min(waiting, frame->nb_samples));
    if (got < frame->nb_samples)
      lav::av_samples_set_silence(frame->extended_data, got, frame->nb_samples - got,
                                  channels_of(enc), enc->sample_fmt);
    frame->pts = ost.sync_pts;
    encode_and_write(ost, frame.get());
    ost.sync_pts += frame->nb_samples;
  }
}

void RIveruzUVazud::output_audio(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *frame) {
  int64_t correction = audio_drift_correction(ost, ist, frame);
  int64_t skip = correction > 0 ? correction : 0;
  int64_t skip_tail = 0;
  int64_t silence = correction < 0 ? -correction : 0;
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

void RIveruzUVazud::flush_audio_fifo(OutputStreamRec &ost) { encode_audio_fifo(ost, true); }

}  // namespace tavelo
