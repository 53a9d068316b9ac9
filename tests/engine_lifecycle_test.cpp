// The engine's life cycle: start checks, threads, pause, stop, termination
// and destruction, with a stand-in transcode.
#include "binding/log_threshold.h"
#include "engine/engine.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tavelo;
using namespace std::chrono_literals;

namespace {

// A transcode that counts passes of its loop until a stop is requested, or
// raises when asked to.
class LoopingEngine : public RIveruzUVazud {
public:
  // Read by the tests to tell a running worker from a parked one: it grows by one on each pass of
  // the loop in transcode.
  std::atomic<int> passes{0};
  std::atomic<bool> entered{false};
  // When not empty, transcode throws FFMpegException with this text before the loop, and the tests
  // expect the engine's error_message and last log line to carry it.
  std::string raise_message;
  // Makes transcode throw the int 42, an exception of no standard type, to show that any thrown
  // value still ends the run.
  bool raise_other = false;

protected:
  // Sets entered first, so a test can tell whether the engine called transcode at all, even when
  // it then throws.
  void transcode() override {
    entered = true;
    if (!raise_message.empty()) throw FFMpegException(raise_message);
    if (raise_other) throw 42;
    // The loop ends only once stop_requested is set. The pause_point call inside it is where a
    // paused worker parks, and the 1 ms sleep keeps the pass counts small enough to compare.
    while (!stop_requested) {
      pause_point();
      ++passes;
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Records terminations and log lines.
struct Recorder {
  // Guards every field below, because the callbacks may run on the worker thread while the test
  // thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  int terminations = 0;
  // The thread that ran on_terminate, which the tests compare with their own to tell a termination
  // on the caller's thread from one on the worker.
  std::thread::id terminate_thread;
  std::vector<std::pair<int, std::string>> logs;

  // Replaces the engine's on_terminate and on_log with recorders. The tests call it after
  // prepare_task.
  void attach(RIveruzUVazud &engine) {
    engine.on_terminate = [this](RIveruzUVazud &) {
      std::lock_guard lock(mutex);
      ++terminations;
      terminate_thread = std::this_thread::get_id();
      changed.notify_all();
    };
    engine.on_log = [this](RIveruzUVazud &, int level, const std::string &message) {
      std::lock_guard lock(mutex);
      logs.emplace_back(level, message);
    };
  }
  // The predicate form also returns at once when the termination came before the wait. It returns
  // false if none comes within the timeout.
  bool wait_terminated(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return terminations > 0; });
  }
};

// Pretends that files were opened, so that the start checks pass.
void pretend_files(RIveruzUVazud &engine, int inputs, int outputs) {
  engine.input_file_count = inputs;
  engine.output_file_count = outputs;
}

// Polls up to 500 times, 10 ms apart, so it gives up after about 5 s.
template <class Predicate> bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class EngineLifecycle : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
};

} // namespace

// The file counts are checked before any thread exists: the engine fails, terminates once on the
// caller's thread and logs the message at level -1. The outputs are checked first, so {0, 0}
// reports the missing output.
TEST_F(EngineLifecycle, StartChecksTerminateAtOnceWithoutAThread) {
  struct Case {
    int inputs, outputs;
    const char *message;
  } cases[] = {
      {1, 0, "Must supply at least one output file"},
      {0, 0, "Must supply at least one output file"},
      {0, 1, "Must supply at least one input file"},
  };
  for (const Case &c : cases) {
    LoopingEngine engine;
    Recorder recorder;
    engine.prepare_task();
    recorder.attach(engine);
    pretend_files(engine, c.inputs, c.outputs);
    EXPECT_EQ(engine.start_task(true, tpLowest), nullptr);
    EXPECT_FALSE(engine.has_worker_thread());
    EXPECT_FALSE(engine.entered);
    EXPECT_TRUE(engine.failed);
    EXPECT_TRUE(engine.terminated);
    EXPECT_FALSE(engine.running);
    EXPECT_EQ(engine.error_message, c.message);
    EXPECT_EQ(recorder.terminations, 1);
    EXPECT_EQ(recorder.terminate_thread, std::this_thread::get_id());
    ASSERT_EQ(recorder.logs.size(), 1u);
    EXPECT_EQ(recorder.logs[0], std::make_pair(-1, std::string(c.message)));
  }
}

// With false, start_task runs transcode on the calling thread and returns nullptr. The thrown
// message becomes error_message and the last log line.
TEST_F(EngineLifecycle, RunsOnTheCallersThreadWithoutWorker) {
  LoopingEngine engine;
  Recorder recorder;
  engine.prepare_task();
  recorder.attach(engine);
  pretend_files(engine, 1, 1);
  engine.raise_message = "Could not write header";
  EXPECT_EQ(engine.start_task(false, tpNormal), nullptr);
  EXPECT_TRUE(engine.entered);
  EXPECT_TRUE(engine.terminated);
  EXPECT_TRUE(engine.failed);
  EXPECT_FALSE(engine.finished);
  EXPECT_EQ(engine.error_message, "Could not write header");
  EXPECT_EQ(recorder.terminations, 1);
  EXPECT_EQ(recorder.terminate_thread, std::this_thread::get_id());
  ASSERT_FALSE(recorder.logs.empty());
  EXPECT_EQ(recorder.logs.back(), std::make_pair(-1, std::string("Could not write header")));
}

