/*
 * Runs the batch window: rows_ holds one Row per list row at the same index, and a row may own a
 * component task by index. Files come in through btnAddClick, add_files or a drop. They then pass
 * through prepare_libraries and add_chosen_files, which probe each file, ask for options once and
 * create tasks with make_task. Progress and termination events arrive through the handlers that
 * attach_events installs and are posted to the GUI thread, where apply_progress and
 * apply_terminate update the rows. A termination with a negative index ends the batch: end_batch
 * drops every task, and Start rebuilds them from each row's stored choices.
 */
#include "main_window.h"

#include "engine/output_target.h"

#include "file_places.h"
#include "hook_drawing.h"
#include "message_box.h"
#include "option_dialog.h"
#include "qt_scheduler.h"
#include "screen_fit.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTextBrowser>
#include <QUrl>

#include <algorithm>
#include <tuple>
#include <utility>

// The resources are compiled into a static library: they must be registered
// by hand, outside any namespace.
static void load_app_resources() { Q_INIT_RESOURCE(tavelo); }

namespace tavelo::app {
namespace {

// The order matches the cells and tips in append_row and the widths in setup_list.
enum Column { colSource, colSize, colState, colFolder, colProgress };

// These are keys in the user's Tavelo settings; key_preview is only ever removed, in closeEvent.
const QString key_geometry = QStringLiteral("window/geometry");
const QString key_last_folder = QStringLiteral("files/lastFolder");
const QString key_files_at_once = QStringLiteral("convert/filesAtOnce");
const QString key_codec_threads = QStringLiteral("convert/codecThreads");
const QString key_preview = QStringLiteral("convert/preview");

// Draws a progress bar under a cell's text while its row converts.
class ProgressDelegate final : public QStyledItemDelegate {
public:
  // show_row stores this on the Progress item.
  static constexpr int bar_role = Qt::UserRole + 1; // the percentage, or -1 for no bar

  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter *painter, const QStyleOptionViewItem &option,
             const QModelIndex &index) const override {
    const QVariant bar = index.data(bar_role);
    // Rows that are neither converting nor paused draw as plain text.
    if (!bar.isValid() || bar.toInt() < 0)
      return QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionProgressBar progress;
    progress.rect = option.rect.adjusted(1, 1, -1, -1);
    progress.state = option.state | QStyle::State_Horizontal;
    progress.direction = option.direction;
    progress.fontMetrics = option.fontMetrics;
    progress.palette = option.palette;
    progress.minimum = 0;
    progress.maximum = 100;
    progress.progress = bar.toInt();
    // The bar carries the cell's text, cut with an ellipsis to fit 4 pixels inside the bar.
    progress.text = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight,
                                                  progress.rect.width() - 4);
    progress.textVisible = true;
    progress.textAlignment = Qt::AlignCenter;
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &progress, painter, option.widget);
  }
};

QImage application_icon() {
  // The resources must be registered before the icon can be read from them.
  load_app_resources();
  return QImage(QStringLiteral(":/tavelo/tavelo.png")).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

std::string with_codec_threads(const std::string &ext_options, int codec_threads) {
  // A negative count leaves the options as they are.
  if (codec_threads < 0) return ext_options;
  for (const auto &[name, value] : SplitOptionLines(ext_options))
    if (name == "threads") return ext_options;
  const std::string line = "threads=" + std::to_string(codec_threads);
  // "" with 4 gives "threads=4", and "preset=fast" gives "preset=fast\nthreads=4".
  return ext_options.empty() ? line : ext_options + "\n" + line;
}

// ---- Construction ---------------------------------------------------------------

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TfrmMain>()),
      settings_(QSettings::UserScope, QStringLiteral("Tavelo"), QStringLiteral("Tavelo")),
      zorvex_(std::make_unique<TZorvex>()), previews_(std::make_unique<PreviewHost>()) {
  ui_->setupUi(this);
  base_title_ = windowTitle();
  zorvex_->SetScheduler(std::make_shared<QtScheduler>());
  // The icon is scaled once here; the hook reads this image from task threads without changing it.
  hook_icon_ = application_icon().scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  setWindowIcon(QIcon(QPixmap::fromImage(application_icon())));
  setup_list();
  setup_status_bar();
  setup_popup();
  setup_shortcuts();
  connect_controls();
  restore_settings();
  attach_events();
  // The previews ask the window for the display aspect of a given picture size.
  previews_->set_display_aspect([this](QSize picture) { return output_aspect(picture); });
  // These four are members so that other code can replace them; the screenshot mode replaces
  // run_options to skip the dialog.
  choose_files = [this] { return run_file_dialog(); };
  run_options = [](OptionDialog &dialog) { return dialog.exec() == QDialog::Accepted; };
  open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
  load_libraries = [this](std::string &reason) {
    // On failure, the component's last error becomes the reason that prepare_libraries shows.
    if (zorvex_->LoadLibraries(binding::program_library_folder(), true)) return true;
    reason = zorvex_->LastErrorMessage;
    return false;
  };
  ui_->btnAdd->setFocus();
}

MainWindow::~MainWindow() {
  // The handlers are removed first, so no event reaches the window while its parts are torn down.
  detach_events();
  previews_.reset(); // ends the waits of previews first
  zorvex_.reset();   // stops every task and waits until all have ended
}

