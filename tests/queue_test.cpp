// The batch journal: what it keeps across a reopen, how a crash shows in it,
// and which files it refuses.
#include "queue/journal.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

using namespace tavelo;
using namespace tavelo::queue;

namespace {

// The options hold several lines, so the round trip also checks that newlines survive. The output
// name is derived from the input: a.avi gives a.avi_(new).mkv.
Job job_for(const std::string &input) {
  Job job;
  job.input = input;
  job.choices = "format=mkv\nnorm=1";
  job.input_options = "threads=1\nanalyzeduration=5000000";
  job.output_options = "b=800k";
  job.output = input + "_(new).mkv";
  return job;
}

void set_user_version(const std::string &path, int version) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "PRAGMA user_version = " + std::to_string(version);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string pragma_text(const std::string &path, const std::string &name) {
  std::string value;
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    const std::string sql = "PRAGMA " + name;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      value = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

} // namespace

// Every field and every state change is there after the journal is closed
// and opened again, in the order the files were added.
TEST(QueueTest, KeepsJobsAndStatesAcrossReopen) {
  test::TempDir dir;
  const std::string path = dir.file("batch.journal");
  std::vector<Job> jobs = {job_for("a.avi"), job_for("b.avi"), job_for("c.avi"), job_for("d.avi")};
  // The fourth job is added already failed, so add must keep the given state and message.
  jobs[3].state = JobState::failed;
  jobs[3].message = "no such file";
  {
    // The block closes the journal before it is reopened below. add fills in each job's id, which
    // the mark calls then use.
    Journal journal(path);
    journal.add(jobs);
    journal.mark_converting(jobs[0].id);
    journal.mark_ended(jobs[0].id, JobState::done, "", 12345);
    journal.mark_converting(jobs[1].id);
    journal.mark_ended(jobs[1].id, JobState::stopped, "", -1);
    journal.mark_converting(jobs[2].id);
    journal.set_output(jobs[2].id, "c.avi_(new_1).mkv");
  }
  // The database file still reports write-ahead logging mode after the journal is closed.
  EXPECT_EQ(pragma_text(path, "journal_mode"), "wal");
  Journal journal(path);
  const std::vector<Job> read = journal.jobs();
  ASSERT_EQ(read.size(), 4u);
  const JobState expected[] = {JobState::done, JobState::stopped, JobState::converting,
                               JobState::failed};
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(read[i].input);
    EXPECT_EQ(read[i].id, jobs[i].id);
    EXPECT_EQ(read[i].input, jobs[i].input);
    EXPECT_EQ(read[i].choices, jobs[i].choices);
    EXPECT_EQ(read[i].input_options, jobs[i].input_options);
    EXPECT_EQ(read[i].output_options, jobs[i].output_options);
    EXPECT_EQ(read[i].state, expected[i]);
  }
  EXPECT_EQ(read[0].output_size, 12345);
  // started_ms comes from mark_converting and ended_ms from mark_ended. A job that never ended
  // keeps ended_ms 0, and a job that never started keeps started_ms 0.
  EXPECT_GT(read[0].started_ms, 0);
  EXPECT_GE(read[0].ended_ms, read[0].started_ms);
  EXPECT_EQ(read[2].output, "c.avi_(new_1).mkv");
  EXPECT_EQ(read[2].ended_ms, 0);
  EXPECT_EQ(read[3].message, "no such file");
  EXPECT_EQ(read[3].started_ms, 0);
}

// After a crash, what was converting is interrupted; nothing else moves.
TEST(QueueTest, ConvertingJobsBecomeInterrupted) {
  test::TempDir dir;
  Journal journal(dir.file("batch.journal"));
  std::vector<Job> jobs = {job_for("a.avi"), job_for("b.avi"), job_for("c.avi")};
  journal.add(jobs);
  journal.mark_converting(jobs[0].id);
  journal.mark_ended(jobs[0].id, JobState::done, "", 10);
  journal.mark_converting(jobs[1].id);
  // Only the job left converting moves, so the count is 1. A second call finds none and returns 0.
  EXPECT_EQ(journal.mark_interrupted(), 1);
  const std::vector<Job> read = journal.jobs();
  EXPECT_EQ(read[0].state, JobState::done);
  EXPECT_EQ(read[1].state, JobState::interrupted);
  EXPECT_EQ(read[2].state, JobState::waiting);
  EXPECT_EQ(journal.mark_interrupted(), 0);
}

TEST(QueueTest, StateNamesRoundTrip) {
  for (JobState state : {JobState::waiting, JobState::converting, JobState::done, JobState::failed,
                         JobState::stopped, JobState::interrupted})
    EXPECT_EQ(state_from_name(state_name(state)), state) << state_name(state);
  // An unknown name gives no state rather than a default one.
  EXPECT_EQ(state_from_name("running"), std::nullopt);
}

// A journal of a newer schema, another program's database and a file that is
// no database at all are refused with a reason, and left as they were.
TEST(QueueTest, RefusesWhatItCannotRead) {
  test::TempDir dir;
  const std::string newer = dir.file("newer.journal");
  { Journal journal(newer); }
  // This is a real journal with its version raised by one. The expected message below names
  // versions 2 and 1, which matches a schema_version of 1.
  set_user_version(newer, Journal::schema_version + 1);

  const std::string other = dir.file("other.db");
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // A valid SQLite database whose only table has nothing to do with a journal.
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "These are not the notes of a database, but they are long enough.\n";

  const std::pair<std::string, std::string> cases[] = {
      {newer, "written by a newer Tavelo (journal version 2; this one reads up to version 1)"},
      {other, "is a database but not a Tavelo journal"},
      {text, "not a database"},
  };
  for (const auto &[path, reason] : cases) {
    SCOPED_TRACE(path);
    try {
      Journal journal(path);
      ADD_FAILURE() << "opened";
    } catch (const JournalError &error) {
      // Only a substring is required, since the message may carry more text, such as the path.
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
  // Putting the version back lets the same file open again, which shows the refused open left it
  // intact.
  set_user_version(newer, Journal::schema_version);
  EXPECT_NO_THROW(Journal journal(newer));
}
