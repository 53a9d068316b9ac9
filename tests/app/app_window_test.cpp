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
#include <QTest>

#include <functional>
#include <thread>

using namespace tavelo;
using namespace tavelo::app;
using apptest::cell;
using apptest::enabled_buttons;
using apptest::QuietWindow;

namespace {

enum { colSource, colSize, colState, colFolder, colProgress };

// Runs f on a thread of its own, as the component raises its events, and
// then delivers what it posted to the window.
void from_worker(const std::function<void()> &f) {
  std::thread worker(f);
  worker.join();
  QCoreApplication::sendPostedEvents();
}

void progress(MainWindow &w, int index, int current, int total) {
  from_worker([&] { w.ZorvexProgress(index, 10, 25, current, 2.0f, 300.0f, 1000, total); });
}

void terminate(MainWindow &w, int index, bool finished, bool failed, const char *message = "") {
  from_worker([&] { w.ZorvexTerminate(index, finished, failed, message); });
}

// Counts the queued calls an object receives.
struct CallCounter : QObject {
  int count = 0;
  bool eventFilter(QObject *, QEvent *event) override {
    count += event->type() == QEvent::MetaCall;
    return false;
  }
};

QStringList popup_state(MainWindow &w) {
  w.PopupMenu1Popup();
  QStringList on;
  for (QAction *action : w.popup_menu().actions())
    if (!action->isSeparator() && action->isEnabled()) on << action->objectName();
  return on;
}

} // namespace

class WindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir settings_dir_;
  QTemporaryDir media_;
  QStringList clips_; // a.avi, b.avi, c.avi
  QString not_media_;