void MainWindow::setup_list() {
  QTableWidget *list = ui_->lvFiles;
  // fit_columns never makes the first four columns narrower than these widths.
  const int widths[] = {100, 80, 100, 150, 150};
  for (int column = 0; column < 5; ++column)
    list->setColumnWidth(column, widths[column]);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->horizontalHeader()->setStretchLastSection(true);
  list->setTextElideMode(Qt::ElideMiddle);
  list->setItemDelegateForColumn(colProgress, new ProgressDelegate(list));
  // The selection stays visible while the list has no focus.
  QPalette palette = list->palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  list->setPalette(palette);
  // This label over the viewport shows while the list is empty, and mouse events pass through it
  // to the list.
  hint_ = new QLabel(tr("Add files with \"Add\" (Ctrl+O), or drop files and folders here."),
                     list->viewport());
  hint_->setObjectName(QStringLiteral("lblEmptyHint"));
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  hint_->setEnabled(false); // drawn greyed
  hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The filter follows the viewport's resizes so it can place the hint and refit the columns.
  list->viewport()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
  if (hint_ && watched == ui_->lvFiles->viewport() && event->type() == QEvent::Resize) {
    // The hint keeps a 16-pixel margin inside the viewport.
    hint_->setGeometry(ui_->lvFiles->viewport()->rect().adjusted(16, 16, -16, -16));
    fit_columns();
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::setup_status_bar() {
  overall_label_ = new QLabel(this);
  overall_label_->setObjectName(QStringLiteral("lblOverall"));
  overall_bar_ = new QProgressBar(this);
  overall_bar_->setObjectName(QStringLiteral("barOverall"));
  overall_bar_->setRange(0, 100);
  overall_bar_->setMaximumWidth(160);
  overall_bar_->setVisible(false);
  // The label takes the stretch; the bar stays at the right and is shown only once a batch starts.
  statusBar()->addWidget(overall_label_, 1);
  statusBar()->addPermanentWidget(overall_bar_);
  statusBar()->setSizeGripEnabled(true);
}

void MainWindow::setup_popup() {
  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("PopupMenu1"));
  popup_->addAction(ui_->mnuAdd);
  popup_->addAction(ui_->mnuRemove);
  popup_->addAction(ui_->mnuClear);
  popup_->addSeparator()->setObjectName(QStringLiteral("N1"));
  popup_->addAction(ui_->mnuPlay);
  popup_->addAction(ui_->mnuOpenFolder);
  // Try Again exists only in the popup, and PopupMenu1Popup shows it only when it can be used.
  mnu_retry_ = new QAction(tr("Try Again"), this);
  mnu_retry_->setObjectName(QStringLiteral("mnuRetry"));
  popup_->addAction(mnu_retry_);
  popup_->addSeparator();
  popup_->addAction(ui_->mnuPreview);
  // Each time the popup opens, it checks again which entries apply.
  connect(popup_, &QMenu::aboutToShow, this, &MainWindow::PopupMenu1Popup);
  // The requested position is relative to the viewport, so it is mapped to the screen from there.
  connect(ui_->lvFiles, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &pos) { popup_->popup(ui_->lvFiles->viewport()->mapToGlobal(pos)); });
}

void MainWindow::setup_shortcuts() {
  // A shortcut clicks its button only while that button is enabled, so keys follow the same rules
  // as the buttons.
  auto clicks = [this](QAbstractButton *button) {
    return [button] {
      if (button->isEnabled()) button->click();
    };
  };
  // Both Return and Enter start the batch, covering the main key and the keypad key.
  const std::pair<QKeySequence, std::function<void()>> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_O), clicks(ui_->btnAdd)},
      {QKeySequence(Qt::Key_Delete), clicks(ui_->btnRemove)},
      {QKeySequence(Qt::CTRL | Qt::Key_Return), clicks(ui_->btnStart)},
      {QKeySequence(Qt::CTRL | Qt::Key_Enter), clicks(ui_->btnStart)},
      {QKeySequence(Qt::Key_F1), clicks(ui_->btnWebSite)},
      {QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); }},
  };
  for (const auto &[key, action] : keys)
    connect(new QShortcut(key, this), &QShortcut::activated, this, action);
  // Space belongs to the focused button unless a batch is converting.
  pause_key_ = new QShortcut(QKeySequence(Qt::Key_Space), this);
  pause_key_->setEnabled(false);
  // update_buttons enables this key only while converting; it pauses or resumes, whichever is
  // possible.
  connect(pause_key_, &QShortcut::activated, this, [this] {
    if (ui_->btnPause->isEnabled())
      ui_->btnPause->click();
    else if (ui_->btnResume->isEnabled())
      ui_->btnResume->click();
  });
  const std::pair<QAbstractButton *, const char *> tips[] = {
      {ui_->btnAdd, "Ctrl+O"},  {ui_->btnStart, "Ctrl+Return"}, {ui_->btnRemove, "Delete"},
      {ui_->btnPause, "Space"}, {ui_->btnResume, "Space"},      {ui_->btnWebSite, "F1"},
  };
  // For example, "Add (Ctrl+O)".
  for (const auto &[button, key] : tips)
    button->setToolTip(QStringLiteral("%1 (%2)").arg(button->text(), QLatin1String(key)));
}

void MainWindow::connect_controls() {
  const std::pair<QAbstractButton *, void (MainWindow::*)()> buttons[] = {
      {ui_->btnAdd, &MainWindow::btnAddClick},
      {ui_->btnStart, &MainWindow::btnStartClick},
      {ui_->btnStop, &MainWindow::btnStopClick},
      {ui_->btnPause, &MainWindow::btnPauseClick},
      {ui_->btnResume, &MainWindow::btnResumeClick},
      {ui_->btnRemove, &MainWindow::btnRemoveClick},
      {ui_->btnClear, &MainWindow::btnClearClick},
      {ui_->btnWebSite, &MainWindow::btnWebSiteClick},
  };
  for (const auto &[button, handler] : buttons)
    connect(button, &QAbstractButton::clicked, this, handler);
  // The popup's Remove and Clear do what the buttons do, while those are enabled.
  connect(ui_->mnuAdd, &QAction::triggered, this, &MainWindow::btnAddClick);
  connect(ui_->mnuRemove, &QAction::triggered, this, [this] {
    if (ui_->btnRemove->isEnabled()) btnRemoveClick();
  });
  connect(ui_->mnuClear, &QAction::triggered, this, [this] {
    if (ui_->btnClear->isEnabled()) btnClearClick();
  });
  connect(ui_->mnuPlay, &QAction::triggered, this, &MainWindow::mnuPlayClick);
  connect(ui_->mnuOpenFolder, &QAction::triggered, this, &MainWindow::mnuOpenFolderClick);
  connect(mnu_retry_, &QAction::triggered, this, &MainWindow::mnuRetryClick);
  // The preview is switched on for this session only.
  connect(ui_->mnuPreview, &QAction::toggled, this, [this](bool on) { zorvex_->Preview = on; });
  // Each change is saved at once; files_at_once reads the setting, not the spin box.
  connect(ui_->spnFilesAtOnce, &QSpinBox::valueChanged, this,
          [this](int count) { settings_.setValue(key_files_at_once, count); });
}

