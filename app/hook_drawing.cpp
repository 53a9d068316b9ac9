/*
 * Paints on a converting task's pictures in place. A QImage is laid over the bitmap's own bytes,
 * and a QPainter writes the frame's text and icon. Rows or pixels are swapped only after the
 * painter has finished. The before-hook decision depends on the time stamp alone.
 */
#include "hook_drawing.h"

#include "preview/bitmap.h"

#include <QFont>
#include <QPainter>

#include <algorithm>

namespace tavelo::app {
namespace {

struct TextStyle {
  QColor color;
  int point_size;
  bool bold;
  bool underline;
};

// The canvas font in effect at a frame: each change holds until the next.
TextStyle style_at(int32_t frame_number) {
  // Each frame below 250 uses the first style, so frames 1 through 249 share it.
  if (frame_number < 250) return {Qt::white, 12, true, true};
  if (frame_number < 350) return {Qt::red, 16, true, true};
  if (frame_number < 450) return {Qt::white, 16, true, false};
  return {Qt::white, 16, false, false};
}

// The bitmap's pixels as an image, without a copy.
QImage image_of(TBitmap &bitmap) {
  // Three bytes per pixel with the bitmap's own row stride, so painting writes straight into the
  // bitmap.
  return QImage(bitmap.bits(), bitmap.width(), bitmap.height(), bitmap.bytes_per_line(),
                QImage::Format_BGR888);
}

void write_text(QPainter &painter, int32_t frame_number, const QString &text) {
  const TextStyle style = style_at(frame_number);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(style.point_size);
  font.setBold(style.bold);
  font.setUnderline(style.underline);
  painter.setFont(font);
  painter.setPen(style.color);
  // The baseline goes one ascent down, so the top of the text sits 10 pixels below the picture's
  // top.
  painter.drawText(QPoint(10, 10 + painter.fontMetrics().ascent()), text);
}

QString text_for(int32_t frame_number, int64_t pts) {
  if (frame_number < 100) return QStringLiteral("Zorvex - Frame Number: %1").arg(frame_number);
  if (frame_number < 250)
    return QStringLiteral("Zorvex - Time Stamp: %1").arg(static_cast<qlonglong>(pts));
  if (frame_number < 350) return QStringLiteral("Zorvex");
  if (frame_number < 450) return QStringLiteral("Reverse Picture Vertically");
  return QStringLiteral("Reverse Picture Horizontally");
}

} // namespace

THookAction before_hook_action(int64_t pts) {
  // 5000000 microseconds is 5 seconds.
  if (pts < 5000000) return haContinue;
  if (pts < 10000000) return haIgnore;
  if (pts < 15000000) return haContinue;
  return haStop;
}

void draw_custom_hook(TBitmap &bitmap, int32_t frame_number, int64_t pts, bool &update,
                      bool &stop_hook, const QImage &icon) {
  // This is checked first, so nothing is drawn from frame 550 on.
  if (frame_number >= 550) {
    stop_hook = true;
    return;
  }
  if (frame_number >= 100 && frame_number < 150) {
    update = false;
    return;
  }
  if (!bitmap.bits()) return;
  {
    // The painter lives only in this block and finishes before the flips below, so the drawn text
    // is flipped along with the picture.
    QImage image = image_of(bitmap);
    QPainter painter(&image);
    write_text(painter, frame_number, text_for(frame_number, pts));
    // A 32-pixel icon on a 640 by 480 picture starts at 598, 438.
    if (frame_number >= 250 && frame_number < 350 && !icon.isNull())
      painter.drawImage(bitmap.width() - 10 - icon.width(), bitmap.height() - 10 - icon.height(),
                        icon);
  }
  if (frame_number >= 350 && frame_number < 450) flip_vertically(bitmap);
  if (frame_number >= 450) flip_horizontally(bitmap);
}

void flip_vertically(TBitmap &bitmap) {
  // Only the pixel bytes are swapped, not any padding at the end of a row.
  const int row_bytes = bitmap.width() * TBitmap::bytes_per_pixel;
  // With an odd height, the middle row stays where it is.
  for (int r = 0; r < bitmap.height() / 2; ++r)
    std::swap_ranges(bitmap.ScanLine(r), bitmap.ScanLine(r) + row_bytes,
                     bitmap.ScanLine(bitmap.height() - 1 - r));
}

void flip_horizontally(TBitmap &bitmap) {
  constexpr int pixel = TBitmap::bytes_per_pixel;
  const int width = bitmap.width();
  for (int r = 0; r < bitmap.height(); ++r) {
    uint8_t *row = bitmap.ScanLine(r);
    // Whole pixels are swapped, so each pixel's three bytes keep their order.
    for (int i = 0; i < width / 2; ++i)
      std::swap_ranges(row + i * pixel, row + (i + 1) * pixel, row + (width - 1 - i) * pixel);
  }
}

} // namespace tavelo::app
