/*
 * Turns planned files into tasks of the TZorvex component and keeps, under one mutex, what the
 * component's worker-thread events report about them. add_files builds each file's input and
 * output records, adds the task and sets its output, which reserves the name, then registers the
 * file in BatchState with add_task or add_failed. attach_events routes progress, termination and
 * log events into BatchState. Each change bumps a version and wakes wait, so the application
 * thread can redraw. When a journal is set, state changes are mirrored into it.
 */
#include "batch.h"

#include <filesystem>

namespace tavelo::cli {
namespace {

std::string joined_lines(const std::string &first, const std::string &second) {
  // A newline is added only between two non-empty parts: "" and "a=1" give "a=1" with no blank
  // line.
  if (first.empty() || second.empty()) return first + second;
  return first + "\n" + second;
}

struct Records {
  TInputOptions input;
  TOutputOptions output;
};

// Describes the file the way the window's options dialog does. The file is
// not opened here: adding the task opens it and says why when it cannot.
void build_records(const PlannedFile &file, const presets::OutputNaming &naming, Records &records) {
  const presets::SourceFile source{file.input, "", file.url};
  presets::BuildOutputOptions(file.choices, source, records.output, naming);
  presets::BuildInputOptions(file.choices, source, records.input);
  // The file's own option lines go after the preset's lines in each record's ExtOptions.
  records.input.ExtOptions = joined_lines(records.input.ExtOptions, file.input_options);
  records.output.ExtOptions = joined_lines(records.output.ExtOptions, file.output_options);
}

// Adds one task with one output; false with the reason when the component
// refuses either. A resumed file keeps its name while nobody else has taken
// it. A name that another program took between the choice and the
// reservation is chosen again.
bool add_task(TZorvex &zorvex, const presets::OutputNaming &naming, const PlannedFile &file,
              Records &records, std::string &error) {
  build_records(file, naming, records);
  // A resumed file's recorded name replaces the freshly built one only while nobody holds it;
  // otherwise the new name stands.
  if (!file.output.empty() && !naming.taken(file.output)) records.output.FileName = file.output;
  const int32_t index = zorvex.AddTask(records.input.FileName, &records.input);
  // A negative index means the component refused the input; its last error message becomes the
  // reason.
  if (index < 0) {
    error = zorvex.LastErrorMessage;
    return false;
  }
  // Attempts 0 through 20 make at most 21 tries. Only a failure whose name has since been taken
  // rebuilds the records so that naming picks another name. Any other failure stops at once.
  for (int attempt = 0;; ++attempt) {
    if (zorvex.SetTaskOutput(index, records.output.FileName, &records.output)) return true;
    if (attempt >= 20 || !naming.taken(records.output.FileName)) break;
    build_records(file, naming, records);
  }
  error = zorvex.LastErrorMessage;
  // A task left without an output is removed so that it never runs; the caller then records the
  // file as failed.
  zorvex.RemoveTask(index);
  return false;
}

queue::JobState journal_state(FileState state) {
  switch (state) {
  case FileState::waiting:
    return queue::JobState::waiting;
  case FileState::running:
    return queue::JobState::converting;
  case FileState::done:
    return queue::JobState::done;
  case FileState::failed:
    return queue::JobState::failed;
  case FileState::stopped:
    return queue::JobState::stopped;
  }
  // Reached only for a value outside the enumerators, which is treated as failed.
  return queue::JobState::failed;
}

} // namespace

std::vector<PlannedFile> planned_files(const Settings &settings) {
  std::vector<PlannedFile> files;
  for (const std::string &input : settings.files)
    files.push_back({input, settings.choices, settings.urls, input_ext_options(settings),
                     output_ext_options(settings), "", 0, settings.output_dir});
  return files;
}

// ---- BatchState ------------------------------------------------------------------------

void BatchState::set_journal(queue::Journal *journal) {
  // Taken under the lock because events on worker threads may already be calling journal_change.
  std::lock_guard lock(mutex_);
  journal_ = journal;
}

// Called with mutex_ held.
template <typename Change> void BatchState::journal_change(int32_t task, Change change) {
  // A task number outside the table, or a file journaled with id 0, writes nothing.
  const int64_t id = task >= 0 && task < static_cast<int32_t>(task_journal_ids_.size())
                         ? task_journal_ids_[task]
                         : 0;
  if (!journal_ || id == 0) return;
  try {
    change(*journal_, id);
  } catch (const queue::JournalError &error) {
    // A journal error becomes a log line instead of leaving the event handler by exception.
    log_.push_back(std::string("tavelo: ") + error.what());
  }
}

void BatchState::add_failed(const PlannedFile &file, const std::string &message) {
  std::lock_guard lock(mutex_);
  // A failed file gets an entry but no task number, so after one failure task numbers and indexes
  // in files_ differ; task_files_ keeps the mapping.
  files_.push_back({file.input, "", FileState::failed, 0, message, false});
  if (journal_ && file.journal_id != 0) {
    try {
      journal_->mark_ended(file.journal_id, queue::JobState::failed, message, -1);
    } catch (const queue::JournalError &error) {
      log_.push_back(std::string("tavelo: ") + error.what());
    }
  }
}

void BatchState::add_task(const PlannedFile &file, const std::string &output) {
  std::lock_guard lock(mutex_);
  // The task number is the count of tasks registered before this one, so registrations must follow
  // the order of AddTask calls, as add_files does.
  const auto task = static_cast<int32_t>(task_files_.size());
  task_files_.push_back(files_.size());
  task_journal_ids_.push_back(file.journal_id);
  files_.push_back({file.input, output, FileState::waiting, 0, "", false});
  // The change runs before journal_change returns, so capturing output by reference is enough.
  journal_change(task, [&output](queue::Journal &journal, int64_t id) {
    journal.set_state(id, queue::JobState::waiting, "");
    journal.set_output(id, output);
  });
}

FileEntry *BatchState::entry_of_task(int32_t task) {
  // Called with mutex_ held; negative or unknown task numbers give null.
  if (task < 0 || task >= static_cast<int32_t>(task_files_.size())) return nullptr;
  return &files_[task_files_[task]];
}

void BatchState::on_progress(int32_t task, int32_t current_ms, int32_t total_ms) {
  std::lock_guard lock(mutex_);
  FileEntry *entry = entry_of_task(task);
  // Progress for a task already done, failed or stopped is ignored, so a late event cannot reopen
  // it.
  if (!entry || (entry->state != FileState::waiting && entry->state != FileState::running)) return;
  // The first progress of a waiting task is what marks it converting in the journal; later ones
  // only move the percentage.
  if (entry->state == FileState::waiting)
    journal_change(task, [](queue::Journal &journal, int64_t id) { journal.mark_converting(id); });
  entry->state = FileState::running;
  if (total_ms > 0)
    entry->percent =
        static_cast<int>(std::clamp<int64_t>(int64_t{current_ms} * 100 / total_ms, 0, 100));
  ++version_;
  changed_.notify_all();
}

void BatchState::on_terminate(int32_t task, bool finished, bool failed,
                              const std::string &message) {
  std::lock_guard lock(mutex_);
  if (FileEntry *entry = entry_of_task(task)) {
    // Failure wins over finishing; a task neither failed nor finished counts as stopped.
    entry->state = failed ? FileState::failed : finished ? FileState::done : FileState::stopped;
    entry->message = message;
    if (finished && !failed) entry->percent = 100;
    journal_change(task, [entry](queue::Journal &journal, int64_t id) {
      std::error_code ec;
      // A size is recorded only for a done file; a stat error or any other state sends -1.
      const auto size = entry->state == FileState::done
                            ? std::filesystem::file_size(entry->output, ec)
                            : static_cast<std::uintmax_t>(-1);
      journal.mark_ended(id, journal_state(entry->state), entry->message,
                         ec || entry->state != FileState::done ? -1 : static_cast<int64_t>(size));
    });
  }
  ++version_;
  changed_.notify_all();
}

void BatchState::set_adding(const std::string &input) {
  std::lock_guard lock(mutex_);
  adding_ = input;
  adding_thread_ = std::this_thread::get_id();
}

void BatchState::on_log(int32_t task, const std::string &line) {
  std::lock_guard lock(mutex_);
  const FileEntry *entry = entry_of_task(task);
  std::string input = entry ? entry->input : std::string();
  // A line with no task, logged by the thread that is currently adding a file, is attributed to
  // that file; set_adding stored the thread id for this test.
  if (!entry && task < 0 && adding_thread_ == std::this_thread::get_id()) input = adding_;
  const std::string source = std::filesystem::path(input).filename().string();
  // Lines are prefixed with the input's file name, or with "tavelo" when no file is known.
  log_.push_back((source.empty() ? "tavelo" : source) + ": " + line);
  ++version_;
  changed_.notify_all();
}

void BatchState::mark_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ++version_;
  changed_.notify_all();
}

