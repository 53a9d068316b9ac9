// Encoding pictures: each decoded picture is encoded zero, one or several
// times so that the output keeps a constant frame rate against its sync
// source; on the way it is cropped, scaled and padded to the encoder's size
// and pixel format.
#include "engine/engine.h"
#include "engine/text_format.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tavelo {
namespace {

// The byte step of one pixel in each plane of a format.
std::array<int, 4> pixel_steps(const AVPixFmtDescriptor *desc) {
  std::array<int, 4> steps{};
  for (int c = 0; c < desc->nb_components; ++c)
    steps[desc->comp[c].plane] = std::max(steps[desc->comp[c].plane], desc->comp[c].step);
  return steps;
}

bool is_chroma_plane(const AVPixFmtDescriptor *desc, int plane) {
  return !(desc->flags & AV_PIX_FMT_FLAG_RGB) && (plane == 1 || plane == 2);
}

// Plane pointers of the rectangle starting at (x, y).
void offset_planes(const AVPixFmtDescriptor *desc, uint8_t *const data[4], const int linesize[4],
                   int x, int y, uint8_t *out[4]) {
  std::array<int, 4> steps = pixel_steps(desc);
  for (int p = 0; p < 4; ++p) {
    if (!data[p]) {
      out[p] = nullptr;
      continue;
    }
    int px = is_chroma_plane(desc, p) ? x >> desc->log2_chroma_w : x;
    int py = is_chroma_plane(desc, p) ? y >> desc->log2_chroma_h : y;
    out[p] = data[p] + static_cast<ptrdiff_t>(py) * linesize[p] + px * steps[p];
  }
}

void fill_rect(uint8_t *plane, int linesize, int x, int y, int w, int h, uint8_t value) {
  for (int row = y; row < y + h; ++row)
    std::memset(plane + ptrdiff_t(row) * linesize + x, value, w);
}

} // namespace

// Paints the pad bands around the inner picture in the pad colour (8-bit
// planar YUV) or black.
void RIveruzUVazud::paint_pad_bands(const OutputStreamRec &ost, AVFrame *frame) {
  const AVPixFmtDescriptor *desc =
      lav::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc) return;
  bool planar_yuv = (desc->flags & AV_PIX_FMT_FLAG_PLANAR) &&
                    !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->comp[0].depth == 8;
  std::array<int, 4> steps = pixel_steps(desc);
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    bool chroma = is_chroma_plane(desc, p);
    int sw = chroma ? desc->log2_chroma_w : 0, sh = chroma ? desc->log2_chroma_h : 0;
    int step = steps[p];
    int width = -((-frame->width) >> sw) * step, height = -((-frame->height) >> sh);
    int top = ost.pad_top >> sh, bottom = ost.pad_bottom >> sh;
    int left = (ost.pad_left >> sw) * step, right = (ost.pad_right >> sw) * step;
    uint8_t value = planar_yuv && p < 3 ? settings.video.pad_color[p] : 0;
    fill_rect(frame->data[p], frame->linesize[p], 0, 0, width, top, value);
    fill_rect(frame->data[p], frame->linesize[p], 0, height - bottom, width, bottom, value);
    fill_rect(frame->data[p], frame->linesize[p], 0, top, left, height - top - bottom, value);
    fill_rect(frame->data[p], frame->linesize[p], width - right, top, right, height - top - bottom,
              value);
  }
}

