#include "journal.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

namespace tavelo::queue {
namespace {

// Parallel arrays: index i pairs a stored name with its enum value, so both must keep the same
// order and length.
constexpr const char *state_names[] = {"waiting", "converting", "done",
                                       "failed",  "stopped",    "interrupted"};
constexpr JobState state_order[] = {JobState::waiting, JobState::converting, JobState::done,
                                    JobState::failed,  JobState::stopped,    JobState::interrupted};

// The tables of schema version 1.
constexpr const char *schema_v1 = R"(
CREATE TABLE jobs(
  id INTEGER PRIMARY KEY,
  input TEXT NOT NULL,
  choices TEXT NOT NULL,
  input_options TEXT NOT NULL,
  output_options TEXT NOT NULL,
  output TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN
    ('waiting', 'converting', 'done', 'failed', 'stopped', 'interrupted')),
  message TEXT NOT NULL DEFAULT '',
  started_ms INTEGER NOT NULL DEFAULT 0,
  ended_ms INTEGER NOT NULL DEFAULT 0,
  output_size INTEGER NOT NULL DEFAULT -1
);
PRAGMA user_version = 1;
)";

// Deleter for Statement; sqlite3_finalize does nothing on null, so a statement whose prepare
// failed is released without trouble.
struct Finalize {
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

std::string text_column(sqlite3_stmt *statement, int column) {
  const unsigned char *text = sqlite3_column_text(statement, column);
  // SQL NULL gives a null pointer and so an empty string; the length comes from
  // sqlite3_column_bytes, so embedded zero bytes are kept.
  return text ? std::string(reinterpret_cast<const char *>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

} // namespace

const char *state_name(JobState state) {
  for (std::size_t i = 0; i < std::size(state_order); ++i)
    if (state_order[i] == state) return state_names[i];
  // A value missing from the table is written as "waiting".
  return "waiting";
}

std::optional<JobState> state_from_name(const std::string &name) {
  for (std::size_t i = 0; i < std::size(state_order); ++i)
    if (name == state_names[i]) return state_order[i];
  // jobs() turns this nullopt into JobState::failed.
  return std::nullopt;
}

int64_t now_ms() {
  using namespace std::chrono;
  // Wall-clock time, matching the since-1970 fields of Job.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Journal::CloseDatabase::operator()(sqlite3 *db) const { sqlite3_close(db); }

// ---- Statements ------------------------------------------------------------------------

namespace {

// A prepared statement with its values bound, in order.
class Query {
public:
  Query(sqlite3 *db, const char *sql) : db_(db) {
    sqlite3_stmt *raw = nullptr;
    // After a failed prepare ok_ stays false, and every later bind and row() does nothing, so one
    // ok() check after stepping covers the whole chain.
    ok_ = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK;
    statement_.reset(raw);
  }
  Query &bind(const std::string &text) {
    // Placeholders are numbered from 1, and ++column_ moves each value to the next one.
    // SQLITE_TRANSIENT makes SQLite copy the text, since the string may be a temporary.
    ok_ = ok_ && sqlite3_bind_text(statement_.get(), ++column_, text.data(),
                                   static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Query &bind(int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(statement_.get(), ++column_, value) == SQLITE_OK;
    return *this;
  }
  // Steps once: true while there is a row.
  bool row() {
    if (!ok_) return false;
    const int result = sqlite3_step(statement_.get());
    // SQLITE_DONE counts as success; any other result, such as SQLITE_BUSY after the timeout,
    // clears ok_ and stops further steps.
    ok_ = result == SQLITE_ROW || result == SQLITE_DONE;
    return result == SQLITE_ROW;
  }
  bool ok() const { return ok_; }
  sqlite3_stmt *get() const { return statement_.get(); }

private:
  sqlite3 *db_;
  Statement statement_;
  int column_ = 0;
  bool ok_ = false;
};

} // namespace

// ---- Journal -------------------------------------------------------------------------------

Journal::Journal(const std::string &path) : path_(path) {
  sqlite3 *raw = nullptr;
  const int result =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is kept even when opening fails, so fail can read its error message; the deleter
  // closes it.
  db_.reset(raw);
  if (result != SQLITE_OK) fail("cannot open the journal");
  // Waits up to five seconds for another connection's lock before a statement gives up with busy.
  sqlite3_busy_timeout(db_.get(), 5000);
  open_schema();
}

void Journal::fail(const std::string &what) const {
  // A null handle means sqlite3_open_v2 could not allocate one.
  std::string reason = db_ ? sqlite3_errmsg(db_.get()) : "out of memory";
  throw JournalError("'" + path_ + "': " + what + ": " + reason);
}

void Journal::exec(const std::string &sql) const {
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("cannot write the journal");
}

// The schema version, read and finished with before anything is written.
int Journal::read_version() const {
  Query version(db_.get(), "PRAGMA user_version");
  if (!version.row()) fail("not a journal");
  const int found = sqlite3_column_int(version.get(), 0);
  // A nonzero user_version is taken as this program's schema version without looking at the
  // tables.
  if (found != 0) return found;
  // Version 0 with no objects means a new or empty file; version 0 with any object means another
  // program's database.
  Query tables(db_.get(), "SELECT count(*) FROM sqlite_master");
  if (!tables.row()) fail("not a journal");
  if (sqlite3_column_int(tables.get(), 0) > 0)
    throw JournalError("'" + path_ + "' is a database but not a Tavelo journal");
  return 0;
}

void Journal::open_schema() {
  const int found = read_version();
  // Version 2, say, is refused here before anything is written, since schema_version is 1.
  if (found > schema_version)
    throw JournalError("'" + path_ + "' was written by a newer Tavelo (journal version " +
                       std::to_string(found) + "; this one reads up to version " +
                       std::to_string(schema_version) + ")");
  // Run on every open: WAL mode is stored in the file, while synchronous holds for this connection
  // only.
  exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL");
  // The table and user_version are set in one transaction, so a crash leaves both or neither.
  if (found == 0) exec(std::string("BEGIN IMMEDIATE;") + schema_v1 + "COMMIT;");
}

void Journal::add(std::vector<Job> &jobs) {
  std::lock_guard lock(mutex_);
  // One transaction for the whole list, so a failing insert rolls back every row of this call.
  exec("BEGIN IMMEDIATE");
  for (Job &job : jobs) {
    Query insert(db_.get(), "INSERT INTO jobs(input, choices, input_options, output_options, "
                            "output, state, message, started_ms, ended_ms, output_size) "
                            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(job.input).bind(job.choices).bind(job.input_options).bind(job.output_options);
    insert.bind(job.output).bind(std::string(state_name(job.state))).bind(job.message);
    insert.bind(job.started_ms).bind(job.ended_ms).bind(job.output_size);
    insert.row();
    if (!insert.ok()) {
      // The rollback's own result is not checked, since fail throws next either way.
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      fail("cannot add to the journal");
    }
    // Read while mutex_ is held, so it is this insert's row id and no other call's.
    job.id = sqlite3_last_insert_rowid(db_.get());
  }
  exec("COMMIT");
}

void Journal::mark_converting(int64_t id) {
  std::lock_guard lock(mutex_);
  // Clearing ended_ms and message means a job that is tried again shows nothing of its previous
  // ending.
  Query update(db_.get(), "UPDATE jobs SET state = 'converting', started_ms = ?, ended_ms = 0, "
                          "message = '' WHERE id = ?");
  update.bind(now_ms()).bind(id).row();
  if (!update.ok()) fail("cannot write the journal");
}

void Journal::mark_ended(int64_t id, JobState state, const std::string &message,
                         int64_t output_size) {
  std::lock_guard lock(mutex_);
  Query update(
      db_.get(),
      "UPDATE jobs SET state = ?, message = ?, ended_ms = ?, output_size = ? WHERE id = ?");
  // The values must follow the placeholders: state, message, ended_ms, output_size, then id.
  update.bind(std::string(state_name(state))).bind(message).bind(now_ms()).bind(output_size);
  update.bind(id).row();
  if (!update.ok()) fail("cannot write the journal");
}

void Journal::set_state(int64_t id, JobState state, const std::string &message) {
  std::lock_guard lock(mutex_);
  Query update(db_.get(), "UPDATE jobs SET state = ?, message = ? WHERE id = ?");
  update.bind(std::string(state_name(state))).bind(message).bind(id).row();
  if (!update.ok()) fail("cannot write the journal");
}

void Journal::set_output(int64_t id, const std::string &output) {
  std::lock_guard lock(mutex_);
  Query update(db_.get(), "UPDATE jobs SET output = ? WHERE id = ?");
  update.bind(output).bind(id).row();
  if (!update.ok()) fail("cannot write the journal");
}

int Journal::mark_interrupted() {
  std::lock_guard lock(mutex_);
  Query update(db_.get(), "UPDATE jobs SET state = 'interrupted' WHERE state = 'converting'");
  update.row();
  if (!update.ok()) fail("cannot write the journal");
  // sqlite3_changes counts the rows of the last statement on this connection, which is still this
  // UPDATE while mutex_ is held.
  return sqlite3_changes(db_.get());
}

std::vector<Job> Journal::jobs() const {
  std::lock_guard lock(mutex_);
  Query select(db_.get(),
               "SELECT id, input, choices, input_options, output_options, output, "
               "state, message, started_ms, ended_ms, output_size FROM jobs ORDER BY id");
  std::vector<Job> jobs;
  while (select.row()) {
    sqlite3_stmt *s = select.get();
    Job job;
    job.id = sqlite3_column_int64(s, 0);
    job.input = text_column(s, 1);
    job.choices = text_column(s, 2);
    job.input_options = text_column(s, 3);
    job.output_options = text_column(s, 4);
    job.output = text_column(s, 5);
    // Unknown state text reads as failed rather than stopping the read.
    job.state = state_from_name(text_column(s, 6)).value_or(JobState::failed);
    job.message = text_column(s, 7);
    job.started_ms = sqlite3_column_int64(s, 8);
    job.ended_ms = sqlite3_column_int64(s, 9);
    job.output_size = sqlite3_column_int64(s, 10);
    jobs.push_back(std::move(job));
  }
  // row() returns false both at the last row and on an error; ok() tells the two apart.
  if (!select.ok()) fail("cannot read the journal");
  return jobs;
}

} // namespace tavelo::queue
