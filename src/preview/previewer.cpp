/*
 * Keeps one process-wide previewer factory behind a mutex, builds previewers from it and formats
 * preview timestamps.
 */
#include "preview/previewer.h"

extern "C" {
#include <libavutil/avutil.h>
}

#include <cstdio>
#include <mutex>
#include <utility>

namespace tavelo {
namespace {

std::mutex factory_mutex;
PreviewerFactory installed_factory; // guarded by factory_mutex

} // namespace

void set_previewer_factory(PreviewerFactory factory) {
  std::lock_guard guard(factory_mutex);
  installed_factory = std::move(factory);
}

std::unique_ptr<TPreviewer> create_previewer() {
  PreviewerFactory factory;
  {
    std::lock_guard guard(factory_mutex);
    // Copies the factory under the lock and calls it after releasing, so a slow factory does not
    // hold up set_previewer_factory.
    factory = installed_factory;
  }
  return factory ? factory() : nullptr;
}

std::string format_preview_time(int64_t pts) {
  if (pts == AV_NOPTS_VALUE) return "N/A";
  const int64_t seconds = pts / 1000000;
  const long long hours = seconds / 60 / 60;
  const long long minutes = seconds / 60 % 60;
  const long long second = seconds % 60;
  // For pts 1500000 the remainder is 500000, which gives 50.
  const long long hundredths = pts % 1000000 * 100 / 1000000;
  char text[64];
  std::snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.3lld", hours, minutes, second,
                hundredths);
  return text;
}

} // namespace tavelo