// The picture the encoder gets: the input itself when it fits, otherwise
// the output stream's own picture, cropped, scaled and padded into.
const AVFrame *RIveruzUVazud::prepare_output_picture(OutputStreamRec &ost, const AVFrame *picture) {
  const AVCodecContext *enc = ost.enc;
  const VideoSettings &v = settings.video;
  bool crop = !vfilters_active && ost.crop_enabled;
  int src_w = picture->width - (crop ? v.crop_left + v.crop_right : 0);
  int src_h = picture->height - (crop ? v.crop_top + v.crop_bottom : 0);
  int inner_w = enc->width - ost.pad_left - ost.pad_right;
  int inner_h = enc->height - ost.pad_top - ost.pad_bottom;
  bool scale = picture->format != enc->pix_fmt || src_w != inner_w || src_h != inner_h;
  auto format = static_cast<AVPixelFormat>(picture->format);
  const AVPixFmtDescriptor *desc = lav::av_pix_fmt_desc_get(format);
  if (!desc || src_w <= 0 || src_h <= 0) return nullptr;
  uint8_t *src[4];
  offset_planes(desc, picture->data, picture->linesize, crop ? ost.crop_left : 0,
                crop ? ost.crop_top : 0, src);
  if (!scale && !ost.pad_enabled && !crop) return picture;
  if (!ost.scaled_picture) { // the input changed its size or format during the run
    ost.scaled_picture = make_frame();
    ost.scaled_picture->format = enc->pix_fmt;
    ost.scaled_picture->width = enc->width;
    ost.scaled_picture->height = enc->height;
    if (lav::av_frame_get_buffer(ost.scaled_picture.get(), 0) < 0)
      throw FFMpegException("Cannot allocate temp picture, check pix fmt");
  }
  AVFrame *out = ost.scaled_picture.get();
  // Every pixel is written below: a buffer someone still holds (the encoder,
  // the picture kept for repeats) is replaced by a new one, not copied.
  if (!lav::av_frame_is_writable(out)) {
    lav::av_frame_unref(out);
    out->format = enc->pix_fmt;
    out->width = enc->width;
    out->height = enc->height;
    if (lav::av_frame_get_buffer(out, 0) < 0) throw FFMpegException("av_malloc fail");
  }
  uint8_t *dst[4];
  offset_planes(lav::av_pix_fmt_desc_get(enc->pix_fmt), out->data, out->linesize, ost.pad_left,
                ost.pad_top, dst);
  if (scale) {
    int flags = settings.sws_flags;
    ost.scaler.reset(lav::sws_getCachedContext(ost.scaler.release(), src_w, src_h, format, inner_w,
                                               inner_h, enc->pix_fmt, flags, nullptr, nullptr,
                                               nullptr));
    if (!ost.scaler) throw FFMpegException("Cannot get resampling context");
    lav::sws_scale(ost.scaler.get(), src, picture->linesize, 0, src_h, dst, out->linesize);
  } else {
    lav::av_image_copy(dst, out->linesize, const_cast<const uint8_t **>(src), picture->linesize,
                       format, inner_w, inner_h);
  }
  if (ost.pad_enabled) paint_pad_bands(ost, out);
  lav::av_frame_copy_props(out, picture);
  return out;
}

// How many times the picture is encoded: 0 drops it, more than 1 repeats it.
// A picture whose time lies more than the discontinuity threshold away from
// where the output stands comes from a broken clock (a damaged cluster, a
// wrapped counter): the output goes on from where it stands instead of
// filling the gap with copies, or dropping everything until the clock is
// back. Returns the picture's time on the output's clock, in seconds.
double RIveruzUVazud::absorb_clock_jump(OutputStreamRec &ost, double sync_time) {
  const double tb = av_q2d(ost.enc->time_base);
  const double next = ost.sync_pts * tb;
  const double gap = sync_time - ost.clock_shift - next;
  if (ost.frames_written > 0 && std::fabs(gap) > settings.run.dts_delta_threshold) {
    ost.clock_shift += gap;
    log(0, text_format("Time stamps of input stream #%d.%d jump by %.1f s at %.1f s: taken as a "
                       "discontinuity",
                       ost.sync_source->in_file, ost.sync_source->stream_in_file, gap, next));
  }
  return sync_time - ost.clock_shift;
}

