// Log levels and the process-wide threshold of the library log bridge.
//
// The engine logs on a scale of -1 (the failure that ends a run) to 3
// (debug); the libraries use their own AV_LOG_* scale. The two conversions
// below are the only place that relates them.
#pragma once

#include <atomic>

namespace tavelo {

// Engine level -1..3 to the libraries' AV_LOG_QUIET .. AV_LOG_DEBUG.
constexpr int engine_to_library_level(int level) {
  if (level < 0) return -8;  // AV_LOG_QUIET
  if (level == 0) return 16; // AV_LOG_ERROR
  if (level == 1) return 32; // AV_LOG_INFO
  if (level == 2) return 40; // AV_LOG_VERBOSE
  return 48;                 // AV_LOG_DEBUG
}

// A library message level to the engine scale: panics, errors and warnings
// are 0, information 1, verbose 2, debug and trace 3.
constexpr int library_to_engine_level(int level) {
  if (level < 0) return -1;
  if (level <= 24) return 0; // up to AV_LOG_WARNING
  if (level <= 32) return 1;
  if (level <= 40) return 2;
  return 3;
}

namespace binding {

// The threshold on the libraries' scale. Written by the binding after a
// load, by every engine's verbosity setter and by the component; the last
// writer wins. Read by the library log callback.
inline std::atomic<int> &library_log_threshold() {
  static std::atomic<int> level{32}; // AV_LOG_INFO
  return level;
}

} // namespace binding
} // namespace tavelo
