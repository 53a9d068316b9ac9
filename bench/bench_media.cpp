// The conversion benchmark's helper: writes its input clips with the test
// media generator, and compares what two programs wrote.
//
//   bench_media make DIR        writes DIR/clip.mp4 (20 s, 1280x720, 25 fps,
//                               H.264 + AAC) and DIR/tone.flac (60 s stereo);
//                               files already there are kept
//   bench_media compare A B     prints what each file holds and exits with 3
//                               when they differ in codecs, packet counts or
//                               durations
#include "binding/media_libraries.h"
#include "media_digest.h"
#include "support/media_generator.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace tavelo;

void make(const std::filesystem::path &dir) {
  std::filesystem::create_directories(dir);
  test::ClipSpec clip = test::mp4_h264_aac((dir / "clip.mp4").string());
  clip.width = 1280;
  clip.height = 720;
  clip.frame_rate = {25, 1};
  clip.frames = 500;
  clip.seconds = 20;
  clip.sample_rate = 48000;
  test::ClipSpec tone;
  tone.path = (dir / "tone.flac").string();
  tone.audio_codec = "flac";
  tone.seconds = 60;
  for (const test::ClipSpec *spec : {&clip, &tone}) {
    if (std::filesystem::exists(spec->path)) continue;
    if (std::string missing = test::missing_encoder(*spec); !missing.empty())
      throw std::runtime_error("the libraries lack the encoder " + missing);
    test::write_clip(*spec);
    std::printf("wrote %s\n", spec->path.c_str());
  }
}

int compare(const std::string &a, const std::string &b) {
  const bench::FileSummary first = bench::summarize(a), second = bench::summarize(b);
  bench::print_summary("first", first);
  bench::print_summary("second", second);
  const std::string verdict = bench::compare(first, second);
  std::printf("outputs: %s\n", verdict.c_str());
  return verdict.rfind("DIFFERENT", 0) == 0 ? 3 : 0;
}

int run(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!(command == "make" && argc == 3) && !(command == "compare" && argc == 4)) {
    std::fprintf(stderr, "usage: %s make DIR | compare FILE FILE\n", argv[0]);
    return 2;
  }
  if (!binding::load_media_libraries("", true)) {
    std::fprintf(stderr, "%s\n", binding::media_libraries_error().c_str());
    return 1;
  }
  lav::av_log_set_level(AV_LOG_ERROR);
  if (command == "make") {
    make(argv[2]);
    return 0;
  }
  return compare(argv[2], argv[3]);
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_media: %s\n", e.what());
    return 1;
  }
}
