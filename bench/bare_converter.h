// A decode-and-encode converter written with the media libraries alone: the
// yardstick the benchmarks hold Tavelo against. It does what a careful
// minimal converter does and nothing more: demux, decode, scale only when
// size or format differ, resample only when rate, layout or format differ,
// encode, mux. Its settings are given explicitly so that each conversion
// gets exactly the codecs and settings the converter uses.
//
// It calls the libraries directly (the program that uses it links them), so
// it shares nothing with Tavelo's run-time binding.
#pragma once

#include <string>
#include <vector>

namespace tavelo::bench::bare {

struct StreamSettings {
  std::string codec; // encoder name, "copy", or empty: the muxer's default
  bool disabled = false;
  std::vector<std::string> options; // NAME=VALUE for the encoder
};

struct Settings {
  std::string input, output, format;
  int threads = 1;
  StreamSettings video, audio;
  std::string size; // WxH
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::string> muxer_options;
};

// Converts s.input into s.output; throws std::runtime_error naming the step
// that failed and the library's reason.
void convert(const Settings &s);

} // namespace tavelo::bench::bare
