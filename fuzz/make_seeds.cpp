// Writes the seed files of the media fuzz target: one small clip of each
// kind the test generator makes, a few kilobytes each. Usage:
//   tavelo_fuzz_seeds <folder>
#include "fuzz_support.h"
#include "support/media_generator.h"

#include <cstdio>
#include <filesystem>
#include <string>

using namespace tavelo;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  fuzz::bind_libraries_or_die();
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int written = 0;
  for (const auto &[name, preset] : test::clip_kinds()) {
    test::ClipSpec spec = preset((folder / name).string());
    if (!test::missing_encoder(spec).empty()) continue;
    spec.width = 64;
    spec.height = 48;
    spec.frames = 6;
    spec.gop_size = 3;
    spec.seconds = 0.2;
    spec.sample_rate = 22050;
    spec.channels = 1;
    spec.subtitle_lines = {{0.04, 0.12, "One"}, {0.16, 0.2, "Two"}};
    test::write_clip(spec);
    std::printf("%s %ju bytes\n", spec.path.c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(spec.path)));
    ++written;
  }
  return written > 0 ? 0 : 1;
}
