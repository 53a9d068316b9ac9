/*
 * Sizes the bitmap's single pixel block and hands out row pointers, with each row padded to a
 * multiple of four bytes.
 */
#include "preview/bitmap.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavelo {

void TBitmap::set_size(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // Width 5 gives 15 bytes, rounded up to 16.
  bytes_per_line_ = (width_ * bytes_per_pixel + 3) / 4 * 4;
  pixels_.assign(static_cast<std::size_t>(bytes_per_line_) * height_, 0);
}

const uint8_t *TBitmap::ScanLine(int row) const {
  if (row < 0 || row >= height_)
    throw std::out_of_range("bitmap row " + std::to_string(row) + " out of range");
  return pixels_.data() + static_cast<std::size_t>(row) * bytes_per_line_;
}

uint8_t *TBitmap::ScanLine(int row) {
  // Reuses the bounds check of the const overload.
  return const_cast<uint8_t *>(std::as_const(*this).ScanLine(row));
}

} // namespace tavelo
