/*
 * Gives the fuzz targets one scratch folder per process, made lazily by a function-local static,
 * along with paths inside it, a writer for the fuzz bytes and a sample clip generated once into
 * that folder. fail is how a target reports a broken promise: it prints the reason and aborts.
 */
#include "fuzz_support.h"

#include "binding/media_libraries.h"
#include "support/media_generator.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavelo::fuzz {

void bind_libraries_or_die() {
  if (!binding::load_media_libraries("", true)) {
    std::fprintf(stderr, "cannot bind the media libraries: %s\n",
                 binding::media_libraries_error().c_str());
    std::exit(1);
  }
  // Keeps the libraries' own log from flooding the fuzzer's output.
  lav::av_log_set_level(AV_LOG_QUIET);
}

namespace {

struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavelo-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder under a unique name.
    if (!::mkdtemp(pattern.data())) fail("cannot create a scratch folder");
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

} // namespace

const std::string &scratch_folder() {
  // Built on the first call. Its destructor removes the folder at normal exit, but an abort skips
  // it.
  static const ScratchFolder folder;
  return folder.path;
}

std::string scratch_file(const std::string &name) { return scratch_folder() + "/" + name; }

void write_file(const std::string &path, const uint8_t *data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!out) fail("cannot write " + path);
}

const std::string &sample_clip() {
  // Runs once, when the static is initialised; later calls return the same path.
  static const std::string path = [] {
    test::ClipSpec spec = test::avi_mpeg4(scratch_file("sample.avi"));
    spec.audio_codec = "mp2";
    spec.width = 64;
    spec.height = 48;
    spec.frames = 5;
    spec.seconds = 0.2;
    test::write_clip(spec);
    return spec.path;
  }();
  return path;
}

void fail(const std::string &what) {
  std::fprintf(stderr, "FUZZ FAILURE: %s\n", what.c_str());
  std::fflush(stderr);
  // Aborts instead of exiting, so libFuzzer treats the run as a crash and keeps the input.
  std::abort();
}

} // namespace tavelo::fuzz
