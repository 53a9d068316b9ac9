/*
 * Keeps posted actions in an unsorted vector under one mutex. post_delayed adds an entry and
 * signals, and take_due removes the earliest due entry. run_due and run_until_idle call take_due
 * again and again on the pumping thread, running each action with the mutex released.
 */
#include "component/scheduler.h"

#include <algorithm>

namespace tavelo {

void ManualScheduler::post_delayed(int delay_ms, std::function<void()> action) {
  if (!action) return;
  // Negative delays count as zero, so post_delayed(-5, f) is due at once.
  const auto due = Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0));
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{due, next_order_++, std::move(action)});
  // Wakes run_until_idle so it can recompute its wait for a possibly earlier due time.
  posted_.notify_all();
}

bool ManualScheduler::take_due(Clock::time_point now, std::function<void()> &action) {
  std::lock_guard lock(mutex_);
  auto earliest =
      std::min_element(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
        // Equal due times fall back to the posting counter, which keeps posting order.
        return a.due != b.due ? a.due < b.due : a.order < b.order;
      });
  if (earliest == entries_.end() || earliest->due > now) return false;
  action = std::move(earliest->action);
  entries_.erase(earliest);
  return true;
}

int ManualScheduler::run_due() {
  int ran = 0;
  std::function<void()> action;
  // The actions run without the lock: they may post further actions.
  while (take_due(Clock::now(), action)) {
    action();
    // Releases the action's captures before the next take.
    action = nullptr;
    ++ran;
  }
  return ran;
}

int ManualScheduler::run_until_idle(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int ran = 0;
  while (true) {
    ran += run_due();
    std::unique_lock lock(mutex_);
    if (entries_.empty() || Clock::now() >= deadline) return ran;
    auto earliest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry &a, const Entry &b) { return a.due < b.due; });
    posted_.wait_until(lock, std::min(earliest->due, deadline));
  }
}

std::size_t ManualScheduler::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ManualScheduler::Clock::time_point ManualScheduler::next_due() const {
  std::lock_guard lock(mutex_);
  auto due = Clock::time_point::max();
  for (const Entry &entry : entries_)
    due = std::min(due, entry.due);
  return due;
}

} // namespace tavelo