void MainWindow::restore_settings() {
  // restoreGeometry fails when nothing was saved, and the fixed defaults below then apply.
  if (restoreGeometry(settings_.value(key_geometry).toByteArray())) {
    // The frame is not known before the window is shown: room is left for
    // a title bar and borders.
    if (const QScreen *screen = this->screen()) {
      // Eight pixels of border and 32 of title bar are assumed. Whatever fit_on_screen takes off
      // the frame's size comes off the window's size, and its move of the frame moves the window.
      const QRect frame = geometry().adjusted(-8, -32, 8, 8);
      const QRect fitted = fit_on_screen(frame, screen->availableGeometry());
      resize(size() - (frame.size() - fitted.size()));
      move(pos() + (fitted.topLeft() - frame.topLeft()));
    }
  } else {
    move(353, 279);
    // The status bar's height is added to the designed client height.
    resize(630, 497 + statusBar()->sizeHint().height());
  }
  ui_->spnFilesAtOnce->setValue(settings_.value(key_files_at_once, 1).toInt());
  ui_->mnuPreview->setChecked(false);
  zorvex_->Preview = false;
}

int MainWindow::files_at_once() const {
  // At least one file is converted at a time, whatever value is stored.
  return std::max(settings_.value(key_files_at_once, 1).toInt(), 1);
}

void MainWindow::attach_events() {
  TZorvex &z = *zorvex_;
  // These handlers may run on task threads: progress and termination are handed to the GUI thread,
  // while the hooks draw at once.
  z.OnBeforeHook = [this](int32_t i, int64_t pts, THookAction &action) {
    ZorvexBeforeHook(i, pts, action);
  };
  z.OnCustomHook = [this](int32_t i, TBitmap &bitmap, int32_t frame, int64_t pts, bool &update,
                          bool &stop) { ZorvexCustomHook(i, bitmap, frame, pts, update, stop); };
  z.OnLog = [this](int32_t i, TLogLevel level, const std::string &msg) {
    ZorvexLog(i, level, msg);
  };
  z.OnProgress = [this](int32_t i, int32_t frame, int32_t fps, int32_t current, float quality,
                        float bit_rate, int64_t size, int32_t total) {
    ZorvexProgress(i, frame, fps, current, quality, bit_rate, size, total);
  };
  z.OnTerminate = [this](int32_t i, bool finished, bool failed, const std::string &msg) {
    ZorvexTerminate(i, finished, failed, msg);
  };
}

void MainWindow::detach_events() {
  if (!zorvex_) return;
  zorvex_->OnBeforeHook = nullptr;
  zorvex_->OnCustomHook = nullptr;
  zorvex_->OnLog = nullptr;
  zorvex_->OnProgress = nullptr;
  zorvex_->OnTerminate = nullptr;
}

// The display aspect of a converting output with pictures of this size; 0
// when none says.
double MainWindow::output_aspect(QSize picture) const {
  // Only tasks of rows that are still running while a batch converts are consulted.
  for (const Row &row : rows_) {
    const bool running = row.state == RowState::waiting || row.state == RowState::converting ||
                         row.state == RowState::paused;
    const TFFmpeg *task = running && converting_ ? zorvex_->Task(row.task) : nullptr;
    if (!task) continue;
    const double aspect = aspect_value(task->OutputOptions.FrameAspectRatio);
    const QSize size = frame_size_value(task->OutputOptions.FrameSize);
    // The first positive aspect wins, provided its output size is unset or equal to the picture's
    // size.
    if (aspect > 0 && (size.isEmpty() || size == picture)) return aspect;
  }
  return 0;
}

// ---- Adding files -----------------------------------------------------------------

bool MainWindow::prepare_libraries() {
  std::string reason;
  // An unset load_libraries counts as a failure.
  if (!load_libraries || !load_libraries(reason)) {
    const QString text =
        tr("The media libraries could not be loaded, so no file can be added or converted.") +
        (reason.empty() ? QString() : u'\n' + QString::fromStdString(reason));
    overall_label_->setText(tr("The media libraries could not be loaded."));
    show_message(this, QMessageBox::Critical, text);
    return false;
  }
  // The component is kept quiet; ZorvexLog discards anything that is reported anyway.
  zorvex_->SetLogLevel(llQuiet);
  return true;
}

QStringList MainWindow::run_file_dialog() {
  // The dialog opens in the folder that was used last.
  QFileDialog dialog(this, tr("Open"), settings_.value(key_last_folder).toString());
  dialog.setNameFilters(open_file_filters());
  dialog.setFileMode(QFileDialog::ExistingFiles);
  // The captions only: the lists of patterns are wider than a screen.
  dialog.setOptions(QFileDialog::ReadOnly | QFileDialog::HideNameFilterDetails);
  dialog.setSizeGripEnabled(true);
  // Cancel gives an empty list, and btnAddClick then adds nothing.
  if (dialog.exec() != QDialog::Accepted) return {};
  settings_.setValue(key_last_folder, dialog.directory().absolutePath());
  return dialog.selectedFiles();
}

void MainWindow::btnAddClick() {
  // The enabled check also covers the popup entry, which calls this method directly.
  if (!ui_->btnAdd->isEnabled() || !prepare_libraries()) return;
  const QStringList files = choose_files ? choose_files() : QStringList();
  if (!files.isEmpty()) add_chosen_files(files);
}

void MainWindow::add_files(const QStringList &files) {
  // Drops and the command line use this method; nothing is added while a batch converts.
  if (!ui_->btnAdd->isEnabled() || files.isEmpty() || !prepare_libraries()) return;
  add_chosen_files(files);
}

