/*
 * Loads frame-hook libraries with dlopen, binds their entry points with dlsym and keeps each
 * engine's hooks as a singly linked list owned by FrameHookList. frame_hook_add first takes the
 * module from a process-wide, mutex-guarded cache, then allocates an entry, binds the symbols,
 * checks Process and Configure, configures the entry and appends it. frame_hook_process walks the
 * list in order. frame_hook_release calls each Release and deletes the entries; the list's
 * destructor also runs it. The module cache is shared by all engines and never closed, while a
 * list itself is used without any lock.
 */
#include "binding/frame_hook.h"

#include "binding/media_libraries.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace tavelo {
namespace {

// 64 is the same count as FRAMEHOOK_MAX_ARGS in the plug-in header. last_word_index is what
// Configure receives as last_index.
constexpr int max_hook_words = 64;
constexpr int32_t last_word_index = max_hook_words - 1;

constexpr int result_invalid = -2;
constexpr int result_cannot_load = -1;
constexpr int result_no_memory = -12;
constexpr int result_configure_failed = -22;

// The modules loaded by any engine, by the name they were added under. A
// module is never unloaded: hooks of running tasks may still point into it.
class LoadedHookLibraries {
public:
  // The module's handle, loading it on first use. On failure returns nullptr
  // and sets error to the system's text.
  void *acquire(const std::string &name, std::string &error) {
    // The lock is held across dlopen, so two threads adding the same name load and record it only
    // once.
    std::lock_guard guard(mutex_);
    if (auto found = modules_.find(name); found != modules_.end()) return found->second;
    // RTLD_NOW resolves all of the library's symbols at load time, so a missing dependency fails
    // here. RTLD_LOCAL keeps each plug-in's Configure, Process and Release out of symbol
    // resolution for libraries loaded later, since every plug-in exports the same names.
    void *module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      // dlerror may return null, hence the fallback text. A failed name is not cached, so a later
      // call tries to load it again.
      const char *text = ::dlerror();
      error = text ? text : name + ": cannot be loaded";
      return nullptr;
    }
    // The key is the name as given, so two spellings of one file make two entries even when dlopen
    // hands back the same handle.
    modules_.emplace(name, module);
    return module;
  }

  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return modules_.size();
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, void *> modules_; // guarded by mutex_
};

LoadedHookLibraries &loaded_hook_libraries() {
  // Function-local static, created once on first use even when several threads call at the same
  // time.
  static LoadedHookLibraries libraries;
  return libraries;
}

// Sends one line, written with a "%s\n" format, to log or else to av_log.
void report(const FrameHookLog &log, const char *format, const std::string &text) {
  // Two snprintf passes: the first measures the text, the second writes it into a string of that
  // length. size() + 1 lets the terminating zero land in the string's own end slot. The trailing
  // line end is stripped because FrameHookLog takes text without it. With no log and no bound
  // av_log, the line is dropped.
  if (log) {
    const int length = std::snprintf(nullptr, 0, format, text.c_str());
    std::string message(length > 0 ? length : 0, '\0');
    std::snprintf(message.data(), message.size() + 1, format, text.c_str());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    log(AV_LOG_PANIC, message);
  } else if (lav::av_log) {
    lav::av_log(nullptr, AV_LOG_PANIC, format, text.c_str());
  }
}

