// Test plug-in without Process: it must be refused before Configure runs.
#include "framehook.h"

#include <atomic>

namespace {
std::atomic<int32_t> configure_calls{0};
}

extern "C" int32_t Configure(void **, int32_t, char *[], int32_t) {
  ++configure_calls;
  return FRAMEHOOK_OK;
}

extern "C" void Release(void *) {}

extern "C" FRAMEHOOK_EXPORT int32_t no_process_configure_calls() { return configure_calls; }
