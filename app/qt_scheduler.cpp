#include "qt_scheduler.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tavelo::app {

QtScheduler::QtScheduler() : context_(std::make_unique<QObject>()) {}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post_delayed(int delay_ms, std::function<void()> action) {
  if (!action) return;
  QObject *context = context_.get();
  const int delay = std::max(delay_ms, 0);
  // The timer is started from the context's own thread: a worker thread has
  // no event loop that could run it. Both the queued call and the timer are
  // dropped when the context goes away.
  QMetaObject::invokeMethod(
      context,
      [context, delay, action = std::move(action)]() mutable {
        QTimer::singleShot(delay, context, std::move(action));
      },
      Qt::QueuedConnection);
}

} // namespace tavelo::app