// A null result makes frame_hook_add return result_no_memory.
std::unique_ptr<FrameHookEntry> new_entry() {
  try {
    return std::make_unique<FrameHookEntry>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// dlsym gives null for an absent symbol, and the checks in frame_hook_add rely on that.
template <typename Function> Function entry_point(void *module, const char *name) {
  return reinterpret_cast<Function>(::dlsym(module, name));
}

void bind_entry_points(FrameHookEntry &entry, void *module) {
  entry.configure = entry_point<FrameHookConfigureFn>(module, "Configure");
  entry.process = entry_point<FrameHookProcessFn>(module, "Process");
  entry.release = entry_point<FrameHookReleaseFn>(module, "Release");
}

// Hands Configure a full 64-word array: the words, then null entries.
int32_t configure_entry(FrameHookEntry &entry, int argc, char *argv[]) {
  // The array has 65 zeroed slots, so words[argc] is null even when argc is 64, and Configure
  // always gets an array of this fixed size whatever the caller passed.
  std::array<char *, max_hook_words + 1> words{};
  for (int i = 0; i < argc; ++i)
    words[i] = argv[i];
  return entry.configure(&entry.context, argc, words.data(), last_word_index);
}

void append_entry(FrameHookList &list, std::unique_ptr<FrameHookEntry> entry) {
  // Walks to the last link so that hooks run in the order they were added. Each add costs one pass
  // over the list.
  FrameHookEntry **tail = &list.head;
  while (*tail)
    tail = &(*tail)->next;
  *tail = entry.release();
}

} // namespace

// Releasing in the destructor runs every hook's Release even if the owner never calls
// frame_hook_release.
FrameHookList::~FrameHookList() { frame_hook_release(*this); }

int frame_hook_add(FrameHookList &list, int argc, char *argv[], const FrameHookLog &log) {
  // Words beyond 64 are ignored, not refused.
  if (argc < 1 || !argv || !argv[0]) return result_invalid;
  if (argc > max_hook_words) argc = max_hook_words;
  const std::string name = argv[0];

  std::string error;
  void *module = loaded_hook_libraries().acquire(name, error);
  if (!module) {
    report(log, "%s\n", error);
    return result_cannot_load;
  }
  auto entry = new_entry();
  if (!entry) return result_no_memory;
  bind_entry_points(*entry, module);
  // On each early return the unique_ptr frees the entry. Configure has not run yet, so there is no
  // context to release.
  if (!entry->process) {
    report(log, "Failed to find Process entrypoint in %s\n", name);
    return result_invalid;
  }
  // A library without Configure is accepted only with no arguments, and its context then stays
  // null.
  if (!entry->configure && argc > 1) {
    report(log, "Failed to find Configure entrypoint in %s\n", name);
    return result_invalid;
  }
  // When Configure fails, the entry is freed without calling Release.
  if (entry->configure && configure_entry(*entry, argc, argv) != 0) {
    report(log, "Failed to Configure %s\n", name);
    return result_configure_failed;
  }
  append_entry(list, std::move(entry));
  return 0;
}

// Every entry in a list has a non-null process, because frame_hook_add refuses libraries without
// one.
void frame_hook_process(FrameHookEntry *first, const FrameHookPicture &picture, int32_t pix_fmt,
                        int32_t width, int32_t height, int64_t pts) {
  for (FrameHookEntry *entry = first; entry; entry = entry->next) {
    FrameHookPicture handed = picture;
    entry->process(entry->context, &handed, pix_fmt, width, height, pts);
  }
}

void frame_hook_release(FrameHookList &list) {
  // The list is emptied before any Release runs, so a second call, or the destructor, finds
  // nothing to release. Each entry's next is read before the unique_ptr deletes the entry at the
  // end of that pass.
  FrameHookEntry *next = std::exchange(list.head, nullptr);
  while (next) {
    std::unique_ptr<FrameHookEntry> entry(next);
    next = entry->next;
    if (entry->release) entry->release(entry->context);
  }
}

// Only one separator kind is used per value. For example, "lib  a b" gives "lib", "a", "b", while
// "lib|x y" gives "lib" and "x y", with blanks kept. An empty value, or one made only of
// separators, gives no words.
std::vector<std::string> split_hook_words(const std::string &value) {
  const char separator = value.find('|') != std::string::npos ? '|' : ' ';
  std::vector<std::string> words;
  std::size_t start = value.find_first_not_of(separator);
  while (start != std::string::npos && words.size() < max_hook_words) {
    const std::size_t end = value.find(separator, start);
    words.push_back(value.substr(start, end - start));
    start = value.find_first_not_of(separator, end);
  }
  return words;
}

// Counts distinct names in the cache, not distinct files.
std::size_t loaded_hook_module_count() { return loaded_hook_libraries().size(); }

} // namespace tavelo
