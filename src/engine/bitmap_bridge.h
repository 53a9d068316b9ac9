// BitmapBridge: the conversion between a codec picture and a 24-bit bitmap,
// used by the custom-hook event (both ways) and by the preview (to the
// bitmap only). It keeps its bitmap, its RGB picture buffer and its two
// scalers from one picture to the next.
#pragma once

#include "engine/av_ptr.h"
#include "preview/bitmap.h"

#include <memory>

namespace tavelo {

class RIveruzUVazud;

class BitmapBridge {
public:
  // Copies picture into the bitmap (made or resized to the picture's size),
  // through a BGR24 copy unless the picture is BGR24 already. False when no
  // scaler can be made; the reason is logged through engine.
  bool to_bitmap(const AVFrame *picture, RIveruzUVazud &engine);
  // Takes the bitmap back into picture, which has the size and pixel format
  // of the last picture given to to_bitmap. False when no scaler can be
  // made; the reason is logged through engine.
  bool from_bitmap(AVFrame *picture, RIveruzUVazud &engine);
  // The bitmap, or nullptr before the first conversion.
  TBitmap *bitmap() const { return bitmap_.get(); }
  // Frees the bitmap, the buffer and the scalers.
  void reset();

private:
  bool make_rgb_buffer(int width, int height);
  void copy_into_bitmap(const uint8_t *rows, int linesize, int width, int height);
  void copy_from_bitmap(uint8_t *rows, int linesize, int width, int height);

  static constexpr AVPixelFormat rgb_format_ = AV_PIX_FMT_BGR24;
  std::unique_ptr<TBitmap> bitmap_;
  AvMemoryPtr rgb_buffer_;
  int rgb_buffer_size_ = 0;
  uint8_t *rgb_data_[4] = {}; // the BGR24 picture laid over rgb_buffer_
  int rgb_linesize_[4] = {};
  SwsPtr to_rgb_scaler_;
  SwsPtr from_rgb_scaler_;
};

} // namespace tavelo
