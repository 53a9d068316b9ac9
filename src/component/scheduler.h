// One-shot timers of the application thread.
//
// Tasks that run without worker threads are started from the application's
// own thread, a little after the call that asked for them. The component does
// not own a message loop: it hands the start to a Scheduler, which runs it on
// the application thread once the delay has passed. A window toolkit installs
// a scheduler built on its own timers; a console program uses ManualScheduler
// and pumps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tavelo {

class Scheduler {
public:
  virtual ~Scheduler() = default;
  // Runs action once on the application thread, no sooner than delay_ms
  // milliseconds from now. May be called from any thread.
  virtual void post_delayed(int delay_ms, std::function<void()> action) = 0;
};

// A scheduler without a message loop: whoever owns the application thread
// calls run_due() or run_until_idle(), and the due actions run inside that
// call, in the order of their due times (posting order for equal times).
class ManualScheduler final : public Scheduler {
public:
  using Clock = std::chrono::steady_clock;

  void post_delayed(int delay_ms, std::function<void()> action) override;

  // Runs every action that is due now, including actions that the ones run
  // post with no delay. Returns how many ran.
  int run_due();
  // Waits for and runs actions until none is left or the limit has passed.
  // Returns how many ran.
  int run_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t pending() const;
  // The due time of the earliest action; Clock::time_point::max() when none.
  Clock::time_point next_due() const;

private:
  struct Entry {
    Clock::time_point due;
    uint64_t order = 0;
    std::function<void()> action;
  };
  // Takes the earliest entry that is due by now, if any.
  bool take_due(Clock::time_point now, std::function<void()> &action);

  mutable std::mutex mutex_; // protects entries_ and next_order_
  std::condition_variable posted_;
  std::vector<Entry> entries_;
  uint64_t next_order_ = 0;
};

} // namespace tavelo
