#include "engine/hooks.h"

#include "engine/deinterlace.h"
#include "engine/engine.h"
#include "engine/engine_lock.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace tavelo {

void HookState::reset() {
  hook_action = haContinue;
  hook_frame_number = 0;
  periods.clear();
  period_index = 0;
  hook_frame.reset();
  hook_buffer.reset();
  custom_hook_bridge.reset();
  post_hook_bridge.reset();
  post_hook_last_time = 0;
  std::unique_ptr<TPreviewer> closed; // freed after the lock is released
  std::lock_guard lock(post_hook_lock());
  closed = std::move(previewer);
}

namespace {

constexpr uint8_t preview_on = 1; // bit 0 of post_hook_flags

// The before-hook event; its handler decides about the plug-ins.
void raise_before_hook(RIveruzUVazud &engine, int64_t pts) {
  HookState &state = engine.hook_state;
  const BeforeHookSlot handler = engine.on_before_hook; // it may reassign the slot
  try {
    handler(engine, pts, state.hook_action);
  } catch (const std::exception &e) {
    engine.log(0, std::string("Error occurs OnBeforeHook: ") + e.what());
    state.hook_action = haStop;
  }
  if (state.hook_action == haStop) engine.hooks_in_use = false;
}

// The plug-ins run inside a period; after the last one they stop for good.
void check_periods(RIveruzUVazud &engine, int64_t pts) {
  HookState &state = engine.hook_state;
  state.hook_action = haIgnore;
  for (size_t i = state.period_index; i < state.periods.size(); ++i) {
    const HookPtsPeriod &period = state.periods[i];
    if (period.start_pts <= pts && pts <= period.end_pts) {
      state.period_index = i;
      state.hook_action = haContinue;
      return;
    }
    if (i + 1 == state.periods.size() && pts > period.end_pts) {
      state.hook_action = haStop;
      engine.hooks_in_use = false;
    }
  }
}

// Decides whether the plug-ins run on this picture. The custom hook, when
// assigned, replaces them and the gate is not consulted.
void gate_plugins(RIveruzUVazud &engine, int64_t pts) {
  if (engine.on_custom_hook || !engine.hooks_in_use) return;
  if (engine.on_before_hook)
    raise_before_hook(engine, pts);
  else if (!engine.hook_state.periods.empty())
    check_periods(engine, pts);
}

// A hook buffer of the given size and format that nobody else references.
bool prepare_hook_buffer(HookState &state, int width, int height, int format) {
  if (!state.hook_frame) state.hook_frame.reset(lav::av_frame_alloc());
  if (!state.hook_buffer) state.hook_buffer.reset(lav::av_frame_alloc());
  if (!state.hook_frame || !state.hook_buffer) return false;
  lav::av_frame_unref(state.hook_frame.get()); // drops our own second reference
  AVFrame *buffer = state.hook_buffer.get();
  if (buffer->data[0] && buffer->width == width && buffer->height == height &&
      buffer->format == format && lav::av_frame_is_writable(buffer))
    return true;
  lav::av_frame_unref(buffer);
  buffer->width = width;
  buffer->height = height;
  buffer->format = format;
  return lav::av_frame_get_buffer(buffer, 0) >= 0;
}

void copy_picture(AVFrame *dst, const AVFrame *src) {
  const uint8_t *planes[4] = {src->data[0], src->data[1], src->data[2], src->data[3]};
  lav::av_image_copy(dst->data, dst->linesize, planes, src->linesize,
                     static_cast<AVPixelFormat>(dst->format), dst->width, dst->height);
}

// Fills the hook buffer from the decoded picture, deinterlaced when the
// setting is on. A picture the deinterlacer cannot handle is copied as it is.
void fill_hook_buffer(RIveruzUVazud &engine, const AVFrame *decoded, bool &deinterlaced) {
  AVFrame *buffer = engine.hook_state.hook_buffer.get();
  deinterlaced = engine.settings.video.deinterlace && deinterlace_picture(buffer, decoded);
  if (engine.settings.video.deinterlace && !deinterlaced) engine.log(0, "Deinterlacing failed.");
  if (!deinterlaced) copy_picture(buffer, decoded);
}

// The engine's working copy of the decoded picture, or nullptr (logged)
// when no buffer can be had.
AVFrame *make_working_copy(RIveruzUVazud &engine, const InputStreamRec &ist,
                           const AVFrame *decoded) {
  HookState &state = engine.hook_state;
  const AVCodecContext *dec = ist.dec;
  const int width = (decoded->width > 0 || !dec) ? decoded->width : dec->width;
  const int height = (decoded->height > 0 || !dec) ? decoded->height : dec->height;
  const int format = (decoded->format >= 0 || !dec) ? decoded->format : dec->pix_fmt;
  if (!prepare_hook_buffer(state, width, height, format)) {
    engine.log(0, "hook buf malloc error.");
    return nullptr;
  }
  bool deinterlaced = false;
  fill_hook_buffer(engine, decoded, deinterlaced);
  AVFrame *work = state.hook_frame.get();
  if (lav::av_frame_ref(work, state.hook_buffer.get()) < 0 ||
      lav::av_frame_copy_props(work, decoded) < 0) {
    lav::av_frame_unref(work);
    engine.log(0, "hook buf malloc error.");
    return nullptr;
  }
  if (deinterlaced) work->interlaced_frame = 0;
  return work;
}

// The custom-hook event, raised with the bitmap's canvas locked.
void raise_custom_hook(RIveruzUVazud &engine, TBitmap &bitmap, int64_t pts, bool &update,
                       bool &stop) {
  const CustomHookSlot handler = engine.on_custom_hook; // it may reassign the slot
  try {
    std::lock_guard canvas(bitmap.canvas_lock());
    handler(engine, bitmap, engine.hook_state.hook_frame_number, pts, update, stop);
  } catch (const std::exception &e) {
    engine.log(0, std::string("Error occurs OnCustomHook: ") + e.what());
    update = false;
  }
}

// Hands the working picture to the application as a bitmap and takes it
// back when the handler asks for it. A stop ends every hook of the run.
void call_custom_hook(RIveruzUVazud &engine, AVFrame *work, int64_t pts) {
  HookState &state = engine.hook_state;
  BitmapBridge &bridge = state.custom_hook_bridge;
  bool stop = !bridge.to_bitmap(work, engine);
  bool update = false;
  if (!stop) {
    update = true;
    raise_custom_hook(engine, *bridge.bitmap(), pts, update, stop);
  }
  if (update && !bridge.from_bitmap(work, engine)) stop = true;
  if (!stop) return;
  engine.on_custom_hook = nullptr;
  state.hook_action = haStop;
  engine.hooks_in_use = false;
}

// Converts the picture and shows it; false when the preview is over (no
// conversion, no previewer, or the window was closed).
bool show_preview(RIveruzUVazud &engine, std::unique_ptr<TPreviewer> &previewer,
                  const AVFrame *picture, int64_t pts) {
  HookState &state = engine.hook_state;
  if (!state.post_hook_bridge.to_bitmap(picture, engine)) return false;
  if (!previewer) previewer = create_previewer();
  if (!previewer) return false;
  return previewer->update_preview(*state.post_hook_bridge.bitmap(), state.hook_frame_number, pts);
}

// The plug-ins change the working picture in place.
void run_plugins(RIveruzUVazud &engine, AVFrame *work, int64_t pts) {
  FrameHookPicture picture{};
  for (int i = 0; i < 4; ++i) {
    picture.data[i] = work->data[i];
    picture.linesize[i] = work->linesize[i];
  }
  frame_hook_process(engine.frame_hook_list.head, picture, work->format, work->width, work->height,
                     pts);
}

} // namespace

