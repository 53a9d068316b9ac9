// Test plug-in with Process alone: it counts the pictures it sees with a
// null context.
#include "framehook.h"

#include <atomic>

namespace {
std::atomic<int32_t> null_context_calls{0};
}

extern "C" void Process(void *context, FrameHookPicture *, int32_t, int32_t, int32_t, int64_t) {
  if (!context) ++null_context_calls;
}

extern "C" FRAMEHOOK_EXPORT int32_t no_configure_null_context_calls() { return null_context_calls; }
