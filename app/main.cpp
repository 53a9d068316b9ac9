// tavelo: the batch converter's window.
//
//   tavelo [--window] [FILE...]
//
// Files named on the command line are added through the options dialog once
// the window is up. A hidden option serves the README's screenshot:
// --screenshot=PNG adds the files with the dialog's current choices, starts
// the batch, stops it once the last file is a third done, saves a picture of
// the window when the batch has ended and quits.
#include "application.h"
#include "main_window.h"
#include "option_dialog.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

using tavelo::app::MainWindow;

struct Options {
  QStringList files;
  QString screenshot;
};

Options parse_options(const QCoreApplication &app) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Batch converter for media files"));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption({QStringLiteral("window"), QStringLiteral("Open the window (the default).")});
  QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("png"));
  screenshot.setFlags(QCommandLineOption::HiddenFromHelp);
  parser.addOption(screenshot);
  parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Files to add."),
                               QStringLiteral("[FILE...]"));
  parser.process(app);
  Options options;
  for (const QString &file : parser.positionalArguments())
    options.files << QFileInfo(file).absoluteFilePath();
  options.screenshot = parser.value(screenshot);
  return options;
}

// Whether the last file is a third done (or the batch is over).
bool time_to_stop(MainWindow &window) {
  const int last = window.row_count() - 1;
  if (window.ui().btnClear->isEnabled() || last < 0) return true;
  const QString text = window.ui().lvFiles->item(last, 4)->text();
  static const QRegularExpression percent(QStringLiteral("^Converting (\\d+)%"));
  const QRegularExpressionMatch match = percent.match(text);
  return match.hasMatch() && match.captured(1).toInt() >= 30;
}

void take_screenshot(MainWindow &window, const QStringList &files, const QString &path) {
  window.run_options = [](tavelo::app::OptionDialog &) { return true; };
  window.zorvex().SetProgressInterval(100);
  window.add_files(files);
  window.btnStartClick();
  auto *poll = new QTimer(&window);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(poll, &QTimer::timeout, &window, [&window, path, clock] {
    if (window.ui().btnStop->isEnabled() && (time_to_stop(window) || clock->elapsed() > 60000))
      window.btnStopClick();
    if (!window.ui().btnClear->isEnabled()) return;
    window.ui().lvFiles->clearSelection();
    window.ui().lvFiles->setCurrentCell(-1, -1);
    const bool saved = window.grab().save(path);
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "Saved" : "Cannot save",
                 qPrintable(path));
    QApplication::exit(saved ? 0 : 1);
  });
  poll->start(20);
}

} // namespace

int main(int argc, char **argv) {
  tavelo::app::Application app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavelo"));
  // No display name: the window system would add it to every title.
  QApplication::setOrganizationName(QStringLiteral("Tavelo"));
  QApplication::setApplicationVersion(QStringLiteral("1.2.0"));
  QApplication::setDesktopFileName(QStringLiteral("tavelo"));
  const Options options = parse_options(app);

  MainWindow window;
  QApplication::setWindowIcon(window.windowIcon());
  window.show();
  if (!options.screenshot.isEmpty())
    take_screenshot(window, options.files, options.screenshot);
  else if (!options.files.isEmpty())
    QTimer::singleShot(0, &window, [&window, files = options.files] { window.add_files(files); });
  return app.exec();
}