// Shows the options dialog for the file the probe has open; false on Cancel.
bool MainWindow::ask_options() {
  // The dialog is created on first use and kept for the adds that follow.
  if (!option_dialog_) {
    option_dialog_ = new OptionDialog(this);
    option_dialog_->setObjectName(QStringLiteral("frmOption"));
  }
  option_dialog_->SetProbe(zorvex_->Probe);
  return run_options && run_options(*option_dialog_);
}

// Why the probe could not open a file, for its row: without the file's own
// name, which the row shows.
static QString refusal_reason(const TAVProbe &probe, const QString &file) {
  QString reason = QString::fromStdString(probe.LastError).trimmed();
  // Both the name as given and its absolute form are tried, so "/v/a.txt: Invalid data" gives
  // "Invalid data".
  for (const QString &name : {file, QFileInfo(file).absoluteFilePath()})
    if (reason.startsWith(name + QStringLiteral(": "))) reason = reason.mid(name.size() + 2);
  return reason.isEmpty() ? QObject::tr("not a media file") : reason;
}

void MainWindow::add_chosen_files(const QStringList &chosen) {
  // Folders are turned into their media files before anything is probed.
  const QStringList files = expand_folders(chosen);
  TAVProbe &probe = zorvex_->Probe;
  std::vector<QString> reasons(files.size()); // of the files the probe refused
  qsizetype first = 0;
  // Files are probed in turn until one opens, and each refused file keeps its reason.
  for (; first < files.size() && !probe.OpenMedia(files[first].toStdString()); ++first)
    reasons[first] = refusal_reason(probe, files[first]);
  // The dialog is shown once, for the first file that opens, and its choices apply to every later
  // file.
  const bool accepted = first < files.size() && ask_options();
  QStringList refused;
  for (qsizetype i = 0; i < files.size(); ++i) {
    if (i < first) {
      // Files refused before the first are listed if the dialog was accepted or if no file opened
      // at all; after Cancel they are dropped.
      if (accepted || first == files.size()) append_refused_row(files[i], reasons[i]);
      continue;
    }
    // After Cancel, nothing is added from the first openable file on.
    if (!accepted) break;
    // The first file is still open from the probing loop, and later files are opened here.
    if (i > first && !probe.OpenMedia(files[i].toStdString())) {
      append_refused_row(files[i], refusal_reason(probe, files[i]));
      continue;
    }
    // The dialog builds its options from the file that is open now.
    option_dialog_->SetProbe(probe);
    // Only later files are checked here; one whose output folder has a problem is only named in
    // the message below.
    if (i > first && !option_dialog_->folder_problem(files[i]).isEmpty()) {
      refused << QFileInfo(files[i]).fileName();
    } else {
      TOutputOptions output;
      TInputOptions input;
      option_dialog_->BuildOutputOptions(output);
      option_dialog_->BuildInputOptions(input);
      AddFileTask(input, output);
    }
    // Each file is closed before the next one is opened.
    probe.CloseMedia();
  }
  // This also closes the first file when the dialog was cancelled.
  probe.CloseMedia();
  update_overall();
  if (!refused.isEmpty())
    show_message(this, QMessageBox::Information,
                 tr("These files were not added because their folder cannot be written, please "
                    "select output folder: %1")
                     .arg(refused.join(QStringLiteral(", "))));
}

bool MainWindow::AddFileTask(TInputOptions &input, TOutputOptions &output) {
  // The stored count defaults to 0, which adds "threads=0" unless the options already have a
  // threads line.
  input.ExtOptions =
      with_codec_threads(input.ExtOptions, settings_.value(key_codec_threads, 0).toInt());
  Row row;
  row.input_file = QString::fromStdString(zorvex_->Probe.GetFileName());
  // Only rows built from the dialog have a recipe, and Try Again needs one.
  row.has_recipe = true;
  // The choices and source are kept so the output can be built again for a retry or a new batch.
  row.choices = option_dialog_->choices();
  row.source = option_dialog_->source();
  if (const QString chosen = option_dialog_->output_folder(); !chosen.isEmpty())
    row.folder = QFileInfo(chosen).absoluteFilePath().toStdString();
  row.input = input;
  // A failed task adds no row for the file.
  if (!make_task(row, output)) return false;
  append_row(std::move(row), QString::fromStdString(option_dialog_->FormatName()),
             zorvex_->Probe.GetFileSize());
  update_buttons();
  return true;
}

// Gives a row a task of the component with these output records, its output
// name reserved; false with the component's reason in the row's message.
bool MainWindow::make_task(Row &row, TOutputOptions output) {
  // The component gets a copy, and row.input keeps the options as they were built.
  TInputOptions input = row.input;
  // A negative index is a failure, with the reason in LastErrorMessage.
  const int32_t index = zorvex_->AddTask(input.FileName, &input);
  if (index < 0) {
    row.message = QString::fromStdString(zorvex_->LastErrorMessage);
    return false;
  }
  // The name is reserved here; one that another program took since it was
  // chosen is chosen again.
  bool set = zorvex_->SetTaskOutput(index, output.FileName, &output);
  // At most 20 new names are tried, and only while the current one is taken; build_output chooses
  // again from the row's recipe.
  for (int attempt = 0; !set && attempt < 20 && output_name_taken(output.FileName); ++attempt) {
    build_output(row, output);
    set = zorvex_->SetTaskOutput(index, output.FileName, &output);
  }
  if (!set) {
    row.message = QString::fromStdString(zorvex_->LastErrorMessage);
    // The half-made task is removed, so no task is left without a row.
    zorvex_->RemoveTask(index);
    return false;
  }
  row.task = index;
  row.output_file = QString::fromStdString(output.FileName);
  // The folder follows the name that was actually reserved.
  row.output_folder = folder_of(row.output_file);
  return true;
}

void MainWindow::build_output(const Row &row, TOutputOptions &output) const {
  presets::BuildOutputOptions(row.choices, row.source, output, {row.folder, {}});
}

