// Plane geometry and sample access for the planar YUV and gray pixel formats
// the decoders produce, shared by the picture-changing plug-ins.
#pragma once

#include <cstdint>

namespace tavelo::plugins {

struct PlanarYuvLayout {
  int32_t pix_fmt = 0;
  int chroma_shift_x = 0; // log2 of the horizontal chroma subsampling
  int chroma_shift_y = 0; // log2 of the vertical chroma subsampling
  int depth = 8;          // bits per sample, 8 to 16; above 8 a sample takes two bytes
  bool big_endian = false;
  bool has_chroma = true; // false for gray
};

// The layout of pix_fmt, or nullptr when it is not a planar YUV or gray
// format (packed, semi-planar and RGB formats are not handled).
const PlanarYuvLayout *find_planar_yuv_layout(int32_t pix_fmt);

// A half-open rectangle of samples: columns [left, right), rows [top, bottom).
struct SampleRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
};

// One plane of a picture.
class SamplePlane {
public:
  SamplePlane(uint8_t *data, int32_t linesize, const PlanarYuvLayout &layout, int index,
              int picture_width, int picture_height);

  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t max_value() const { return (1u << depth_) - 1; }
  int depth() const { return depth_; }

  // The samples covered by a rectangle given in luma coordinates, clipped to
  // the plane. A chroma sample counts when the rectangle touches it.
  SampleRect cover(int x, int y, int width, int height) const;

  uint32_t get(int x, int y) const;
  void set(int x, int y, uint32_t value);

private:
  uint8_t *sample(int x, int y) const;

  uint8_t *data_;
  int32_t linesize_;
  int shift_x_, shift_y_, width_, height_, depth_;
  bool big_endian_;
};

} // namespace tavelo::plugins
