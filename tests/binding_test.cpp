// Run-time binding: each test runs in its own process (CTest runs every
// test case separately), so each starts with nothing loaded.
#include "binding/media_libraries.h"
#include "support/test_env.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <utility>

namespace fs = std::filesystem;
using namespace tavelo;
using binding::Library;

// Unloading the media libraries after a failed load leaves what they
// allocated for themselves behind in code that is gone, which the leak
// checker can only report as unknown: this program does not check leaks
// (every other test program does).
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

const Library all_libraries[] = {Library::avcodec, Library::avfilter, Library::avformat,
                                 Library::avutil,  Library::swscale,  Library::swresample,
                                 Library::myutil};

std::string versioned(const char *name, int major) {
  return std::string("lib") + name + ".so." + std::to_string(major);
}

void expect_nothing_bound() {
  EXPECT_FALSE(binding::media_libraries_loaded());
  for (Library library : all_libraries)
    EXPECT_FALSE(binding::library_bound(library));
  EXPECT_EQ(lav::avcodec_open2, nullptr);
  EXPECT_EQ(lav::avformat_open_input, nullptr);
  EXPECT_EQ(lav::av_log, nullptr);
}

// The folder of the system's media libraries, found through one of them.
fs::path system_library_folder() {
  void *handle = ::dlopen(versioned("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW);
  EXPECT_NE(handle, nullptr);
  void *symbol = ::dlsym(handle, "avutil_version");
  Dl_info info{};
  ::dladdr(symbol, &info);
  fs::path folder = fs::canonical(info.dli_fname).parent_path();
  ::dlclose(handle);
  return folder;
}

std::string loaded_from(void *function) {
  Dl_info info{};
  return ::dladdr(function, &info) ? info.dli_fname : "";
}

} // namespace

TEST(Binding, LoadsEverythingBySystemSearchAndOnlyOnce) {
  ASSERT_TRUE(binding::load_media_libraries("", true)) << binding::media_libraries_error();
  EXPECT_TRUE(binding::media_libraries_loaded());
  EXPECT_EQ(binding::media_libraries_error(), "");
  for (Library library : all_libraries)
    EXPECT_EQ(binding::library_bound(library), library != Library::avfilter);
  // The filter library is bound when a filter graph is first needed.
  EXPECT_EQ(lav::avfilter_graph_alloc, nullptr);
  ASSERT_TRUE(binding::load_filter_library());
  EXPECT_TRUE(binding::library_bound(Library::avfilter));
  EXPECT_EQ(binding::library_file_name(Library::avfilter),
            versioned("avfilter", LIBAVFILTER_VERSION_MAJOR));
  EXPECT_EQ(lav::avfilter_version() >> 16, unsigned(LIBAVFILTER_VERSION_MAJOR));
  EXPECT_EQ(binding::library_file_name(Library::avcodec),
            versioned("avcodec", LIBAVCODEC_VERSION_MAJOR));
  EXPECT_EQ(binding::library_file_name(Library::myutil), "libmyutil.so");
  EXPECT_EQ(lav::avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));

  // The helper library behaves like the C library.
  char text[32];
  lav::my_snprintf(text, sizeof text, "%d:%d", 16, 9);
  EXPECT_STREQ(text, "16:9");

  // A second load touches nothing: a broken folder now changes nothing.
  auto before = lav::avcodec_open2;
  EXPECT_TRUE(binding::load_media_libraries("/nonexistent", false));
  EXPECT_EQ(lav::avcodec_open2, before);
}

TEST(Binding, PlainNamesUseTheUnversionedFiles) {
  ASSERT_TRUE(binding::load_media_libraries("", false)) << binding::media_libraries_error();
  EXPECT_EQ(binding::library_file_name(Library::avformat), "libavformat.so");
  EXPECT_EQ(binding::library_file_name(Library::swresample), "libswresample.so");
}

TEST(Binding, PrefersTheLibraryFolderAndFallsBackToTheSystem) {
  test::TempDir dir;
  std::string avcodec = versioned("avcodec", LIBAVCODEC_VERSION_MAJOR);
  fs::create_symlink(system_library_folder() / avcodec, dir.path() / avcodec);

  ASSERT_TRUE(binding::load_media_libraries(dir.path().string(), true))
      << binding::media_libraries_error();
  EXPECT_EQ(loaded_from(reinterpret_cast<void *>(lav::avcodec_open2)), dir.file(avcodec));
  // avformat is not in the folder: the system's copy serves.
  EXPECT_NE(loaded_from(reinterpret_cast<void *>(lav::avformat_open_input)).find("libavformat"),
            std::string::npos);
}

