// The whole engine on damaged media: the fuzz bytes become the input file,
// which is converted to a temporary output in one of four ways (chosen by the
// input's size modulo 4): re-encoded to a small AVI, re-encoded to Matroska
// with its subtitles, stream-copied to Matroska, or its sound alone to WAV.
//
// Each run is bounded: option t=1 and a frame limit, and a watchdog thread
// that raises the engine's stop flag after a few seconds. A run that has not
// ended some time after the stop is a hang: the watchdog stops the process
// and libFuzzer keeps the input. A run must end terminated, and a failed one
// with a message.
#include "engine/engine.h"
#include "fuzz_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tavelo;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto stop_after = 5s;
constexpr auto hang_after_stop = 20s;

// Raises the stop flag of the engine it watches once its time is up.
class Watchdog {
public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard hold(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void arm(RIveruzUVazud &engine) {
    std::lock_guard hold(mutex_);
    engine_ = &engine;
    deadline_ = Clock::now() + stop_after;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard hold(mutex_);
    engine_ = nullptr;
    changed_.notify_all();
  }

private:
  void watch() {
    std::unique_lock hold(mutex_);
    while (!quit_) {
      if (!engine_) {
        changed_.wait(hold);
        continue;
      }
      RIveruzUVazud *watched = engine_;
      if (changed_.wait_until(hold, deadline_, [&] { return quit_ || engine_ != watched; }))
        continue;
      watched->request_stop();
      if (changed_.wait_until(hold, deadline_ + hang_after_stop,
                              [&] { return quit_ || engine_ != watched; }))
        continue;
      fuzz::fail("the run did not end after its stop flag was raised");
    }
  }

  std::mutex mutex_; // protects engine_, deadline_ and quit_
  std::condition_variable changed_;
  RIveruzUVazud *engine_ = nullptr;
  Clock::time_point deadline_;
  bool quit_ = false;
  std::thread thread_;
};

struct Way {
  const char *output;
  std::vector<std::pair<std::string, std::string>> options;
};

const Way ways[] = {
    {"out.avi", {{"s", "64x48"}, {"acodec", "mp2"}}},
    {"out.mkv", {{"vcodec", "mpeg4"}, {"acodec", "mp2"}, {"scodec", "ass"}}},
    {"copy.mkv", {{"vcodec", "copy"}, {"acodec", "copy"}, {"scodec", "copy"}}},
    {"out.wav", {{"vn", ""}}},
};

Watchdog *watchdog = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::bind_libraries_or_die();
  static Watchdog dog;
  watchdog = &dog;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzz::scratch_file("input");
  fuzz::write_file(input, data, size);
  const Way &way = ways[size % 4];
  const std::string output = fuzz::scratch_file(way.output);

  RIveruzUVazud engine;
  engine.prepare_task();
  if (!engine.open_input_file(input)) {
    if (engine.last_error.empty()) fuzz::fail("an input refused without a reason");
    return 0;
  }
  try {
    engine.set_option("t", "1");
    engine.set_option("vframes", "40");
    for (const auto &[name, value] : way.options)
      engine.set_option(name, value);
  } catch (const FFMpegException &e) {
    fuzz::fail(std::string("a fixed option was refused: ") + e.what());
  }
  if (!engine.open_output_file(output)) {
    if (engine.last_error.empty()) fuzz::fail("an output refused without a reason");
    return 0;
  }
  watchdog->arm(engine);
  engine.start_task(false, tpNormal);
  watchdog->disarm();
  if (!engine.terminated || engine.running) fuzz::fail("the run returned without terminating");
  if (engine.failed && engine.error_message.empty()) fuzz::fail("a failed run without a message");
  if (engine.failed && engine.finished) fuzz::fail("a run both finished and failed");
  std::remove(output.c_str());
  return 0;
}
