// Progress reports and the per-frame video statistics file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tavelo {

// Closes a statistics file with the helper library's fclose.
struct VideoStatsFileCloser {
  void operator()(FILE *file) const;
};
using VideoStatsFile = std::unique_ptr<FILE, VideoStatsFileCloser>;

// The engine's report state; it belongs to the thread that runs the task.
struct ReportState {
  // The statistics file (option vstats or vstats_file), opened on the first
  // line and kept open until the task's resources are freed.
  VideoStatsFile video_stats_file;
  // Reports per rounded quantiser 0..51 of the first video output stream
  // (option qphist), counted over every run of this engine.
  std::array<int32_t, 52> qp_histogram{};
  // The position last reported in this run, in seconds: a report never goes
  // back (streams start at different times and the muxer interleaves).
  double reported_seconds = 0;

  void close_video_stats() { video_stats_file.reset(); }
};

} // namespace tavelo
