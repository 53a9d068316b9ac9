/*
 * Tests the frame-hook binding: splitting a vhook value into words, loading plug-ins with
 * frame_hook_add, running them with frame_hook_process, and tearing them down with
 * frame_hook_release. Helpers turn a value into a C argument array, record log lines, and reach
 * the test plug-ins' query functions through a second dlopen of the same file. Tests that count
 * Configure calls or module loads work on a fresh copy from copy_plugin, so counters left by other
 * tests cannot show up. TestPicture builds padded planes with known sample values, so the drawbox
 * checks can verify every sample and the bytes after each row.
 */
#include "binding/frame_hook.h"
#include "binding/media_libraries.h"
#include "framehook.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavelo {
namespace {

// Compilation fails if the entry points declared in the plug-in header stop matching the pointer
// types the binding stores.
static_assert(std::is_same_v<decltype(&::Configure), FrameHookConfigureFn>);
static_assert(std::is_same_v<decltype(&::Process), FrameHookProcessFn>);
static_assert(std::is_same_v<decltype(&::Release), FrameHookReleaseFn>);

std::string bin_file(const std::string &name) { return std::string(TAVELO_BIN_DIR) + "/" + name; }

const std::string drawbox = bin_file("libtavelo_drawbox.so");
const std::string framelog = bin_file("libtavelo_framelog.so");
const std::string probe = bin_file("libtavelo_test_hook_probe.so");
const std::string no_configure = bin_file("libtavelo_test_hook_no_configure.so");
const std::string no_process = bin_file("libtavelo_test_hook_no_process.so");

// A copy of a built plug-in in its own folder: a module name no other test
// has loaded yet, with fresh module state.
std::string copy_plugin(const test::TempDir &dir, const std::string &source,
                        const std::string &folder = "hooks") {
  // copy_file with default options throws when the target exists, so each call within one TempDir
  // needs a distinct folder or file name.
  const std::filesystem::path target = dir.path() / folder;
  std::filesystem::create_directories(target);
  const auto file = target / std::filesystem::path(source).filename();
  std::filesystem::copy_file(source, file);
  return file.string();
}

// The words of one vhook value as the C argument array the hook receives.
class HookWords {
public:
  // The char pointers point into the strings held in words_, so argv() is only usable while this
  // object lives; the extra null keeps argv[argc] null as C expects.
  explicit HookWords(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto &word : words_)
      argv_.push_back(word.data());
    argv_.push_back(nullptr);
  }
  // argc counts the words only, not the terminating null.
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return argv_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char *> argv_;
};

struct LogLine {
  int level;
  std::string text;
};

struct LogRecorder {
  std::vector<LogLine> lines;
  // The sink captures the recorder by pointer, so the recorder must outlive every call of the
  // returned function.
  FrameHookLog sink() {
    return [this](int level, const std::string &text) { lines.push_back({level, text}); };
  }
};

int add_hook(FrameHookList &list, const std::string &value, LogRecorder &log) {
  HookWords words(split_hook_words(value));
  return frame_hook_add(list, words.argc(), words.argv(), log.sink());
}

// Used where a hook must load cleanly: any logged line fails the test, whatever the result.
int add_hook(FrameHookList &list, const std::string &value) {
  LogRecorder log;
  const int result = add_hook(list, value, log);
  for (const auto &line : log.lines)
    ADD_FAILURE() << "unexpected log: " << line.text;
  return result;
}

int hook_count(const FrameHookList &list) {
  int count = 0;
  for (auto *entry = list.head; entry; entry = entry->next)
    ++count;
  return count;
}