// A thrown int, not an FFMpegException, still sets failed and terminated and fires the termination
// once.
TEST_F(EngineLifecycle, ExceptionOfAnotherKindStillTerminatesTheRun) {
  LoopingEngine engine;
  Recorder recorder;
  engine.prepare_task();
  recorder.attach(engine);
  pretend_files(engine, 1, 1);
  engine.raise_other = true;
  engine.start_task(false, tpNormal);
  EXPECT_TRUE(engine.failed);
  EXPECT_TRUE(engine.terminated);
  EXPECT_EQ(recorder.terminations, 1);
}

TEST_F(EngineLifecycle, WorkerRunsPausesResumesAndStops) {
  LoopingEngine engine;
  Recorder recorder;
  engine.prepare_task();
  recorder.attach(engine);
  pretend_files(engine, 1, 1);

  // running is already true, though the worker is created suspended and has not entered transcode
  // yet.
  WorkerThread *worker = engine.start_task(true, tpLowest);
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(engine.running);
  // Created suspended: nothing runs before the caller starts it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(engine.entered);
  // A second start while running does nothing.
  EXPECT_EQ(engine.start_task(true, tpLowest), nullptr);

  worker->start();
  ASSERT_TRUE(eventually([&] { return engine.passes > 3; }));

  // After the pause, 30 ms lets the worker reach pause_point. In the next 50 ms at most one pass
  // may finish, the one that was under way.
  engine.pause_task();
  EXPECT_TRUE(engine.is_paused());
  std::this_thread::sleep_for(30ms); // let the worker reach its gate
  int parked = engine.passes;
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(engine.passes - parked, 1);

  engine.resume_task();
  ASSERT_TRUE(eventually([&] { return engine.passes > parked + 3; }));

  // Stopping a paused worker must still end it: the run counts as neither finished nor failed.
  engine.pause_task(); // a stop opens the gate of a paused worker
  engine.request_stop();
  ASSERT_TRUE(recorder.wait_terminated());
  EXPECT_FALSE(engine.finished);
  EXPECT_FALSE(engine.failed);
  // Here the termination ran on the worker thread, not the caller's.
  EXPECT_NE(recorder.terminate_thread, std::this_thread::get_id());
  EXPECT_TRUE(eventually([&] { return !engine.running && !engine.has_worker_thread(); }));

  // A terminated task cannot be started again.
  EXPECT_EQ(engine.start_task(true, tpLowest), nullptr);
  // Neither mode restarts a terminated task, and no second termination fires.
  EXPECT_EQ(engine.start_task(false, tpLowest), nullptr);
  EXPECT_EQ(recorder.terminations, 1);
}

// stop_task before any start terminates the task on another thread. A second stop_task and a later
// start do nothing, and the 20 ms sleep gives any stray second termination time to show.
TEST_F(EngineLifecycle, StopBeforeStartTerminatesOnceFromAnotherThread) {
  LoopingEngine engine;
  Recorder recorder;
  engine.prepare_task();
  recorder.attach(engine);
  pretend_files(engine, 1, 1);

  engine.stop_task();
  ASSERT_TRUE(recorder.wait_terminated());
  EXPECT_NE(recorder.terminate_thread, std::this_thread::get_id());
  EXPECT_TRUE(engine.terminated);
  EXPECT_FALSE(engine.finished);
  engine.stop_task();
  EXPECT_EQ(engine.start_task(false, tpNormal), nullptr);
  EXPECT_FALSE(engine.entered);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder.terminations, 1);
}

// The engine is destroyed in this scope while paused. Its destructor must wake the worker and wait
// for it, or the termination count read after the scope could still be 0.
TEST_F(EngineLifecycle, DestroyingARunningEngineWaitsForItsWorker) {
  Recorder recorder;
  {
    auto engine = std::make_unique<LoopingEngine>();
    engine->prepare_task();
    recorder.attach(*engine);
    pretend_files(*engine, 1, 1);
    engine->start_task(true, tpNormal)->start();
    ASSERT_TRUE(eventually([&] { return engine->passes > 2; }));
    engine->pause_task(); // even a paused worker is woken and stopped
  }
  // The worker terminated before the engine's memory went away.
  EXPECT_EQ(recorder.terminations, 1);
}

