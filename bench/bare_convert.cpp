// The command line of the bare converter (bare_converter.h), the yardstick
// the conversion benchmark holds tavelo-cli against; the benchmark checks
// that both write the same coded packets.
//
//   bare_convert IN OUT [--format NAME] [--threads N]
//                [--vcodec NAME|copy] [--size WxH] [--vopt NAME=VALUE]... [--vn]
//                [--acodec NAME|copy] [--ar HZ] [--ac N] [--aopt NAME=VALUE]... [--an]
//                [--mopt NAME=VALUE]...
//
// Without --vcodec or --acodec the muxer's default encoder is used; without
// --size, --ar or --ac the input's property (as near as the encoder allows).
// --vopt, --aopt and --mopt are library options of the video encoder, the
// audio encoder and the muxer.
#include "bare_converter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

using tavelo::bench::bare::Settings;

int main(int argc, char **argv) {
  Settings s;
  CLI::App app("Decodes and encodes with the media libraries alone", "bare_convert");
  app.add_option("input", s.input)->required();
  app.add_option("output", s.output)->required();
  app.add_option("--format", s.format, "muxer name (default: from the output name)");
  app.add_option("--threads", s.threads, "codec threads, 0 = automatic");
  app.add_option("--vcodec", s.video.codec, "video encoder or copy");
  app.add_option("--size", s.size, "picture size WxH");
  app.add_option("--vopt", s.video.options, "video encoder option NAME=VALUE");
  app.add_flag("--vn", s.video.disabled, "no video");
  app.add_option("--acodec", s.audio.codec, "audio encoder or copy");
  app.add_option("--ar", s.sample_rate, "sample rate");
  app.add_option("--ac", s.channels, "channels");
  app.add_option("--aopt", s.audio.options, "audio encoder option NAME=VALUE");
  app.add_flag("--an", s.audio.disabled, "no audio");
  app.add_option("--mopt", s.muxer_options, "muxer option NAME=VALUE");
  CLI11_PARSE(app, argc, argv);
  av_log_set_level(AV_LOG_ERROR);
  try {
    tavelo::bench::bare::convert(s);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bare_convert: %s\n", error.what());
    return 1;
  }
  return 0;
}