void MainWindow::append_row(Row row, const QString &format, int64_t size) {
  const QFileInfo input(row.input_file);
  // The cells are in Column order; the state cell reads "All to " followed by the format's name.
  const QString cells[] = {input.fileName(), size_text(size),
                           row.has_recipe ? QStringLiteral("All to ") + format : QString(),
                           row.output_folder, QString()};
  // The tips give the full path, the exact byte count and the full folder.
  const QString tips[] = {QDir::toNativeSeparators(input.absoluteFilePath()),
                          tr("%1 bytes").arg(size), cells[2],
                          QDir::toNativeSeparators(row.output_folder), QString()};
  // rows_ grows before the table does, so the new table row and rows_ share an index.
  rows_.push_back(std::move(row));
  QTableWidget *list = ui_->lvFiles;
  const int index = list->rowCount();
  list->insertRow(index);
  for (int column = 0; column < 5; ++column) {
    auto *item = new QTableWidgetItem(cells[column]);
    item->setToolTip(tips[column]);
    list->setItem(index, column, item);
  }
  // show_row fills the Progress cell from the row's state.
  show_row(index);
  fit_columns();
  hint_->setVisible(false);
}

void MainWindow::append_refused_row(const QString &file, const QString &reason) {
  Row row;
  row.input_file = QFileInfo(file).absoluteFilePath();
  // A refused row shows its input's folder and has no recipe, so it cannot be retried.
  row.output_folder = folder_of(row.input_file);
  row.state = RowState::failed;
  row.message = reason;
  append_row(std::move(row), QString(), QFileInfo(file).size());
}

// Columns as wide as their texts where the list has room: Size and Convert
// State first, then Source and Output Folder share what is left beside a
// Progress column of at least 170 pixels; their full texts show on hover.
void MainWindow::fit_columns() {
  QTableWidget *list = ui_->lvFiles;
  // With no rows, the designed widths stay.
  if (list->rowCount() == 0) return;
  const int designed[] = {100, 80, 100, 150};
  int wanted[4];
  for (int column = 0; column < 4; ++column) {
    list->resizeColumnToContents(column);
    wanted[column] = std::max(list->columnWidth(column), designed[column]);
  }
  // The Progress column keeps at least 170 pixels.
  const int room = list->viewport()->width() - 170 - wanted[colSize] - wanted[colState];
  const int names = wanted[colSource] + wanted[colFolder];
  if (names > room) {
    // With a viewport 800 wide and wanted widths of 300, 80, 100 and 200, the names get room 450
    // against 500 wanted: Source gets 450·300/500 = 270 and Output Folder gets 180.
    const int source = std::max(designed[colSource], room * wanted[colSource] / std::max(names, 1));
    wanted[colSource] = std::min(wanted[colSource], source);
    wanted[colFolder] = std::max(designed[colFolder], room - wanted[colSource]);
  }
  for (int column = 0; column < 4; ++column)
    list->setColumnWidth(column, wanted[column]);
}

static bool accepts_drop(const QMimeData *data) {
  // A drop is accepted when any URL is a local file; dropEvent then picks out the usable ones.
  if (!data->hasUrls()) return false;
  const QList<QUrl> urls = data->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
  // A drag left unaccepted is refused.
  if (!ui_->btnAdd->isEnabled() || !accepts_drop(event->mimeData())) return;
  // A copy: a file manager must never delete the originals.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event) {
  if (!ui_->btnAdd->isEnabled() || !accepts_drop(event->mimeData())) return event->ignore();
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void MainWindow::dropEvent(QDropEvent *event) {
  QStringList files;
  // Only local files and folders that exist are kept.
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile())) files << url.toLocalFile();
  // Nothing usable was dropped, or a batch is converting.
  if (files.isEmpty() || !ui_->btnAdd->isEnabled()) return;
  event->setDropAction(Qt::CopyAction);
  event->accept();
  // The options dialog is modal: show it once the drop has completed.
  QMetaObject::invokeMethod(
      this, [this, files] { add_files(files); }, Qt::QueuedConnection);
}

// ---- The batch ----------------------------------------------------------------------

void MainWindow::update_buttons() {
  const bool any = row_count() > 0;
  // Start needs at least one waiting row.
  const bool waiting = std::any_of(rows_.begin(), rows_.end(),
                                   [](const Row &row) { return row.state == RowState::waiting; });
  // Stop stays off once stopping has begun, and Pause and Resume alternate.
  const std::pair<QWidget *, bool> states[] = {
      {ui_->btnAdd, !converting_},
      {ui_->btnStart, !converting_ && waiting},
      {ui_->btnRemove, !converting_ && any},
      {ui_->btnClear, !converting_ && any},
      {ui_->btnStop, converting_ && !stopping_},
      {ui_->btnPause, converting_ && !paused_},
      {ui_->btnResume, converting_ && paused_},
      {ui_->spnFilesAtOnce, !converting_},
  };
  for (const auto &[widget, on] : states)
    widget->setEnabled(on);
  pause_key_->setEnabled(converting_);
}

int MainWindow::row_of_task(int32_t index) const {
  // A linear search that returns -1 for a negative or unknown index.
  if (index < 0) return -1;
  for (int row = 0; row < row_count(); ++row)
    if (rows_[row].task == index) return row;
  return -1;
}

// After a batch, the rows that wait get their tasks again, in list order.
bool MainWindow::make_missing_tasks() {
  const bool missing = std::any_of(rows_.begin(), rows_.end(), [](const Row &row) {
    // A row lacks a task when it waits after end_batch cleared the tasks, or after a retry.
    return row.state == RowState::waiting && row.task < 0;
  });
  if (!missing) return true;
  // All tasks are dropped and rebuilt so their indexes follow list order; rows that are not
  // waiting keep task -1.
  zorvex_->ClearTasks();
  bool any = false;
  for (int row = 0; row < row_count(); ++row) {
    Row &r = rows_[row];
    r.task = -1;
    if (r.state != RowState::waiting) continue;
    TOutputOptions output;
    build_output(r, output);
    if (make_task(r, output)) {
      any = true;
      // The reserved name may differ from before, so the folder cell is refreshed.
      set_cell(row, colFolder, r.output_folder);
    } else {
      // make_task has left the reason in the row's message.
      r.state = RowState::failed;
    }
    show_row(row);
  }
  // Returns false when no row got a task, and Start then does nothing.
  return any;
}