BatchState::Wait BatchState::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once if the batch ended or the version moved since the last wait, else sleeps up to
  // limit. seen_version_ is a single shared mark, so a change is reported to one waiter only.
  changed_.wait_for(lock, limit, [this] { return ended_ || version_ != seen_version_; });
  const bool changed = version_ != seen_version_;
  seen_version_ = version_;
  return {ended_, changed};
}

std::vector<FileEntry> BatchState::files() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the caller reads it without holding the lock.
  return files_;
}

std::vector<std::string> BatchState::take_log() {
  std::lock_guard lock(mutex_);
  // All pending lines are handed over and the queue emptied, so each line is returned once.
  std::vector<std::string> lines(log_.begin(), log_.end());
  log_.clear();
  return lines;
}

int BatchState::task_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(task_files_.size());
}

// The engine has given each output its final name, kept it under its
// partial name (stopped) or removed it; the entries name what is there.
void BatchState::settle_outputs() {
  std::lock_guard lock(mutex_);
  for (FileEntry &entry : files_) {
    if (entry.output.empty()) continue;
    // A stopped file's output stays under its partial name, so the entry is pointed there before
    // the check.
    if (entry.state == FileState::stopped) entry.output = partial_name_of(entry.output);
    std::error_code ec;
    // An output counts as kept only for done or stopped files whose name is a regular file; a stat
    // error counts as not kept.
    entry.output_kept = (entry.state == FileState::done || entry.state == FileState::stopped) &&
                        std::filesystem::is_regular_file(entry.output, ec);
  }
}

