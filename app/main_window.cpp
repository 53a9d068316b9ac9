#include "main_window.h"

#include "engine/output_target.h"

#include "file_places.h"
#include "hook_drawing.h"
#include "message_box.h"
#include "option_dialog.h"
#include "qt_scheduler.h"
#include "ui_main_window.h"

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
#include <QProgressBar>
#include <QStatusBar>
#include <QUrl>

#include <algorithm>
#include <utility>

// The resources are compiled into a static library: they must be registered
// by hand, outside any namespace.
static void load_app_resources() { Q_INIT_RESOURCE(tavelo); }

namespace tavelo::app {
namespace {

enum Column { colSource, colSize, colState, colFolder, colProgress };

// The kinds of files the open dialog offers, by extension.
struct FileKind {
  const char *caption;
  const char *extensions; // separated by ";"
};
constexpr FileKind file_kinds[] = {
    {"Video/Audio/Picture Files",
     "AVI;AVM;ASF;WMV;AVS;FLV;MKV;MOV;3GP;MP4;MPG;MPEG;DAT;OGM;VOB;RM;RMVB;TS;TP;IFO;NSV;MP3;AAC;"
     "WAV;WMA;CDA;FLAC;M4A;MID;MKA;MP2;MPA;MPC;APE;OFR;OGG;RA;WV;TTA;AC3;DTS;BMP;GIF;JPEG;JPG;PNG"},
    {"Video Files",
     "AVI;AVM;ASF;WMV;AVS;FLV;MKV;MOV;3GP;MP4;MPG;MPEG;DAT;OGM;VOB;RM;RMVB;TS;TP;IFO;NSV"},
    {"Audio Files",
     "MP3;AAC;WAV;WMA;CDA;FLAC;M4A;MID;MKA;MP2;MPA;MPC;APE;OFR;OGG;RA;WV;TTA;AC3;DTS"},
    {"Picture Files", "BMP;GIF;JPEG;JPG;PNG"},
};

const QString key_geometry = QStringLiteral("window/geometry");
const QString key_last_folder = QStringLiteral("files/lastFolder");
const QString key_files_at_once = QStringLiteral("convert/filesAtOnce");
const QString key_codec_threads = QStringLiteral("convert/codecThreads");
const QString key_preview = QStringLiteral("convert/preview");

QImage application_icon() {
  load_app_resources();
  return QImage(QStringLiteral(":/tavelo/tavelo.png")).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

QString progress_text(int32_t current_duration, int32_t total_duration) {
  if (total_duration > 0)
    return QString::number(int64_t{current_duration} * 100 / total_duration) + u'%';
  const int64_t seconds = std::max<int32_t>(current_duration, 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
      .arg(seconds % 60, 2, 10, QChar(u'0'));
}

QStringList open_file_filters() {
  QStringList filters;
  for (const FileKind &kind : file_kinds) {
    QStringList patterns;
    // Names are matched with regard to case here: each extension both ways.
    for (const QString &extension : QString::fromLatin1(kind.extensions).split(u';'))
      patterns << QStringLiteral("*.") + extension << QStringLiteral("*.") + extension.toLower();
    filters << QStringLiteral("%1 (%2)").arg(QLatin1String(kind.caption), patterns.join(u' '));
  }
  filters << QStringLiteral("All Files (*)");
  return filters;
}

QString size_text(int64_t bytes) { return QString::number(bytes / 1024) + QStringLiteral("KB"); }

std::string with_codec_threads(const std::string &ext_options, int codec_threads) {
  if (codec_threads < 0) return ext_options;
  for (const auto &[name, value] : SplitOptionLines(ext_options))
    if (name == "threads") return ext_options;
  const std::string line = "threads=" + std::to_string(codec_threads);
  return ext_options.empty() ? line : ext_options + "\n" + line;
}

// ---- Construction ---------------------------------------------------------------

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TfrmMain>()),
      settings_(QSettings::UserScope, QStringLiteral("Tavelo"), QStringLiteral("Tavelo")),
      zorvex_(std::make_unique<TZorvex>()), previews_(std::make_unique<PreviewHost>()) {
  ui_->setupUi(this);
  zorvex_->SetScheduler(std::make_shared<QtScheduler>());
  hook_icon_ = application_icon().scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  setWindowIcon(QIcon(QPixmap::fromImage(application_icon())));
  setup_list();
  setup_status_bar();
  setup_popup();
  connect_controls();
  restore_settings();
  attach_events();
  choose_files = [this] { return run_file_dialog(); };
  run_options = [](OptionDialog &dialog) { return dialog.exec() == QDialog::Accepted; };
  open_url = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
  ui_->btnAdd->setFocus();
}

MainWindow::~MainWindow() {
  detach_events();
  previews_.reset(); // ends the waits of previews first
  zorvex_.reset();   // stops every task and waits until all have ended
}

void MainWindow::setup_list() {
  QTableWidget *list = ui_->lvFiles;
  const int widths[] = {100, 80, 100, 150, 150};
  for (int column = 0; column < 5; ++column)
    list->setColumnWidth(column, widths[column]);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The selection stays visible while the list has no focus.
  QPalette palette = list->palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
    palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
  list->setPalette(palette);
}

void MainWindow::setup_status_bar() {
  overall_label_ = new QLabel(this);
  overall_label_->setObjectName(QStringLiteral("lblOverall"));
  overall_bar_ = new QProgressBar(this);
  overall_bar_->setObjectName(QStringLiteral("barOverall"));
  overall_bar_->setRange(0, 100);
  overall_bar_->setMaximumWidth(160);
  overall_bar_->setVisible(false);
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
  popup_->addSeparator();
  popup_->addAction(ui_->mnuPreview);
  connect(popup_, &QMenu::aboutToShow, this, &MainWindow::PopupMenu1Popup);
  connect(ui_->lvFiles, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &pos) { popup_->popup(ui_->lvFiles->viewport()->mapToGlobal(pos)); });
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
  connect(ui_->mnuPreview, &QAction::toggled, this, [this](bool on) {
    settings_.setValue(key_preview, on);
    zorvex_->Preview = on;
  });
  connect(ui_->spnFilesAtOnce, &QSpinBox::valueChanged, this,
          [this](int count) { settings_.setValue(key_files_at_once, count); });
}

void MainWindow::restore_settings() {
  if (!restoreGeometry(settings_.value(key_geometry).toByteArray())) {
    move(353, 279);
    resize(630, 497 + statusBar()->sizeHint().height());
  }
  ui_->spnFilesAtOnce->setValue(settings_.value(key_files_at_once, 1).toInt());
  ui_->mnuPreview->setChecked(settings_.value(key_preview, false).toBool());
  zorvex_->Preview = ui_->mnuPreview->isChecked();
}

int MainWindow::files_at_once() const {
  return std::max(settings_.value(key_files_at_once, 1).toInt(), 1);
}

void MainWindow::attach_events() {
  TZorvex &z = *zorvex_;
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

// ---- Adding files -----------------------------------------------------------------

bool MainWindow::prepare_libraries() {
  if (!zorvex_->LoadLibraries(binding::program_library_folder(), true)) return false;
  zorvex_->SetLogLevel(llQuiet);
  return true;
}

QStringList MainWindow::run_file_dialog() {
  QFileDialog dialog(this, tr("Open"), settings_.value(key_last_folder).toString());
  dialog.setNameFilters(open_file_filters());
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setOption(QFileDialog::ReadOnly);
  dialog.setSizeGripEnabled(true);
  if (dialog.exec() != QDialog::Accepted) return {};
  settings_.setValue(key_last_folder, dialog.directory().absolutePath());
  return dialog.selectedFiles();
}

void MainWindow::btnAddClick() {
  if (!ui_->btnAdd->isEnabled() || !prepare_libraries()) return;
  const QStringList files = choose_files ? choose_files() : QStringList();
  if (!files.isEmpty()) add_chosen_files(files);
}

void MainWindow::add_files(const QStringList &files) {
  if (!ui_->btnAdd->isEnabled() || files.isEmpty() || !prepare_libraries()) return;
  add_chosen_files(files);
}

// Shows the options dialog for the file the probe has open; false on Cancel.
bool MainWindow::ask_options() {
  if (!option_dialog_) {
    option_dialog_ = new OptionDialog(this);
    option_dialog_->setObjectName(QStringLiteral("frmOption"));
  }
  option_dialog_->SetProbe(zorvex_->Probe);
  return run_options && run_options(*option_dialog_);
}

void MainWindow::add_chosen_files(const QStringList &files) {
  TAVProbe &probe = zorvex_->Probe;
  qsizetype first = 0;
  while (first < files.size() && !probe.OpenMedia(files[first].toStdString()))
    ++first;
  if (first == files.size()) return;
  const bool accepted = ask_options();
  QStringList refused;
  for (qsizetype i = first; accepted && i < files.size(); ++i) {
    if (i > first && !probe.OpenMedia(files[i].toStdString())) continue;
    option_dialog_->SetProbe(probe);
    if (i > first && !option_dialog_->folder_problem(files[i]).isEmpty()) {
      refused << QFileInfo(files[i]).fileName();
    } else {
      TOutputOptions output;
      TInputOptions input;
      option_dialog_->BuildOutputOptions(output);
      option_dialog_->BuildInputOptions(input);
      AddFileTask(input, output);
    }
    probe.CloseMedia();
  }
  probe.CloseMedia();
  if (!refused.isEmpty())
    show_message(this, QMessageBox::Information,
                 tr("These files were not added because their folder cannot be written, please "
                    "select output folder: %1")
                     .arg(refused.join(QStringLiteral(", "))));
}

bool MainWindow::AddFileTask(TInputOptions &input, TOutputOptions &output) {
  input.ExtOptions =
      with_codec_threads(input.ExtOptions, settings_.value(key_codec_threads, 0).toInt());
  const int32_t index = zorvex_->AddTask(input.FileName, &input);
  if (index < 0) return false;
  // The name is reserved here; one that another program took since the
  // dialog chose it is chosen again.
  bool set = zorvex_->SetTaskOutput(index, output.FileName, &output);
  for (int attempt = 0; !set && attempt < 20 && output_name_taken(output.FileName); ++attempt) {
    option_dialog_->BuildOutputOptions(output);
    set = zorvex_->SetTaskOutput(index, output.FileName, &output);
  }
  if (!set) {
    zorvex_->RemoveTask(index);
    return false;
  }
  append_row(output);
  set_buttons({ui_->btnStart, ui_->btnRemove, ui_->btnClear}, {});
  return true;
}

void MainWindow::append_row(const TOutputOptions &output) {
  const QString output_file = QString::fromStdString(output.FileName);
  Row row;
  row.output_folder = folder_of(output_file);
  row.output_file = output_file;
  rows_.push_back(row);
  const QString cells[] = {
      QFileInfo(QString::fromStdString(zorvex_->Probe.GetFileName())).fileName(),
      size_text(zorvex_->Probe.GetFileSize()),
      QStringLiteral("All to ") + QString::fromStdString(option_dialog_->FormatName()),
      row.output_folder,
      QStringLiteral("0%"),
  };
  QTableWidget *list = ui_->lvFiles;
  const int index = list->rowCount();
  list->insertRow(index);
  for (int column = 0; column < 5; ++column)
    list->setItem(index, column, new QTableWidgetItem(cells[column]));
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
  if (ui_->btnAdd->isEnabled() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event) {
  QStringList files;
  for (const QUrl &url : event->mimeData()->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) files << url.toLocalFile();
  if (files.isEmpty()) return;
  event->acceptProposedAction();
  // The options dialog is modal: show it once the drop has completed.
  QMetaObject::invokeMethod(
      this, [this, files] { add_files(files); }, Qt::QueuedConnection);
}

// ---- The batch ----------------------------------------------------------------------

void MainWindow::set_buttons(std::initializer_list<QWidget *> on,
                             std::initializer_list<QWidget *> off) {
  for (QWidget *widget : on)
    widget->setEnabled(true);
  for (QWidget *widget : off)
    widget->setEnabled(false);
}

void MainWindow::btnStartClick() {
  zorvex_->SetLogLevel(llQuiet);
  zorvex_->ThreadPriority = tpLowest;
  set_buttons({ui_->btnStop, ui_->btnPause}, {ui_->btnAdd, ui_->btnRemove, ui_->btnClear,
                                              ui_->btnStart, ui_->btnResume, ui_->spnFilesAtOnce});
  converting_ = true;
  overall_bar_->setVisible(true);
  update_overall();
  zorvex_->StartTasks(files_at_once());
}

void MainWindow::btnStopClick() {
  ui_->btnStop->setEnabled(false);
  zorvex_->StopTasks();
}

void MainWindow::btnPauseClick() {
  set_buttons({ui_->btnResume}, {ui_->btnPause});
  zorvex_->PauseTasks();
}

void MainWindow::btnResumeClick() {
  set_buttons({ui_->btnPause}, {ui_->btnResume});
  zorvex_->ResumeTasks();
}

void MainWindow::btnRemoveClick() {
  const int index = ui_->lvFiles->currentRow();
  if (index >= 0 && index < row_count()) {
    zorvex_->RemoveTask(index);
    rows_.erase(rows_.begin() + index);
    ui_->lvFiles->removeRow(index);
  }
  const bool any = row_count() > 0;
  for (QWidget *button : {ui_->btnRemove, ui_->btnClear, ui_->btnStart})
    button->setEnabled(any);
}

void MainWindow::btnClearClick() {
  zorvex_->ClearTasks();
  rows_.clear();
  ui_->lvFiles->setRowCount(0);
  set_buttons({ui_->btnAdd, ui_->spnFilesAtOnce}, {ui_->btnRemove, ui_->btnClear, ui_->btnStart});
  overall_label_->clear();
  overall_bar_->setVisible(false);
}

// ---- Opening files and folders ----------------------------------------------------------

void MainWindow::btnWebSiteClick() {
  const QString guide = user_guide_path();
  if (!guide.isEmpty() && open_url) open_url(QUrl::fromLocalFile(guide));
}

// The current row when there is one, otherwise the last row (-1 when none).
int MainWindow::popup_row() const {
  const int current = ui_->lvFiles->currentRow();
  if (current >= 0 && current < row_count()) return current;
  return row_count() - 1;
}

void MainWindow::mnuPlayClick() {
  const int row = popup_row();
  if (row < 0 || !rows_[row].marked || !QFileInfo::exists(rows_[row].output_file)) return;
  if (open_url) open_url(QUrl::fromLocalFile(rows_[row].output_file));
}

void MainWindow::mnuOpenFolderClick() {
  const int row = popup_row();
  if (row < 0) return;
  const QString folder = rows_[row].output_folder;
  if (!folder.isEmpty() && QFileInfo(folder).isDir() && open_url)
    open_url(QUrl::fromLocalFile(folder));
}

void MainWindow::PopupMenu1Popup() {
  const int row = popup_row();
  ui_->mnuAdd->setEnabled(ui_->btnAdd->isEnabled());
  ui_->mnuRemove->setEnabled(ui_->btnRemove->isEnabled());
  ui_->mnuClear->setEnabled(ui_->btnClear->isEnabled());
  ui_->mnuOpenFolder->setEnabled(ui_->lvFiles->rowCount() > 0);
  ui_->mnuPlay->setEnabled(row >= 0 && rows_[row].marked);
  ui_->mnuPreview->setEnabled(ui_->btnAdd->isEnabled());
}

bool MainWindow::row_marked(int row) const {
  return row >= 0 && row < row_count() && rows_[row].marked;
}

QString MainWindow::row_output_file(int row) const {
  return row >= 0 && row < row_count() ? rows_[row].output_file : QString();
}

QString MainWindow::row_output_folder(int row) const {
  return row >= 0 && row < row_count() ? rows_[row].output_folder : QString();
}

// ---- Closing ----------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent *event) {
  closing_ = true;
  detach_events();
  zorvex_->StopTasks();
  previews_.reset();
  settings_.setValue(key_geometry, saveGeometry());
  event->accept();
}

// ---- The component's events ------------------------------------------------------------------

void MainWindow::ZorvexBeforeHook(int32_t, int64_t APTS, THookAction &AHookAction) {
  AHookAction = before_hook_action(APTS);
}

void MainWindow::ZorvexCustomHook(int32_t, TBitmap &ABitmap, int32_t AFrameNumber, int64_t APTS,
                                  bool &AUpdate, bool &AStopHook) {
  draw_custom_hook(ABitmap, AFrameNumber, APTS, AUpdate, AStopHook, hook_icon_);
}

void MainWindow::ZorvexLog(int32_t, TLogLevel, const std::string &) {}

void MainWindow::ZorvexProgress(int32_t AIndex, int32_t, int32_t, int32_t ACurrentDuration, float,
                                float, int64_t, int32_t ATotalOutputDuration) {
  bool post = false;
  {
    std::lock_guard lock(pending_.mutex);
    pending_.rows[AIndex] = {ACurrentDuration, ATotalOutputDuration};
    post = !std::exchange(pending_.flush_posted, true);
  }
  if (post)
    QMetaObject::invokeMethod(
        this, [this] { apply_progress(); }, Qt::QueuedConnection);
}

void MainWindow::ZorvexTerminate(int32_t AIndex, bool AFinished, bool AException,
                                 const std::string &AMessage) {
  QMetaObject::invokeMethod(
      this,
      [this, AIndex, AFinished, AException, message = QString::fromStdString(AMessage)] {
        apply_terminate(AIndex, AFinished, AException, message);
      },
      Qt::QueuedConnection);
}

void MainWindow::set_cell(int row, int column, const QString &text) {
  if (QTableWidgetItem *item = ui_->lvFiles->item(row, column)) item->setText(text);
}

void MainWindow::apply_progress() {
  std::map<int32_t, std::pair<int32_t, int32_t>> reports;
  {
    std::lock_guard lock(pending_.mutex);
    reports.swap(pending_.rows);
    pending_.flush_posted = false;
  }
  if (closing_) return;
  for (const auto &[index, report] : reports) {
    if (index < 0 || index >= row_count()) continue;
    const auto [current, total] = report;
    set_cell(index, colProgress, progress_text(current, total));
    if (total > 0) rows_[index].percent = static_cast<int>(int64_t{current} * 100 / total);
  }
  update_overall();
}

void MainWindow::apply_terminate(int32_t index, bool finished, bool failed,
                                 const QString &message) {
  apply_progress(); // the task's last report first
  if (closing_) return;
  if (index < 0) {
    end_batch();
  } else if (index < row_count()) {
    Row &row = rows_[index];
    row.ended = true;
    row.complete = finished;
    if (finished) set_cell(index, colProgress, QStringLiteral("Complete"));
    if (finished && !message.isEmpty()) // a warning: the input ended early
      if (QTableWidgetItem *item = ui_->lvFiles->item(index, colProgress))
        item->setToolTip(message);
    // A stopped file is kept under its partial name, if anything was written.
    const QString partial = QString::fromStdString(partial_name_of(row.output_file.toStdString()));
    if (!finished && !failed && QFileInfo::exists(partial)) row.output_file = partial;
    if (!failed) row.marked = true;
    update_overall();
  }
  if (failed) show_message(this, QMessageBox::Warning, message);
}

void MainWindow::end_batch() {
  set_buttons({ui_->btnClear}, {ui_->btnAdd, ui_->btnRemove, ui_->btnStart, ui_->btnStop,
                                ui_->btnPause, ui_->btnResume});
  zorvex_->ClearTasks();
  converting_ = false;
  ui_->spnFilesAtOnce->setEnabled(true);
  update_overall();
}

void MainWindow::update_overall() {
  if (rows_.empty()) return;
  int ended = 0;
  int complete = 0;
  int64_t sum = 0;
  for (const Row &row : rows_) {
    ended += row.ended;
    complete += row.complete;
    sum += row.ended ? 100 : std::clamp(row.percent, 0, 100);
  }
  const int total = row_count();
  const int overall = static_cast<int>(sum / total);
  overall_bar_->setValue(overall);
  if (converting_)
    overall_label_->setText(
        tr("Converting: %1 of %2 files done, %3% overall").arg(ended).arg(total).arg(overall));
  else
    overall_label_->setText(tr("Batch ended: %1 of %2 files complete").arg(complete).arg(total));
}

} // namespace tavelo::app
