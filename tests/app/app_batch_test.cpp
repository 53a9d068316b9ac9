// Whole batches through the window: three files to the end, a file that
// fails and is tried again, Stop during the second file and a second Start,
// closing the window while it converts, the preview window and runs on the
// application thread.
#include "app_test_support.h"
#include "option_dialog.h"
#include "preview_window.h"
#include "ui_main_window.h"

#include "support/media_generator.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QMenu>
#include <QProgressBar>
#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <memory>

using namespace tavelo;
using namespace tavelo::app;
using apptest::cell;
using apptest::enabled_buttons;
using apptest::QuietWindow;

namespace {

constexpr int colProgress = 4;
constexpr int batch_timeout_ms = 240000;

bool batch_ended(MainWindow &w) {
  return w.ui().btnClear->isEnabled() && !w.ui().btnStop->isEnabled() &&
         !w.ui().btnPause->isEnabled() && !w.ui().btnResume->isEnabled();
}

// The ids of this process's threads, without Qt's own pooled helpers.
QSet<QString> own_threads() {
  QSet<QString> ids;
  for (const QString &id :
       QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
    if (comm.open(QIODevice::ReadOnly) && !comm.readAll().startsWith("Thread (pooled)")) ids << id;
  }
  return ids;
}

// The files of a folder this process still has open.
QStringList open_files_in(const QString &folder) {
  QStringList open;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && QString::fromStdString(target.string()).startsWith(folder))
      open << QString::fromStdString(target.string());
  }
  return open;
}

// A popup menu entry by its name.
QAction *ui_action(MainWindow &w, const QString &name) {
  for (QAction *action : w.popup_menu().actions())
    if (action->objectName() == name) return action;
  return nullptr;
}

QList<PreviewWindow *> preview_windows() {
  QList<PreviewWindow *> found;
  for (QWidget *widget : QApplication::topLevelWidgets())
    if (auto *preview = qobject_cast<PreviewWindow *>(widget)) found << preview;
  return found;
}

} // namespace

class BatchTest : public QObject {
  Q_OBJECT
  QTemporaryDir settings_dir_;
  QTemporaryDir media_;
  QStringList short_clips_; // one second each
  QStringList long_clips_;  // ten seconds at 640x480

  // Converts the first long clip with the preview on; true once a preview
  // window is there or the batch has ended.
  bool start_with_preview(MainWindow &w) {
    w.ui().mnuPreview->setChecked(true);
    w.add_files(long_clips_.mid(0, 1));
    w.ui().btnStart->click();
    return QTest::qWaitFor([&] { return !preview_windows().isEmpty() || batch_ended(w); },
                           batch_timeout_ms);
  }

private Q_SLOTS:
  void initTestCase() {
    apptest::use_temporary_settings(settings_dir_);
    QVERIFY2(apptest::load_libraries(), "the media libraries are needed");
    for (const char *name : {"first.avi", "second.avi", "third.avi"})
      short_clips_ << apptest::write_clip(media_, QString::fromLatin1(name));
    for (const char *name : {"long1.avi", "long2.avi", "long3.avi"})
      long_clips_ << apptest::write_clip(media_, QString::fromLatin1(name), 10, 640, 480);
  }

  void init() {
    QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo")).clear();
    for (const QString &name : QDir(media_.path()).entryList({QStringLiteral("*_(new*")}))
      QVERIFY(QFile::remove(media_.filePath(name)));
  }

  void three_files_end_complete_data() {
    QTest::addColumn<int>("at_once");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("all at once") << 3;
  }
  void three_files_end_complete() {
    QFETCH(int, at_once);
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.ui().spnFilesAtOnce->setValue(at_once);
    w.add_files(short_clips_);
    QCOMPARE(w.row_count(), 3);
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    for (int row = 0; row < 3; ++row) {
      QCOMPARE(cell(w, row, colProgress), QStringLiteral("Done"));
      QVERIFY(w.row_marked(row));
      const test::ProbedFile output = test::probe_file(w.row_output_file(row).toStdString());
      QCOMPARE(output.streams.size(), size_t(2));
      QCOMPARE(output.streams[0].codec, std::string("mpeg4"));
      QCOMPARE(output.streams[0].width, 320);
      QCOMPARE(output.streams[1].codec, std::string("aac"));
      QVERIFY(output.seconds > 0.8);
    }
    QVERIFY(recorder.messages.empty());
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnRemove", "btnClear", "btnWebSite"}));
    QCOMPARE(w.zorvex().TaskCount(), 0);
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 3 of 3 files done"));
    QCOMPARE(w.overall_bar().value(), 100);
    w.ui().btnClear->click();
    QCOMPARE(w.ui().lvFiles->rowCount(), 0);
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnWebSite"}));
  }

