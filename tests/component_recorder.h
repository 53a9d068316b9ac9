// Records the events of a component, from whatever thread raises them, so a
// test can wait for a state and then check order, threads and values.
#pragma once

#include "component/zorvex.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::test {

// One record per raised event. Fields a kind does not use keep their defaults, and index -1 is
// also what a line from no task and the batch end carry.
struct RecordedEvent {
  enum Kind { log, progress, terminate, hook } kind = log;
  int32_t index = -1;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
  // Copied from OnTerminate's finished and failed arguments.
  bool finished = false, exception = false;
  TLogLevel level = llQuiet;
  std::string text; // log line or termination message
  // The frame number from progress and hook events.
  int32_t frame = 0;
};

// A thread-safe list of events. Handlers may add from worker threads while a test reads copies or
// waits on the condition variable.
class EventRecorder {
public:
  using Events = std::vector<RecordedEvent>;
  using HookExtra = std::function<void(int32_t index, int32_t frame)>;

  // Assigns all five events; on_hook, when given, runs after each hook is
  // recorded (without any lock of the recorder).
  void attach(TCustomZorvex &zorvex, HookExtra on_hook = nullptr) {
    // Every handler captures this, so the recorder must outlive any call the component still makes
    // to them.
    zorvex.OnLog = [this](int32_t index, TLogLevel level, const std::string &message) {
      add({RecordedEvent::log, index, {}, {}, false, false, level, message, 0});
    };
    zorvex.OnProgress = [this](int32_t index, int32_t frame, int32_t, int32_t, float, float,
                               int64_t, int32_t) {
      add({RecordedEvent::progress, index, {}, {}, false, false, llQuiet, {}, frame});
    };
    zorvex.OnTerminate = [this](int32_t index, bool finished, bool failed,
                                const std::string &message) {
      add({RecordedEvent::terminate, index, {}, {}, finished, failed, llQuiet, message, 0});
    };
    // The bitmap and the two bool out-parameters are left untouched, so the hook changes nothing
    // about the frame.
    zorvex.OnCustomHook = [this, on_hook](int32_t index, TBitmap &, int32_t frame, int64_t, bool &,
                                          bool &) {
      add({RecordedEvent::hook, index, {}, {}, false, false, llQuiet, {}, frame});
      // Runs after add has released the mutex, so an on_hook that blocks does not stop other
      // threads from recording.
      if (on_hook) on_hook(index, frame);
    };
  }

  // Thread and time are stamped on the raising thread before locking. The order in events_ is the
  // order in which the lock was taken.
  void add(RecordedEvent event) {
    event.thread = std::this_thread::get_id();
    event.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The predicate runs under the mutex, once at the start and again after each add. The result is
  // false if it still fails when the limit expires.
  bool wait_for(const std::function<bool(const Events &)> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // The batch end is the termination event with index -1.
  bool wait_for_batch_end(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for(
        [](const Events &events) { return count(events, RecordedEvent::terminate, -1) > 0; },
        limit);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Returns a copy, so callers can inspect it without holding the mutex.
  Events events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static int count(const Events &events, RecordedEvent::Kind kind, int32_t index) {
    int n = 0;
    for (const RecordedEvent &e : events)
      n += e.kind == kind && e.index == index;
    return n;
  }
  // Position of the first event of the kind for the index, or -1.
  static int first(const Events &events, RecordedEvent::Kind kind, int32_t index) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == kind && events[i].index == index) return static_cast<int>(i);
    return -1;
  }
  static std::vector<RecordedEvent> of_kind(const Events &events, RecordedEvent::Kind kind) {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent &e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
};

} // namespace tavelo::test
