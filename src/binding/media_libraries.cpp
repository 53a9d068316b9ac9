#include "binding/media_libraries.h"

#include "binding/library_error.h"
#include "binding/log_threshold.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <iterator>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavelo::binding {
namespace {

struct LibraryUnit {
  LibraryUnit(const char *n, int m, unsigned (*v)(), bool later = false)
      : name(n), major(m), version(v), on_demand(later) {}
  const char *name; // "avcodec"; the helper is "myutil"
  int major;        // header major; 0 for the helper, which has no version
  unsigned (*version)();
  // Bound on first use rather than by load_media_libraries: the filter
  // library and what it pulls in cost a converter that filters nothing
  // about 11 MB of memory and start-up time.
  bool on_demand;
  void *handle = nullptr;
  bool bound = false;
  bool versioned = false;
  std::string file_name;
  std::string load_error;
};

unsigned no_version() { return 0; }

// Slots are filled only while a load runs, and a load needs the units; one
// mutex keeps two loads from interleaving. Afterwards the slots are read by
// any thread without locking.
std::mutex load_mutex;
bool libraries_loaded = false;
std::string libraries_error;
// Where the last successful load found the libraries, for those bound later.
std::string loaded_path;
bool loaded_versioned = true;

unsigned avcodec_major() { return lav::avcodec_version(); }
unsigned avfilter_major() { return lav::avfilter_version(); }
unsigned avformat_major() { return lav::avformat_version(); }
unsigned avutil_major() { return lav::avutil_version(); }
unsigned swscale_major() { return lav::swscale_version(); }
unsigned swresample_major() { return lav::swresample_version(); }

std::array<LibraryUnit, library_count> units = {
    LibraryUnit{"avcodec", LIBAVCODEC_VERSION_MAJOR, avcodec_major},
    LibraryUnit{"avfilter", LIBAVFILTER_VERSION_MAJOR, avfilter_major, true},
    LibraryUnit{"avformat", LIBAVFORMAT_VERSION_MAJOR, avformat_major},
    LibraryUnit{"avutil", LIBAVUTIL_VERSION_MAJOR, avutil_major},
    LibraryUnit{"swscale", LIBSWSCALE_VERSION_MAJOR, swscale_major},
    LibraryUnit{"swresample", LIBSWRESAMPLE_VERSION_MAJOR, swresample_major},
    LibraryUnit{"myutil", 0, no_version},
};

LibraryUnit &unit(Library library) { return units[static_cast<int>(library)]; }

// Each library after the ones it needs: when a library is opened, the loader
// finds its dependencies already loaded (by their sonames) rather than
// searching the system for them, so a folder holding the whole set is used
// whole and never mixed with the system's copies. libavfilter comes last,
// when first needed.
constexpr Library load_order[] = {Library::avutil,  Library::swresample, Library::swscale,
                                  Library::avcodec, Library::avformat,   Library::myutil};
static_assert(std::size(load_order) == library_count - 1, "every library but the filters");

// libavfilter also needs libpostproc, which Tavelo does not call: the
// folder's copy, when it has one, is loaded first, for the same reason.
void *postproc_handle = nullptr;

std::string make_file_name(const LibraryUnit &u, bool versioned) {
  std::string file = std::string("lib") + u.name + ".so";
  if (versioned && u.major > 0) file += "." + std::to_string(u.major);
  return file;
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Opens one module: from library_path when the file is there, otherwise by
// the system's search. The process's current directory and PATH are never
// touched: other threads may be opening files by relative names. Only an
// absolute library_path is a folder to search: an empty or relative one
// would name the current folder, where anyone may have planted a library.
// The file in library_path, when that folder is absolute and holds it.
std::string folder_file(const std::string &library_path, const std::string &file) {
  if (!library_path.starts_with('/')) return "";
  std::string full = library_path;
  if (full.back() != '/') full += '/';
  full += file;
  return file_exists(full) ? full : "";
}

void *open_module(const std::string &library_path, const std::string &file) {
  const std::string full = folder_file(library_path, file);
  return ::dlopen(full.empty() ? file.c_str() : full.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void close_postproc() {
  if (postproc_handle) ::dlclose(postproc_handle);
  postproc_handle = nullptr;
}

void load_folder_postproc(const std::string &library_path, bool versioned) {
  std::string file = "libpostproc.so";
  if (versioned) file += "." + std::to_string(LIBPOSTPROC_VERSION_MAJOR);
  const std::string full = folder_file(library_path, file);
  if (!full.empty() && !postproc_handle)
    postproc_handle = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
}

std::string last_dl_error() {
  const char *text = ::dlerror();
  return text ? text : "unknown error";
}

std::string format_message(const char *format, const std::string &a, const std::string &b,
                           const std::string &c = {}) {
  int size = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str(), c.c_str());
  return out;
}

template <class Slot> void bind_symbol(LibraryUnit &u, const char *name, Slot &slot) {
  ::dlerror();
  void *address = ::dlsym(u.handle, name);
  if (!address)
    throw std::runtime_error(
        format_message("Load function %s@%s error: %s", name, u.file_name, last_dl_error()));
  slot = reinterpret_cast<Slot>(address);
}

#define TAVELO_BIND_SLOT(fn) bind_symbol(u, #fn, lav::fn);
#define TAVELO_CLEAR_SLOT(fn) lav::fn = nullptr;

void bind_functions(Library library, LibraryUnit &u) {
  switch (library) {
  case Library::avcodec:
    TAVELO_AVCODEC_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::avfilter:
    TAVELO_AVFILTER_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::avformat:
    TAVELO_AVFORMAT_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::avutil:
    TAVELO_AVUTIL_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::swscale:
    TAVELO_SWSCALE_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::swresample:
    TAVELO_SWRESAMPLE_FUNCTIONS(TAVELO_BIND_SLOT) break;
  case Library::myutil:
    TAVELO_MYUTIL_FUNCTIONS(TAVELO_BIND_SLOT) break;
  }
}

void clear_functions() {
  TAVELO_AVCODEC_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_AVFILTER_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_AVFORMAT_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_AVUTIL_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_SWSCALE_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_SWRESAMPLE_FUNCTIONS(TAVELO_CLEAR_SLOT)
  TAVELO_MYUTIL_FUNCTIONS(TAVELO_CLEAR_SLOT)
}

void clear_filter_functions() { TAVELO_AVFILTER_FUNCTIONS(TAVELO_CLEAR_SLOT) }

#undef TAVELO_BIND_SLOT
#undef TAVELO_CLEAR_SLOT

// A library built for other headers would misread every structure we share
// with it, so its major version must be the one we were compiled against.
void check_version(const LibraryUnit &u) {
  if (u.major == 0) return;
  int found = static_cast<int>(u.version() >> 16);
  if (found != u.major)
    throw std::runtime_error("Library " + u.file_name + " has major version " +
                             std::to_string(found) + ", but Tavelo needs version " +
                             std::to_string(u.major));
}

bool load_library(Library library, const std::string &library_path, bool versioned) {
  LibraryUnit &u = unit(library);
  u.versioned = versioned;
  u.file_name = make_file_name(u, versioned);
  if (!u.handle) {
    u.handle = open_module(library_path, u.file_name);
    if (!u.handle) {
      u.load_error = format_message("Load libraray %s error: %s", u.file_name, last_dl_error());
      return false;
    }
  }
  if (!u.bound) {
    try {
      bind_functions(library, u);
      check_version(u);
    } catch (const std::exception &e) {
      u.load_error = e.what();
      return false;
    }
    u.bound = true;
  }
  return true;
}

void unload_all() {
  libraries_loaded = false;
  for (LibraryUnit &u : units) {
    if (u.handle) ::dlclose(u.handle);
    u.handle = nullptr;
    u.bound = false;
  }
  close_postproc();
  clear_functions();
}

} // namespace

std::string program_library_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return "";
  return (exe.parent_path() / "LibAV").string();
}

bool load_media_libraries(const std::string &library_path, bool versioned_names) {
  std::lock_guard lock(load_mutex);
  if (libraries_loaded) return true;
  libraries_error.clear();
  for (Library library : load_order) {
    if (!load_library(library, library_path, versioned_names)) {
      libraries_error = unit(library).load_error;
      unload_all();
      return false;
    }
  }
  libraries_loaded = true;
  loaded_path = library_path;
  loaded_versioned = versioned_names;
  library_log_threshold() = lav::av_log_get_level();
  lav::av_log_set_callback(&recording_log_callback);
  return true;
}

bool load_filter_library() {
  std::lock_guard lock(load_mutex);
  LibraryUnit &u = unit(Library::avfilter);
  if (u.bound) return true;
  if (!libraries_loaded) {
    u.load_error = "The media libraries are not loaded";
    return false;
  }
  load_folder_postproc(loaded_path, loaded_versioned);
  if (load_library(Library::avfilter, loaded_path, loaded_versioned)) return true;
  // Nothing half-bound: the library's slots stay empty.
  clear_filter_functions();
  if (u.handle) ::dlclose(u.handle);
  u.handle = nullptr;
  close_postproc();
  return false;
}

bool media_libraries_loaded() {
  std::lock_guard lock(load_mutex);
  return libraries_loaded;
}

std::string media_libraries_error() {
  std::lock_guard lock(load_mutex);
  return libraries_error;
}

bool library_bound(Library library) {
  std::lock_guard lock(load_mutex);
  return unit(library).bound;
}

std::string library_file_name(Library library) {
  std::lock_guard lock(load_mutex);
  return unit(library).file_name;
}

std::string library_load_error(Library library) {
  std::lock_guard lock(load_mutex);
  return unit(library).load_error;
}

int header_major(Library library) { return unit(library).major; }

std::string describe_bound_libraries() {
  std::lock_guard lock(load_mutex);
  std::string text;
  for (const LibraryUnit &u : units) {
    if (!u.bound) continue;
    unsigned v = u.version();
    text += "lib" + std::string(u.name);
    if (u.major > 0)
      text += " " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
              std::to_string(v & 0xff);
    text += " (" + u.file_name + ")\n";
  }
  return text;
}

} // namespace tavelo::binding