void MainWindow::btnStartClick() {
  // Returning through update_buttons still refreshes the buttons when nothing starts.
  if (converting_ || !make_missing_tasks() || zorvex_->TaskCount() == 0) return update_buttons();
  zorvex_->SetLogLevel(llQuiet);
  zorvex_->ThreadPriority = tpLowest;
  converting_ = true;
  stopping_ = false;
  paused_ = false;
  // batch_ran_ makes the status label report the batch even after it ends.
  batch_ran_ = true;
  update_buttons();
  overall_bar_->setVisible(true);
  update_overall();
  // Tasks run files_at_once at a time, which is always at least one.
  zorvex_->StartTasks(files_at_once());
}

void MainWindow::btnStopClick() {
  // The batch ends through the component's termination events; until then the label says Stopping.
  stopping_ = true;
  ui_->btnStop->setEnabled(false);
  zorvex_->StopTasks();
  update_overall();
}

void MainWindow::btnPauseClick() {
  // The component pauses first, and then every converting row shows Paused.
  zorvex_->PauseTasks();
  set_paused(true);
}

void MainWindow::btnResumeClick() {
  zorvex_->ResumeTasks();
  set_paused(false);
}

// Starts or ends a row's pause, which its speed and time left leave out.
void MainWindow::pause_clock(Row &row, bool paused) {
  // pause is valid only during a pause, and each pause's length is added to paused_ms.
  if (paused && !row.pause.isValid()) row.pause.start();
  if (!paused && row.pause.isValid()) {
    row.paused_ms += row.pause.elapsed();
    row.pause.invalidate();
  }
}

void MainWindow::set_paused(bool paused) {
  paused_ = paused;
  for (int row = 0; row < row_count(); ++row) {
    Row &r = rows_[row];
    // Waiting and finished rows are left as they are.
    if (r.state != RowState::converting && r.state != RowState::paused) continue;
    r.state = paused ? RowState::paused : RowState::converting;
    pause_clock(r, paused);
    show_row(row);
  }
  update_buttons();
  update_overall();
}

void MainWindow::btnRemoveClick() {
  const int index = ui_->lvFiles->currentRow();
  if (!converting_ && index >= 0 && index < row_count()) {
    // Row task indexes above the removed one move down by one, so removing task 2 turns task 3
    // into task 2.
    if (const int task = rows_[index].task; task >= 0) {
      zorvex_->RemoveTask(task);
      for (Row &row : rows_)
        if (row.task > task) --row.task;
    }
    rows_.erase(rows_.begin() + index);
    ui_->lvFiles->removeRow(index);
  }
  // This refreshes the view even when nothing was removed.
  hint_->setVisible(rows_.empty());
  update_buttons();
  update_overall();
}

void MainWindow::btnClearClick() {
  // Every task of the component is dropped, and then every row.
  zorvex_->ClearTasks();
  rows_.clear();
  ui_->lvFiles->setRowCount(0);
  // With batch_ran_ false, the label stays empty until the next batch.
  batch_ran_ = false;
  hint_->setVisible(true);
  update_buttons();
  overall_label_->clear();
  overall_bar_->setVisible(false);
  update_title(0);
}

void MainWindow::mnuRetryClick() {
  if (converting_) return;
  const int row = popup_row();
  // Refused rows have no recipe and cannot be retried.
  if (row < 0 || !rows_[row].has_recipe) return;
  Row &r = rows_[row];
  if (r.state != RowState::failed && r.state != RowState::stopped) return;
  // The row waits again, and at the next Start make_missing_tasks gives it a task if it has none.
  r.state = RowState::waiting;
  r.marked = false;
  r.started = false;
  r.percent = 0;
  r.paused_ms = 0;
  r.pause.invalidate();
  r.message.clear();
  show_row(row);
  update_buttons();
  update_overall();
}

// ---- Opening files and folders ----------------------------------------------------------

bool MainWindow::open_or_say(const QUrl &url, const QString &what) {
  // An unset open_url counts as a failure.
  if (open_url && open_url(url)) return true;
  show_message(this, QMessageBox::Warning,
               tr("No program on this desktop opens %1:\n%2")
                   .arg(what, QDir::toNativeSeparators(url.toLocalFile())));
  return false;
}

void MainWindow::btnWebSiteClick() {
  const QString guide = user_guide_path();
  // Anything other than a Markdown file is either the folder fallback or nothing.
  if (!guide.endsWith(QStringLiteral(".md"))) {
    if (guide.isEmpty())
      show_message(this, QMessageBox::Information, tr("The user guide is not installed."));
    else
      open_or_say(QUrl::fromLocalFile(guide), tr("this folder"));
    return;
  }
  if (!guide_) {
    guide_ = new QTextBrowser;
    guide_->setObjectName(QStringLiteral("GuideWindow"));
    // The window deletes itself when it is closed.
    guide_->setAttribute(Qt::WA_DeleteOnClose);
    // Links open in the desktop's own programs.
    guide_->setOpenExternalLinks(true);
    guide_->setWindowTitle(tr("Tavelo guide"));
    guide_->setSource(QUrl::fromLocalFile(guide), QTextDocument::MarkdownResource);
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
    // The window is at most 820 by 700 and 80 pixels smaller than the screen, but never under 400
    // by 300; a 1000-pixel-wide screen gives a width of 820, and a 600-pixel one gives 520.
    guide_->resize(std::min(820, std::max(screen.width() - 80, 400)),
                   std::min(700, std::max(screen.height() - 80, 300)));
  }
  guide_->show();
  guide_->raise();
  guide_->activateWindow();
}

// The current row when there is one, otherwise the last row (-1 when none).
int MainWindow::popup_row() const {
  const int current = ui_->lvFiles->currentRow();
  if (current >= 0 && current < row_count()) return current;
  return row_count() - 1;
}

