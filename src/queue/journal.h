// The journal of a batch: every file of it, with what it takes to convert
// the file again and how far it got, kept in an SQLite database so that a
// batch cut short by a crash, a kill or a power cut can be finished later.
//
// Each change is one transaction, written through the write-ahead log and
// synced before the call returns. One Journal may be used from several
// threads; its calls are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tavelo::queue {

// Raised when the journal cannot be opened, read or written; what() names
// the file and gives SQLite's reason.
class JournalError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class JobState { waiting, converting, done, failed, stopped, interrupted };

// "waiting", "converting" ... as stored.
const char *state_name(JobState state);
std::optional<JobState> state_from_name(const std::string &name);

struct Job {
  int64_t id = 0; // given by the journal
  std::string input;
  // The output choices, as NAME=VALUE lines of the program's own.
  std::string choices;
  // The engine option lines of the input and the output records.
  std::string input_options;
  std::string output_options;
  std::string output; // the output's final name
  JobState state = JobState::waiting;
  std::string message;      // why it failed, or a warning
  int64_t started_ms = 0;   // milliseconds since 1970; 0: not started
  int64_t ended_ms = 0;     // 0: not ended
  int64_t output_size = -1; // bytes, once done; -1: unknown
};

// Milliseconds since 1970, now.
int64_t now_ms();

class Journal {
public:
  // The schema this code writes (PRAGMA user_version).
  static constexpr int schema_version = 1;

  // Opens the journal, creating it when the file is missing or empty.
  // Refuses a file that is not a journal and one of a newer schema.
  explicit Journal(const std::string &path);
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Adds the jobs in one transaction and sets their ids.
  void add(std::vector<Job> &jobs);
  // A job that started converting now.
  void mark_converting(int64_t id);
  // A job that ended: done, failed or stopped, now.
  void mark_ended(int64_t id, JobState state, const std::string &message, int64_t output_size);
  // Sets the state and the message, leaving the times alone.
  void set_state(int64_t id, JobState state, const std::string &message);
  void set_output(int64_t id, const std::string &output);
  // Every job that was converting becomes interrupted (the program that
  // converted it is gone); returns how many.
  int mark_interrupted();

  // Every job, in the order they were added.
  std::vector<Job> jobs() const;
  const std::string &path() const { return path_; }

private:
  struct CloseDatabase {
    void operator()(sqlite3 *db) const;
  };
  int read_version() const;
  void open_schema();
  void exec(const std::string &sql) const;
  [[noreturn]] void fail(const std::string &what) const;

  std::string path_;
  std::unique_ptr<sqlite3, CloseDatabase> db_;
  mutable std::mutex mutex_;
};

} // namespace tavelo::queue
