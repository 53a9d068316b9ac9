/*
 * Maps pixel-format numbers to a table of planar YUV and gray layouts and gives read and write
 * access to single samples of one plane. A caller looks up the layout with find_planar_yuv_layout,
 * then builds one SamplePlane per plane from the picture's pointer and line size. Plane 0 uses no
 * subsampling; every other index uses the layout's chroma shifts. cover turns a luma rectangle
 * into that plane's sample range, and get and set address samples of one or two bytes in the
 * layout's byte order. A SamplePlane holds only the pointer, so it is valid only while the
 * picture's buffer is.
 */
#include "planar_yuv.h"

#include <libavutil/pixfmt.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace tavelo::plugins {
namespace {

// sx and sy are log2 of the subsampling. 4:2:0 is 1, 1 (both halved), 4:2:2 is 1, 0, 4:1:1 is 2, 0
// and 4:4:4 is 0, 0.
constexpr PlanarYuvLayout yuv(AVPixelFormat f, int sx, int sy, int depth = 8, bool be = false) {
  return PlanarYuvLayout{f, sx, sy, depth, be, true};
}
// Gray layouts set has_chroma to false and keep zero shifts.
constexpr PlanarYuvLayout gray(AVPixelFormat f, int depth = 8, bool be = false) {
  return PlanarYuvLayout{f, 0, 0, depth, be, false};
}

// The little- and big-endian forms of one deep format.
#define TAVELO_DEEP_YUV(name, sx, sy, depth)                                                       \
  yuv(AV_PIX_FMT_##name##LE, sx, sy, depth), yuv(AV_PIX_FMT_##name##BE, sx, sy, depth, true)
// Each deep macro expands to two entries, the little-endian form first and then the big-endian one
// with big_endian set.
#define TAVELO_DEEP_GRAY(name, depth)                                                              \
  gray(AV_PIX_FMT_##name##LE, depth), gray(AV_PIX_FMT_##name##BE, depth, true)

// The table is searched front to back, so the first entry with a given pix_fmt wins. Formats not
// listed here give no layout.
constexpr std::array layouts{
    yuv(AV_PIX_FMT_YUV420P, 1, 1),
    yuv(AV_PIX_FMT_YUVJ420P, 1, 1),
    yuv(AV_PIX_FMT_YUV422P, 1, 0),
    yuv(AV_PIX_FMT_YUVJ422P, 1, 0),
    yuv(AV_PIX_FMT_YUV444P, 0, 0),
    yuv(AV_PIX_FMT_YUVJ444P, 0, 0),
    yuv(AV_PIX_FMT_YUV411P, 2, 0),
    yuv(AV_PIX_FMT_YUVJ411P, 2, 0),
    yuv(AV_PIX_FMT_YUV410P, 2, 2),
    yuv(AV_PIX_FMT_YUV440P, 0, 1),
    yuv(AV_PIX_FMT_YUVJ440P, 0, 1),
    yuv(AV_PIX_FMT_YUVA420P, 1, 1),
    yuv(AV_PIX_FMT_YUVA422P, 1, 0),
    yuv(AV_PIX_FMT_YUVA444P, 0, 0),
    gray(AV_PIX_FMT_GRAY8),
    TAVELO_DEEP_YUV(YUV420P9, 1, 1, 9),
    TAVELO_DEEP_YUV(YUV420P10, 1, 1, 10),
    TAVELO_DEEP_YUV(YUV420P12, 1, 1, 12),
    TAVELO_DEEP_YUV(YUV420P14, 1, 1, 14),
    TAVELO_DEEP_YUV(YUV420P16, 1, 1, 16),
    TAVELO_DEEP_YUV(YUV422P9, 1, 0, 9),
    TAVELO_DEEP_YUV(YUV422P10, 1, 0, 10),
    TAVELO_DEEP_YUV(YUV422P12, 1, 0, 12),
    TAVELO_DEEP_YUV(YUV422P14, 1, 0, 14),
    TAVELO_DEEP_YUV(YUV422P16, 1, 0, 16),
    TAVELO_DEEP_YUV(YUV444P9, 0, 0, 9),
    TAVELO_DEEP_YUV(YUV444P10, 0, 0, 10),
    TAVELO_DEEP_YUV(YUV444P12, 0, 0, 12),
    TAVELO_DEEP_YUV(YUV444P14, 0, 0, 14),
    TAVELO_DEEP_YUV(YUV444P16, 0, 0, 16),
    TAVELO_DEEP_YUV(YUV440P10, 0, 1, 10),
    TAVELO_DEEP_YUV(YUV440P12, 0, 1, 12),
    TAVELO_DEEP_YUV(YUVA420P9, 1, 1, 9),
    TAVELO_DEEP_YUV(YUVA420P10, 1, 1, 10),
    TAVELO_DEEP_YUV(YUVA420P16, 1, 1, 16),
    TAVELO_DEEP_YUV(YUVA422P10, 1, 0, 10),
    TAVELO_DEEP_YUV(YUVA422P12, 1, 0, 12),
    TAVELO_DEEP_YUV(YUVA422P16, 1, 0, 16),
    TAVELO_DEEP_YUV(YUVA444P10, 0, 0, 10),
    TAVELO_DEEP_YUV(YUVA444P12, 0, 0, 12),
    TAVELO_DEEP_YUV(YUVA444P16, 0, 0, 16),
    TAVELO_DEEP_GRAY(GRAY9, 9),
    TAVELO_DEEP_GRAY(GRAY10, 10),
    TAVELO_DEEP_GRAY(GRAY12, 12),
    TAVELO_DEEP_GRAY(GRAY14, 14),
    TAVELO_DEEP_GRAY(GRAY16, 16),
};

#undef TAVELO_DEEP_YUV
#undef TAVELO_DEEP_GRAY

// size / 2^shift, rounded up.
int scale_up(int size, int shift) { return (size + (1 << shift) - 1) >> shift; }

} // namespace

// Linear scan. The returned pointer points into the static table and stays valid for the life of
// the program.
const PlanarYuvLayout *find_planar_yuv_layout(int32_t pix_fmt) {
  auto found = std::find_if(layouts.begin(), layouts.end(),
                            [pix_fmt](const PlanarYuvLayout &l) { return l.pix_fmt == pix_fmt; });
  return found == layouts.end() ? nullptr : &*found;
}

// The plane size is rounded up after subsampling. For example, a 65-sample-wide 4:2:0 picture
// gives chroma planes (65 + 1) >> 1 = 33 samples wide.
SamplePlane::SamplePlane(uint8_t *data, int32_t linesize, const PlanarYuvLayout &layout, int index,
                         int picture_width, int picture_height)
    : data_(data), linesize_(linesize), shift_x_(index == 0 ? 0 : layout.chroma_shift_x),
      shift_y_(index == 0 ? 0 : layout.chroma_shift_y), width_(scale_up(picture_width, shift_x_)),
      height_(scale_up(picture_height, shift_y_)), depth_(layout.depth),
      big_endian_(layout.big_endian) {}

// left and top round down and right and bottom round up, so any chroma sample the rectangle
// touches is included. For example, with shift 1, x = 3 and width 2 give columns [1, 3). Clamping
// afterwards turns a rectangle wholly outside the plane into an empty one.
SampleRect SamplePlane::cover(int x, int y, int width, int height) const {
  SampleRect rect{x >> shift_x_, y >> shift_y_, scale_up(x + width, shift_x_),
                  scale_up(y + height, shift_y_)};
  rect.left = std::clamp(rect.left, 0, width_);
  rect.right = std::clamp(rect.right, 0, width_);
  rect.top = std::clamp(rect.top, 0, height_);
  rect.bottom = std::clamp(rect.bottom, 0, height_);
  return rect;
}

// y is widened to ptrdiff_t before it is multiplied by the line size. No bounds check is made
// here, so callers keep x and y inside the plane, as cover's result does.
uint8_t *SamplePlane::sample(int x, int y) const {
  const std::ptrdiff_t bytes = depth_ > 8 ? 2 : 1;
  return data_ + static_cast<std::ptrdiff_t>(y) * linesize_ + x * bytes;
}

// Deep samples are assembled from two bytes in the layout's order and are not masked to the depth,
// so the result may exceed max_value.
uint32_t SamplePlane::get(int x, int y) const {
  const uint8_t *p = sample(x, y);
  if (depth_ <= 8) return p[0];
  return big_endian_ ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}

// Depth 8 or less stores the low byte only. Deeper planes store the low 16 bits split by byte
// order, and higher bits are dropped.
void SamplePlane::set(int x, int y, uint32_t value) {
  uint8_t *p = sample(x, y);
  if (depth_ <= 8) {
    p[0] = static_cast<uint8_t>(value);
    return;
  }
  const auto high = static_cast<uint8_t>(value >> 8), low = static_cast<uint8_t>(value);
  p[0] = big_endian_ ? high : low;
  p[1] = big_endian_ ? low : high;
}

} // namespace tavelo::plugins