// The test plug-ins' own query functions, reached through a second dlopen
// of the same file (the same module as the one the registry loaded).
class ModuleSymbols {
public:
  // dlopen of a path that is already loaded returns that same module with a raised reference
  // count, so the plug-in's statics read here are the ones the registry's load wrote; the
  // destructor drops only this extra reference.
  explicit ModuleSymbols(const std::string &path)
      : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error("cannot open " + path);
  }
  ModuleSymbols(const ModuleSymbols &) = delete;
  ModuleSymbols &operator=(const ModuleSymbols &) = delete;
  ~ModuleSymbols() { ::dlclose(handle_); }

  // Args are deduced from the call's arguments, so callers must pass exactly the parameter types
  // the exported function takes; Result is given explicitly. A missing symbol throws instead of
  // calling through null.
  template <typename Result, typename... Args> Result call(const char *name, Args... args) {
    auto *function = reinterpret_cast<Result (*)(Args...)>(::dlsym(handle_, name));
    if (!function) throw std::runtime_error(std::string("no symbol ") + name);
    return function(args...);
  }

private:
  void *handle_;
};

// Once any bar is present, only bars separate words, so blanks inside a word survive; empty words
// from leading, doubled or trailing bars are dropped, and an empty or blank value yields no words.
TEST(SplitHookWords, SplitsAtBarsWhenPresentOtherwiseAtBlanks) {
  struct Case {
    std::string value;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"hook.so|-x|10", {"hook.so", "-x", "10"}},
      {"hook.so -x 10", {"hook.so", "-x", "10"}},
      {"/my hooks/hook.so|-x 10", {"/my hooks/hook.so", "-x 10"}},
      {"  hook.so   -x  10 ", {"hook.so", "-x", "10"}},
      {"|hook.so||-x|", {"hook.so", "-x"}},
      {"", {}},
      {"    ", {}},
      {"|", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(split_hook_words(c.value), c.words) << c.value;
}

// Seventy words go in; only w0 to w63 come back.
TEST(SplitHookWords, TakesTheFirstSixtyFourWords) {
  std::string value;
  std::vector<std::string> first_64;
  for (int i = 0; i < 70; ++i) {
    value += "w" + std::to_string(i) + " ";
    if (i < 64) first_64.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(split_hook_words(value), first_64);
}

// Refusals seen here: -2 for no words or a missing entry point, -1 when the module cannot be
// opened, and -22 when Configure fails. Every refusal leaves the list empty and logs at most one
// line, at level 0.
TEST(FrameHookAdd, RefusesHooksWithTheDescribedCodeAndMessage) {
  const std::string missing = bin_file("libtavelo_no_such_hook.so");
  struct Case {
    std::string what, value;
    int result;
    std::string message; // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"no words", "", -2, ""},
      {"blank value", "   ", -2, ""},
      {"module missing", missing + " -x", -1, missing},
      {"no Process", no_process, -2, "Failed to find Process entrypoint in " + no_process},
      {"arguments but no Configure", no_configure + "|-x", -2,
       "Failed to find Configure entrypoint in " + no_configure},
      {"Configure refuses the words", drawbox + " 1 2", -22, "Failed to Configure " + drawbox},
      {"Configure cannot open the file", framelog + " /no/such/folder/frames.log", -22,
       "Failed to Configure " + framelog},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FrameHookList list;
    LogRecorder log;
    EXPECT_EQ(add_hook(list, c.value, log), c.result);
    EXPECT_TRUE(list.empty());
    if (c.message.empty()) {
      EXPECT_TRUE(log.lines.empty());
      continue;
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 0);
    // Only a substring match is possible here, since the rest of the line is the system's error
    // text.
    if (c.result == -1) // the system's text, which names the file
      EXPECT_NE(log.lines[0].text.find(c.message), std::string::npos) << log.lines[0].text;
    else
      EXPECT_EQ(log.lines[0].text, c.message);
  }
}

TEST(FrameHookAdd, ChecksProcessBeforeRunningConfigure) {
  test::TempDir dir;
  // A fresh copy starts its Configure counter at zero, so a count of 0 proves Configure never ran.
  const std::string module = copy_plugin(dir, no_process);
  FrameHookList list;
  LogRecorder log;
  EXPECT_EQ(add_hook(list, module + " -x", log), -2);
  EXPECT_EQ(ModuleSymbols(module).call<int32_t>("no_process_configure_calls"), 0);
}

// Without a log sink the messages go to the libraries' logger at level 0
// with no context, as a "%s\n"-style line.
TEST(FrameHookAdd, ReportsThroughTheLibraryLoggerWithoutASink) {
  // The libraries must be loaded before their logger can be reached.
  ASSERT_NO_FATAL_FAILURE(test::load_libraries());
  // Static storage because only a capture-free lambda converts to the C callback pointer the
  // logger takes.
  static std::mutex lines_mutex;
  static std::vector<std::pair<int, std::string>> lines;
  lav::av_log_set_callback([](void *context, int level, const char *format, va_list args) {
    char text[1024];
    // Lines longer than 1023 characters are cut off by the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard guard(lines_mutex);
    // Lines logged with a context come from elsewhere and are ignored.
    if (!context) lines.emplace_back(level, text);
  });
  FrameHookList list;
  HookWords words({no_process});
  const int result = frame_hook_add(list, words.argc(), words.argv());
  // The default callback is restored before any assertion, so a failing assertion cannot leave
  // this test's callback installed.
  lav::av_log_set_callback(lav::av_log_default_callback);

  EXPECT_EQ(result, -2);
  std::lock_guard guard(lines_mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 0);
  EXPECT_EQ(lines[0].second, "Failed to find Process entrypoint in " + no_process + "\n");
}

TEST(FrameHookAdd, ModuleWithoutConfigureIsAcceptedWithoutArguments) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, no_configure);
  FrameHookList list;
  ASSERT_EQ(add_hook(list, module), 0);
  ASSERT_EQ(hook_count(list), 1);
  // With no Configure there is no context, and neither pointer is set.
  EXPECT_EQ(list.head->configure, nullptr);
  EXPECT_EQ(list.head->release, nullptr);

  // A zero picture with all-null planes is enough, since this plug-in ignores the picture.
  frame_hook_process(list.head, FrameHookPicture{}, 0, 16, 16, 0);
  EXPECT_EQ(ModuleSymbols(module).call<int32_t>("no_configure_null_context_calls"), 1);
  frame_hook_release(list);
  EXPECT_TRUE(list.empty());
}

