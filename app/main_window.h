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

#include "batch_text.h"
#include "component/zorvex.h"
#include "presets/presets.h"
#include "preview_window.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QPointer>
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
class QShortcut;
class QTextBrowser;
class QAction;
class QUrl;

namespace Ui {
class TfrmMain;
}

namespace tavelo::app {

class OptionDialog;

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
  // Hands a file or folder to the desktop: false when nothing opens it.
  std::function<bool(const QUrl &)> open_url;
  // Binds the media libraries: false with the reason when they cannot be.
  std::function<bool(std::string &reason)> load_libraries;

  Ui::TfrmMain &ui() { return *ui_; }
  TZorvex &zorvex() { return *zorvex_; }
  // The options dialog, or nullptr before the first file was added.
  OptionDialog *option_dialog() const { return option_dialog_; }
  QMenu &popup_menu() { return *popup_; }
  QLabel &overall_label() { return *overall_label_; }
  QProgressBar &overall_bar() { return *overall_bar_; }

  // What a row's file has come to.
  enum class RowState { waiting, converting, paused, done, warned, failed, stopped };

  // Adds files with one options dialog for all of them; a folder adds its
  // media files. Files the probe cannot open are listed as failed.
  void add_files(const QStringList &files);
  // Whether a row's task ended without an error (Play Output needs it).
  bool row_marked(int row) const;
  RowState row_state(int row) const;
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
  void mnuRetryClick(); // failed and stopped rows wait for the next Start again

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override; // the close query
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  // One row of the list, aligned with the component's task indexes.
  struct Row {
    QString input_file;
    QString output_folder; // with a trailing separator
    QString output_file;
    QString message; // why it failed, or the warning of a file done
    RowState state = RowState::waiting;
    int task = -1;       // the component's index while it has a task
    bool marked = false; // the task ended without an error
    bool started = false;
    int percent = 0; // the last percentage shown
    int32_t current = 0, total = 0;
    QElapsedTimer clock; // since the first progress report
    QElapsedTimer pause; // while paused
    int64_t paused_ms = 0;
    // Milliseconds it has been converting, pauses left out.
    int64_t converting_ms() const {
      if (!clock.isValid()) return 0;
      return clock.elapsed() - paused_ms - (pause.isValid() ? pause.elapsed() : 0);
    }
    // How its task is made again: unset for a file the probe refused.
    bool has_recipe = false;
    presets::OutputChoices choices;
    presets::SourceFile source;
    std::string folder; // the chosen output folder, empty for the input's
    TInputOptions input;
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
  void setup_shortcuts();
  void connect_controls();
  void attach_events();
  void detach_events();
  void restore_settings();
  bool prepare_libraries();
  QStringList run_file_dialog();
  bool ask_options();
  void add_chosen_files(const QStringList &files);
  bool AddFileTask(TInputOptions &input, TOutputOptions &output);
  bool make_task(Row &row, TOutputOptions output);
  void build_output(const Row &row, TOutputOptions &output) const;
  bool make_missing_tasks();
  void append_row(Row row, const QString &format, int64_t size);
  void append_refused_row(const QString &file, const QString &reason);
  int row_of_task(int32_t index) const;
  void show_row(int row);
  void update_buttons();
  void set_paused(bool paused);
  static void pause_clock(Row &row, bool paused);
  bool open_or_say(const QUrl &url, const QString &what);
  void set_buttons(std::initializer_list<QWidget *> on, std::initializer_list<QWidget *> off);
  int popup_row() const;
  void apply_progress();
  void apply_terminate(int32_t index, bool finished, bool failed, const QString &message);
  void end_batch();
  void update_overall();
  void update_title(int overall);
  QString batch_summary() const;
  void fit_columns();
  double output_aspect(QSize picture) const;
  void set_cell(int row, int column, const QString &text);

  std::unique_ptr<Ui::TfrmMain> ui_;
  QSettings settings_;
  QMenu *popup_ = nullptr;
  QLabel *overall_label_ = nullptr;
  QProgressBar *overall_bar_ = nullptr;
  OptionDialog *option_dialog_ = nullptr; // owned by the window once made
  std::vector<Row> rows_;
  bool converting_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  bool batch_ran_ = false; // a batch has run since the list was last cleared
  QString base_title_;
  QAction *mnu_retry_ = nullptr;
  QPointer<QTextBrowser> guide_;
  QShortcut *pause_key_ = nullptr;
  QLabel *hint_ = nullptr; // on the empty list
  bool closing_ = false;
  QImage hook_icon_; // read by the custom-hook handler on task threads
  PendingProgress pending_;
  // Destroyed before the state above: the component waits for its tasks,
  // whose events use that state; the previews end their waits first.
  std::unique_ptr<TZorvex> zorvex_;
  std::unique_ptr<PreviewHost> previews_;
};

} // namespace tavelo::app
