/*
 * Keeps each library log line at error level or worse as the calling thread's last error, and
 * passes every line on to the default logger.
 */
#include "binding/library_error.h"

#include "binding/media_libraries.h"

#include <cstdio>

namespace tavelo::binding {

void record_library_line(int level, const char *format, va_list args) {
  if (level > AV_LOG_ERROR || !format) return;
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length <= 0) return;
  // vsnprintf returns the untruncated length, so a line longer than 1023 characters is cut to what
  // the buffer holds.
  std::string line(text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  if (!line.empty()) last_library_error() = std::move(line);
}

void recording_log_callback(void *context, int level, const char *format, va_list args) {
  va_list copy;
  // Recording uses up its own copy, which leaves args intact for the default logger.
  va_copy(copy, args);
  record_library_line(level, format, copy);
  va_end(copy);
  lav::av_log_default_callback(context, level, format, args);
}

} // namespace tavelo::binding
