// Per-picture hooks of the video path: deinterlacing, the plug-ins, the
// application's custom hook, and the preview of output pictures.
#pragma once

#include "engine/av_ptr.h"
#include "engine/bitmap_bridge.h"
#include "preview/previewer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tavelo {

enum THookAction : int32_t; // defined with the engine's event types

struct HookPtsPeriod {
  int64_t start_pts = 0; // microseconds, both ends included
  int64_t end_pts = 0;
};

// The engine's hook state. Everything but the previewer belongs to the
// thread that runs the task.
struct HookState {
  THookAction hook_action{};          // haContinue; the last gate decision on the plug-ins
  int32_t hook_frame_number = 0;      // pictures seen since the reset; the first is 1
  std::vector<HookPtsPeriod> periods; // when the plug-ins run, sorted by end_pts; empty = always
  size_t period_index = 0;            // where the next period search starts

  // The working copy of a picture that is deinterlaced or hooked:
  // hook_buffer owns the pixels, hook_frame is what the caller gets (the
  // pixels with the decoded picture's properties). A buffer that someone
  // downstream still references is never written again: a new one is made.
  FramePtr hook_buffer;
  FramePtr hook_frame;

  BitmapBridge custom_hook_bridge;
  BitmapBridge post_hook_bridge;
  std::unique_ptr<TPreviewer> previewer; // guarded by post_hook_lock(), like post_hook_flags
  int64_t post_hook_last_time = 0;       // wall clock of the last previewed picture, microseconds

  // Back to the state of a new engine: no periods, no pictures seen, the
  // bridges, buffers and previewer freed. Not while the task runs.
  void reset();
};

} // namespace tavelo
