// Frame-hook plug-ins: shared libraries with the C entry points Configure,
// Process and Release (see plugins/framehook.h), loaded by the engine's
// vhook option and run on every decoded picture.
#pragma once

#include "framehook.h" // the plug-ins' public header: FrameHookPicture

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavelo {

extern "C" {
using FrameHookConfigureFn = int32_t (*)(void **context, int32_t argc, char *argv[],
                                         int32_t last_index);
using FrameHookProcessFn = void (*)(void *context, FrameHookPicture *picture, int32_t pix_fmt,
                                    int32_t width, int32_t height, int64_t pts);
using FrameHookReleaseFn = void (*)(void *context);
}

struct FrameHookEntry {
  FrameHookEntry *next = nullptr;
  FrameHookConfigureFn configure = nullptr;
  FrameHookProcessFn process = nullptr;
  FrameHookReleaseFn release = nullptr;
  void *context = nullptr;
};

// Receives the log lines of frame_hook_add: level 0 and the text without its
// line end.
using FrameHookLog = std::function<void(int level, const std::string &message)>;

// One engine's hooks, in the order they were added. Releases them when
// destroyed.
class FrameHookList {
public:
  FrameHookList() = default;
  FrameHookList(const FrameHookList &) = delete;
  FrameHookList &operator=(const FrameHookList &) = delete;
  ~FrameHookList();

  FrameHookEntry *head = nullptr;
  bool empty() const { return head == nullptr; }
};

// Loads (once per process per module name), configures and appends one
// plug-in; argv[0] is the module's file name, at most 64 words are used.
// Returns 0, or -2 (no words, no Process, or arguments without Configure),
// -1 (module cannot be loaded), -12 (no memory), -22 (Configure failed).
// Failures are reported to log when it is set, otherwise through the
// libraries' av_log at level 0 without a context (when bound), so that they
// reach the task's log through the library log callback. Safe to call from
// several threads, each with its own list.
int frame_hook_add(FrameHookList &list, int argc, char *argv[], const FrameHookLog &log = {});

// Runs every hook's Process in list order on one picture. Each hook gets a
// copy of the record, so no hook sees pointers another one changed.
void frame_hook_process(FrameHookEntry *first, const FrameHookPicture &picture, int32_t pix_fmt,
                        int32_t width, int32_t height, int64_t pts);

// Calls every hook's Release, frees the entries and empties the list.
void frame_hook_release(FrameHookList &list);

// Splits a vhook option value into at most 64 words: at "|" when the value
// contains one, otherwise at blanks.
std::vector<std::string> split_hook_words(const std::string &value);

// Number of distinct module names loaded so far in this process.
std::size_t loaded_hook_module_count();

} // namespace tavelo