// on_terminate resets the owning pointer from the worker thread, so the engine is destroyed inside
// its own termination event. The poll checks destroyed first because engine may already be null.
TEST_F(EngineLifecycle, WorkerMayDestroyItsEngineFromTheTerminationEvent) {
  auto engine = std::make_unique<LoopingEngine>();
  std::mutex mutex;
  std::condition_variable done;
  bool destroyed = false;
  engine->prepare_task();
  pretend_files(*engine, 1, 1);
  engine->on_terminate = [&](RIveruzUVazud &) {
    engine.reset();
    std::lock_guard lock(mutex);
    destroyed = true;
    done.notify_all();
  };
  engine->start_task(true, tpNormal)->start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return destroyed || (engine && engine->passes > 2);
  }));
  engine->request_stop();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, 5s, [&] { return destroyed; }));
}

// Freeing a task removes only the partial file it reserved itself: a file it
// did not create stays, empty or not, and so does a published output.
TEST_F(EngineLifecycle, FreeingRemovesOnlyTheTasksOwnUnfinishedFile) {
  // In the two cases with existing text, a file is there before the task, so reserve fails. Only
  // new.avi is reserved, and after freeing only its partial file goes away.
  test::TempDir dir;
  struct Case {
    const char *name;
    const char *existing; // nullptr: no file there before
  } cases[] = {{"empty.avi", ""}, {"written.avi", "RIFF"}, {"new.avi", nullptr}};
  for (const Case &c : cases) {
    const std::string path = dir.file(c.name);
    // Writing "" still creates the file, so empty.avi exists with no bytes.
    if (c.existing) std::ofstream(path) << c.existing;
    RIveruzUVazud engine;
    engine.prepare_task();
    AVFormatContext *oc = nullptr;
    // The format is guessed from the .avi extension of the path.
    ASSERT_GE(lav::avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), 0);
    engine.output_files[0].reset(oc);
    std::string reason;
    EXPECT_EQ(engine.output_targets[0].reserve(path, reason), !c.existing) << c.name;
    engine.output_file_count = 1;
    engine.free_task_resources();
    EXPECT_EQ(std::filesystem::exists(path), c.existing != nullptr) << c.name;
    // The partial name derived from the path must be gone in all three cases.
    EXPECT_FALSE(std::filesystem::exists(partial_name_of(path))) << c.name;
    EXPECT_EQ(engine.output_file_count, 0);
  }
}

// Known codes get fixed texts. EACCES and ENOSPC fall to the generic text with the system's cause
// appended, and for AVERROR_EOF only that generic prefix is checked.
TEST(EngineErrors, DescribeErrorChoosesTheMessageByMeaning) {
  struct Case {
    int code;
    std::string expected;
  } cases[] = {
      {AVERROR_INVALIDDATA, "in.xyz: Unknown format"},
      {AVERROR(EILSEQ), "in.xyz: Unknown format"},
      {AVERROR(EDOM), "in.xyz: Incorrect image filename syntax.\r\n"
                      "Use '%d' to specify the image number:\r\n"
                      "  for img1.jpg, img2.jpg, ..., use 'img%d.jpg';\r\n"
                      "  for img001.jpg, img002.jpg, ..., use 'img%03d.jpg'."},
      {AVERROR(EINVAL), "in.xyz: Error while parsing header"},
      {AVERROR(ENOMEM), "in.xyz: memory allocation error occurred"},
      {AVERROR(EIO), "in.xyz: I/O error occurred\r\n"
                     "Usually that means that input file is truncated and/or corrupted."},
      {AVERROR(ENOENT), "in.xyz: no such file or directory"},
      // The generic text gains the cause.
      {AVERROR(EACCES), "in.xyz: Error while opening file (Permission denied)"},
      {AVERROR(ENOSPC), "in.xyz: Error while opening file (No space left on device)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(RIveruzUVazud::describe_error("in.xyz", c.code), c.expected) << c.code;
  EXPECT_EQ(RIveruzUVazud::describe_error("in.xyz", AVERROR_EOF)
                .rfind("in.xyz: Error while opening file (", 0),
            0u);
  // A name with a percent sign is text, not a format.
  EXPECT_EQ(RIveruzUVazud::describe_error("100%s.avi", AVERROR(ENOENT)),
            "100%s.avi: no such file or directory");
}

// Levels -1 to 3 survive the round trip: -1 is quiet, 1 is info, warning maps to 0 and trace to 3.
TEST(EngineErrors, LogLevelsMapBothWays) {
  for (int level = -1; level <= 3; ++level)
    EXPECT_EQ(library_to_engine_level(engine_to_library_level(level)), level);
  EXPECT_EQ(engine_to_library_level(-1), AV_LOG_QUIET);
  EXPECT_EQ(engine_to_library_level(1), AV_LOG_INFO);
  EXPECT_EQ(library_to_engine_level(AV_LOG_WARNING), 0);
  EXPECT_EQ(library_to_engine_level(AV_LOG_TRACE), 3);
}
