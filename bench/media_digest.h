// What a media file holds, per stream, to show that two programs wrote the
// same coded data: packet count, bytes, duration and a hash of the payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavelo::bench {

struct StreamSummary {
  std::string description; // codec, picture size or sample rate and channels
  int64_t packets = 0;
  int64_t bytes = 0;
  double seconds = 0;
  uint64_t hash = 14695981039346656037ull; // FNV-1a over the payloads, in file order
};

struct FileSummary {
  std::string format;
  int64_t file_size = 0;
  std::vector<StreamSummary> streams;
};

// Reads the file with the bound media libraries; throws std::runtime_error
// when it does not open.
FileSummary summarize(const std::string &path);

void print_summary(const char *side, const FileSummary &file);

// "identical coded packets" when every stream has the same payload bytes,
// "equivalent (...)" when the same codecs, packet counts and durations (to
// 1 ms), else a text starting with "DIFFERENT" that names what differs.
std::string compare(const FileSummary &a, const FileSummary &b);

} // namespace tavelo::bench
