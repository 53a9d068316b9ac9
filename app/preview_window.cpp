/*
 * Shows preview bitmaps in small tool windows on the application thread, for previewers that may
 * run on other threads. PreviewHost installs a factory that makes one QtPreviewer per request;
 * each previewer owns a PreviewLink sharing the host's PreviewCore. From a worker thread, a
 * previewer stores its bitmap in its link, queues paint_link on the host's context object and
 * waits on the core's condition variable. It returns once the paint is done or the host is gone,
 * so the bitmap stays valid while it is drawn. Closing a window marks its link closed, which makes
 * later updates return false.
 */
#include "preview_window.h"

#include "preview/bitmap.h"
#include "screen_fit.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QThread>
#include <QWindow>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tavelo::app {

struct PreviewLink;

// What the host and its previewers share.
struct PreviewCore {
  std::mutex mutex; // protects context and the fields of every link marked so
  // Signalled after each paint and when the host goes, waking previewers blocked in
  // update_preview.
  std::condition_variable painted;
  QObject *context = nullptr; // the host's object on the application thread; null once gone
  std::function<double(QSize)> display_aspect;   // application thread only
  std::vector<std::weak_ptr<PreviewLink>> links; // application thread only
};

// One previewer's state.
struct PreviewLink {
  // none: idle; pending: queued but not started; painting: the application thread is drawing;
  // done: drawing finished and the waiter may return.
  enum class Paint { none, pending, painting, done };

  explicit PreviewLink(std::shared_ptr<PreviewCore> owner) : core(std::move(owner)) {}

  const std::shared_ptr<PreviewCore> core;
  // Guarded by core->mutex:
  Paint paint = Paint::none;
  bool closed = false; // the user closed the window
  TBitmap *bitmap = nullptr;
  int64_t pts = 0;
  // Application thread only:
  QPointer<PreviewWindow> window;
};

namespace {

const QString key_preview_place = QStringLiteral("preview/place");

QSettings app_settings() {
  return QSettings(QSettings::UserScope, QStringLiteral("Tavelo"), QStringLiteral("Tavelo"));
}

// Where the last preview was put, else the screen's lower right corner.
void place_window(PreviewWindow &window) {
  const QScreen *screen = window.screen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QVariant saved = app_settings().value(key_preview_place);
  QPoint place = available.bottomRight() - QPoint(window.width(), window.height()) -
                 QPoint(24, 48); // room for the frame
  // A saved place takes precedence over the corner. Either one is passed through fit_on_screen
  // against the available area before the move.
  if (saved.canConvert<QPoint>() && saved.isValid()) place = saved.toPoint();
  window.move(fit_on_screen(QRect(place, window.size()), available).topLeft());
}

void build_window(const std::shared_ptr<PreviewLink> &link, QSize size) {
  const auto &aspect = link->core->display_aspect;
  auto *window = new PreviewWindow(size, aspect ? aspect(size) : 0);
  // The callback holds only a weak pointer, so a window that outlives its previewer neither keeps
  // the link alive nor touches a freed one.
  window->on_closed = [weak = std::weak_ptr<PreviewLink>(link)] {
    if (auto alive = weak.lock()) {
      std::lock_guard lock(alive->core->mutex);
      alive->closed = true;
    }
  };
  place_window(*window);
  link->window = window;
  auto &links = link->core->links;
  // Expired links are pruned where links grows, so the list stays bounded by the live previewers.
  std::erase_if(links, [](const std::weak_ptr<PreviewLink> &weak) { return weak.expired(); });
  links.push_back(link);
  window->show();
}

// Draws the bitmap in the link's window, building the window on first use
// (application thread; the bitmap's owner waits meanwhile).
void draw(const std::shared_ptr<PreviewLink> &link, TBitmap &bitmap, int64_t pts) {
  // Holds the bitmap's canvas lock while its bits are read; a bitmap without bits is skipped.
  std::lock_guard canvas(bitmap.canvas_lock());
  if (!bitmap.bits()) return;
  // The QImage wraps the bits without copying. show_picture paints them into the window's own
  // canvas before the lock is released, so the window keeps no reference to the bitmap.
  const QImage picture(bitmap.bits(), bitmap.width(), bitmap.height(), bitmap.bytes_per_line(),
                       QImage::Format_BGR888);
  if (!link->window) build_window(link, picture.size());
  link->window->show_picture(picture, QString::fromStdString(format_preview_time(pts)));
}

// The queued half of update_preview.
void paint_link(const std::shared_ptr<PreviewLink> &link) {
  PreviewCore &core = *link->core;
  TBitmap *bitmap = nullptr;
  int64_t pts = 0;
  {
    std::lock_guard lock(core.mutex);
    // Returns if the request is no longer pending, for instance when a direct draw or another
    // paint already handled it.
    if (link->paint != PreviewLink::Paint::pending) return;
    link->paint = PreviewLink::Paint::painting;
    // A closed window is not drawn to, but the state still reaches done so the waiter wakes.
    if (!link->closed) bitmap = link->bitmap;
    pts = link->pts;
  }
  // Draws without the core mutex, so other previewers and the window's close callback, which takes
  // that mutex, are not blocked.
  if (bitmap) draw(link, *bitmap, pts);
  {
    std::lock_guard lock(core.mutex);
    link->paint = PreviewLink::Paint::done;
  }
  core.painted.notify_all();
}

class QtPreviewer final : public TPreviewer {
public:
  explicit QtPreviewer(std::shared_ptr<PreviewCore> core)
      : link_(std::make_shared<PreviewLink>(std::move(core))) {}