TEST(FrameHookAdd, SameModuleTwiceLoadsOnceAndConfiguresTwice) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, probe);
  const std::size_t modules_before = loaded_hook_module_count();
  FrameHookList list;
  ASSERT_EQ(add_hook(list, module + " first"), 0);
  ASSERT_EQ(add_hook(list, module + " second"), 0);

  // The second add reuses the loaded module: one load, one shared Process, but two Configure calls
  // whose contexts are numbered 1 and 2 in add order.
  EXPECT_EQ(loaded_hook_module_count(), modules_before + 1);
  ASSERT_EQ(hook_count(list), 2);
  FrameHookEntry &first = *list.head, &second = *list.head->next;
  EXPECT_EQ(first.process, second.process);
  ModuleSymbols symbols(module);
  EXPECT_EQ(symbols.call<int32_t>("probe_configure_count"), 2);
  EXPECT_EQ(symbols.call<int32_t>("probe_context_id", first.context), 1);
  EXPECT_EQ(symbols.call<int32_t>("probe_context_id", second.context), 2);

  // Passing the head runs every entry, so each context's processed count becomes 1.
  frame_hook_process(list.head, FrameHookPicture{}, 0, 16, 16, 0);
  EXPECT_EQ(symbols.call<int32_t>("probe_processed", first.context), 1);
  EXPECT_EQ(symbols.call<int32_t>("probe_processed", second.context), 1);
}