// ---- Adding and running ------------------------------------------------------------------

void add_files(TZorvex &zorvex, const Settings &settings, const std::vector<PlannedFile> &files,
               BatchState &state) {
  // A task's output name is reserved when its output is set; a name claimed
  // by an earlier file of this run counts as taken in any case.
  std::set<std::string> claimed;
  // The name test also counts names claimed earlier in this run, so two inputs with the same base
  // name get different outputs.
  presets::OutputNaming naming{settings.output_dir, [&claimed](const std::string &name) {
                                 return claimed.count(name) > 0 || output_name_taken(name);
                               }};
  for (const PlannedFile &file : files) {
    Records records;
    std::string error;
    // Marks this thread as adding this file for the duration of add_task, so task-less log lines
    // from probing carry the file's name.
    state.set_adding(file.input);
    // Each file gets its own copy of the naming so the folder can differ: a resumed file's folder
    // comes from its kept name, a new one from its planned folder.
    presets::OutputNaming file_naming = naming;
    file_naming.folder = file.output.empty()
                             ? file.output_folder
                             : std::filesystem::path(file.output).parent_path().string();
    const bool added = add_task(zorvex, file_naming, file, records, error);
    state.set_adding("");
    if (!added) {
      state.add_failed(file, error);
      continue;
    }
    // The name finally set, after any retries, is the one claimed and registered.
    claimed.insert(records.output.FileName);
    state.add_task(file, records.output.FileName);
  }
}

void attach_events(TZorvex &zorvex, const Settings &settings, BatchState &state) {
  zorvex.OnProgress = [&state](int32_t index, int32_t, int32_t, int32_t current, float, float,
                               int64_t,
                               int32_t total) { state.on_progress(index, current, total); };
  zorvex.OnTerminate = [&state](int32_t index, bool finished, bool failed,
                                const std::string &message) {
    // A negative index in a termination event ends the whole batch rather than a task.
    if (index < 0)
      state.mark_ended();
    else
      state.on_terminate(index, finished, failed, message);
  };
  // At the quiet level no log handler is attached, so no engine lines reach the state.
  if (settings.log_level != llQuiet)
    zorvex.OnLog = [&state](int32_t index, TLogLevel, const std::string &line) {
      state.on_log(index, line);
    };
}

} // namespace tavelo::cli
