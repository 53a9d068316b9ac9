// The component's one-shot timers on the Qt event loop, for tasks that run
// on the application thread.
#pragma once

#include "component/scheduler.h"

#include <QObject>

#include <memory>

namespace tavelo::app {

// Runs each posted action on the thread of the scheduler's own context
// object (the thread that created the scheduler) once its delay has passed.
// Actions still waiting when the scheduler is destroyed never run. Create and
// destroy it on the application thread; post_delayed may be called from any.
class QtScheduler final : public Scheduler {
public:
  QtScheduler();
  ~QtScheduler() override;
  QtScheduler(const QtScheduler &) = delete;
  QtScheduler &operator=(const QtScheduler &) = delete;

  void post_delayed(int delay_ms, std::function<void()> action) override;

private:
  std::unique_ptr<QObject> context_; // lives on the application thread
};

} // namespace tavelo::app