int64_t RIveruzUVazud::video_repeat_count(OutputStreamRec &ost) {
  double tb = av_q2d(ost.enc->time_base);
  double sync_time = (ost.sync_source->current_pts - settings.input.start_time) / 1000000.0;
  sync_time = absorb_clock_jump(ost, sync_time);
  int method = settings.run.video_sync_method;
  int64_t nb_frames = 1;
  if (method > 0 || (method < 0 && tb > 0.001)) {
    double vdelta = sync_time / tb - ost.sync_pts;
    if (vdelta < -1.1)
      nb_frames = 0;
    else if (method == 2)
      ost.sync_pts = std::llrint(sync_time / tb);
    else if (vdelta > 1.1) // the gap before the picture, and the picture at its own time
      nb_frames = std::llrint(vdelta) + 1;
    if (nb_frames == 0) {
      ++frames_dropped;
      if (verbosity > 2) log(1, "*** drop!");
    } else if (nb_frames > 1) {
      frames_duplicated += static_cast<int32_t>(nb_frames - 1);
      if (verbosity > 2) log(1, text_format("*** %d dup!", static_cast<int>(nb_frames - 1)));
    }
  } else {
    // Without sync the picture keeps its own time; two pictures never share one.
    ost.sync_pts = std::max<int64_t>(ost.sync_pts, std::llrint(sync_time / tb));
  }
  nb_frames = std::min<int64_t>(nb_frames, max_frames[AVMEDIA_TYPE_VIDEO] - ost.frames_written);
  // Nothing is encoded past the recording time, also not what the decoder
  // still held when the loop stopped reading.
  int64_t limit = settings.output.recording_time;
  if (limit != std::numeric_limits<int64_t>::max())
    nb_frames = std::min<int64_t>(nb_frames, std::llrint(limit / 1000000.0 / tb) - ost.sync_pts);
  return nb_frames;
}

int RIveruzUVazud::output_video(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *picture) {
  int64_t nb_frames = video_repeat_count(ost);
  if (nb_frames <= 0) return 0;
  const AVFrame *final = prepare_output_picture(ost, picture);
  if (!final) {
    if (settings.run.exit_on_error) throw FFMpegException("error cropping picture");
    log(0, "error cropping picture");
    return 0;
  }
  int frame_size = 0;
  AVCodecContext *enc = ost.enc;
  const AVCodecContext *defaults = codec_defaults[AVMEDIA_TYPE_VIDEO].get();
  for (int64_t i = 0; i < nb_frames; ++i) {
    if (i > 0) pause_point();
    if (stop_requested) break;
    // A gap before this picture is filled with the one before it; the
    // picture itself comes last, at its own time.
    const AVFrame *source = i + 1 < nb_frames && ost.last_picture && ost.last_picture->buf[0]
                                ? ost.last_picture.get()
                                : final;
    // A new reference for each repeat: the encoder may keep what it is given.
    if (!ost.encoder_picture) ost.encoder_picture = make_frame();
    AVFrame *copy = ost.encoder_picture.get();
    lav::av_frame_unref(copy);
    if (lav::av_frame_ref(copy, source) < 0) throw FFMpegException("av_malloc fail");
    copy->interlaced_frame = picture->interlaced_frame;
    if (defaults &&
        (defaults->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)))
      copy->top_field_first = settings.video.top_field_first == -1 ? picture->top_field_first
                                                                   : settings.video.top_field_first;
    copy->quality = static_cast<int>(std::nearbyint(
        settings.video.same_quality ? ist.quality : static_cast<float>(enc->global_quality)));
    if (settings.video.me_threshold == 0) copy->pict_type = AV_PICTURE_TYPE_NONE;
    copy->pts = ost.sync_pts;
    copy->sample_aspect_ratio = enc->sample_aspect_ratio;
    int size = encode_and_write(ost, copy);
    if (size > 0) frame_size = size;
    if (post_hook_flags)
      post_hook_frame(copy, lav::av_rescale_q(ost.sync_pts, enc->time_base, AV_TIME_BASE_Q));
    lav::av_frame_unref(copy);
    ++ost.sync_pts;
    ++ost.frames_written;
  }
  keep_last_picture(ost, final);
  return frame_size;
}

// Holds a reference to the newest picture, to fill the next gap with.
void RIveruzUVazud::keep_last_picture(OutputStreamRec &ost, const AVFrame *picture) {
  if (!ost.last_picture) ost.last_picture = make_frame();
  lav::av_frame_unref(ost.last_picture.get());
  if (picture->buf[0] && lav::av_frame_ref(ost.last_picture.get(), picture) < 0)
    throw FFMpegException("av_malloc fail");
}

} // namespace tavelo
