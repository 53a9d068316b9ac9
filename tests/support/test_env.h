// Shared helpers of the test programs.
#pragma once

#include <filesystem>
#include <string>

namespace tavelo::test {

// Binds the installed media libraries (and the helper library beside the
// test programs); fails the calling test when that is not possible.
void load_libraries();

// A fresh folder under the system's temporary folder, removed when the
// object goes out of scope.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
  const std::filesystem::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

} // namespace tavelo::test