void MainWindow::mnuPlayClick() {
  const int row = popup_row();
  // Only rows whose output exists can be played.
  if (row < 0 || !rows_[row].marked || !QFileInfo::exists(rows_[row].output_file)) return;
  open_or_say(QUrl::fromLocalFile(rows_[row].output_file), tr("this file"));
}

void MainWindow::mnuOpenFolderClick() {
  const int row = popup_row();
  if (row < 0) return;
  const QString folder = rows_[row].output_folder;
  if (!folder.isEmpty() && QFileInfo(folder).isDir())
    open_or_say(QUrl::fromLocalFile(folder), tr("this folder"));
}

void MainWindow::PopupMenu1Popup() {
  const int row = popup_row();
  ui_->mnuAdd->setEnabled(ui_->btnAdd->isEnabled());
  ui_->mnuRemove->setEnabled(ui_->btnRemove->isEnabled());
  ui_->mnuClear->setEnabled(ui_->btnClear->isEnabled());
  ui_->mnuOpenFolder->setEnabled(ui_->lvFiles->rowCount() > 0);
  // Play is offered only for rows that were marked when their output was finished or kept.
  ui_->mnuPlay->setEnabled(row >= 0 && rows_[row].marked);
  const bool retry =
      !converting_ && row >= 0 && rows_[row].has_recipe &&
      (rows_[row].state == RowState::failed || rows_[row].state == RowState::stopped);
  mnu_retry_->setEnabled(retry);
  // Try Again is hidden, not just greyed, when it does not apply.
  mnu_retry_->setVisible(retry);
  // Preview can change only when adding is allowed, that is, outside a batch.
  ui_->mnuPreview->setEnabled(ui_->btnAdd->isEnabled());
}

bool MainWindow::row_marked(int row) const {
  return row >= 0 && row < row_count() && rows_[row].marked;
}

MainWindow::RowState MainWindow::row_state(int row) const {
  // Rows out of range read as waiting.
  return row >= 0 && row < row_count() ? rows_[row].state : RowState::waiting;
}

QString MainWindow::row_output_file(int row) const {
  return row >= 0 && row < row_count() ? rows_[row].output_file : QString();
}

QString MainWindow::row_output_folder(int row) const {
  return row >= 0 && row < row_count() ? rows_[row].output_folder : QString();
}

// ---- Closing ----------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent *event) {
  // closing_ prevents a second question when close is called again.
  if (converting_ && !closing_ &&
      !ask_question(this, tr("Files are still being converted. Stop the batch and close?\n"
                             "A file being converted is kept as a .partial file."))) {
    event->ignore();
    return;
  }
  // From here on, closing_ makes any queued events that still arrive do nothing.
  closing_ = true;
  detach_events();
  zorvex_->StopTasks();
  previews_.reset();
  if (guide_) guide_->close();
  settings_.setValue(key_geometry, saveGeometry());
  settings_.remove(key_preview); // kept by earlier versions
  event->accept();
}

// ---- The component's events ------------------------------------------------------------------

void MainWindow::ZorvexBeforeHook(int32_t, int64_t APTS, THookAction &AHookAction) {
  // The decision depends on the time stamp alone; the task index is ignored.
  AHookAction = before_hook_action(APTS);
}

void MainWindow::ZorvexCustomHook(int32_t, TBitmap &ABitmap, int32_t AFrameNumber, int64_t APTS,
                                  bool &AUpdate, bool &AStopHook) {
  // hook_icon_ is shared by every task.
  draw_custom_hook(ABitmap, AFrameNumber, APTS, AUpdate, AStopHook, hook_icon_);
}

// Log messages are dropped.
void MainWindow::ZorvexLog(int32_t, TLogLevel, const std::string &) {}

void MainWindow::ZorvexProgress(int32_t AIndex, int32_t, int32_t, int32_t ACurrentDuration, float,
                                float, int64_t, int32_t ATotalOutputDuration) {
  bool post = false;
  {
    std::lock_guard lock(pending_.mutex);
    // Only the newest report of each task is kept.
    pending_.rows[AIndex] = {ACurrentDuration, ATotalOutputDuration};
    // One flush stays posted until apply_progress clears the flag, so fifty reports before the GUI
    // thread runs give a single update.
    post = !std::exchange(pending_.flush_posted, true);
  }
  if (post)
    QMetaObject::invokeMethod(
        this, [this] { apply_progress(); }, Qt::QueuedConnection);
}

void MainWindow::ZorvexTerminate(int32_t AIndex, bool AFinished, bool AException,
                                 const std::string &AMessage) {
  // The message is converted here so that the queued call holds its own QString.
  QMetaObject::invokeMethod(
      this,
      [this, AIndex, AFinished, AException, message = QString::fromStdString(AMessage)] {
        apply_terminate(AIndex, AFinished, AException, message);
      },
      Qt::QueuedConnection);
}

void MainWindow::set_cell(int row, int column, const QString &text) {
  // A missing cell is skipped.
  if (QTableWidgetItem *item = ui_->lvFiles->item(row, column)) item->setText(text);
}

// The Progress cell of a row: its state in words, a bar while it converts,
// the details on hover.
void MainWindow::show_row(int index) {
  QTableWidgetItem *item = ui_->lvFiles->item(index, colProgress);
  if (!item) return;
  const Row &row = rows_[index];
  // A kept partial output changes the stopped text.
  const bool partial = row.output_file.endsWith(QStringLiteral(".partial"));
  QString text;
  QString tip = QDir::toNativeSeparators(row.output_file);
  int bar = -1;
  switch (row.state) {
  case RowState::waiting:
    text = tr("Waiting");
    break;
  case RowState::converting:
    text = converting_text(row.current, row.total, row.converting_ms());
    // There is no bar while the total is unknown; the text shows the converted time instead.
    bar = row.total > 0 ? row.percent : -1;
    break;
  case RowState::paused:
    text = tr("Paused ") + progress_text(row.current, row.total);
    bar = row.total > 0 ? row.percent : -1;
    break;
  case RowState::done:
    text = tr("Done");
    break;
  case RowState::warned:
    text = tr("Done with a warning");
    tip = row.message + u'\n' + tip;
    break;
  case RowState::failed:
    text = tr("Failed: ") + row.message;
    tip = row.message;
    break;
  case RowState::stopped:
    text = partial ? tr("Stopped: partial output kept") : tr("Stopped");
    break;
  }
  item->setText(text);
  item->setToolTip(tip);
  // -1 tells the delegate to draw no bar.
  item->setData(ProgressDelegate::bar_role, bar);
}

