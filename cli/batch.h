// One run of the command-line converter: every input becomes a task of the
// component (probed, named and described like a file added in the window),
// the tasks run on worker threads, and the outcome of each file is kept for
// the progress display and the summary.
#pragma once

#include "command_line.h"

#include "queue/journal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::cli {

enum class FileState { waiting, running, done, failed, stopped };

struct FileEntry {
  std::string input;
  std::string output; // empty when no output could be set up
  FileState state = FileState::waiting;
  int percent = 0;
  std::string message;      // why it failed
  bool output_kept = false; // after the batch: the output file is there
};

// One file to convert and everything its records are built from.
struct PlannedFile {
  std::string input;
  presets::OutputChoices choices;
  bool url = false;
  std::string input_options;  // engine option lines of the input record
  std::string output_options; // and of the output record
  std::string output;         // the name to keep (a resumed file); empty: a new one
  int64_t journal_id = 0;     // 0: not journaled
  std::string output_folder;  // where a new name goes; empty: beside the input
};

// The files of the command line, with its choices.
std::vector<PlannedFile> planned_files(const Settings &settings);

// What the component's events report, kept for the application thread.
// Events arrive on worker threads; everything here is guarded by mutex_.
class BatchState {
public:
  // Records every change of a file's state in the journal from now on.
  void set_journal(queue::Journal *journal);
  // A file that could not be set up; it does not become a task.
  void add_failed(const PlannedFile &file, const std::string &message);
  // A file that became task number `task` (tasks are numbered in order).
  void add_task(const PlannedFile &file, const std::string &output);

  void on_progress(int32_t task, int32_t current_ms, int32_t total_ms);
  void on_terminate(int32_t task, bool finished, bool failed, const std::string &message);
  // A line of a task, or of no task (-1): while a file is being added, a
  // line of the adding thread is that file's.
  void on_log(int32_t task, const std::string &line);
  // The file being added on this thread; "" when it is done.
  void set_adding(const std::string &input);

  struct Wait {
    bool ended = false;   // the batch has ended
    bool changed = false; // something changed since the last wait
  };
  // Waits until something changed or the time passed.
  Wait wait(std::chrono::milliseconds limit);
  void mark_ended();

  std::vector<FileEntry> files() const;
  // The log lines received since the last call.
  std::vector<std::string> take_log();
  // After the batch: removes empty outputs of files that did not finish and
  // notes which outputs are kept.
  void settle_outputs();
  int task_count() const;

private:
  FileEntry *entry_of_task(int32_t task);
  // Writes a change to the journal; a failure to do so is logged.
  template <typename Change> void journal_change(int32_t task, Change change);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileEntry> files_;
  std::vector<std::size_t> task_files_; // task index -> index in files_
  std::vector<int64_t> task_journal_ids_;
  queue::Journal *journal_ = nullptr;
  std::deque<std::string> log_;
  std::string adding_; // the file being added, by adding_thread_
  std::thread::id adding_thread_;
  uint64_t version_ = 0;
  uint64_t seen_version_ = 0;
  bool ended_ = false;
};

// Probes each file, builds its records from its choices and adds it to the
// component (a resumed file under the name it had); files that cannot be added are recorded as
// failed.
void add_files(TZorvex &zorvex, const Settings &settings, const std::vector<PlannedFile> &files,
               BatchState &state);

// Connects the component's events to the state.
void attach_events(TZorvex &zorvex, const Settings &settings, BatchState &state);

} // namespace tavelo::cli
