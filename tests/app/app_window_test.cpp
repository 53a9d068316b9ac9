// The main window without running conversions: its controls, the button
// states, the cells that the component's events change, removing and
// clearing, the popup menu and adding files. Events are raised from worker
// threads as the component does.
#include "app_test_support.h"
#include "option_dialog.h"
#include "ui_main_window.h"
#include "ui_option_dialog.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QRadioButton>
#include <QSettings>
#include <QScreen>
#include <QShortcut>
#include <QTest>
#include <QTextBrowser>

#include <functional>
#include <thread>

using namespace tavelo;
using namespace tavelo::app;
using apptest::cell;
using apptest::enabled_buttons;
using apptest::QuietWindow;

namespace {

// Column indices of lvFiles, in the order of the headers that controls_as_designed checks.
enum { colSource, colSize, colState, colFolder, colProgress };

// Runs f on a thread of its own, as the component raises its events, and
// then delivers what it posted to the window.
void from_worker(const std::function<void()> &f) {
  // The worker is joined before sendPostedEvents, so everything it posted is already queued when
  // it is delivered; each check right after runs against the updated window.
  std::thread worker(f);
  worker.join();
  QCoreApplication::sendPostedEvents();
}

void progress(MainWindow &w, int index, int current, int total) {
  // The other arguments are fixed, so a test varies only the row, current and total; in
  // progress_cell, 500 of 2000 shows as "Converting 25%".
  from_worker([&] { w.ZorvexProgress(index, 10, 25, current, 2.0f, 300.0f, 1000, total); });
}

// In these tests, index -1 ends the whole batch, while a row index ends only that row.
void terminate(MainWindow &w, int index, bool finished, bool failed, const char *message = "") {
  from_worker([&] { w.ZorvexTerminate(index, finished, failed, message); });
}

// Counts the queued calls an object receives.
struct CallCounter : QObject {
  int count = 0;
  bool eventFilter(QObject *, QEvent *event) override {
    // MetaCall is the event that carries a queued call, so count ends as the number of queued
    // invocations delivered; returning false lets every event through to the window.
    count += event->type() == QEvent::MetaCall;
    return false;
  }
};

// Finds a window by object name among all top-level widgets, such as the guide opened by Home or
// F1; returns nullptr when no widget has that name.
QWidget *find_top_level(const QString &name) {
  for (QWidget *widget : QApplication::topLevelWidgets())
    if (widget->objectName() == name) return widget;
  return nullptr;
}

QStringList popup_state(MainWindow &w) {
  // PopupMenu1Popup is called first so the enabled states match the current rows and current row;
  // enabled actions are then listed by object name, leaving separators out.
  w.PopupMenu1Popup();
  QStringList on;
  for (QAction *action : w.popup_menu().actions())
    if (!action->isSeparator() && action->isEnabled()) on << action->objectName();
  return on;
}

} // namespace

// Each test builds its own QuietWindow, so no dialog or desktop call blocks, and the settings are
// cleared between tests.
class WindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir settings_dir_;
  // Holds the three generated clips and a non-media file for the whole run; init deletes the
  // outputs that tests leave here.
  QTemporaryDir media_;
  QStringList clips_; // a.avi, b.avi, c.avi
  // A file that ends in .avi but contains plain text, so the probe cannot open it.
  QString not_media_;

