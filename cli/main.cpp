#include "binding/media_libraries.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

int main() {
  std::string library_path = program_folder() + "/LibAV";
  if (!tavelo::binding::load_media_libraries(library_path, true)) {
    std::fprintf(stderr, "%s\n", tavelo::binding::media_libraries_error().c_str());
    return 1;
  }
  std::printf("Tavelo v1.2.0: libraries bound\n%s",
              tavelo::binding::describe_bound_libraries().c_str());
  return 0;
}
