// TBitmap: a 24-bit picture in memory, blue-green-red bytes per pixel, rows
// top to bottom. The rows lie in one block, each bytes_per_line() bytes long
// (a multiple of 4), so a window toolkit can show the block in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavelo {

class TBitmap {
public:
  static constexpr int bytes_per_pixel = 3;

  TBitmap() = default;
  TBitmap(int width, int height) { set_size(width, height); }
  TBitmap(const TBitmap &) = delete;
  TBitmap &operator=(const TBitmap &) = delete;

  // Resizes to width x height and clears every pixel to black. Negative sizes
  // count as 0. The caller resizes only while nobody else draws.
  void set_size(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytes_per_line() const { return bytes_per_line_; }
  std::size_t size_in_bytes() const { return pixels_.size(); }

  // The first byte of a row; throws std::out_of_range outside 0..height-1.
  uint8_t *ScanLine(int row);
  const uint8_t *ScanLine(int row) const;

  // The first row, or nullptr while the bitmap is empty.
  uint8_t *bits() { return pixels_.empty() ? nullptr : pixels_.data(); }

  // The canvas lock: held by whoever draws on the bitmap while another
  // thread may draw too (the engine holds it during the custom-hook event).
  std::mutex &canvas_lock() { return canvas_lock_; }

private:
  int width_ = 0;
  int height_ = 0;
  int bytes_per_line_ = 0;
  std::vector<uint8_t> pixels_;
  std::mutex canvas_lock_;
};

} // namespace tavelo
