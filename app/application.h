// The window program's application object: errors that escape an event
// handler are shown to the user instead of ending the program.
#pragma once

#include <QApplication>

namespace tavelo::app {

class Application final : public QApplication {
public:
  Application(int &argc, char **argv);

  // Delivers the event; an exception from its handler is shown with
  // show_app_exception and the event counts as not handled.
  bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace tavelo::app