// Worked cases: 3 words give argc 3, with word 2 being "w2"; 70 words are cut to 64, giving argc
// 64 and word 63 "w63". Both times last_index is 63 and word 0 is the module path.
TEST(FrameHookAdd, HandsConfigureTheWordsInASixtyFourEntryArray) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, probe);
  ModuleSymbols symbols(module);
  for (int word_count : {3, 70}) {
    SCOPED_TRACE(word_count);
    std::string value = module;
    for (int i = 1; i < word_count; ++i)
      value += " w" + std::to_string(i);
    const int handed_over = std::min(word_count, 64);

    FrameHookList list;
    ASSERT_EQ(add_hook(list, value), 0);
    EXPECT_EQ(symbols.call<int32_t>("probe_last_argc"), handed_over);
    EXPECT_EQ(symbols.call<int32_t>("probe_last_index"), 63);
    // With 64 words argc exceeds last_index, and the probe counts that as terminated without
    // reading past the array.
    EXPECT_TRUE(symbols.call<int32_t>("probe_argv_terminated"));
    EXPECT_EQ(std::string(symbols.call<const char *>("probe_word", 0)), module);
    EXPECT_EQ(std::string(symbols.call<const char *>("probe_word", handed_over - 1)),
              "w" + std::to_string(handed_over - 1));
  }
}

TEST(FrameHookAdd, LoadsAModuleFromAPathWithSpacesWhenSplitAtBars) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, framelog, "hook folder with spaces");
  const std::string log_file = dir.file("frame log.txt");
  FrameHookList list;
  LogRecorder log;
  // Split at blanks, the folder name breaks into several words, so the module path is wrong and
  // opening fails with -1.
  EXPECT_EQ(add_hook(list, module + " " + log_file, log), -1);

  // Split at the bar, the path keeps its spaces and the log file is the only argument.
  ASSERT_EQ(add_hook(list, module + "|" + log_file), 0);
  frame_hook_process(list.head, FrameHookPicture{}, AV_PIX_FMT_GRAY8, 4, 2, 7);
  std::ifstream lines(log_file);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // framelog numbers frames from 1 and writes pts, size and the numeric pixel format.
  EXPECT_EQ(line, "frame 1 pts 7 4x2 fmt " + std::to_string(AV_PIX_FMT_GRAY8));
}

TEST(FrameHookAdd, ThreadsAddingTheSameModuleShareOneLoad) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, probe);
  const std::size_t modules_before = loaded_hook_module_count();
  constexpr int thread_count = 8;
  std::vector<FrameHookList> lists(thread_count);
  // Results start at 1, so a thread that never stored its result still fails the comparison with
  // all zeros.
  std::vector<int> results(thread_count, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&, i] {
      HookWords words({module, "thread"});
      // Each thread fills its own list, and the sink does nothing, so no log state is shared
      // between threads.
      results[i] = frame_hook_add(lists[i], words.argc(), words.argv(), [](int, auto &) {});
    });
  }
  for (auto &thread : threads)
    thread.join();

  EXPECT_EQ(results, std::vector<int>(thread_count, 0));
  // Eight concurrent adds still load the module only once, while Configure runs eight times.
  EXPECT_EQ(loaded_hook_module_count(), modules_before + 1);
  EXPECT_EQ(ModuleSymbols(module).call<int32_t>("probe_configure_count"), thread_count);
}

