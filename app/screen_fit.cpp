/*
 * Places windows and sizes pictures on a screen, and reads aspect and frame-size text; malformed
 * text gives 0 or an empty size, never an error.
 */
#include "screen_fit.h"

#include <QStringList>

#include <algorithm>

namespace tavelo::app {

QRect fit_on_screen(const QRect &frame, const QRect &available) {
  if (available.isEmpty()) return frame;
  // Bounding the size first keeps each clamp's upper end at or above its lower end: a 2000-wide
  // frame at x=100 on a 1920-wide area starting at 0 becomes 1920 wide and moves to x=0.
  QRect fitted(frame.topLeft(), frame.size().boundedTo(available.size()));
  fitted.moveLeft(
      std::clamp(fitted.left(), available.left(), available.right() - fitted.width() + 1));
  fitted.moveTop(
      std::clamp(fitted.top(), available.top(), available.bottom() - fitted.height() + 1));
  return fitted;
}

QSize preview_size(QSize picture, double display_aspect, QSize screen) {
  if (picture.isEmpty()) return picture;
  QSize shown = picture;
  if (display_aspect > 0)
    shown.setWidth(std::max(1, static_cast<int>(picture.height() * display_aspect + 0.5)));
  // The cap is a third of each screen side, at least 1; over it, scaled keeps the shown shape.
  const QSize most(std::max(screen.width() / 3, 1), std::max(screen.height() / 3, 1));
  if (screen.isEmpty() || (shown.width() <= most.width() && shown.height() <= most.height()))
    return shown;
  return shown.scaled(most, Qt::KeepAspectRatio);
}

double aspect_value(const std::string &text) {
  const QStringList parts = QString::fromStdString(text).split(u':');
  bool ok = false;
  if (parts.size() == 1) {
    const double value = parts[0].toDouble(&ok);
    return ok && value > 0 ? value : 0;
  }
  if (parts.size() != 2) return 0;
  const double width = parts[0].toDouble(&ok);
  if (!ok) return 0;
  const double height = parts[1].toDouble(&ok);
  return ok && width > 0 && height > 0 ? width / height : 0;
}

QSize frame_size_value(const std::string &text) {
  const QStringList parts = QString::fromStdString(text).split(u'x');
  if (parts.size() != 2) return {};
  bool ok_width = false, ok_height = false;
  const QSize size(parts[0].toInt(&ok_width), parts[1].toInt(&ok_height));
  return ok_width && ok_height && !size.isEmpty() ? size : QSize();
}

} // namespace tavelo::app
