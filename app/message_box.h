// The program's message boxes, all captioned with the application's title.
// Every message goes through one replaceable sink, so that tests can record
// messages instead of showing them.
#pragma once

#include <QMessageBox>
#include <QString>

#include <exception>
#include <functional>

namespace tavelo::app {

// How a message is shown: parent window, icon and text. When wait is set the
// call returns only once the user has closed the box.
using MessageSink =
    std::function<void(QWidget *parent, QMessageBox::Icon icon, const QString &text, bool wait)>;

// Installs a sink and returns the one it replaces; an empty sink restores
// the default, which shows a QMessageBox. Application thread only.
MessageSink set_message_sink(MessageSink sink);

// Shows text with the given icon. Without wait the box is shown without
// blocking and frees itself when closed. Application thread only.
void show_message(QWidget *parent, QMessageBox::Icon icon, const QString &text, bool wait = false);

// How a yes-or-no question is asked: true for Yes.
using QuestionSink = std::function<bool(QWidget *parent, const QString &text)>;

// Installs a question sink and returns the one it replaces; an empty sink
// restores the default, a modal QMessageBox. Application thread only.
QuestionSink set_question_sink(QuestionSink sink);

// Asks text with Yes and No (No is the default); true for Yes.
bool ask_question(QWidget *parent, const QString &text);

// The text of an error shown to the user: its message, with a full stop
// appended when the last character sorts after "." ("Failed" gets one,
// "Failed." and "Failed!" do not).
QString error_text(const QString &message);

// Shows an error that escaped to the event loop: the engine's errors with
// the warning icon, any other with the error icon.
void show_app_exception(const std::exception &error);

} // namespace tavelo::app
