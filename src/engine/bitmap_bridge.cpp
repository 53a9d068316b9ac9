/*
 * Converts codec pictures to and from the held bitmap through a BGR24 picture buffer and two
 * cached scalers. to_bitmap makes the bitmap on first use; for a picture that is not BGR24 it
 * sizes the buffer and scales into it before copying the rows across. from_bitmap runs the same
 * path backwards and needs the buffer left by an earlier to_bitmap. Row copies are made under the
 * bitmap's canvas lock, and reset drops everything so the next picture starts fresh.
 */
#include "engine/bitmap_bridge.h"

#include "engine/engine.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tavelo {

bool BitmapBridge::make_rgb_buffer(int width, int height) {
  // Alignment 1 packs rows with no padding, so a 640x480 BGR24 picture needs 640*3*480 = 921600
  // bytes. The buffer only grows, and a smaller picture reuses it.
  const int size = lav::av_image_get_buffer_size(rgb_format_, width, height, 1);
  if (size < 0) return false;
  if (!rgb_buffer_ || rgb_buffer_size_ < size) {
    // When the allocation fails, rgb_buffer_ is null and the size is 0, so the next call allocates
    // again.
    rgb_buffer_.reset(lav::av_malloc(static_cast<size_t>(size)));
    rgb_buffer_size_ = rgb_buffer_ ? size : 0;
    if (!rgb_buffer_) return false;
  }
  // The data pointers and line sizes are laid over the buffer again on every call, since the
  // picture size may have changed.
  return lav::av_image_fill_arrays(rgb_data_, rgb_linesize_,
                                   static_cast<const uint8_t *>(rgb_buffer_.get()), rgb_format_,
                                   width, height, 1) >= 0;
}

void BitmapBridge::copy_into_bitmap(const uint8_t *rows, int linesize, int width, int height) {
  std::lock_guard canvas(bitmap_->canvas_lock());
  if (bitmap_->width() != width || bitmap_->height() != height) bitmap_->set_size(width, height);
  // Each row copies at most one bitmap line, since the bitmap's lines may be longer than the
  // picture's rows.
  const size_t bytes = std::min(width * TBitmap::bytes_per_pixel, bitmap_->bytes_per_line());
  for (int y = 0; y < height; ++y)
    std::memcpy(bitmap_->ScanLine(y), rows + static_cast<ptrdiff_t>(y) * linesize, bytes);
}

void BitmapBridge::copy_from_bitmap(uint8_t *rows, int linesize, int width, int height) {
  std::lock_guard canvas(bitmap_->canvas_lock());
  // The handler may have resized the bitmap: take what both have.
  const int lines = std::min(height, bitmap_->height());
  const int pixels = std::min(width, bitmap_->width());
  const size_t bytes = static_cast<size_t>(pixels) * TBitmap::bytes_per_pixel;
  for (int y = 0; y < lines; ++y)
    std::memcpy(rows + static_cast<ptrdiff_t>(y) * linesize, bitmap_->ScanLine(y), bytes);
}

bool BitmapBridge::to_bitmap(const AVFrame *picture, RIveruzUVazud &engine) {
  const int width = picture->width, height = picture->height;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  if (!bitmap_) bitmap_ = std::make_unique<TBitmap>(width, height);
  if (format == rgb_format_) {
    copy_into_bitmap(picture->data[0], picture->linesize[0], width, height);
    return true;
  }
  if (!make_rgb_buffer(width, height)) {
    engine.log(0, "Cannot allocate the RGB picture buffer");
    return false;
  }
  // release() hands the old scaler to the call, which reuses it when the sizes and formats match
  // and otherwise frees it and makes a new one.
  to_rgb_scaler_.reset(lav::sws_getCachedContext(to_rgb_scaler_.release(), width, height, format,
                                                 width, height, rgb_format_, SWS_BICUBIC, nullptr,
                                                 nullptr, nullptr));
  if (!to_rgb_scaler_) {
    engine.log(0, "Cannot initialize the toRGB conversion context");
    return false;
  }
  lav::sws_scale(to_rgb_scaler_.get(), picture->data, picture->linesize, 0, height, rgb_data_,
                 rgb_linesize_);
  copy_into_bitmap(rgb_data_[0], rgb_linesize_[0], width, height);
  return true;
}

bool BitmapBridge::from_bitmap(AVFrame *picture, RIveruzUVazud &engine) {
  const int width = picture->width, height = picture->height;
  const auto format = static_cast<AVPixelFormat>(picture->format);
  if (!bitmap_) return false;
  if (format == rgb_format_) {
    copy_from_bitmap(picture->data[0], picture->linesize[0], width, height);
    return true;
  }
  // The buffer exists only after to_bitmap took the scaler path; make_rgb_buffer then lays it out
  // again for this picture's size.
  if (!rgb_buffer_ || !make_rgb_buffer(width, height)) return false;
  copy_from_bitmap(rgb_data_[0], rgb_linesize_[0], width, height);
  from_rgb_scaler_.reset(lav::sws_getCachedContext(from_rgb_scaler_.release(), width, height,
                                                   rgb_format_, width, height, format, SWS_BICUBIC,
                                                   nullptr, nullptr, nullptr));
  if (!from_rgb_scaler_) {
    engine.log(0, "Cannot initialize the fromRGB conversion context");
    return false;
  }
  lav::sws_scale(from_rgb_scaler_.get(), rgb_data_, rgb_linesize_, 0, height, picture->data,
                 picture->linesize);
  return true;
}

void BitmapBridge::reset() {
  bitmap_.reset();
  rgb_buffer_.reset();
  rgb_buffer_size_ = 0;
  to_rgb_scaler_.reset();
  from_rgb_scaler_.reset();
  std::fill(std::begin(rgb_data_), std::end(rgb_data_), nullptr);
  std::fill(std::begin(rgb_linesize_), std::end(rgb_linesize_), 0);
}

} // namespace tavelo
