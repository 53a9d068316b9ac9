// The preview window: built on the application thread from a worker's
// pictures, sized once, captioned with the time stamp, dragged by any point,
// switched off when closed, and never leaving a worker waiting.
#include "app_test_support.h"
#include "preview_window.h"

#include "preview/bitmap.h"

#include <QApplication>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

using namespace tavelo;
using namespace tavelo::app;

namespace {

void fill(TBitmap &bitmap, uint8_t blue, uint8_t green, uint8_t red) {
  for (int y = 0; y < bitmap.height(); ++y)
    for (int x = 0; x < bitmap.width(); ++x) {
      uint8_t *p = bitmap.ScanLine(y) + x * 3;
      p[0] = blue, p[1] = green, p[2] = red;
    }
}

// Calls update_preview on a worker thread while the application thread
// keeps its event loop going; returns what the call returned.
bool update_from_worker(TPreviewer &previewer, TBitmap &bitmap, int64_t pts) {
  auto result =
      std::async(std::launch::async, [&] { return previewer.update_preview(bitmap, 1, pts); });
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents();
  return result.get();
}

} // namespace

class PreviewTest : public QObject {
  Q_OBJECT
  QTemporaryDir settings_dir_;

private Q_SLOTS:
  void initTestCase() { apptest::use_temporary_settings(settings_dir_); }
  void init() { QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo")).clear(); }

  void no_host_no_previewer() { QVERIFY(!create_previewer()); }

  void shows_a_workers_picture() {
    PreviewHost host;
    std::unique_ptr<TPreviewer> previewer = create_previewer();
    QVERIFY(previewer);
    TBitmap bitmap(64, 48);
    fill(bitmap, 255, 0, 0); // blue
    QVERIFY(update_from_worker(*previewer, bitmap, 1500000));
    QCOMPARE(host.windows().size(), size_t(1));
    PreviewWindow *window = host.windows()[0];
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(64, 48));
    QCOMPARE(window->windowTitle(), QStringLiteral("00:00:01.050"));
    QCOMPARE(window->canvas().pixelColor(10, 10), QColor(0, 0, 255));
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(flags.testFlag(Qt::Tool));
    QVERIFY(!flags.testFlag(Qt::WindowStaysOnTopHint)); // other windows may cover it

    // Sized once: a larger picture is drawn at (0, 0) into the same window.
    TBitmap larger(80, 60);
    fill(larger, 0, 0, 255); // red
    QVERIFY(update_from_worker(*previewer, larger, 3723456789));
    QCOMPARE(host.windows().size(), size_t(1));
    QCOMPARE(window->size(), QSize(64, 48));
    QCOMPARE(window->windowTitle(), QStringLiteral("01:02:03.045"));
    QCOMPARE(window->canvas().pixelColor(63, 47), QColor(255, 0, 0));

    // A smaller one leaves the rest of the last picture.
    TBitmap smaller(8, 8);
    fill(smaller, 0, 255, 0);
    QVERIFY(update_from_worker(*previewer, smaller, 0));
    QCOMPARE(window->canvas().pixelColor(2, 2), QColor(0, 255, 0));
    QCOMPARE(window->canvas().pixelColor(20, 20), QColor(255, 0, 0));
  }

  // A large picture gets a third of the screen, in its display aspect, away
  // from the screen's upper left where the main window's buttons are; the
  // next preview opens where this one was put.
  void small_and_where_it_was_put() {
    PreviewHost host;
    host.set_display_aspect([](QSize picture) { return picture.width() == 720 ? 16.0 / 9 : 0; });
    std::unique_ptr<TPreviewer> previewer = create_previewer();
    TBitmap bitmap(720, 576);
    QVERIFY(update_from_worker(*previewer, bitmap, 0));
    PreviewWindow *window = host.windows()[0];
    const QRect screen = window->screen()->availableGeometry();
    QVERIFY(window->width() <= screen.width() / 3 && window->height() <= screen.height() / 3);
    QVERIFY2(std::abs(double(window->width()) / window->height() - 16.0 / 9) < 0.02,
             qPrintable(QStringLiteral("%1x%2").arg(window->width()).arg(window->height())));
    QVERIFY(window->x() > screen.width() / 2 && window->y() > screen.height() / 2);
    QVERIFY(screen.contains(window->frameGeometry()));
    window->move(40, 60);
    std::thread([&] { previewer.reset(); }).join();
    QTRY_VERIFY(host.windows().empty());
    std::unique_ptr<TPreviewer> next = create_previewer();
    TBitmap small(64, 48);
    QVERIFY(update_from_worker(*next, small, 0));
    QCOMPARE(host.windows()[0]->pos(), QPoint(40, 60));
  }

  void closing_switches_it_off() {
    PreviewHost host;
    std::unique_ptr<TPreviewer> previewer = create_previewer();
    TBitmap bitmap(32, 32);
    QVERIFY(update_from_worker(*previewer, bitmap, 0));
    QVERIFY(host.windows()[0]->close());
    QVERIFY(!update_from_worker(*previewer, bitmap, 40000));
    QVERIFY(!update_from_worker(*previewer, bitmap, 80000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(host.windows().empty()); // and no new one
  }

  void freeing_the_previewer_closes_the_window() {
    PreviewHost host;
    std::unique_ptr<TPreviewer> previewer = create_previewer();
    TBitmap bitmap(32, 32);
    QVERIFY(update_from_worker(*previewer, bitmap, 0));
    QPointer<PreviewWindow> window = host.windows()[0];
    std::thread([&] { previewer.reset(); }).join();
    QTRY_VERIFY(window.isNull());
  }

  void the_host_ends_a_waiting_worker() {
    std::atomic<bool> returned{false};
    bool result = true;
    std::thread worker;
    {
      PreviewHost host;
      std::shared_ptr<TPreviewer> previewer = create_previewer();
      worker = std::thread([&, previewer] {
        TBitmap picture(16, 16);
        result = previewer->update_preview(picture, 1, 0);
        returned = true;
      });
      QTest::qSleep(100); // the worker now waits for a paint that never comes
      QVERIFY(!returned);
    } // no event loop ran: the host's end must release the worker
    worker.join();
    QVERIFY(returned);
    QVERIFY(!result);
    QCoreApplication::processEvents();
  }

  void painting_on_the_application_thread() {
    PreviewHost host;
    std::unique_ptr<TPreviewer> previewer = create_previewer();
    TBitmap bitmap(20, 10);
    fill(bitmap, 0, 0, 200);
    QVERIFY(previewer->update_preview(bitmap, 1, 2000000));
    QCOMPARE(host.windows().size(), size_t(1));
    QCOMPARE(host.windows()[0]->windowTitle(), QStringLiteral("00:00:02.000"));
    QCOMPARE(host.windows()[0]->canvas().pixelColor(5, 5), QColor(200, 0, 0));
  }

  void dragged_by_any_point() {
    PreviewWindow window(QSize(100, 80));
    window.move(200, 150);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint start = window.pos();
    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, QPoint(70, 60));
    QTest::mouseMove(&window, QPoint(100, 90));
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 90));
    QTRY_COMPARE(window.pos(), start + QPoint(30, 30));
    QTest::mouseMove(&window, QPoint(10, 10)); // the button is up: no move
    QCOMPARE(window.pos(), start + QPoint(30, 30));
  }
};

TAVELO_APP_TEST_MAIN(PreviewTest)
#include "app_preview_test.moc"
