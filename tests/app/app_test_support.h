// Shared helpers of the window tests: settings in a temporary folder,
// recorded message boxes, generated clips and the window's button states.
#pragma once

#include "main_window.h"
#include "message_box.h"

#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace tavelo::apptest {

// Settings of this test program in a folder of its own; call before any
// window is made.
void use_temporary_settings(const QTemporaryDir &dir);

// Binds the media libraries the way the window does; false when they are
// missing.
bool load_libraries();

// Records every message box and question instead of showing it, while it
// lives; questions get the answer set.
class MessageRecorder {
public:
  struct Message {
    QMessageBox::Icon icon;
    QString text;
  };
  MessageRecorder();
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder &) = delete;
  MessageRecorder &operator=(const MessageRecorder &) = delete;

  std::vector<Message> messages;
  QStringList questions;
  bool answer = true;

private:
  app::MessageSink previous_;
  app::QuestionSink previous_question_;
};

// A generated MPEG-4 clip in AVI with sound; the file's full name.
QString write_clip(const QTemporaryDir &dir, const QString &name, int seconds = 1, int width = 320,
                   int height = 240);

// The object names of the window's enabled conversion buttons, in the
// order they stand.
QStringList enabled_buttons(app::MainWindow &window);

// A window whose options dialog is accepted without being shown, whose file
// dialog chooses files_to_choose, and whose desktop opens nothing (the
// opened addresses are collected).
struct QuietWindow {
  QuietWindow();
  app::MainWindow window;
  int dialog_runs = 0;
  bool accept_dialog = true;
  int file_dialog_runs = 0;
  QStringList files_to_choose;
  QList<QUrl> opened;
};

// The text of a row's cell.
QString cell(app::MainWindow &window, int row, int column);

} // namespace tavelo::apptest

// A Qt Test main that uses the offscreen platform unless told otherwise.
#define TAVELO_APP_TEST_MAIN(TestClass)                                                            \
  int main(int argc, char **argv) {                                                                \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");   \
    QApplication app(argc, argv);                                                                  \
    app.setAttribute(Qt::AA_Use96Dpi, true);                                                       \
    QApplication::setApplicationDisplayName(QStringLiteral("Tavelo"));                             \
    TestClass test;                                                                                \
    return QTest::qExec(&test, argc, argv);                                                        \
  }