private Q_SLOTS:
  void initTestCase() {
    apptest::use_temporary_settings(settings_dir_);
    // Every test here needs the libraries, so the whole case fails at once instead of in each
    // test.
    QVERIFY2(apptest::load_libraries(), "the media libraries are needed");
    for (const char *name : {"a.avi", "b.avi", "c.avi"})
      clips_ << apptest::write_clip(media_, QString::fromLatin1(name));
    not_media_ = media_.filePath("notes.avi");
    QFile file(not_media_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("these are no pictures");
  }

  // Each test starts with default settings and no outputs of earlier ones.
  void init() {
    // The pattern *_(new* matches output names such as a_(new)_ipod.mp4 that earlier tests or
    // conversions left beside the clips.
    QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo")).clear();
    for (const QString &name : QDir(media_.path()).entryList({QStringLiteral("*_(new*")}))
      QVERIFY(QFile::remove(media_.filePath(name)));
  }

  void controls_as_designed() {
    QuietWindow q;
    Ui::TfrmMain &ui = q.window.ui();
    QCOMPARE(q.window.windowTitle(), QStringLiteral("Tavelo v1.2.0"));
    const std::pair<QPushButton *, const char *> captions[] = {
        {ui.btnAdd, "Add"},       {ui.btnStart, "Start Convert"}, {ui.btnRemove, "Remove"},
        {ui.btnClear, "Clear"},   {ui.btnStop, "Stop"},           {ui.btnPause, "Pause"},
        {ui.btnResume, "Resume"}, {ui.btnWebSite, "Home"}};
    for (const auto &[button, caption] : captions)
      QCOMPARE(button->text(), QString::fromLatin1(caption));
    QCOMPARE(ui.btnStart->minimumWidth(), 110);
    QCOMPARE(ui.btnAdd->minimumWidth(), 57);
    // With no rows, only Add and Home can be pressed, and focus starts on Add.
    QCOMPARE(enabled_buttons(q.window), (QStringList{"btnAdd", "btnWebSite"}));
    QCOMPARE(q.window.focusWidget(), ui.btnAdd);

    QTableWidget *list = ui.lvFiles;
    const QStringList headers{"Source", "Size", "Convert State", "Output Folder", "Progress"};
    // The last column, Progress, has no fixed width; empty_hint_and_column_widths checks it only
    // against a minimum.
    const int widths[] = {100, 80, 100, 150};
    for (int c = 0; c < headers.size(); ++c) {
      QCOMPARE(list->horizontalHeaderItem(c)->text(), headers[c]);
      if (c < 4) QCOMPARE(list->columnWidth(c), widths[c]);
    }
    QVERIFY(list->showGrid());
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);

    QStringList entries;
    for (QAction *action : q.window.popup_menu().actions())
      entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(entries, (QStringList{"Add", "Remove", "Clear", "-", "Play Output", "Open Folder",
                                   "Try Again", "-", "Preview While Converting"}));
  }

  // The state table, walked through with a real batch: each action is
  // followed by the enabled buttons it must leave.
  void button_states_data() {
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QList<QStringList>>("states");
    const QStringList empty{"btnAdd", "btnWebSite"};
    const QStringList added{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"};
    const QStringList converting{"btnStop", "btnPause", "btnWebSite"};
    const QStringList paused{"btnStop", "btnResume", "btnWebSite"};
    // All done: more files can be added, nothing is left to start.
    const QStringList ended{"btnAdd", "btnRemove", "btnClear", "btnWebSite"};
    // Stopped at once: the second file never began and waits for Start.
    QTest::newRow("convert, pause, resume, stop")
        << QStringList{"add", "start", "pause", "resume", "stop", "end", "clear"}
        << QList<QStringList>{added, converting, paused, converting, {"btnPause", "btnWebSite"},
                              added, empty};
    // Stopping while paused leaves Resume enabled rather than Pause; once the batch ends, both
    // files wait again, which is the added state.
    QTest::newRow("stop while paused")
        << QStringList{"add", "start", "pause", "stop", "end"}
        << QList<QStringList>{added, converting, paused, {"btnResume", "btnWebSite"}, added};
    // Running to the end finishes every row, so Start stays off until Clear and a new add.
    QTest::newRow("run to the end") << QStringList{"add", "start", "end", "clear", "add"}
                                    << QList<QStringList>{added, converting, ended, empty, added};
  }
  void button_states() {
    QFETCH(QStringList, actions);
    QFETCH(QList<QStringList>, states);
    QuietWindow q;
    MainWindow &w = q.window;
    // The starting state is checked before any action, so states[i] lines up with actions[i].
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnWebSite"}));
    for (qsizetype i = 0; i < actions.size(); ++i) {
      const QString &action = actions[i];
      // add always takes the first two real clips, so Start runs a real conversion.
      if (action == "add") w.add_files(clips_.mid(0, 2));
      if (action == "start") w.ui().btnStart->click();
      if (action == "pause") w.ui().btnPause->click();
      if (action == "resume") w.ui().btnResume->click();
      if (action == "stop") w.ui().btnStop->click();
      if (action == "end")
        QTRY_VERIFY_WITH_TIMEOUT(w.zorvex().TaskCount() == 0 && w.ui().btnClear->isEnabled(),
                                 60000);
      if (action == "clear") w.ui().btnClear->click();
      QCOMPARE(enabled_buttons(w), states[i]);
    }
  }

  void progress_cell_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("expected");
    // With a positive total, the cell shows current as a share of total: 500 of 2000 gives 25%.
    QTest::newRow("a quarter") << 500 << 2000 << "Converting 25%";
    QTest::newRow("all") << 2000 << 2000 << "Converting 100%";
    // With a total of 0 or -1, current is shown as a time instead: 65000 reads as 0:01:05, i.e. 65
    // s, so current is counted in milliseconds.
    QTest::newRow("total of 0") << 65000 << 0 << "Converting 0:01:05";
    QTest::newRow("unknown total") << 1000 << -1 << "Converting 0:00:01";
  }
  void progress_cell() {
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(QString, expected);
    QuietWindow q;
    q.window.add_files(clips_.mid(0, 2));
    // Only row 1 reports; row 0 must stay Waiting, and row 1 must now count as converting.
    progress(q.window, 1, current, total);
    QCOMPARE(cell(q.window, 1, colProgress), expected);
    QCOMPARE(cell(q.window, 0, colProgress), QStringLiteral("Waiting"));
    QCOMPARE(q.window.row_state(1), MainWindow::RowState::converting);
  }

  // Many reports from a worker: the latest per row is what shows, and a
  // row that does not exist is left alone.
  void progress_reports_are_coalesced() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    std::thread worker([&] {
      // All 3000 reports are made before the application thread runs; 1000 of them are for row 5,
      // which does not exist.
      for (int i = 1; i <= 1000; ++i) {
        w.ZorvexProgress(0, i, 25, i, 0, 0, 0, 1000);
        // Row 1 reports i / 2 of 1000, so its last report, 500 of 1000, must show 50%.
        w.ZorvexProgress(1, i, 25, i / 2, 0, 0, 0, 1000);
        w.ZorvexProgress(5, i, 25, i, 0, 0, 0, 1000);
      }
    });
    worker.join();
    CallCounter calls;
    // The filter is installed only after the worker has finished, so it counts exactly the queued
    // calls that sendPostedEvents delivers next.
    w.installEventFilter(&calls);
    QCoreApplication::sendPostedEvents();
    w.removeEventFilter(&calls);
    QCOMPARE(calls.count, 1); // one queued call carried all 3000 reports
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("Converting 100%"));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Converting 50%"));
    // Row 5's reports must not have created a row.
    QCOMPARE(w.ui().lvFiles->rowCount(), 2);
  }

  // Each outcome in words on its row, the reason on hover, never a message
  // box; the row that did not run keeps waiting.
  void terminate_handling_data() {
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<bool>("marked");
    const QString header = "Could not write header";
    const QString short_input = "Only 2.8 s of 10.0 s could be converted";
    // A finished row with no message reads Done, and one with a message reads "Done with a
    // warning". failed takes precedence over finished. Neither finished nor failed means stopped
    // with partial output. marked is true in every case but the failed ones.
    QTest::newRow("done") << true << false << ""
                          << "Done" << true;
    QTest::newRow("done with a warning")
        << true << false << short_input << "Done with a warning" << true;
    QTest::newRow("failed") << false << true << header << "Failed: " + header << false;
    QTest::newRow("stopped") << false << false << ""
                             << "Stopped: partial output kept" << true;
    QTest::newRow("finished with an error")
        << true << true << header << "Failed: " + header << false;
  }
  void terminate_handling() {
    QFETCH(bool, finished);
    QFETCH(bool, failed);
    QFETCH(QString, message);
    QFETCH(QString, progress);
    QFETCH(bool, marked);
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    ::progress(w, 0, 800, 2000);
    // The UTF-8 buffer is a temporary that lives until the end of this statement, which is long
    // enough because terminate joins the worker before returning.
    terminate(w, 0, finished, failed, message.toUtf8().constData());
    QCOMPARE(cell(w, 0, colProgress), progress);
    // contains also holds for the empty message of the done and stopped rows.
    QVERIFY(w.ui().lvFiles->item(0, colProgress)->toolTip().contains(message));
    QCOMPARE(w.row_marked(0), marked);
    QVERIFY(!w.row_marked(1));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Waiting"));
    // The end of the batch: the component's list is empty, the waiting row
    // can be started, more files added.
    terminate(w, -1, true, false);
    QCOMPARE(enabled_buttons(w),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
    // Ending the batch takes the tasks out of the component but keeps every row and its last text.
    QCOMPARE(w.zorvex().TaskCount(), 0);
    QCOMPARE(w.ui().lvFiles->rowCount(), 2);
    QCOMPARE(cell(w, 0, colProgress), progress);
    QVERIFY(recorder.messages.empty());
  }

  void batch_end_with_an_error_shows_it() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    q.window.add_files(clips_.mid(0, 1));
    // A batch that ends failed is the one outcome that shows a message box, with the component's
    // message as its text.
    terminate(q.window, -1, false, true, "Stopped by an error");
    QCOMPARE(recorder.messages.size(), size_t(1));
    QCOMPARE(recorder.messages[0].text, QStringLiteral("Stopped by an error"));
    QCOMPARE(enabled_buttons(q.window),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
  }

  void remove_takes_only_the_current_row() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_);
    QCOMPARE(w.zorvex().TaskCount(), 3);
    QTableWidget *list = w.ui().lvFiles;
    // Row 2 is current while rows 0 and 2 are selected; Remove must act on the current row only,
    // not on the selection.
    list->setCurrentCell(2, 0);
    list->selectionModel()->select(list->model()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(list->selectionModel()->selectedRows().size(), 2);
    w.ui().btnRemove->click();
    QCOMPARE(list->rowCount(), 2);
    QCOMPARE(w.zorvex().TaskCount(), 2);
    // Rows, output names and tasks stay aligned.
    for (int row = 0; row < 2; ++row) {
      // After c.avi is removed, the rows are a.avi and b.avi; u'a' + row builds the letter for
      // each.
      const QString source = QStringLiteral("%1.avi").arg(QChar(u'a' + row));
      QCOMPARE(cell(w, row, colSource), source);
      QVERIFY(w.row_output_file(row).contains(source.left(1) + "_(new)"));
      // Each task must name the same output file as its row, which shows that removal kept rows
      // and tasks at the same indices.
      QCOMPARE(QString::fromStdString(w.zorvex().Task(row)->OutputOptions.FileName),
               w.row_output_file(row));
    }
    QCOMPARE(enabled_buttons(w),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
    // Row 0 is removed twice; the second time, b.avi has moved up into row 0.
    list->setCurrentCell(0, 0);
    w.ui().btnRemove->click();
    QCOMPARE(cell(w, 0, colSource), QStringLiteral("b.avi"));
    list->setCurrentCell(0, 0);
    w.ui().btnRemove->click();
    QCOMPARE(list->rowCount(), 0);
    QCOMPARE(w.zorvex().TaskCount(), 0);
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnWebSite"}));
  }

  void remove_without_a_current_row_removes_nothing() {
    QuietWindow q;
    q.window.add_files(clips_.mid(0, 2));
    // The table is left with no current row even though rows exist, so Remove has nothing to act
    // on.
    q.window.ui().lvFiles->setCurrentCell(-1, -1);
    q.window.ui().btnRemove->click();
    QCOMPARE(q.window.ui().lvFiles->rowCount(), 2);
    QCOMPARE(q.window.zorvex().TaskCount(), 2);
  }

  void clear_empties_everything() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_);
    w.ui().btnClear->click();
    QCOMPARE(w.ui().lvFiles->rowCount(), 0);
    QCOMPARE(w.row_count(), 0);
    QCOMPARE(w.zorvex().TaskCount(), 0);
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnWebSite"}));
    // Adding after Clear starts a new list that stays consistent: one row and one task.
    w.add_files(clips_.mid(0, 1));
    QCOMPARE(w.row_count(), 1);
    QCOMPARE(w.zorvex().TaskCount(), 1);
  }

  void popup_enabling() {
    QuietWindow q;
    MainWindow &w = q.window;
    QTableWidget *list = w.ui().lvFiles;
    const QString add = "mnuAdd", remove = "mnuRemove", clear = "mnuClear", play = "mnuPlay",
                  folder = "mnuOpenFolder", preview = "mnuPreview";
    QCOMPARE(popup_state(w), (QStringList{add, preview}));
    w.add_files(clips_.mid(0, 2));
    list->setCurrentCell(-1, -1);
    // With no current row and nothing marked, Play stays off, while Open Folder needs only some
    // row to exist.
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, folder, preview}));
    terminate(w, 1, true, false); // the last row is marked
    // With no current row, Play follows the last row, which is now marked.
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, play, folder, preview}));
    list->setCurrentCell(0, 0); // an unmarked current row
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, folder, preview}));
    terminate(w, -1, true, false);
    list->setCurrentCell(1, 0);
    // After the batch ends, row 1 is still marked, so Play is enabled once it is current.
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, play, folder, preview}));
    w.ui().btnClear->click();
    QCOMPARE(popup_state(w), (QStringList{add, preview}));
  }

  void play_and_open_folder() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    QTableWidget *list = w.ui().lvFiles;
    list->setCurrentCell(-1, -1);
    w.mnuPlayClick(); // nothing marked
    QVERIFY(q.opened.isEmpty());
    QFile::remove(w.row_output_file(1)); // the engine may have made it already
    terminate(w, 1, true, false);
    // The row is marked but its file is missing, so nothing is opened.
    w.mnuPlayClick(); // marked, but its file does not exist
    QVERIFY2(q.opened.isEmpty(), qPrintable(q.opened.value(0).toString()));
    QFile output(w.row_output_file(1));
    QVERIFY(output.open(QIODevice::WriteOnly));
    output.close();
    w.mnuPlayClick(); // no current row: the last row
    QCOMPARE(q.opened, (QList<QUrl>{QUrl::fromLocalFile(w.row_output_file(1))}));
    list->setCurrentCell(0, 0);
    w.mnuPlayClick(); // the current row is not marked
    QCOMPARE(q.opened.size(), 1);
    w.mnuOpenFolderClick();
    // Open Folder opens the current row's output folder, which ends in a slash, as the Folder
    // column shows.
    QCOMPARE(q.opened.last(), QUrl::fromLocalFile(w.row_output_folder(0)));
    QVERIFY(w.row_output_folder(0).endsWith(u'/'));
    QFile::remove(w.row_output_file(1));
  }

  // Home shows the guide as text, not as a file handed to the desktop.
  void home_shows_the_guide() {
    QuietWindow q;
    q.window.ui().btnWebSite->click();
    // The guide is a top-level QTextBrowser named GuideWindow, found by name rather than through
    // the main window.
    auto *guide = qobject_cast<QTextBrowser *>(find_top_level("GuideWindow"));
    QVERIFY(guide);
    QVERIFY(guide->isVisible());
    QVERIFY(q.opened.isEmpty());
    QVERIFY(guide->toPlainText().contains("The window"));
    QVERIFY(!guide->toPlainText().contains("## The window")); // rendered, not raw
    guide->close();
  }

  // An opener that is missing is said, naming what could not be opened.
  void a_missing_opener_is_said() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    // open_url returning false means no program could open the address.
    w.open_url = [](const QUrl &) { return false; };
    w.add_files(clips_.mid(0, 1));
    w.mnuOpenFolderClick();
    QCOMPARE(recorder.messages.size(), size_t(1));
    // The message names the folder with native separators.
    QVERIFY(recorder.messages[0].text.contains(QDir::toNativeSeparators(w.row_output_folder(0))));
  }

  void rows_describe_the_files() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_);
    QCOMPARE(q.dialog_runs, 1); // one dialog for all of them
    QCOMPARE(w.ui().lvFiles->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
      const QFileInfo info(clips_[row]);
      QCOMPARE(cell(w, row, colSource), info.fileName());
      QCOMPARE(w.ui().lvFiles->item(row, colSource)->toolTip(), info.absoluteFilePath());
      QCOMPARE(cell(w, row, colSize), size_text(info.size()));
      // The default format shows as "All to ipod" and names outputs <base>_(new)_ipod.mp4 beside
      // the source; a.avi gives a_(new)_ipod.mp4.
      QCOMPARE(cell(w, row, colState), QStringLiteral("All to ipod"));
      QCOMPARE(cell(w, row, colFolder), info.absolutePath() + "/");
      QCOMPARE(cell(w, row, colProgress), QStringLiteral("Waiting"));
      QCOMPARE(w.row_output_file(row),
               info.absolutePath() + "/" + info.completeBaseName() + "_(new)_ipod.mp4");
      QVERIFY(!w.row_marked(row));
    }
    QCOMPARE(enabled_buttons(w),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
  }

  // The codec threads line goes into every task's input options.
  void codec_threads_reach_the_tasks_data() {
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("expected");
    // With no setting the line is threads=0, and a stored count replaces the 0. The setting -1
    // leaves the line empty. Format 21, the audio-only row, puts vn=1 on its own line before it.
    QTest::newRow("default") << QVariant() << 6 << "threads=0";
    QTest::newRow("audio only") << QVariant() << 21 << "vn=1\nthreads=0";
    QTest::newRow("user's count") << QVariant(2) << 6 << "threads=2";
    QTest::newRow("switched off") << QVariant(-1) << 6 << "";
  }
  void codec_threads_reach_the_tasks() {
    QFETCH(QVariant, setting);
    QFETCH(int, format);
    QFETCH(QString, expected);
    // An invalid QVariant leaves the setting unset, which holds because init cleared the settings.
    if (setting.isValid())
      QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo"))
          .setValue("convert/codecThreads", setting);
    QuietWindow q;
    q.window.run_options = [format](OptionDialog &dialog) {
      // The radio buttons are named rdoFormats followed by a number, so each row picks its button
      // by that name.
      dialog.findChild<QRadioButton *>(QStringLiteral("rdoFormats%1").arg(format))->click();
      return true;
    };
    q.window.add_files(clips_.mid(0, 1));
    QCOMPARE(QString::fromStdString(q.window.zorvex().Task(0)->InputOptions.ExtOptions), expected);
  }

  void the_dialog_keeps_the_last_choices() {
    QuietWindow q;
    MainWindow &w = q.window;
    QStringList formats_seen;
    w.run_options = [&](OptionDialog &dialog) {
      for (auto *button : dialog.findChildren<QRadioButton *>())
        if (button->objectName().startsWith("rdoFormats") && button->isChecked())
          formats_seen << button->text();
      // On the first run only the default is seen, and rdoFormats4 is clicked before accepting;
      // the second run must find that choice still checked.
      if (formats_seen.size() == 1) dialog.findChild<QRadioButton *>("rdoFormats4")->click();
      return true;
    };
    w.add_files(clips_.mid(0, 1));
    OptionDialog *first = w.option_dialog();
    w.add_files(clips_.mid(1, 1));
    // The second add reuses the same dialog object rather than making a new one.
    QCOMPARE(w.option_dialog(), first);
    QCOMPARE(formats_seen, (QStringList{"iPod", "AVI"}));
    // Row 0 was added after the click in the first run, so it already converts to AVI.
    QCOMPARE(cell(w, 0, colState), QStringLiteral("All to avi"));
    QCOMPARE(cell(w, 1, colState), QStringLiteral("All to avi"));
    // The AVI format names its output b_(new).avi, with no format suffix.
    QVERIFY(w.row_output_file(1).endsWith("b_(new).avi"));
  }

  // Files the probe cannot open are listed as failed, with its reason, in
  // the order they were given; they get no task.
  void files_the_probe_cannot_open_are_listed_as_failed() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files({not_media_});
    // A file that fails the probe gets its row without the options dialog running at all.
    QCOMPARE(q.dialog_runs, 0);
    QCOMPARE(w.row_count(), 1);
    QCOMPARE(w.row_state(0), MainWindow::RowState::failed);
    QVERIFY2(cell(w, 0, colProgress).startsWith("Failed: ") &&
                 cell(w, 0, colProgress).size() > QString("Failed: ").size(),
             qPrintable(cell(w, 0, colProgress)));
    // In a mix of inputs, the dialog runs once for the one good file, and the failed rows keep
    // their place among the others.
    w.add_files({not_media_, clips_[0], media_.filePath("missing.avi")});
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(w.row_count(), 4);
    const QStringList sources{"notes.avi", "a.avi", "missing.avi"};
    const MainWindow::RowState states[] = {
        MainWindow::RowState::failed, MainWindow::RowState::waiting, MainWindow::RowState::failed};
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(cell(w, i + 1, colSource), sources[i]);
      QCOMPARE(w.row_state(i + 1), states[i]);
    }
    // missing.avi does not exist, so its cell carries the reason it could not be opened.
    QVERIFY2(cell(w, 3, colProgress).contains("No such file", Qt::CaseInsensitive),
             qPrintable(cell(w, 3, colProgress)));
    QCOMPARE(w.zorvex().TaskCount(), 1);
    QVERIFY(recorder.messages.empty());
    // No probe is left open after adding.
    QVERIFY(!w.zorvex().Probe.FormatContext);
    // Removing a failed row leaves the task of the others alone.
    w.ui().lvFiles->setCurrentCell(1, 0);
    w.ui().btnRemove->click();
    // Row 1 is the second notes.avi; once it is gone, a.avi moves up to row 1, and the single task
    // still names that row's output.
    QCOMPARE(w.zorvex().TaskCount(), 1);
    QCOMPARE(QString::fromStdString(w.zorvex().Task(0)->OutputOptions.FileName),
             w.row_output_file(1));
  }

  void cancel_adds_nothing() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    q.accept_dialog = false;
    q.window.add_files(clips_);
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(q.window.row_count(), 0);
    QCOMPARE(q.window.zorvex().TaskCount(), 0);
    // Even on cancel, the probe used to read the files must have been closed.
    QVERIFY(!q.window.zorvex().Probe.FormatContext); // the probe was closed
    QVERIFY(recorder.messages.empty());
    QCOMPARE(enabled_buttons(q.window), (QStringList{"btnAdd", "btnWebSite"}));
  }

  void add_button_uses_the_file_dialog() {
    QuietWindow q;
    int asked = 0;
    q.window.choose_files = [&] {
      ++asked;
      // The first call returns an empty list, as a cancelled file dialog would; the second gives
      // b.avi and c.avi.
      return asked == 1 ? QStringList() : clips_.mid(1, 2);
    };
    q.window.ui().btnAdd->click(); // cancelled
    QCOMPARE(q.window.row_count(), 0);
    // A cancelled choice never reaches the options dialog.
    QCOMPARE(q.dialog_runs, 0);
    // The popup's Add runs the same path as the button, asking for files again.
    q.window.ui().mnuAdd->trigger();
    QCOMPARE(asked, 2);
    QCOMPARE(q.window.row_count(), 2);
  }

  void dropped_files_are_added() {
    QuietWindow q;
    MainWindow &w = q.window;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(clips_[0]), QUrl::fromLocalFile(clips_[2]),
                  QUrl(QStringLiteral("https://example.invalid/x.avi"))});
    const QPoint at = w.ui().lvFiles->geometry().center();
    // The file manager offers to move: the window takes a copy only.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    // Shift makes Qt propose MoveAction; checking this first means the later CopyAction proves the
    // window changed the action.
    QCOMPARE(enter.proposedAction(), Qt::MoveAction);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(at), offered, &data, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(&w, &drop);
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    // sendPostedEvents runs whatever the drop queued before the rows are counted.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(w.row_count(), 2);
    QCOMPARE(cell(w, 1, colSource), QStringLiteral("c.avi"));
    // After the batch more files can be dropped; none while it converts.
    terminate(w, -1, true, false);
    QDragEnterEvent after(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &after);
    QVERIFY(after.isAccepted());
    // Add is disabled while a batch converts. The enter event starts unaccepted, so the check that
    // follows proves the window did not accept it.
    w.ui().btnAdd->setEnabled(false);
    QDragEnterEvent refused(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    QApplication::sendEvent(&w, &refused);
    QVERIFY(!refused.isAccepted());
  }

  // A folder adds the media files in it and its sub-folders, in name order
  // (numbers by value); other files in it are passed over.
  void a_dropped_folder_adds_its_media_files() {
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath("sub/deeper"));
    // The names mix case in the extension, numbers that sort differently as text and as values,
    // and two levels of sub-folders.
    const QString names[] = {"clip 10.avi", "clip 2.AVI", "sub/deeper/z.avi", "sub/a.avi"};
    for (const QString &name : names)
      QVERIFY(QFile::copy(clips_[0], folder.filePath(name)));
    QFile notes(folder.filePath("notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    QuietWindow q;
    MainWindow &w = q.window;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder.path())});
    const QPoint at = w.ui().lvFiles->geometry().center();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(q.dialog_runs, 1);
    QStringList sources;
    for (int row = 0; row < w.row_count(); ++row)
      sources << w.ui().lvFiles->item(row, colSource)->toolTip().mid(folder.path().size() + 1);
    // "clip 2" comes before "clip 10" by value, ".AVI" counts as media, and notes.txt is not
    // listed.
    QCOMPARE(sources, (QStringList{"clip 2.AVI", "clip 10.avi", "sub/a.avi", "sub/deeper/z.avi"}));
  }

  void files_at_once_is_a_setting() {
    {
      QuietWindow q;
      QCOMPARE(q.window.ui().spnFilesAtOnce->value(), 1);
      QCOMPARE(q.window.files_at_once(), 1);
      q.window.ui().spnFilesAtOnce->setValue(3);
      QCOMPARE(q.window.files_at_once(), 3);
    }
    QCOMPARE(QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo"))
                 .value("convert/filesAtOnce")
                 .toInt(),
             3);
    QuietWindow again;
    QCOMPARE(again.window.ui().spnFilesAtOnce->value(), 3);
  }

  void output_folder_choice_is_used() {
    QTemporaryDir out;
    QuietWindow q;
    q.window.run_options = [&](OptionDialog &dialog) {
      dialog.set_output_folder(out.path());
      return true;
    };
    q.window.add_files(clips_.mid(0, 2));
    QCOMPARE(cell(q.window, 0, colFolder), out.path() + "/");
    QCOMPARE(q.window.row_output_file(1), out.filePath("b_(new)_ipod.mp4"));
  }

  // Files after the first that cannot be written beside themselves are left
  // out with one message.
  void unwritable_folders_are_refused() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    // The first file passed the dialog's own check; the others are on a disc.
    q.window.run_options = [&](OptionDialog &dialog) {
      dialog.mount_table = [&] {
        // A line in mount-table form (device, mount point, type, options) marks the whole media
        // folder as a read-only disc, so its files cannot be written beside themselves.
        return QStringLiteral("/dev/sr0 %1 iso9660 ro 0 0\n").arg(media_.path());
      };
      return true;
    };
    q.window.add_files(clips_);
    QCOMPARE(q.window.row_count(), 1);
    QCOMPARE(recorder.messages.size(), size_t(1));
    // One message lists every refused name, separated by commas.
    QVERIFY(recorder.messages[0].text.contains("b.avi, c.avi"));
  }

  void status_line_sums_up_the_batch() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    QVERIFY(w.overall_label().text().isEmpty());
    // Stop is enabled directly instead of clicking Start, so no real conversion runs.
    w.ui().btnStop->setEnabled(true);
    progress(w, 0, 500, 1000);
    terminate(w, 0, true, false);
    progress(w, 1, 500, 1000);
    // Overall progress averages the files: row 0 is done and counts 100%, row 1 is at 500 of 1000
    // and counts 50%, and (100 + 50) / 2 = 75.
    QCOMPARE(w.overall_bar().value(), 75);
    terminate(w, 1, false, false);
    terminate(w, -1, false, false);
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 1 of 2 files done, 1 stopped"));
    QCOMPARE(w.overall_bar().value(), 75); // a stopped file counts what it converted
    QCOMPARE(w.windowTitle(), QStringLiteral("1 of 2 files done, 1 stopped — Tavelo v1.2.0"));
    w.ui().btnClear->click();
    QVERIFY(w.overall_label().text().isEmpty());
    // Clear also returns the title to the bare name and version.
    QCOMPARE(w.windowTitle(), QStringLiteral("Tavelo v1.2.0"));
  }

  // Pause is shown on the rows that convert, in the status bar and title;
  // a failure is counted while the batch goes on.
  void pause_and_failures_are_shown() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_);
    w.ui().btnStart->click();
    w.ui().btnPause->click();
    progress(w, 0, 500, 1000);
    // Row 1 fails while paused; the failure is counted in the summary without a message box, and
    // the batch goes on.
    terminate(w, 1, false, true, "Could not open encoder");
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("Paused 50%"));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("Failed: Could not open encoder"));
    QCOMPARE(cell(w, 2, colProgress), QStringLiteral("Waiting"));
    QCOMPARE(w.overall_label().text(),
             QStringLiteral("Paused: 0 of 3 files done, 1 failed, 50% overall"));
    QVERIFY2(w.windowTitle().startsWith("Paused 50%"), qPrintable(w.windowTitle()));
    w.ui().btnResume->click();
    // startsWith allows for more text after the percentage in the resumed cell.
    QVERIFY(cell(w, 0, colProgress).startsWith("Converting 50%"));
    QVERIFY(recorder.messages.empty());
    // Stop ends the conversion started here before the window goes out of scope.
    w.ui().btnStop->click();
  }

  // The reason is said when the media libraries cannot be bound, and the
  // file dialog is not shown.
  void add_without_the_libraries_says_why() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    // The reason load_libraries reports must appear both in the message and in the status line.
    w.load_libraries = [](std::string &reason) {
      reason = "libavcodec.so.59: cannot open shared object file";
      return false;
    };
    w.ui().btnAdd->click();
    QCOMPARE(q.file_dialog_runs, 0);
    QCOMPARE(recorder.messages.size(), size_t(1));
    QVERIFY(recorder.messages[0].text.contains("could not be loaded"));
    QVERIFY(recorder.messages[0].text.contains("libavcodec.so.59: cannot open"));
    QVERIFY(w.overall_label().text().contains("could not be loaded"));
  }

  void keyboard_shortcuts() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    q.files_to_choose = clips_.mid(0, 2);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Ctrl+O opens the file dialog, which returns the two clips set in files_to_choose.
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(q.file_dialog_runs, 1);
    QCOMPARE(w.row_count(), 2);
    w.ui().lvFiles->setCurrentCell(1, 0);
    QTest::keyClick(w.ui().lvFiles, Qt::Key_Delete);
    QCOMPARE(w.row_count(), 1);
    w.zorvex().SetProgressInterval(100);
    w.ui().btnAdd->setFocus(); // Space would press a focused button
    // Ctrl+Return starts the batch, so Stop becomes enabled.
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(w.ui().btnStop->isEnabled());
    // During the batch, Space toggles pause: first Pause, making Resume available, then Resume,
    // making Pause available again.
    QTest::keyClick(w.ui().btnAdd, Qt::Key_Space);
    QVERIFY(w.ui().btnResume->isEnabled());
    QTest::keyClick(w.ui().btnAdd, Qt::Key_Space);
    QVERIFY(w.ui().btnPause->isEnabled());
    QTest::keyClick(&w, Qt::Key_F1);
    QWidget *guide = find_top_level("GuideWindow");
    QVERIFY(guide && guide->isVisible());
    guide->close();
    // The main window must be active again after the guide closes, so Ctrl+Q reaches it; if it is
    // not active, it is activated and waited for.
    QVERIFY(w.isActiveWindow() || (w.activateWindow(), QTest::qWaitForWindowActive(&w)));
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(recorder.questions.size(), w.isVisible() ? 0 : 1); // asked while converting
    QVERIFY(!w.isVisible());
  }

  // Closing during a batch asks first; No keeps it converting.
  void closing_during_a_batch_asks() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 1));
    w.show();
    w.ui().btnStart->click();
    // Answering No keeps the window open and the batch running.
    recorder.answer = false;
    QVERIFY(!w.close());
    QCOMPARE(recorder.questions.size(), 1);
    QVERIFY(w.isVisible());
    QVERIFY(w.ui().btnStop->isEnabled());
    recorder.answer = true;
    // Answering Yes closes the window, and the question has been asked a second time.
    QVERIFY(w.close());
    QCOMPARE(recorder.questions.size(), 2);
  }

  // A saved place that lies off the screen (another monitor, a smaller
  // screen) is brought back onto it.
  void saved_place_is_moved_on_screen() {
    {
      QuietWindow q;
      q.window.show();
      // A place far past the screen's size is saved when the window closes.
      q.window.move(5000, 4000);
      q.window.close();
    }
    QuietWindow again;
    again.window.show();
    const QRect available = again.window.screen()->availableGeometry();
    // Both corners of the frame are checked, so the whole window lies on the available area, not
    // just its origin.
    QVERIFY2(available.contains(again.window.frameGeometry().topLeft()) &&
                 available.contains(again.window.frameGeometry().bottomRight()),
             qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                            .arg(again.window.frameGeometry().x())
                            .arg(again.window.frameGeometry().y())
                            .arg(again.window.frameGeometry().width())
                            .arg(again.window.frameGeometry().height())
                            .arg(available.width())
                            .arg(available.height())));
  }

  // An empty list says how to begin; a long name gets the room a wide
  // window has, and its full path shows on hover in any case.
  void empty_hint_and_column_widths() {
    QTemporaryDir dir;
    const QString name = "a rather long name of a holiday video from the summer.avi";
    QVERIFY(QFile::copy(clips_[0], dir.filePath(name)));
    QuietWindow q;
    MainWindow &w = q.window;
    QLabel *hint = w.findChild<QLabel *>("lblEmptyHint");
    QVERIFY(hint && !hint->isHidden());
    // A window 1400 pixels wide leaves room for the long name in the Source column.
    w.resize(1400, 500);
    w.show();
    w.add_files({dir.filePath(name)});
    QVERIFY(hint->isHidden());
    QTableWidget *list = w.ui().lvFiles;
    QVERIFY(list->columnWidth(colSource) >= list->fontMetrics().horizontalAdvance(name));
    // The Progress column keeps at least 170 pixels even when Source takes the extra room.
    QVERIFY(list->columnWidth(colProgress) >= 170);
    QCOMPARE(list->item(0, colSource)->toolTip(), dir.filePath(name));
    w.ui().btnClear->click();
    QVERIFY(!hint->isHidden());
  }
};

TAVELO_APP_TEST_MAIN(WindowTest)
#include "app_window_test.moc"
