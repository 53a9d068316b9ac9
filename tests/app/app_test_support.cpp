/*
 * Shared helpers for the window tests. Both settings formats are pointed at a temporary folder,
 * and the media libraries are bound. For the lifetime of a MessageRecorder, the application's
 * message and question sinks are swapped for recorders. Generated clips are written to disk, and
 * button states and cell texts are read from a MainWindow. QuietWindow replaces the window's
 * options dialog, file chooser and URL opener with lambdas that count their calls and return
 * whatever answers the test has set.
 */
#include "app_test_support.h"

#include "binding/media_libraries.h"
#include "option_dialog.h"
#include "support/media_generator.h"
#include "ui_main_window.h"

#include <QSettings>
#include <QTableWidget>
#include <QUrl>

namespace tavelo::apptest {

void use_temporary_settings(const QTemporaryDir &dir) {
  // Both the native and the INI format are redirected, so QSettings written in either format lands
  // in the temporary folder rather than in the user's own settings.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
}

bool load_libraries() { return binding::load_media_libraries("", true); }

MessageRecorder::MessageRecorder() {
  // The sinks that were in place are kept so the destructor can restore them; a recorder made
  // inside another one hands control back to the outer one when it ends.
  previous_ =
      app::set_message_sink([this](QWidget *, QMessageBox::Icon icon, const QString &text, bool) {
        messages.push_back({icon, text});
      });
  previous_question_ = app::set_question_sink([this](QWidget *, const QString &text) {
    questions << text;
    return answer;
  });
}

MessageRecorder::~MessageRecorder() {
  app::set_message_sink(previous_);
  app::set_question_sink(previous_question_);
}

QString write_clip(const QTemporaryDir &dir, const QString &name, int seconds, int width,
                   int height) {
  const QString path = dir.filePath(name);
  test::ClipSpec spec = test::avi_mpeg4(path.toStdString());
  // The clip runs at 25 frames per second, so a 2-second clip gets 50 frames.
  spec.frames = 25 * seconds;
  spec.seconds = seconds;
  spec.width = width;
  spec.height = height;
  test::write_clip(spec);
  return path;
}

QStringList enabled_buttons(app::MainWindow &window) {
  Ui::TfrmMain &ui = window.ui();
  QStringList names;
  for (QWidget *button : {ui.btnAdd, ui.btnStart, ui.btnRemove, ui.btnClear, ui.btnStop,
                          ui.btnPause, ui.btnResume, ui.btnWebSite})
    if (button->isEnabled()) names << button->objectName();
  return names;
}

QuietWindow::QuietWindow() {
  // The lambdas capture this, so each call reads the counters and answers as the test has most
  // recently changed them.
  window.run_options = [this](app::OptionDialog &) {
    ++dialog_runs;
    return accept_dialog;
  };
  window.choose_files = [this] {
    ++file_dialog_runs;
    return files_to_choose;
  };
  window.open_url = [this](const QUrl &url) {
    opened << url;
    return true;
  };
}

QString cell(app::MainWindow &window, int row, int column) {
  const QTableWidgetItem *item = window.ui().lvFiles->item(row, column);
  // A cell that was never filled has no item and reads as an empty string.
  return item ? item->text() : QString();
}

} // namespace tavelo::apptest