void RIveruzUVazud::preprocess_video_frame(InputStreamRec &ist, AVFrame *&picture) {
  if (!picture) return;
  ++hook_state.hook_frame_number;
  const int64_t pts = ist.current_pts;
  gate_plugins(*this, pts);
  const bool plugins = hooks_in_use && hook_state.hook_action == haContinue;
  if (!settings.video.deinterlace && !on_custom_hook && !plugins) return;
  AVFrame *work = make_working_copy(*this, ist, picture);
  if (!work) return;
  if (on_custom_hook)
    call_custom_hook(*this, work, pts);
  else if (plugins)
    run_plugins(*this, work, pts);
  picture = work;
}

void RIveruzUVazud::post_hook_frame(const AVFrame *picture, int64_t pts) {
  if (!picture) return;
  const int64_t now = lav::av_gettime();
  if (now - hook_state.post_hook_last_time <= post_hook_interval) return;
  // The previewer is taken out of the engine while it paints: the lock is
  // not held then, since the previewer may wait for the main thread, which
  // may itself wait for the lock in set_post_hook_flags.
  std::unique_ptr<TPreviewer> previewer;
  {
    std::lock_guard lock(post_hook_lock());
    if (!(post_hook_flags & preview_on)) return;
    previewer = std::move(hook_state.previewer);
  }
  const bool open = show_preview(*this, previewer, picture, pts);
  hook_state.post_hook_last_time = now;
  std::lock_guard lock(post_hook_lock()); // released before a previewer left here is freed
  if (!open) post_hook_flags &= static_cast<uint8_t>(~preview_on);
  if (post_hook_flags & preview_on) hook_state.previewer = std::move(previewer);
}

void RIveruzUVazud::set_hook_pts_periods(std::vector<HookPtsPeriod> periods) {
  hook_state.period_index = 0;
  hook_state.periods = std::move(periods);
  std::sort(hook_state.periods.begin(), hook_state.periods.end(),
            [](const HookPtsPeriod &a, const HookPtsPeriod &b) { return a.end_pts < b.end_pts; });
}

void RIveruzUVazud::set_post_hook_flags(uint8_t flags) {
  std::unique_ptr<TPreviewer> closed; // freed after the lock is released
  std::lock_guard lock(post_hook_lock());
  post_hook_flags = flags;
  if (!(flags & preview_on)) closed = std::move(hook_state.previewer);
}

} // namespace tavelo
