// The preview window: a small tool window that shows the latest output
// picture of a task, with its time stamp in the caption. It is at most a
// third of the screen each way, keeps the pictures' display aspect, and
// opens where the last one was put (first at the screen's lower right, away
// from the main window's buttons).
//
// The engine asks for previews on its worker threads; the windows live on
// the application thread. A PreviewHost, made on the application thread,
// installs the previewer factory; each previewer hands its pictures to the
// host's thread and waits until they are painted. Destroying the host ends
// every such wait (the previewers then report the preview as closed), so the
// application never waits for a worker that waits for the application.
#pragma once

#include "preview/previewer.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <memory>

namespace tavelo::app {

struct PreviewCore;

// The window itself (application thread). Its canvas is the size of the
// first picture and stays so; the window shows it scaled to preview_size and
// can be dragged by any point of the picture.
class PreviewWindow final : public QWidget {
  Q_OBJECT
public:
  explicit PreviewWindow(QSize picture_size, double display_aspect = 0);

  // Draws picture at (0, 0) over the previous one and sets the caption.
  void show_picture(const QImage &picture, const QString &caption);
  const QImage &canvas() const { return canvas_; }

  // Called once when the user closes the window.
  std::function<void()> on_closed;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void moveEvent(QMoveEvent *event) override;

private:
  QImage canvas_;
  QPoint drag_offset_; // from the pointer to the window's corner while dragging
  bool dragging_ = false;
};

// Owns the previews of the application thread and installs the factory that
// makes them (one at a time: a second host replaces the first's factory).
class PreviewHost final {
public:
  PreviewHost();
  ~PreviewHost();
  PreviewHost(const PreviewHost &) = delete;
  PreviewHost &operator=(const PreviewHost &) = delete;

  // The windows currently shown (application thread).
  std::vector<PreviewWindow *> windows() const;

  // Tells the display aspect (width over height) of the pictures of a size,
  // 0 for square pixels; asked on the application thread when a window is
  // made.
  void set_display_aspect(std::function<double(QSize picture)> display_aspect);

private:
  std::shared_ptr<PreviewCore> core_;
};

} // namespace tavelo::app
