/*
 * Shared test helpers: binding the media libraries, and a temporary folder removed on destruction.
 */
#include "support/test_env.h"

#include "binding/media_libraries.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavelo::test {

void load_libraries() {
  ASSERT_TRUE(binding::load_media_libraries("", true)) << binding::media_libraries_error();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavelo-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the new folder's path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

} // namespace tavelo::test