TEST(FrameHookRelease, CallsReleaseInOrderAndEmptiesTheList) {
  test::TempDir dir;
  const std::string module = copy_plugin(dir, probe);
  ModuleSymbols symbols(module);
  FrameHookList list;
  ASSERT_EQ(add_hook(list, module), 0);
  // This entry has no Release, so only the two probe contexts are recorded.
  ASSERT_EQ(add_hook(list, no_configure), 0); // no Release to call
  ASSERT_EQ(add_hook(list, module), 0);

  frame_hook_release(list);
  EXPECT_TRUE(list.empty());
  // Releases follow list order, ids 1 then 2; no third release happened.
  EXPECT_EQ(symbols.call<int32_t>("probe_released_id", 0), 1);
  EXPECT_EQ(symbols.call<int32_t>("probe_released_id", 1), 2);
  EXPECT_EQ(symbols.call<int32_t>("probe_released_id", 2), -1);

  // Releasing an already empty list changes nothing.
  frame_hook_release(list); // an empty list stays empty
  EXPECT_TRUE(list.empty());
  {
    // Leaving scope releases the list, and its context is the third the probe configured, so it
    // gets id 3.
    FrameHookList scoped;
    ASSERT_EQ(add_hook(scoped, module), 0);
  }
  EXPECT_EQ(symbols.call<int32_t>("probe_released_id", 2), 3);
}

// The pixel layout of a test picture, described independently of the
// plug-ins' own tables.
struct Format {
  AVPixelFormat pix_fmt;
  // The shifts are the log2 subsampling of planes after the first; depth is bits per sample;
  // big_endian only affects two-byte samples.
  int shift_x, shift_y, planes, depth;
  bool big_endian;
};

// A picture with a recognisable value in every sample and rows longer than
// the samples they hold.
class TestPicture {
public:
  TestPicture(const Format &format, int width, int height)
      : format_(format), width_(width), height_(height) {
    for (int p = 0; p < format.planes; ++p) {
      // Each row carries 16 padding bytes past its samples, and the whole plane starts as 0xEE, so
      // writes into the padding can be seen.
      linesize[p] = plane_width(p) * bytes() + 16;
      planes_[p].assign(static_cast<std::size_t>(linesize[p]) * plane_height(p), 0xEE);
      data[p] = planes_[p].data();
      for (int y = 0; y < plane_height(p); ++y)
        for (int x = 0; x < plane_width(p); ++x)
          set(p, x, y, original(p, x, y));
    }
  }

  // Plane 0 is full size; other planes divide by 2 to the shift, rounding up. For width 16 and
  // shift 2 that is 4; for height 12 and shift 1 it is 6.
  int plane_width(int p) const { return shifted(width_, p ? format_.shift_x : 0); }
  int plane_height(int p) const { return shifted(height_, p ? format_.shift_y : 0); }
  // 255 for depth 8, 1023 for 10, 65535 for 16.
  uint32_t max() const { return (1u << format_.depth) - 1; }
  // A value derived from the position and plane, wrapped to the depth; for plane 1 at 2,3 that is
  // 14 + 39 + 50 = 103.
  uint32_t original(int p, int x, int y) const { return (x * 7 + y * 13 + p * 50) % (max() + 1); }

  uint32_t get(int p, int x, int y) const {
    const uint8_t *s = sample(p, x, y);
    if (bytes() == 1) return s[0];
    return format_.big_endian ? s[0] << 8 | s[1] : s[1] << 8 | s[0];
  }

  // The planes and line sizes are copied into one record, and the head is passed so every hook in
  // the list runs on the picture.
  void process(FrameHookList &list, int64_t pts = 0) {
    FrameHookPicture picture{};
    std::copy(std::begin(data), std::end(data), picture.data);
    std::copy(std::begin(linesize), std::end(linesize), picture.linesize);
    frame_hook_process(list.head, picture, format_.pix_fmt, width_, height_, pts);
  }

  // True when the bytes past each row's samples are untouched.
  bool padding_intact() const {
    // Only rows inside each plane's height are checked; bytes after the last row do not exist.
    for (int p = 0; p < format_.planes; ++p)
      for (int y = 0; y < plane_height(p); ++y)
        for (int i = plane_width(p) * bytes(); i < linesize[p]; ++i)
          if (planes_[p][y * linesize[p] + i] != 0xEE) return false;
    return true;
  }

