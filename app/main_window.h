// TfrmMain: the program's main window. It lists the files of one conversion
// batch, adds them through the options dialog, starts, stops, pauses and
// resumes the batch on its TZorvex component, and afterwards plays a
// converted file or opens its folder.
//
// Threads. The component raises its events on the threads that run the
// tasks. The handlers below never touch a widget: they post what they saw to
// the window's thread. Progress reports are coalesced: only the latest one
// per row waits, and one queued call shows them all.
#pragma once

#include "component/zorvex.h"
#include "preview_window.h"

#include <QImage>
#include <QMainWindow>
#include <QSettings>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QProgressBar;
class QUrl;

namespace Ui {
class TfrmMain;
}

namespace tavelo::app {

class OptionDialog;

// "25%" for 500 of 2000; the converted time ("0:01:05") when the total is
// unknown (0 or less).
QString progress_text(int32_t current_duration, int32_t total_duration);
// The open dialog's filters: the media files, then videos, sounds and
// pictures alone, then all files.
QStringList open_file_filters();
// Whole kilobytes: "0KB" for 1023 bytes, "1KB" for 1024.
QString size_text(int64_t bytes);
// Adds "threads=<codec_threads>" to engine options that do not name
// threads yet; a negative count adds nothing.
std::string with_codec_threads(const std::string &ext_options, int codec_threads);

class MainWindow final : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindow(QWidget *parent = nullptr);
  ~MainWindow() override;

  // ---- Seams: the default of each shows the real thing -----------------------
  // The file-open dialog: the chosen files, none when cancelled.
  std::function<QStringList()> choose_files;
  // Shows the options dialog modally: true when closed with OK.
  std::function<bool(OptionDialog &)> run_options;
  // Hands a file or folder to the desktop.
  std::function<bool(const QUrl &)> open_url;

  Ui::TfrmMain &ui() { return *ui_; }
  TZorvex &zorvex() { return *zorvex_; }
  // The options dialog, or nullptr before the first file was added.
  OptionDialog *option_dialog() const { return option_dialog_; }
  QMenu &popup_menu() { return *popup_; }
  QLabel &overall_label() { return *overall_label_; }
  QProgressBar &overall_bar() { return *overall_bar_; }

  // Adds files with one options dialog for all of them; files the probe
  // cannot open are left out without a word.
  void add_files(const QStringList &files);
  // Whether a row's task ended without an error (Play Output needs it).
  bool row_marked(int row) const;
  QString row_output_file(int row) const;
  QString row_output_folder(int row) const;
  int row_count() const { return static_cast<int>(rows_.size()); }
  // How many files convert at once, as kept in the settings.
  int files_at_once() const;

  // ---- The component's events (any thread) -----------------------------------
  void ZorvexBeforeHook(int32_t AIndex, int64_t APTS, THookAction &AHookAction);
  void ZorvexCustomHook(int32_t AIndex, TBitmap &ABitmap, int32_t AFrameNumber, int64_t APTS,
                        bool &AUpdate, bool &AStopHook);
  void ZorvexLog(int32_t AIndex, TLogLevel ALogLevel, const std::string &AMsg);
  void ZorvexProgress(int32_t AIndex, int32_t AFrameNumber, int32_t AFPS, int32_t ACurrentDuration,
                      float AQuality, float ABitRate, int64_t ACurrentSize,
                      int32_t ATotalOutputDuration);
  void ZorvexTerminate(int32_t AIndex, bool AFinished, bool AException,
                       const std::string &AMessage);

public: // the handlers of the controls
  void btnAddClick();
  void btnStartClick();
  void btnStopClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnRemoveClick();
  void btnClearClick();
  void btnWebSiteClick();
  void mnuPlayClick();
  void mnuOpenFolderClick();
  void PopupMenu1Popup();

protected:
  void closeEvent(QCloseEvent *event) override; // the close query
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  // One row of the list, aligned with the component's task indexes.
  struct Row {
    QString output_folder; // with a trailing separator
    QString output_file;
    bool marked = false;   // the task ended without an error
    bool ended = false;    // the task has reported its end
    bool complete = false; // it ended having converted everything
    int percent = 0;       // the last percentage shown
  };
  // Progress reports not yet shown: the latest per row.
  struct PendingProgress {
    std::mutex mutex;                                    // protects rows and flush_posted
    std::map<int32_t, std::pair<int32_t, int32_t>> rows; // current, total
    bool flush_posted = false;
  };

  void setup_list();
  void setup_status_bar();
  void setup_popup();
  void connect_controls();
  void attach_events();
  void detach_events();
  void restore_settings();
  bool prepare_libraries();
  QStringList run_file_dialog();
  bool ask_options();
  void add_chosen_files(const QStringList &files);
  bool AddFileTask(TInputOptions &input, TOutputOptions &output);
  void append_row(const TOutputOptions &output);
  void set_buttons(std::initializer_list<QWidget *> on, std::initializer_list<QWidget *> off);
  int popup_row() const;
  void apply_progress();
  void apply_terminate(int32_t index, bool finished, bool failed, const QString &message);
  void end_batch();
  void update_overall();
  void set_cell(int row, int column, const QString &text);

  std::unique_ptr<Ui::TfrmMain> ui_;
  QSettings settings_;
  QMenu *popup_ = nullptr;
  QLabel *overall_label_ = nullptr;
  QProgressBar *overall_bar_ = nullptr;
  OptionDialog *option_dialog_ = nullptr; // owned by the window once made
  std::vector<Row> rows_;
  bool converting_ = false;
  bool closing_ = false;
  QImage hook_icon_; // read by the custom-hook handler on task threads
  PendingProgress pending_;
  // Destroyed before the state above: the component waits for its tasks,
  // whose events use that state; the previews end their waits first.
  std::unique_ptr<TZorvex> zorvex_;
  std::unique_ptr<PreviewHost> previews_;
};

} // namespace tavelo::app
