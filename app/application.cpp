/*
 * Catches any exception that escapes event delivery, shows it with show_app_exception and reports
 * the event as not handled.
 */
#include "application.h"

#include "message_box.h"

#include <exception>
#include <stdexcept>

namespace tavelo::app {

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception &error) {
    show_app_exception(error);
  } catch (...) {
    // Other thrown types carry no text to show.
    show_app_exception(std::runtime_error("Unknown error"));
  }
  return false;
}

} // namespace tavelo::app