  uint8_t *data[4]{};
  int32_t linesize[4]{};

private:
  // Ceiling division by 2 to the shift: 13 with shift 1 gives 7.
  static int shifted(int size, int shift) { return (size + (1 << shift) - 1) >> shift; }
  int bytes() const { return format_.depth > 8 ? 2 : 1; }
  uint8_t *sample(int p, int x, int y) const {
    // The const_cast lets the const get share this address computation with set.
    return const_cast<uint8_t *>(planes_[p].data()) + y * linesize[p] + x * bytes();
  }
  void set(int p, int x, int y, uint32_t value) {
    uint8_t *s = sample(p, x, y);
    if (bytes() == 1) {
      s[0] = static_cast<uint8_t>(value);
      return;
    }
    // The high byte goes first for big-endian samples and second for little-endian ones.
    s[format_.big_endian ? 0 : 1] = static_cast<uint8_t>(value >> 8);
    s[format_.big_endian ? 1 : 0] = static_cast<uint8_t>(value);
  }

  Format format_;
  int width_, height_;
  std::vector<uint8_t> planes_[4];
};

struct BoxCase {
  Format format;
  std::string arguments;      // x y w h and colour, all multiples of 4
  std::vector<uint32_t> fill; // 8-bit Y U V; empty: inverted
};

// Checks every sample of a 16x12 picture after one drawbox hook.
void check_box(const BoxCase &c) {
  SCOPED_TRACE(c.arguments + " on format " + std::to_string(c.format.pix_fmt));
  FrameHookList list;
  ASSERT_EQ(add_hook(list, drawbox + " " + c.arguments), 0);
  TestPicture picture(c.format, 16, 12);
  picture.process(list);

  int x = 0, y = 0, w = 0, h = 0;
  // Only the rectangle is parsed; the colour words after it are ignored here.
  std::sscanf(c.arguments.c_str(), "%d %d %d %d", &x, &y, &w, &h);
  for (int p = 0; p < c.format.planes; ++p) {
    const int sx = p ? c.format.shift_x : 0, sy = p ? c.format.shift_y : 0;
    for (int py = 0; py < picture.plane_height(p); ++py) {
      for (int px = 0; px < picture.plane_width(p); ++px) {
        // The rectangle is given in full-size coordinates and shifted into each plane. For 4 4 8 4
        // on yuv420p, chroma covers x 2 to 5 and y 2 to 3. A box running past the edge is clipped
        // only by the loop bounds.
        const bool inside =
            px >= x >> sx && px < (x + w) >> sx && py >= y >> sy && py < (y + h) >> sy;
        const uint32_t before = picture.original(p, px, py);
        uint32_t expected = before;
        if (inside)
          expected = c.fill.empty() ? picture.max() - before : c.fill[p] << (c.format.depth - 8);
        // ASSERT returns from check_box only, so the next case in the caller still runs.
        ASSERT_EQ(picture.get(p, px, py), expected) << "plane " << p << " at " << px << "," << py;
      }
    }
  }
  EXPECT_TRUE(picture.padding_intact());
}