void MainWindow::apply_progress() {
  std::map<int32_t, std::pair<int32_t, int32_t>> reports;
  {
    std::lock_guard lock(pending_.mutex);
    // The reports are swapped out under the lock, and clearing the flag lets the next report post
    // again.
    reports.swap(pending_.rows);
    pending_.flush_posted = false;
  }
  // Reports that arrive after closing has begun are dropped.
  if (closing_) return;
  for (const auto &[index, report] : reports) {
    const int row = row_of_task(index);
    if (row < 0) continue;
    Row &r = rows_[row];
    // Finished, failed and stopped rows ignore late reports.
    if (r.state != RowState::waiting && r.state != RowState::converting &&
        r.state != RowState::paused)
      continue;
    // The clock starts at the first report, which also marks the row as started for
    // apply_terminate.
    if (!r.started) r.clock.start();
    r.started = true;
    // A report that arrives during a pause leaves the row paused.
    r.state = paused_ ? RowState::paused : RowState::converting;
    pause_clock(r, paused_);
    std::tie(r.current, r.total) = report;
    // 750 of 3000 gives 25, and the result is kept within 0 to 100.
    if (r.total > 0)
      r.percent = static_cast<int>(std::clamp<int64_t>(int64_t{r.current} * 100 / r.total, 0, 100));
    show_row(row);
  }
  update_overall();
}

void MainWindow::apply_terminate(int32_t index, bool finished, bool failed,
                                 const QString &message) {
  // Otherwise a pending report applied later could turn a row that was set back to waiting into a
  // converting one.
  apply_progress(); // the task's last report first
  if (closing_) return;
  // A negative index marks the end of the whole batch.
  if (index < 0) {
    end_batch();
    if (failed) show_message(this, QMessageBox::Warning, message);
    return;
  }
  const int row = row_of_task(index);
  if (row < 0) return;
  Row &r = rows_[row];
  r.message = message;
  if (failed && stopping_ && !r.started) {
    // Stop reached it while it was being opened: nothing was written.
    r.state = RowState::waiting;
  } else if (failed) {
    r.state = RowState::failed;
    if (r.message.isEmpty()) r.message = tr("unknown error");
  } else if (finished) {
    // A success that comes with a message counts as a warning.
    r.state = message.isEmpty() ? RowState::done : RowState::warned;
    r.percent = 100;
    // marked lets Play open the output.
    r.marked = true;
  } else if (!r.started) {
    r.state = RowState::waiting; // stopped before it began: nothing was written
  } else {
    // A stopped file is kept under its partial name, if anything was written.
    const QString partial = QString::fromStdString(partial_name_of(r.output_file.toStdString()));
    if (QFileInfo::exists(partial)) r.output_file = partial;
    r.state = RowState::stopped;
    r.marked = true;
  }
  show_row(row);
  update_overall();
}

void MainWindow::end_batch() {
  // Cleared task indexes no longer name a task, so every row gets -1 and Start rebuilds them.
  zorvex_->ClearTasks();
  for (Row &row : rows_)
    row.task = -1;
  converting_ = false;
  stopping_ = false;
  paused_ = false;
  batch_ran_ = true;
  update_buttons();
  update_overall();
}

// "3 of 4 files done (1 with a warning), 1 failed, 1 stopped"
QString MainWindow::batch_summary() const {
  int done = 0, warned = 0, failed = 0, stopped = 0;
  for (const Row &row : rows_) {
    // The done count includes the warned rows.
    done += row.state == RowState::done || row.state == RowState::warned;
    warned += row.state == RowState::warned;
    failed += row.state == RowState::failed;
    stopped += row.state == RowState::stopped;
  }
  QString text = tr("%1 of %2 files done").arg(done).arg(row_count());
  if (warned) text += tr(" (%1 with a warning)").arg(warned);
  if (failed) text += tr(", %1 failed").arg(failed);
  if (stopped) text += tr(", %1 stopped").arg(stopped);
  return text;
}

void MainWindow::update_overall() {
  // With no rows, the label and title stay as they are.
  if (rows_.empty()) return;
  int64_t sum = 0;
  for (const Row &row : rows_) {
    const bool handled = row.state == RowState::done || row.state == RowState::warned ||
                         row.state == RowState::failed;
    // Finished and failed rows count 100, waiting rows 0 and others their percent; a done, a
    // waiting and a 50% converting row give (100+0+50)/3 = 50.
    sum += handled ? 100 : row.state == RowState::waiting ? 0 : std::clamp(row.percent, 0, 100);
  }
  const int overall = static_cast<int>(sum / row_count());
  overall_bar_->setValue(overall);
  if (converting_) {
    const QString doing = stopping_ ? tr("Stopping") : paused_ ? tr("Paused") : tr("Converting");
    // For example, "Converting: 2 of 5 files done, 45% overall".
    overall_label_->setText(tr("%1: %2, %3% overall").arg(doing, batch_summary()).arg(overall));
  } else if (batch_ran_) {
    overall_label_->setText(tr("Batch ended: %1").arg(batch_summary()));
  }
  update_title(overall);
}

void MainWindow::update_title(int overall) {
  QString state;
  if (converting_)
    state = (paused_ ? tr("Paused %1%") : tr("%1%")).arg(overall) + QStringLiteral(" · ") +
            batch_summary();
  else if (batch_ran_ && !rows_.empty())
    state = batch_summary();
  // For example, "Paused 45% · 2 of 5 files done — " followed by the base title.
  setWindowTitle(state.isEmpty() ? base_title_ : state + QStringLiteral(" — ") + base_title_);
}

} // namespace tavelo::app