// A folder holding the whole set serves alone: with the system's copies
// hidden from the loader (files that are no libraries come first in its
// search), a program with the set in "LibAV" beside it loads every library,
// its library lines reach the log bridge, and no media library is mapped from
// anywhere else.
TEST(Binding, AFolderHoldingTheWholeSetIsUsedAlone) {
  test::TempDir dir;
  const fs::path program_folder = dir.path() / "program";
  const fs::path folder = program_folder / "LibAV";
  const fs::path hidden = dir.path() / "hidden";
  fs::create_directories(folder);
  fs::create_directories(hidden);
  const fs::path program = program_folder / "library_folder_probe";
  fs::copy_file(fs::path(TAVELO_BIN_DIR) / "library_folder_probe", program);
  fs::copy_file(fs::path(TAVELO_BIN_DIR) / "libmyutil.so", program_folder / "libmyutil.so");
  const std::pair<const char *, int> set[] = {
      {"avutil", LIBAVUTIL_VERSION_MAJOR},     {"swresample", LIBSWRESAMPLE_VERSION_MAJOR},
      {"swscale", LIBSWSCALE_VERSION_MAJOR},   {"avcodec", LIBAVCODEC_VERSION_MAJOR},
      {"avformat", LIBAVFORMAT_VERSION_MAJOR}, {"avfilter", LIBAVFILTER_VERSION_MAJOR},
      {"postproc", LIBPOSTPROC_VERSION_MAJOR}};
  const fs::path system_folder = system_library_folder();
  for (const auto &[name, major] : set) {
    const std::string file = versioned(name, major);
    fs::copy_file(fs::canonical(system_folder / file), folder / file);
    std::ofstream(hidden / file) << "not a library";
  }

  const fs::path report = dir.path() / "report.txt";
  const std::string command = "LD_LIBRARY_PATH='" + hidden.string() + "' '" + program.string() +
                              "' > '" + report.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream lines(report);
  std::string output, logged;
  std::set<std::string> mapped;
  for (std::string line; std::getline(lines, line);) {
    output += line + "\n";
    if (line.starts_with("mapped: ")) mapped.insert(line.substr(8));
    if (line.starts_with("logged: ")) logged = line.substr(8);
  }
  ASSERT_EQ(status, 0) << output;
  EXPECT_FALSE(logged.empty()) << output;
  std::set<std::string> names;
  for (const std::string &file : mapped) {
    EXPECT_EQ(fs::path(file).parent_path(), folder) << file;
    names.insert(fs::path(file).filename().string());
  }
  for (const auto &[name, major] : set)
    EXPECT_TRUE(names.contains(versioned(name, major))) << name << "\n" << output;
}

// A folder named relatively (or not at all) is not searched: the current
// folder's stand-in libavcodec of the wrong major version stays unloaded and
// the system's copy serves.
struct RelativePathCase {
  const char *label;
  const char *current_folder; // under the stubs' folder
  const char *library_path;
};

void PrintTo(const RelativePathCase &c, std::ostream *os) { *os << c.label; }

class RelativeLibraryPath : public ::testing::TestWithParam<RelativePathCase> {};

TEST_P(RelativeLibraryPath, IsNotSearchedInTheCurrentFolder) {
  const RelativePathCase &c = GetParam();
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(TAVELO_STUB_DIR) / c.current_folder);
  const bool loaded = binding::load_media_libraries(c.library_path, true);
  fs::current_path(before);
  ASSERT_TRUE(loaded) << binding::media_libraries_error();
  const fs::path avcodec = loaded_from(reinterpret_cast<void *>(lav::avcodec_open2));
  EXPECT_EQ(fs::canonical(avcodec).parent_path(), system_library_folder()) << avcodec;
  EXPECT_EQ(lav::avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
}