TEST(DrawboxHook, PaintsOrInvertsTheRectangleInEveryPlane) {
  const Format yuv420p{AV_PIX_FMT_YUV420P, 1, 1, 3, 8, false};
  const Format yuv422p{AV_PIX_FMT_YUV422P, 1, 0, 3, 8, false};
  const std::vector<BoxCase> cases = {
      {yuv420p, "4 4 8 4 200 60 180", {200, 60, 180}},
      {yuv420p, "12 8 100 100 10 20 30", {10, 20, 30}}, // clipped at the edges
      {yuv420p, "0 0 4 4 white", {255, 128, 128}},
      {yuv422p, "4 4 8 4 invert", {}},
      {yuv422p, "4 0 4 12 black", {0, 128, 128}},
      {{AV_PIX_FMT_YUVJ420P, 1, 1, 3, 8, false}, "4 4 8 4 invert", {}},
      {{AV_PIX_FMT_YUV444P, 0, 0, 3, 8, false}, "4 4 8 4 200 60 180", {200, 60, 180}},
      {{AV_PIX_FMT_YUV411P, 2, 0, 3, 8, false}, "4 4 8 4 200 60 180", {200, 60, 180}},
      {{AV_PIX_FMT_YUV410P, 2, 2, 3, 8, false}, "4 4 8 4 invert", {}},
      {{AV_PIX_FMT_YUV440P, 0, 1, 3, 8, false}, "4 4 8 4 200 60 180", {200, 60, 180}},
      {{AV_PIX_FMT_GRAY8, 0, 0, 1, 8, false}, "4 4 8 4 200 60 180", {200}},
      {{AV_PIX_FMT_YUV420P10LE, 1, 1, 3, 10, false}, "4 4 8 4 200 60 180", {200, 60, 180}},
      {{AV_PIX_FMT_YUV422P10BE, 1, 0, 3, 10, true}, "4 4 8 4 invert", {}},
      {{AV_PIX_FMT_YUV444P16LE, 0, 0, 3, 16, false}, "4 4 8 4 invert", {}},
  };
  // GRAY8 has a single plane, so only its first fill value is checked.
  for (const auto &c : cases)
    check_box(c);
}

TEST(DrawboxHook, LeavesFormatsItDoesNotKnowAlone) {
  FrameHookList list;
  ASSERT_EQ(add_hook(list, drawbox + " 0 0 16 16 white"), 0);
  for (AVPixelFormat pix_fmt : {AV_PIX_FMT_RGB24, AV_PIX_FMT_NV12}) {
    // Both formats share one 768-byte buffer; the second plane starts 256 bytes in.
    std::vector<uint8_t> plane(16 * 16 * 3, 0x11);
    const std::vector<uint8_t> before = plane;
    const FrameHookPicture picture{{plane.data(), plane.data() + 16 * 16, nullptr, nullptr},
                                   {16 * 3, 16, 0, 0}};
    // A box covering the whole picture would change every byte, so an unchanged buffer shows
    // nothing was drawn.
    frame_hook_process(list.head, picture, pix_fmt, 16, 16, 0);
    EXPECT_EQ(plane, before) << "format " << pix_fmt;
  }
}

TEST(FrameHookProcess, RunsTheHooksInTheOrderTheyWereAdded) {
  test::TempDir dir;
  const std::string log_file = dir.file("frames.log");
  FrameHookList list;
  ASSERT_EQ(add_hook(list, drawbox + " 0 0 8 8 white"), 0);
  ASSERT_EQ(add_hook(list, drawbox + " 4 4 8 8 black"), 0);
  ASSERT_EQ(add_hook(list, framelog + " " + log_file), 0);

  TestPicture picture({AV_PIX_FMT_YUV420P, 1, 1, 3, 8, false}, 16, 12);
  const std::vector<int64_t> pts = {40000, 80000};
  for (int64_t p : pts)
    picture.process(list, p);

  // The white box spans 0 to 7 and the black one 4 to 11, so 6,6 lies in both and ends black
  // because the black hook ran later; 14,2 lies in neither.
  EXPECT_EQ(picture.get(0, 2, 2), 255u); // first box only
  EXPECT_EQ(picture.get(0, 6, 6), 0u);   // second box drawn over the first
  EXPECT_EQ(picture.get(0, 10, 10), 0u); // second box only
  EXPECT_EQ(picture.get(0, 14, 2), picture.original(0, 14, 2));
  std::ifstream lines(log_file);
  std::string line;
  // framelog keeps counting frames across calls, and each line carries that frame's pts.
  for (std::size_t i = 0; i < pts.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "frame " + std::to_string(i + 1) + " pts " + std::to_string(pts[i]) +
                        " 16x12 fmt " + std::to_string(AV_PIX_FMT_YUV420P));
  }
  // Exactly one line per processed picture.
  EXPECT_FALSE(std::getline(lines, line));
}

} // namespace
} // namespace tavelo
