// The last error line the media libraries logged on the calling thread.
// The log callback records every line at AV_LOG_ERROR or worse, whatever the
// log threshold; the engine takes it to give a failure its cause.
#pragma once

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

} // namespace tavelo::binding