  // Closes the window later on the application thread; never waits.
  ~QtPreviewer() override {
    std::lock_guard lock(link_->core->mutex);
    // Once the host is gone, its destructor has already deleted the windows it knew of, so nothing
    // is queued.
    if (!link_->core->context) return;
    QMetaObject::invokeMethod(
        link_->core->context, [link = link_] { delete link->window.data(); }, Qt::QueuedConnection);
  }

  bool update_preview(TBitmap &bitmap, int32_t, int64_t pts) override {
    PreviewCore &core = *link_->core;
    std::unique_lock lock(core.mutex);
    if (link_->closed || !core.context) return false;
    // On the application thread itself, a queued paint could not run while this call waits, so it
    // draws directly.
    if (QThread::currentThread() == core.context->thread()) {
      const bool closed = link_->closed;
      lock.unlock();
      if (!closed) draw(link_, bitmap, pts);
      return !closed;
    }
    link_->bitmap = &bitmap;
    link_->pts = pts;
    link_->paint = PreviewLink::Paint::pending;
    QMetaObject::invokeMethod(
        core.context, [link = link_] { paint_link(link); }, Qt::QueuedConnection);
    // A host that goes away never paints; one that paints finishes first.
    core.painted.wait(lock, [&] {
      // Done, or host gone while no paint is in progress; a painting state keeps the waiter until
      // drawing finishes.
      return link_->paint == PreviewLink::Paint::done ||
             (!core.context && link_->paint != PreviewLink::Paint::painting);
    });
    // Clearing the state and the pointer before returning means no later paint_link can reach the
    // caller's bitmap.
    link_->paint = PreviewLink::Paint::none;
    link_->bitmap = nullptr;
    return !link_->closed && core.context;
  }

private:
  std::shared_ptr<PreviewLink> link_;
};

} // namespace

// ---- PreviewWindow ----------------------------------------------------------

PreviewWindow::PreviewWindow(QSize picture_size, double display_aspect)
    : QWidget(nullptr,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      canvas_(picture_size, QImage::Format_RGB888) {
  // Delete-on-close triggers closeEvent, which reports the close to the link before the window is
  // freed.
  setAttribute(Qt::WA_DeleteOnClose);
  // paintEvent covers the whole widget with the canvas, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("PreviewWindow"));
  // The window stays black until the first picture arrives.
  canvas_.fill(Qt::black);
  const QScreen *screen = this->screen();
  resize(preview_size(picture_size, display_aspect,
                      screen ? screen->availableGeometry().size() : QSize()));
}

void PreviewWindow::show_picture(const QImage &picture, const QString &caption) {
  setWindowTitle(caption);
  {
    QPainter painter(&canvas_);
    painter.drawImage(0, 0, picture);
  }
  update();
}

void PreviewWindow::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  // At the same size the canvas is drawn one to one; otherwise it is scaled smoothly to fill the
  // window.
  if (size() == canvas_.size()) return painter.drawImage(0, 0, canvas_);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), canvas_);
}

void PreviewWindow::moveEvent(QMoveEvent *event) {
  QWidget::moveEvent(event);
  // Saves only while visible, so place_window's move before show is not written back.
  if (isVisible()) app_settings().setValue(key_preview_place, pos());
}

void PreviewWindow::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // The window system moves the window when it can; otherwise it follows the
  // pointer until the button is released.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  // Fallback drag: the offset from the frame's corner keeps the grabbed point under the pointer.
  dragging_ = true;
  drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void PreviewWindow::mouseMoveEvent(QMouseEvent *event) {
  if (!dragging_) return QWidget::mouseMoveEvent(event);
  move(event->globalPosition().toPoint() - drag_offset_);
}

void PreviewWindow::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}

void PreviewWindow::closeEvent(QCloseEvent *event) {
  // std::exchange clears on_closed before calling it, so a repeated close event does not report
  // twice.
  if (on_closed) std::exchange(on_closed, nullptr)();
  event->accept();
}

// ---- PreviewHost ------------------------------------------------------------

PreviewHost::PreviewHost() : core_(std::make_shared<PreviewCore>()) {
  // Created on the constructing thread; update_preview compares the current thread with this
  // object's thread to choose between drawing directly and queuing.
  core_->context = new QObject;
  set_previewer_factory([core = core_]() -> std::unique_ptr<TPreviewer> {
    return std::make_unique<QtPreviewer>(core);
  });
}

PreviewHost::~PreviewHost() {
  // No new previewers are made once teardown starts; existing ones keep the core alive through
  // their links.
  set_previewer_factory(nullptr);
  // The windows are collected first, while the links still point at them.
  const std::vector<PreviewWindow *> open_windows = windows();
  QObject *context = nullptr;
  {
    std::lock_guard lock(core_->mutex);
    // Context is nulled under the mutex and then broadcast, so waiting previewers see the host
    // gone and return false.
    context = std::exchange(core_->context, nullptr);
  }
  core_->painted.notify_all();
  delete context; // drops the paints and closings still queued
  for (PreviewWindow *window : open_windows)
    delete window;
  // Clears the links after the windows are deleted; previewers still hold their own links through
  // shared pointers.
  core_->links.clear();
}

void PreviewHost::set_display_aspect(std::function<double(QSize)> display_aspect) {
  core_->display_aspect = std::move(display_aspect);
}

std::vector<PreviewWindow *> PreviewHost::windows() const {
  std::vector<PreviewWindow *> result;
  for (const auto &weak : core_->links)
    if (auto link = weak.lock(); link && link->window) result.push_back(link->window.data());
  return result;
}

} // namespace tavelo::app
