/*
 * Deinterlaces 8-bit planar pictures one plane at a time. deinterlace_picture checks the format
 * with can_deinterlace and sizes each plane from the chroma subsampling. deinterlace_plane then
 * copies the even lines and rebuilds the odd ones through filter_line. Every rebuilt line reads
 * only the source rows.
 */
#include "engine/deinterlace.h"

#include <algorithm>
#include <cstring>

namespace tavelo {
namespace {

// A read-only view of one source plane. row multiplies in ptrdiff_t, so y times linesize cannot
// overflow int.
struct PlaneView {
  const uint8_t *data;
  int linesize;
  int height;
  const uint8_t *row(int y) const { return data + static_cast<ptrdiff_t>(y) * linesize; }
};

// One bottom-field line y (odd). A neighbour outside the plane is replaced
// by the nearest line of the same field.
void filter_line(uint8_t *out, const PlaneView &in, int y, int width) {
  const uint8_t *above2 = in.row(y >= 2 ? y - 2 : y);
  const uint8_t *above = in.row(y - 1);
  const uint8_t *self = in.row(y);
  const uint8_t *below = in.row(y + 1 < in.height ? y + 1 : y - 1);
  const uint8_t *below2 = in.row(y + 2 < in.height ? y + 2 : y);
  for (int x = 0; x < width; ++x) {
    // The taps sum to 8, so (sum+4)>>3 divides by 8 with rounding. The clamp is needed because the
    // outer taps can overshoot: rows 0,255,255,255,0 give 2554>>3 = 319, which becomes 255.
    const int sum = -above2[x] + 4 * above[x] + 2 * self[x] + 4 * below[x] - below2[x];
    out[x] = static_cast<uint8_t>(std::clamp((sum + 4) >> 3, 0, 255));
  }
}

void deinterlace_plane(uint8_t *dst, int dst_linesize, const PlaneView &in, int width) {
  for (int y = 0; y < in.height; ++y) {
    uint8_t *out = dst + static_cast<ptrdiff_t>(y) * dst_linesize;
    if (y % 2 == 0)
      std::memcpy(out, in.row(y), static_cast<size_t>(width));
    else
      filter_line(out, in, y, width);
  }
}

// Rounds the division by 2^shift upwards by negating: size 5 with shift 1 gives -((-5)>>1) = 3, so
// the last chroma column is kept.
int shifted_up(int size, int shift) { return -((-size) >> shift); }

} // namespace

bool can_deinterlace(AVPixelFormat format) {
  const AVPixFmtDescriptor *desc = lav::av_pix_fmt_desc_get(format);
  constexpr uint64_t refused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                               AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                               AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  if (!desc || desc->nb_components == 0 || (desc->flags & refused)) return false;
  for (int c = 0; c < desc->nb_components; ++c) {
    const AVComponentDescriptor &comp = desc->comp[c];
    // Each component must sit alone in plane c as one plain byte per sample, which is the layout
    // filter_line reads.
    if (comp.plane != c || comp.step != 1 || comp.depth != 8 || comp.shift != 0 || comp.offset != 0)
      return false;
  }
  return true;
}

bool deinterlace_picture(AVFrame *dst, const AVFrame *src) {
  const auto format = static_cast<AVPixelFormat>(src->format);
  if (!can_deinterlace(format)) return false;
  const AVPixFmtDescriptor *desc = lav::av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < desc->nb_components; ++plane) {
    // Only planes 1 and 2 are subsampled; luma and an alpha plane 3 use the full picture size.
    const bool chroma = plane == 1 || plane == 2;
    const int width = chroma ? shifted_up(src->width, desc->log2_chroma_w) : src->width;
    const int height = chroma ? shifted_up(src->height, desc->log2_chroma_h) : src->height;
    const PlaneView in{src->data[plane], src->linesize[plane], height};
    deinterlace_plane(dst->data[plane], dst->linesize[plane], in, width);
  }
  return true;
}

} // namespace tavelo
