/*
 * Routes every message and yes-or-no question through a function-local sink. When no sink is
 * installed, it falls back to a QMessageBox captioned with the application's display name. The set
 * functions swap the stored sink and return the previous one, so a caller can put it back
 * afterwards.
 */
#include "message_box.h"

#include "engine/ffmpeg_exception.h"

#include <QApplication>

#include <utility>

namespace tavelo::app {
namespace {

MessageSink &installed_sink() {
  static MessageSink sink;
  return sink;
}

QuestionSink &installed_question_sink() {
  static QuestionSink sink;
  return sink;
}

void show_box(QWidget *parent, QMessageBox::Icon icon, const QString &text, bool wait) {
  const QString title = QApplication::applicationDisplayName();
  if (wait) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
    return;
  }
  // Without wait the box lives on the heap and deletes itself on close, because a box on the stack
  // would be destroyed as soon as show() returned.
  auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->show();
}

} // namespace

MessageSink set_message_sink(MessageSink sink) {
  return std::exchange(installed_sink(), std::move(sink));
}

void show_message(QWidget *parent, QMessageBox::Icon icon, const QString &text, bool wait) {
  const MessageSink &sink = installed_sink();
  if (sink)
    sink(parent, icon, text, wait);
  else
    show_box(parent, icon, text, wait);
}

QuestionSink set_question_sink(QuestionSink sink) {
  return std::exchange(installed_question_sink(), std::move(sink));
}

bool ask_question(QWidget *parent, const QString &text) {
  if (const QuestionSink &sink = installed_question_sink()) return sink(parent, text);
  return QMessageBox::question(parent, QApplication::applicationDisplayName(), text,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

QString error_text(const QString &message) {
  // Compares UTF-16 code units. "Done" ends in 'e', which is above '.', so it gets a full stop.
  // Endings ')' and '!' sort below '.' and are left as they are.
  if (!message.isEmpty() && message.back() > QChar(u'.')) return message + u'.';
  return message;
}

void show_app_exception(const std::exception &error) {
  const bool engine_error = dynamic_cast<const FFMpegException *>(&error) != nullptr;
  show_message(QApplication::activeWindow(),
               engine_error ? QMessageBox::Warning : QMessageBox::Critical,
               error_text(QString::fromStdString(error.what())));
}

} // namespace tavelo::app