private Q_SLOTS:
  void initTestCase() {
    apptest::use_temporary_settings(settings_dir_);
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
    QCOMPARE(enabled_buttons(q.window), (QStringList{"btnAdd", "btnWebSite"}));
    QCOMPARE(q.window.focusWidget(), ui.btnAdd);

    QTableWidget *list = ui.lvFiles;
    const QStringList headers{"Source", "Size", "Convert State", "Output Folder", "Progress"};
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
    QCOMPARE(entries, (QStringList{"Add", "Remove", "Clear", "-", "Play Output", "Open Folder", "-",
                                   "Preview While Converting"}));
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
    const QStringList ended{"btnClear", "btnWebSite"};
    QTest::newRow("convert, pause, resume, stop")
        << QStringList{"add", "start", "pause", "resume", "stop", "end", "clear"}
        << QList<QStringList>{added, converting, paused, converting, {"btnPause", "btnWebSite"},
                              ended, empty};
    QTest::newRow("stop while paused")
        << QStringList{"add", "start", "pause", "stop", "end"}
        << QList<QStringList>{added, converting, paused, {"btnResume", "btnWebSite"}, ended};
    QTest::newRow("run to the end") << QStringList{"add", "start", "end", "clear", "add"}
                                    << QList<QStringList>{added, converting, ended, empty, added};
  }
  void button_states() {
    QFETCH(QStringList, actions);
    QFETCH(QList<QStringList>, states);
    QuietWindow q;
    MainWindow &w = q.window;
    QCOMPARE(enabled_buttons(w), (QStringList{"btnAdd", "btnWebSite"}));
    for (qsizetype i = 0; i < actions.size(); ++i) {
      const QString &action = actions[i];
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
    QTest::newRow("a quarter") << 500 << 2000 << "25%";
    QTest::newRow("all") << 2000 << 2000 << "100%";
    QTest::newRow("total of 0") << 65000 << 0 << "0:01:05";
    QTest::newRow("unknown total") << 1000 << -1 << "0:00:01";
  }
  void progress_cell() {
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(QString, expected);
    QuietWindow q;
    q.window.add_files(clips_.mid(0, 2));
    progress(q.window, 1, current, total);
    QCOMPARE(cell(q.window, 1, colProgress), expected);
    QCOMPARE(cell(q.window, 0, colProgress), QStringLiteral("0%"));
  }

  // Many reports from a worker: the latest per row is what shows, and a
  // row that does not exist is left alone.
  void progress_reports_are_coalesced() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    std::thread worker([&] {
      for (int i = 1; i <= 1000; ++i) {
        w.ZorvexProgress(0, i, 25, i, 0, 0, 0, 1000);
        w.ZorvexProgress(1, i, 25, i / 2, 0, 0, 0, 1000);
        w.ZorvexProgress(5, i, 25, i, 0, 0, 0, 1000);
      }
    });
    worker.join();
    CallCounter calls;
    w.installEventFilter(&calls);
    QCoreApplication::sendPostedEvents();
    w.removeEventFilter(&calls);
    QCOMPARE(calls.count, 1); // one queued call carried all 3000 reports
    QCOMPARE(cell(w, 0, colProgress), QStringLiteral("100%"));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("50%"));
    QCOMPARE(w.ui().lvFiles->rowCount(), 2);
  }

  void terminate_handling_data() {
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<bool>("marked");
    QTest::newRow("complete") << true << false << "Complete" << true;
    QTest::newRow("failed") << false << true << "40%" << false;
    QTest::newRow("stopped") << false << false << "40%" << true;
    QTest::newRow("finished with an error") << true << true << "Complete" << false;
  }
  void terminate_handling() {
    QFETCH(bool, finished);
    QFETCH(bool, failed);
    QFETCH(QString, progress);
    QFETCH(bool, marked);
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    ::progress(w, 0, 800, 2000);
    terminate(w, 0, finished, failed, "Could not write header");
    QCOMPARE(cell(w, 0, colProgress), progress);
    QCOMPARE(w.row_marked(0), marked);
    QVERIFY(!w.row_marked(1));
    QCOMPARE(cell(w, 1, colProgress), QStringLiteral("0%"));
    QCOMPARE(recorder.messages.size(), size_t(failed ? 1 : 0));
    if (failed) {
      QCOMPARE(recorder.messages[0].icon, QMessageBox::Warning);
      QCOMPARE(recorder.messages[0].text, QStringLiteral("Could not write header"));
    }
    // The end of the batch: only Clear is left, and the component's list is empty.
    terminate(w, -1, true, false);
    QCOMPARE(enabled_buttons(w), (QStringList{"btnClear", "btnWebSite"}));
    QCOMPARE(w.zorvex().TaskCount(), 0);
    QCOMPARE(w.ui().lvFiles->rowCount(), 2);
    QCOMPARE(recorder.messages.size(), size_t(failed ? 1 : 0));
  }

  void batch_end_with_an_error_shows_it() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    q.window.add_files(clips_.mid(0, 1));
    terminate(q.window, -1, false, true, "Stopped by an error");
    QCOMPARE(recorder.messages.size(), size_t(1));
    QCOMPARE(recorder.messages[0].text, QStringLiteral("Stopped by an error"));
    QCOMPARE(enabled_buttons(q.window), (QStringList{"btnClear", "btnWebSite"}));
  }

  void remove_takes_only_the_current_row() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_);
    QCOMPARE(w.zorvex().TaskCount(), 3);
    QTableWidget *list = w.ui().lvFiles;
    list->setCurrentCell(2, 0);
    list->selectionModel()->select(list->model()->index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(list->selectionModel()->selectedRows().size(), 2);
    w.ui().btnRemove->click();
    QCOMPARE(list->rowCount(), 2);
    QCOMPARE(w.zorvex().TaskCount(), 2);
    // Rows, output names and tasks stay aligned.
    for (int row = 0; row < 2; ++row) {
      const QString source = QStringLiteral("%1.avi").arg(QChar(u'a' + row));
      QCOMPARE(cell(w, row, colSource), source);
      QVERIFY(w.row_output_file(row).contains(source.left(1) + "_(new)"));
      QCOMPARE(QString::fromStdString(w.zorvex().Task(row)->OutputOptions.FileName),
               w.row_output_file(row));
    }
    QCOMPARE(enabled_buttons(w),
             (QStringList{"btnAdd", "btnStart", "btnRemove", "btnClear", "btnWebSite"}));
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
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, folder, preview}));
    terminate(w, 1, true, false); // the last row is marked
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, play, folder, preview}));
    list->setCurrentCell(0, 0); // an unmarked current row
    QCOMPARE(popup_state(w), (QStringList{add, remove, clear, folder, preview}));
    terminate(w, -1, true, false);
    list->setCurrentCell(1, 0);
    QCOMPARE(popup_state(w), (QStringList{clear, play, folder}));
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
    QCOMPARE(q.opened.last(), QUrl::fromLocalFile(w.row_output_folder(0)));
    QVERIFY(w.row_output_folder(0).endsWith(u'/'));
    QFile::remove(w.row_output_file(1));
    w.btnWebSiteClick();
    QVERIFY2(q.opened.last().toLocalFile().endsWith("README.md"),
             qPrintable(q.opened.last().toString()));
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
      QCOMPARE(cell(w, row, colSize), QString::number(info.size() / 1024) + "KB");
      QCOMPARE(cell(w, row, colState), QStringLiteral("All to ipod"));
      QCOMPARE(cell(w, row, colFolder), info.absolutePath() + "/");
      QCOMPARE(cell(w, row, colProgress), QStringLiteral("0%"));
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
    QTest::newRow("default") << QVariant() << 6 << "threads=0";
    QTest::newRow("audio only") << QVariant() << 21 << "vn=1\nthreads=0";
    QTest::newRow("user's count") << QVariant(2) << 6 << "threads=2";
    QTest::newRow("switched off") << QVariant(-1) << 6 << "";
  }
  void codec_threads_reach_the_tasks() {
    QFETCH(QVariant, setting);
    QFETCH(int, format);
    QFETCH(QString, expected);
    if (setting.isValid())
      QSettings(QStringLiteral("Tavelo"), QStringLiteral("Tavelo"))
          .setValue("convert/codecThreads", setting);
    QuietWindow q;
    q.window.run_options = [format](OptionDialog &dialog) {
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
      if (formats_seen.size() == 1) dialog.findChild<QRadioButton *>("rdoFormats4")->click();
      return true;
    };
    w.add_files(clips_.mid(0, 1));
    OptionDialog *first = w.option_dialog();
    w.add_files(clips_.mid(1, 1));
    QCOMPARE(w.option_dialog(), first);
    QCOMPARE(formats_seen, (QStringList{"iPod", "AVI"}));
    QCOMPARE(cell(w, 0, colState), QStringLiteral("All to avi"));
    QCOMPARE(cell(w, 1, colState), QStringLiteral("All to avi"));
    QVERIFY(w.row_output_file(1).endsWith("b_(new).avi"));
  }

  void files_the_probe_cannot_open_add_nothing() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files({not_media_});
    QCOMPARE(q.dialog_runs, 0);
    QCOMPARE(w.row_count(), 0);
    QVERIFY(recorder.messages.empty());
    w.add_files({not_media_, clips_[0], media_.filePath("missing.avi")});
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(w.row_count(), 1);
    QCOMPARE(cell(w, 0, colSource), QStringLiteral("a.avi"));
    QVERIFY(recorder.messages.empty());
    QVERIFY(!w.zorvex().Probe.FormatContext);
  }

  void cancel_adds_nothing() {
    apptest::MessageRecorder recorder;
    QuietWindow q;
    q.accept_dialog = false;
    q.window.add_files(clips_);
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(q.window.row_count(), 0);
    QCOMPARE(q.window.zorvex().TaskCount(), 0);
    QVERIFY(!q.window.zorvex().Probe.FormatContext); // the probe was closed
    QVERIFY(recorder.messages.empty());
    QCOMPARE(enabled_buttons(q.window), (QStringList{"btnAdd", "btnWebSite"}));
  }

  void add_button_uses_the_file_dialog() {
    QuietWindow q;
    int asked = 0;
    q.window.choose_files = [&] {
      ++asked;
      return asked == 1 ? QStringList() : clips_.mid(1, 2);
    };
    q.window.ui().btnAdd->click(); // cancelled
    QCOMPARE(q.window.row_count(), 0);
    QCOMPARE(q.dialog_runs, 0);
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
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(q.dialog_runs, 1);
    QCOMPARE(w.row_count(), 2);
    QCOMPARE(cell(w, 1, colSource), QStringLiteral("c.avi"));
    // No adding after the batch has ended.
    terminate(w, -1, true, false);
    QDragEnterEvent refused(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    refused.setAccepted(false);
    QApplication::sendEvent(&w, &refused);
    QVERIFY(!refused.isAccepted());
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
        return QStringLiteral("/dev/sr0 %1 iso9660 ro 0 0\n").arg(media_.path());
      };
      return true;
    };
    q.window.add_files(clips_);
    QCOMPARE(q.window.row_count(), 1);
    QCOMPARE(recorder.messages.size(), size_t(1));
    QVERIFY(recorder.messages[0].text.contains("b.avi, c.avi"));
  }

  void status_line_sums_up_the_batch() {
    QuietWindow q;
    MainWindow &w = q.window;
    w.add_files(clips_.mid(0, 2));
    QVERIFY(w.overall_label().text().isEmpty());
    w.ui().btnStop->setEnabled(true);
    progress(w, 0, 500, 1000);
    terminate(w, 0, true, false);
    progress(w, 1, 500, 1000);
    QCOMPARE(w.overall_bar().value(), 75);
    terminate(w, 1, false, false);
    terminate(w, -1, false, false);
    QCOMPARE(w.overall_label().text(), QStringLiteral("Batch ended: 1 of 2 files complete"));
    w.ui().btnClear->click();
    QVERIFY(w.overall_label().text().isEmpty());
  }
};

TAVELO_APP_TEST_MAIN(WindowTest)
#include "app_window_test.moc"