const RelativePathCase relative_path_cases[] = {
    {"folder_name", ".", "wrong_major"},
    {"dotted_folder", ".", "./wrong_major/"},
    {"current_folder", "wrong_major", "."},
    {"empty", "wrong_major", ""},
    {"parent_and_back", "wrong_major", "../wrong_major"},
};

INSTANTIATE_TEST_SUITE_P(Paths, RelativeLibraryPath, ::testing::ValuesIn(relative_path_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Binding, BrokenModuleIsReportedAndAFixedFolderLoadsLater) {
  test::TempDir dir;
  std::string avcodec = versioned("avcodec", LIBAVCODEC_VERSION_MAJOR);
  std::ofstream(dir.file(avcodec)) << "not a library";

  EXPECT_FALSE(binding::load_media_libraries(dir.path().string(), true));
  std::string error = binding::media_libraries_error();
  std::string prefix = "Load libraray " + avcodec + " error: ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_NE(error.find(dir.file(avcodec)), std::string::npos) << error;
  EXPECT_GT(error.size(), prefix.size() + dir.file(avcodec).size());
  expect_nothing_bound();

  fs::remove(dir.file(avcodec));
  EXPECT_TRUE(binding::load_media_libraries(dir.path().string(), true))
      << binding::media_libraries_error();
  EXPECT_EQ(binding::media_libraries_error(), "");
}

TEST(Binding, FilterLibraryIsBoundOnFirstUseFromTheSameFolder) {
  EXPECT_FALSE(binding::load_filter_library()); // nothing loaded yet
  EXPECT_EQ(binding::library_load_error(Library::avfilter), "The media libraries are not loaded");

  test::TempDir dir;
  std::string avfilter = versioned("avfilter", LIBAVFILTER_VERSION_MAJOR);
  std::ofstream(dir.file(avfilter)) << "not a library";
  // A broken filter library does not keep the converter from loading ...
  ASSERT_TRUE(binding::load_media_libraries(dir.path().string(), true))
      << binding::media_libraries_error();
  // ... but is reported, with nothing of it bound, when filters are wanted.
  EXPECT_FALSE(binding::load_filter_library());
  std::string error = binding::library_load_error(Library::avfilter);
  EXPECT_EQ(error.rfind("Load libraray " + avfilter + " error: ", 0), 0u) << error;
  EXPECT_NE(error.find(dir.file(avfilter)), std::string::npos) << error;
  EXPECT_FALSE(binding::library_bound(Library::avfilter));
  EXPECT_EQ(lav::avfilter_graph_alloc, nullptr);
  EXPECT_TRUE(binding::library_bound(Library::avcodec));

  fs::remove(dir.file(avfilter));
  EXPECT_TRUE(binding::load_filter_library());
  EXPECT_NE(lav::avfilter_graph_alloc, nullptr);
}

TEST(Binding, MissingFunctionReleasesTheLibrariesAlreadyBound) {
  std::string avformat = versioned("avformat", LIBAVFORMAT_VERSION_MAJOR);
  std::string folder = std::string(TAVELO_STUB_DIR) + "/missing_function";

  EXPECT_FALSE(binding::load_media_libraries(folder, true));
  std::string error = binding::media_libraries_error();
  std::string prefix = "Load function av_read_pause@" + avformat + " error: ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_NE(error.find("undefined symbol: av_read_pause"), std::string::npos) << error;
  EXPECT_EQ(binding::library_load_error(Library::avformat), error);
  // avcodec had been bound before avformat failed.
  expect_nothing_bound();
}

TEST(Binding, LibraryOfAnotherMajorVersionIsRefused) {
  std::string avcodec = versioned("avcodec", LIBAVCODEC_VERSION_MAJOR);
  std::string folder = std::string(TAVELO_STUB_DIR) + "/wrong_major";

  EXPECT_FALSE(binding::load_media_libraries(folder, true));
  EXPECT_EQ(binding::media_libraries_error(), "Library " + avcodec + " has major version " +
                                                  std::to_string(LIBAVCODEC_VERSION_MAJOR - 1) +
                                                  ", but Tavelo needs version " +
                                                  std::to_string(LIBAVCODEC_VERSION_MAJOR));
  expect_nothing_bound();

  // With the stand-in gone the system's library is bound.
  EXPECT_TRUE(binding::load_media_libraries("", true)) << binding::media_libraries_error();
}
