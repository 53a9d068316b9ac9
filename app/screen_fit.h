// Where windows go on a screen, and how big a picture is shown.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <string>

namespace tavelo::app {

// A window's frame moved (and shrunk when it is larger) so that it lies
// within the available area of a screen; unchanged when it does already.
QRect fit_on_screen(const QRect &frame, const QRect &available);

// The size a picture is shown at: its display aspect kept (display_aspect,
// width over height; 0 or less for square pixels) and no larger than a third
// of the screen's width and height.
QSize preview_size(QSize picture, double display_aspect, QSize screen);

// "16:9" or "1.7778" as a number; 0 when it is not one.
double aspect_value(const std::string &text);
// "320x240" as a size; empty when it is not one.
QSize frame_size_value(const std::string &text);

} // namespace tavelo::app
