// The last error line the media libraries logged on the calling thread.
// Every log callback the project installs records each line at AV_LOG_ERROR
// or worse, whatever the log threshold, so that the engine can give a
// failure its cause.
#pragma once

#include <cstdarg>
#include <string>

namespace tavelo::binding {

inline std::string &last_library_error() {
  thread_local std::string line;
  return line;
}

// Returns the line and forgets it.
inline std::string take_library_error() {
  std::string line = std::move(last_library_error());
  last_library_error().clear();
  return line;
}

// Keeps the text of one log line when its level is an error (args is used
// up: pass a copy when the caller formats it again).
void record_library_line(int level, const char *format, va_list args);

// The callback the binding installs after a load, until a program installs
// its own: records error lines, then logs as the libraries would.
void recording_log_callback(void *context, int level, const char *format, va_list args);

} // namespace tavelo::binding