  // The second file is gone when its turn comes: it fails when it is opened
  // again. It says so on its row, the others go on; after the batch a file
  // is added, the failed one tried again, and Start converts only those two.
  void a_failing_file_does_not_end_the_batch() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    const QString gone = media_.filePath(QStringLiteral("gone.avi"));
    QVERIFY(QFile::copy(short_clips_[1], gone));
    for (const QString &clip : {short_clips_[0], gone, short_clips_[2]})
      w.add_files({clip});
    QCOMPARE(w.row_count(), 3);
    QVERIFY(QFile::remove(gone));
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QVERIFY(recorder.messages.empty());
    QVERIFY(!w.row_marked(1));
    QVERIFY2(cell(w, 1, colProgress).startsWith("Failed: "), qPrintable(cell(w, 1, colProgress)));
    for (int row : {0, 2}) {
      QCOMPARE(cell(w, row, colProgress), QStringLiteral("Done"));
      QVERIFY(w.row_marked(row));
    }
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 2 of 3 files done, 1 failed"));
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnRemove", "btnClear", "btnWebSite"}));

    const QDateTime first_written = QFileInfo(w.row_output_file(0)).lastModified();
    w.add_files({long_clips_[0]});
    QCOMPARE(w.row_count(), 4);
    QCOMPARE(cell(w, 3, colProgress), QStringLiteral("Waiting"));
    w.ui().lvFiles->setCurrentCell(1, 0);
    w.PopupMenu1Popup();
    QAction *retry = ui_action(w, "mnuRetry");
    QVERIFY(retry && retry->isEnabled());
    w.ui().lvFiles->setCurrentCell(0, 0);
    w.PopupMenu1Popup();
    QVERIFY(!retry->isEnabled()); // a file done is not converted again
    w.ui().lvFiles->setCurrentCell(1, 0);
    w.PopupMenu1Popup();
    retry->trigger();
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Waiting"));
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QVERIFY(cell(w, 1, colProgress).startsWith("Failed: ")); // still gone: it fails again
    QCOMPARE(cell(w, 3, colProgress), QStringLiteral("Done"));
    QVERIFY(QFileInfo::exists(w.row_output_file(3)));
    QCOMPARE(QFileInfo(w.row_output_file(0)).lastModified(), first_written);
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 3 of 4 files done, 1 failed"));
    // Remove works on finished rows.
    w.ui().lvFiles->setCurrentCell(0, 0);
    w.ui().btnRemove->click();
    QCOMPARE(w.row_count(), 3);
    QVERIFY(cell(w, 0, colProgress).startsWith("Failed: "));
  }

  void stop_during_the_second_of_three() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.zorvex().SetProgressInterval(100);
    w.add_files(long_clips_);
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.row_state(1) == MainWindow::RowState::converting, batch_timeout_ms);
    w.ui().btnStop->click();
    QCOMPARE(enabled_buttons(w), (QStringList{"btnPause", "btnWebSite"}));
    QVERIFY(w.overall_label().text().startsWith("Stopping: "));
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("Done"));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Stopped: partial output kept"));
    QVERIFY(w.row_output_file(1).endsWith(".partial"));
    QVERIFY(QFileInfo::exists(w.row_output_file(1)));
    QCOMPARE(cell(w, 2, colProgress), QStringLiteral("Waiting")); // it never began
    QVERIFY(w.row_marked(0) && w.row_marked(1));                  // stopped is no error
    QVERIFY(recorder.messages.empty());
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 1 of 3 files done, 1 stopped"));
    QVERIFY(w.overall_bar().value() < 100);
    // Start converts the file that waits, and only that one.
    QCOMPARE(enabled_buttons(w),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Stopped: partial output kept"));
    QCOMPARE(cell(w, 2, colProgress), QStringLiteral("Done"));
    QVERIFY(QFileInfo::exists(w.row_output_file(2)));
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 2 of 3 files done, 1 stopped"));
    // The stopped file tried again: a new output, the partial one kept.
    const QString partial = w.row_output_file(1);
    w.ui().lvFiles->setCurrentCell(1, 0);
    w.PopupMenu1Popup();
    ui_action(w, "mnuRetry")->trigger();
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Done"));
    QVERIFY2(w.row_output_file(1).endsWith("long2_(new_1)_ipod.mp4"),
             qPrintable(w.row_output_file(1)));
    QVERIFY(QFileInfo::exists(w.row_output_file(1)) && QFileInfo::exists(partial));
  }

  void closing_during_a_conversion() {
    apptest::MessageRecorder recorder;
    auto q = std::make_unique<QuietWindow>();
    MainWindow &w = q->window;
    w.zorvex().SetProgressInterval(100);
    w.add_files(long_clips_);
    w.show();
    const QSet<QString> threads_before = own_threads();
    w.ui().btnStart->click();
    QTRY_VERIFY_WITH_TIMEOUT(cell(w, 0, colProgress) != QStringLiteral("0%"), batch_timeout_ms);
    const QSet<QString> workers = own_threads() - threads_before;
    QVERIFY(!workers.isEmpty()); // a worker runs
    QVERIFY(w.close());
    QCOMPARE(recorder.questions.size(), 1); // whether to stop the batch
    q.reset();                              // waits for the stopped tasks
    QCoreApplication::sendPostedEvents();
    QCOMPARE(own_threads() & workers, QSet<QString>());
    QCOMPARE(open_files_in(media_.path()), QStringList());
    QVERIFY(recorder.messages.empty());
  }

  // The preview keeps the output's display aspect: the 4:3 pictures of the
  // iPod format are shown 16:9 when that aspect is chosen.
  void preview_shows_the_pictures_data() {
    QTest::addColumn<int>("aspect_choice");
    QTest::addColumn<double>("aspect");
    QTest::newRow("as the input") << 0 << 4.0 / 3;
    QTest::newRow("16:9") << 2 << 16.0 / 9;
  }
  void preview_shows_the_pictures() {
    QFETCH(int, aspect_choice);
    QFETCH(double, aspect);
    QuietWindow q;
    MainWindow &w = q.window;
    w.run_options = [aspect_choice](OptionDialog &dialog) {
      dialog.findChild<QRadioButton *>(QStringLiteral("rdoAspectRatio%1").arg(aspect_choice))
          ->click();
      return true;
    };
    QVERIFY(start_with_preview(w));
    QList<PreviewWindow *> previews = preview_windows();
    QCOMPARE(previews.size(), 1);
    const QSize shown = previews[0]->size();
    QVERIFY2(std::abs(double(shown.width()) / shown.height() - aspect) < 0.02,
             qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
    const QRect screen = previews[0]->screen()->availableGeometry();
    QVERIFY(shown.width() <= screen.width() / 3 && shown.height() <= screen.height() / 3);
    QTRY_VERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")
                    .match(previews[0]->windowTitle())
                    .hasMatch());
    QTRY_VERIFY_WITH_TIMEOUT(batch_ended(w), batch_timeout_ms);
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("Done"));
    QTRY_VERIFY(preview_windows().isEmpty()); // closed with its task
    // The switch is for this session: a new window starts without it.
    QuietWindow next;
    QVERIFY(!next.window.ui().mnuPreview->isChecked());
    QVERIFY(!next.window.zorvex().Preview);
  }

  // A closed preview stays closed for the rest of the task.
  void closing_the_preview_switches_it_off() {
    QuietWindow q;
    MainWindow &w = q.window;
    QVERIFY(start_with_preview(w));
    QVERIFY(!preview_windows().isEmpty());
    preview_windows()[0]->close();
    bool shown_again = false;
    while (!batch_ended(w)) {
      QTest::qWait(5);
      for (PreviewWindow *preview : preview_windows())
        shown_again |= preview->isVisible();
    }
    QVERIFY(!shown_again);
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("Done"));
  }

  // Without worker threads the tasks start from the Qt scheduler's timers.
  void runs_on_the_application_thread() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(short_clips_.mid(0, 2));
    w.zorvex().StartTasks(0);
    QTRY_VERIFY_WITH_TIMEOUT(w.zorvex().TaskCount() == 0, batch_timeout_ms); // the batch ended
    for (int row = 0; row < 2; ++row) {
      QCOMPARE(cell(w, row, colProgress), QStringLiteral("Done"));
      QVERIFY(w.row_marked(row));
    }
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnRemove", "btnClear", "btnWebSite"}));
  }
};

TAVELO_APP_TEST_MAIN(BatchTest)
#include "app_batch_test.moc"
