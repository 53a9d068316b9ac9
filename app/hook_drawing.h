// What the window's hook handlers do to the pictures of an output whose
// options turn a hook on: a plain demonstration of the two hook events.
#pragma once

#include "engine/engine.h"

#include <QImage>

#include <cstdint>

namespace tavelo {
class TBitmap;
}

namespace tavelo::app {

// The before-hook decision by time stamp (microseconds): the plug-ins run
// for the first 5 s, skip the next 5 s, run 5 s more and then stop.
THookAction before_hook_action(int64_t pts);

// Draws on a picture by its frame number (the first is 1):
//   below 100      the frame number;
//   100 .. 149     nothing (update is cleared: the picture stays as it was);
//   150 .. 249     the time stamp;
//   250 .. 349     "Zorvex" in red and the icon, 10 pixels off the lower-right corner;
//   350 .. 449     "Reverse Picture Vertically", then the picture upside down;
//   450 .. 549     "Reverse Picture Horizontally", then the picture mirrored;
//   from 550       nothing more: stop_hook is set.
// The text is white, 12 pt, bold and underlined from frame 1, red and
// 16 pt from 250, white and bold only from 350, plain from 450. Runs on the
// task's thread; icon is shared read-only.
void draw_custom_hook(TBitmap &bitmap, int32_t frame_number, int64_t pts, bool &update,
                      bool &stop_hook, const QImage &icon);

// Upside down: row r swaps with row height - 1 - r.
void flip_vertically(TBitmap &bitmap);
// Mirrored: in every row pixel i swaps with pixel width - 1 - i.
void flip_horizontally(TBitmap &bitmap);

} // namespace tavelo::app
