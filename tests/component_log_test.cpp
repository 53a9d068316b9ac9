// The library log bridge: lines split per thread and attributed to tasks,
// the context tag, the threshold, long lines, every component served, and
// the lock hazards between components, handlers and logging threads.
#include "component/zorvex.h"
#include "component_recorder.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cinttypes>
#include <cstdio>
#include <future>
#include <thread>

using namespace tavelo;
using namespace std::chrono_literals;
using test::EventRecorder;
using test::RecordedEvent;

namespace {

// ---- Splitting ---------------------------------------------------------------------

TEST(LogLines, TextIsCutIntoLinesAndARest) {
  // With pieces of at most 2047 bytes, this 5000-byte line followed by a line feed becomes 2047 +
  // 2047 + 906 bytes (5000 - 4094). A 3000-byte text with no line feed still yields one full
  // 2047-byte piece and leaves 953 bytes as the rest.
  const std::string long_line(5000, 'x');
  // A two-byte sequence placed at bytes 2046 and 2047 would straddle the 2047 cut, so the expected
  // split moves the whole sequence to the next piece: 2046 bytes, then 2.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"abc", {}, "abc"},
      {"a\nb\nc", {"a", "b"}, "c"},
      {"\n\n", {"", ""}, ""},
      {long_line + "\n",
       {long_line.substr(0, 2047), long_line.substr(2047, 2047), long_line.substr(4094)},
       ""},
      {std::string(3000, 'y'), {std::string(2047, 'y')}, std::string(953, 'y')},
      {std::string(2046, 'a') + e_acute + "\n", {std::string(2046, 'a'), e_acute}, ""},
  };
  // Each case starts from an empty rest. The failure message shows only the first 20 bytes, which
  // keeps the 5000-byte cases readable.
  for (const Case &c : cases) {
    std::string rest;
    EXPECT_EQ(log_bridge::take_lines(c.text, rest), c.lines) << c.text.substr(0, 20);
    EXPECT_EQ(rest, c.rest);
  }
}

// A logging context of the libraries' shape: a class descriptor first.
struct FakeContext {
  // context_tag reads the first pointer of a context as its class descriptor, so a struct holding
  // only that pointer is enough to be tagged.
  const AVClass *descriptor;
};

// The name that appears in the tag, before " @ ".
const char *fake_item_name(void *) { return "tester"; }

// Value-initialised, so every field not set here is null or zero.
const AVClass fake_class = [] {
  AVClass c{};
  c.class_name = "Tester";
  c.item_name = fake_item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// Builds the tag from the address of fake_class: upper-case hex, zero-padded to two digits per
// pointer byte, for example 16 digits on a 64-bit build.
std::string expected_tag() {
  char address[64];
  std::snprintf(address, sizeof address, "%0*" PRIXPTR, int(2 * sizeof(void *)),
                reinterpret_cast<uintptr_t>(&fake_class));
  return std::string("[tester @ ") + address + "]";
}

TEST(LogLines, ContextTagShowsTheWholePointer) {
  FakeContext context{&fake_class};
  FakeContext no_class{nullptr};
  const std::string tag = log_bridge::context_tag(&context);
  EXPECT_EQ(tag, expected_tag());
  // The padding gives the tag a fixed length: the bracket text plus 2 * sizeof(void *) digits, so
  // no leading zero of the pointer is dropped.
  EXPECT_EQ(tag.size(), std::string("[tester @ ]").size() + 2 * sizeof(void *));
  // Both a null context and a context whose descriptor is null give an empty tag rather than a
  // crash.
  EXPECT_EQ(log_bridge::context_tag(nullptr), "");
  EXPECT_EQ(log_bridge::context_tag(&no_class), "");
}

// While a thread holds the EventLock, lines posted by other threads are queued, and the holder
// delivers them on its own thread when it unlocks, in the order they were posted.
TEST(LogLines, HeldLockDeliversPostedLinesBeforeItIsReleased) {
  std::vector<std::pair<std::string, std::thread::id>> delivered;
  // Records each line's text together with the thread that delivered it, so the test can tell
  // queued delivery from direct delivery.
  EventLock lock([&](const PostedLogLine &line) {
    delivered.emplace_back(line.text, std::this_thread::get_id());
  });
  lock.lock();
  std::thread other([&] {
    lock.post({{std::this_thread::get_id(), 32, "one"}, {std::this_thread::get_id(), 32, "two"}});
  });
  other.join(); // posting never waits for the holder
  EXPECT_TRUE(delivered.empty());
  lock.post({{std::this_thread::get_id(), 32, "three"}}); // the holder's own: on release
  EXPECT_TRUE(delivered.empty());
  // Unlocking drains the queue: "one" and "two" from the other thread, then "three", all delivered
  // on this thread.
  lock.unlock();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].first, "one");
  EXPECT_EQ(delivered[1].first, "two");
  EXPECT_EQ(delivered[2].first, "three");
  for (const auto &entry : delivered)
    EXPECT_EQ(entry.second, std::this_thread::get_id());
  lock.post({{std::this_thread::get_id(), 32, "four"}}); // free: delivered by the poster
  EXPECT_EQ(delivered.size(), 4u);
  // After the unlock and the direct post, the lock no longer counts this thread as its holder.
  EXPECT_FALSE(lock.held_by_caller());
}

// ---- Through the libraries ------------------------------------------------------------

class LogBridgeTest : public ::testing::Test {
protected:
  // Every test gets the libraries loaded and a fresh component, with the recorder attached so each
  // line the bridge delivers is stored.
  void SetUp() override {
    test::load_libraries();
    zorvex = std::make_unique<TZorvex>();
    ASSERT_TRUE(zorvex->LoadLibraries("", true)) << zorvex->LastErrorMessage;
    recorder.attach(*zorvex);
  }
  // Resetting here destroys the component, whose handlers point into the recorder, before the
  // fixture's other members go.
  void TearDown() override { zorvex.reset(); }

  // Only log events count here; the recorder also stores progress, termination and hook events.
  std::vector<RecordedEvent> lines() {
    return EventRecorder::of_kind(recorder.events(), RecordedEvent::log);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const RecordedEvent &e : lines())
      out.push_back(e.text);
    return out;
  }

  test::TempDir dir;
  EventRecorder recorder;
  std::unique_ptr<TZorvex> zorvex;
};

// Text is buffered per thread until a line feed arrives. "abc" and "def" join into one line. The
// context's tag goes in front of "abc7". "next", which follows the line feed inside that same
// call, becomes a later line without a tag, once the bare "\n" ends it.
TEST_F(LogBridgeTest, PiecesOfALineWaitForItsLineFeed) {
  FakeContext context{&fake_class};
  lav::av_log(nullptr, AV_LOG_INFO, "abc");
  EXPECT_TRUE(lines().empty());
  lav::av_log(nullptr, AV_LOG_INFO, "%s\n", "def");
  lav::av_log(&context, AV_LOG_INFO, "ab");
  lav::av_log(&context, AV_LOG_INFO, "c%d\nnext", 7);
  lav::av_log(nullptr, AV_LOG_INFO, "\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"abcdef", expected_tag() + "abc7", "next"}));
  for (const RecordedEvent &e : lines()) {
    EXPECT_EQ(e.index, -1); // this thread runs no task
    EXPECT_EQ(e.level, llInfo);
    EXPECT_EQ(e.thread, std::this_thread::get_id());
  }
}

// Each thread has its own unfinished text: "main " waits while the other thread completes "side
// done", so that line arrives first, and "main done" follows.
TEST_F(LogBridgeTest, PiecesOfOneThreadDoNotMixWithAnother) {
  lav::av_log(nullptr, AV_LOG_INFO, "main ");
  std::thread([] {
    lav::av_log(nullptr, AV_LOG_INFO, "side ");
    lav::av_log(nullptr, AV_LOG_INFO, "done\n");
  }).join();
  lav::av_log(nullptr, AV_LOG_INFO, "done\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"side done", "main done"}));
}

// The default threshold hides verbose lines. At llAll the mapping runs: panic, error and warning
// to llError, info to llInfo, verbose to llDebug and debug to llAll. Trace is still dropped, and
// llQuiet drops even panic.
TEST_F(LogBridgeTest, LevelsAreFilteredByTheThresholdAndMapped) {
  lav::av_log(nullptr, AV_LOG_VERBOSE, "hidden\n");
  EXPECT_TRUE(lines().empty());
  zorvex->SetLogLevel(llAll);
  struct Case {
    int level;
    TLogLevel expected;
  } cases[] = {{AV_LOG_PANIC, llError}, {AV_LOG_ERROR, llError},   {AV_LOG_WARNING, llError},
               {AV_LOG_INFO, llInfo},   {AV_LOG_VERBOSE, llDebug}, {AV_LOG_DEBUG, llAll}};
  for (const Case &c : cases)
    lav::av_log(nullptr, c.level, "level %d\n", c.level);
  lav::av_log(nullptr, AV_LOG_TRACE, "too detailed\n");
  const auto got = lines();
  // Exactly one line per case, in call order; the trace line is absent.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, "level " + std::to_string(cases[i].level));
    EXPECT_EQ(got[i].level, cases[i].expected) << got[i].text;
  }
  zorvex->SetLogLevel(llQuiet);
  lav::av_log(nullptr, AV_LOG_PANIC, "nothing at all\n");
  EXPECT_EQ(lines().size(), std::size(cases));
}

// A line longer than max_line_bytes is delivered as several pieces. Joined back together they
// equal the text exactly, so no byte is lost at the cuts.
TEST_F(LogBridgeTest, LongLinesAreSplitNotCut) {
  std::string text;
  // Comma-separated counters ("0,1,2,...") until the text reaches at least 6000 bytes, which makes
  // any lost or repeated byte visible when the pieces are joined.
  for (int i = 0; text.size() < 6000; ++i)
    text += std::to_string(i) + ",";
  lav::av_log(nullptr, AV_LOG_INFO, "%s", text.substr(0, 3000).c_str()); // waits as the rest
  lav::av_log(nullptr, AV_LOG_INFO, "%s\n", text.substr(3000).c_str());
  const auto got = texts();
  ASSERT_GE(got.size(), 3u);
  std::string joined;
  for (const std::string &line : got) {
    EXPECT_LE(line.size(), log_bridge::max_line_bytes);
    joined += line;
  }
  EXPECT_EQ(joined, text);
}

// StartTasks throws away this thread's unfinished "stale " text, so the next line starts fresh.
TEST_F(LogBridgeTest, StartingABatchForgetsUnfinishedText) {
  lav::av_log(nullptr, AV_LOG_INFO, "stale ");
  zorvex->StartTasks(1); // no tasks: nothing runs, nothing is raised
  lav::av_log(nullptr, AV_LOG_INFO, "fresh\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"fresh"}));
  // With an empty task list, not even the batch-end termination is raised.
  EXPECT_TRUE(EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate).empty());
}

// A line reaches every live component. Once the second component is destroyed at the end of the
// block, only the first receives lines.
TEST_F(LogBridgeTest, EveryComponentReceivesEveryLine) {
  EventRecorder second_events;
  {
    TZorvex second;
    second_events.attach(second);
    lav::av_log(nullptr, AV_LOG_INFO, "to both\n");
  }
  lav::av_log(nullptr, AV_LOG_INFO, "to the first\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"to both", "to the first"}));
  auto second = EventRecorder::of_kind(second_events.events(), RecordedEvent::log);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "to both");
}

// A line is attributed by the task currently running on the logging thread, not by ThreadID alone.
// Both tasks keep this thread's id after the batch, yet a line logged afterwards carries -1.
TEST_F(LogBridgeTest, LinesOfATaskThreadCarryItsIndex) {
  test::ClipSpec spec = test::wav_pcm(dir.file("in.wav"));
  spec.seconds = 0.2;
  test::write_clip(spec);
  ASSERT_EQ(zorvex->AddTask(spec.path), 0) << zorvex->LastErrorMessage;
  ASSERT_EQ(zorvex->AddTask(spec.path), 1) << zorvex->LastErrorMessage;
  ASSERT_TRUE(zorvex->SetTaskOutput(0, dir.file("out0.mp2")));
  ASSERT_TRUE(zorvex->SetTaskOutput(1, dir.file("out1.mp2")));
  // The manual scheduler runs the unthreaded tasks' timers only when this test calls it, all on
  // this thread.
  auto scheduler = std::make_shared<ManualScheduler>();
  zorvex->SetScheduler(scheduler);
  // The second task logs while it runs; so does a thread of no task.
  zorvex->OnProgress = [](int32_t index, int32_t, int32_t, int32_t, float, float, int64_t,
                          int32_t) {
    // Only task 1's progress logs, so any line carrying index 0 would be a misattribution.
    if (index != 1) return;
    lav::av_log(nullptr, AV_LOG_INFO, "from the second task\n");
    // The helper thread runs no task, so its line must carry -1 even while task 1 runs on the
    // joining thread.
    std::thread([] { lav::av_log(nullptr, AV_LOG_INFO, "from elsewhere\n"); }).join();
  };
  zorvex->StartTasks(0); // unthreaded: both tasks carry this thread's identifier
  scheduler->run_until_idle(30s);
  ASSERT_TRUE(recorder.wait_for_batch_end(1s));
  ASSERT_EQ(zorvex->Task(0)->ThreadID.load(), std::this_thread::get_id());
  ASSERT_EQ(zorvex->Task(1)->ThreadID.load(), std::this_thread::get_id());
  const std::size_t before = lines().size();
  lav::av_log(nullptr, AV_LOG_INFO, "after the batch\n");
  const auto got = lines();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got[before].index, -1); // both tasks have ended
  int from_task = 0, from_elsewhere = 0;
  for (const RecordedEvent &line : got) {
    if (line.text == "from the second task") {
      ++from_task;
      EXPECT_EQ(line.index, 1);
    } else if (line.text == "from elsewhere") {
      ++from_elsewhere;
      EXPECT_EQ(line.index, -1);
    }
  }
  EXPECT_GT(from_task, 0);
  // Each progress call of task 1 logs one line of each kind, so the two counts match.
  EXPECT_EQ(from_elsewhere, from_task);
}

// Two threads each hold one component's lock inside its log handler and then
// make the libraries log, which reaches both components. Neither may wait
// for the other's lock.
TEST_F(LogBridgeTest, HandlersOfTwoComponentsMayLogAtOnce) {
  TZorvex second;
  EventRecorder second_events;
  second_events.attach(second);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // hold_and_log makes a handler that, on receiving its opener line, counts itself in and waits up
  // to 5 s until both handlers are inside. It then releases the mutex and logs "<opener> again",
  // which must reach both components while the other handler may still be running. The opener is
  // copied into the lambda because the parameter is a reference that does not outlive the call.
  auto hold_and_log = [&](const std::string &opener) {
    return [&, opener](int32_t, TLogLevel, const std::string &message) {
      if (message != opener) return;
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, 5s, [&] { return inside == 2; });
      lock.unlock();
      lav::av_log(nullptr, AV_LOG_INFO, "%s again\n", opener.c_str());
    };
  };
  // Each component's handler first records the line and then runs its holding handler.
  TLogEvent first_record = zorvex->OnLog;
  auto first_hold = hold_and_log("first");
  zorvex->OnLog = [&](int32_t i, TLogLevel l, const std::string &m) {
    first_record(i, l, m);
    first_hold(i, l, m);
  };
  TLogEvent second_record = second.OnLog;
  auto second_hold = hold_and_log("second");
  second.OnLog = [&](int32_t i, TLogLevel l, const std::string &m) {
    second_record(i, l, m);
    second_hold(i, l, m);
  };
  // Each thread logs one opener. That line reaches both components, but only the handler whose
  // opener matches holds on to it.
  auto one = std::async(std::launch::async, [] { lav::av_log(nullptr, AV_LOG_INFO, "first\n"); });
  auto two = std::async(std::launch::async, [] { lav::av_log(nullptr, AV_LOG_INFO, "second\n"); });
  // A 10 s bound turns a deadlock between the two components into a failure instead of a hang.
  ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(inside, 2);
  for (EventRecorder *events : {&recorder, &second_events}) {
    std::vector<std::string> got;
    for (const RecordedEvent &e : EventRecorder::of_kind(events->events(), RecordedEvent::log))
      got.push_back(e.text);
    // The two threads interleave freely, so the texts are compared sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"first", "first again", "second", "second again"}));
  }
  zorvex->OnLog = nullptr; // it refers to this test's locals
}

TEST_F(LogBridgeTest, ComponentsComeAndGoWhileAnotherThreadLogs) {
  // Without this, the fixture's recorder would store every "busy" line the logger writes.
  zorvex->OnLog = nullptr;
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop)
      lav::av_log(nullptr, AV_LOG_INFO, "busy\n");
  });
  std::atomic<int> received{0};
  // Forty short-lived components, each alive for about 1 ms while lines flow.
  for (int i = 0; i < 40; ++i) {
    auto other = std::make_unique<TZorvex>();
    other->OnLog = [&](int32_t, TLogLevel, const std::string &) { ++received; };
    std::this_thread::sleep_for(1ms);
    other.reset(); // waits for a delivery that is still in progress
  }
  // Taken after the last component was destroyed. A delivery reaching a destroyed component would
  // raise the count after this point.
  const int settled = received;
  stop = true;
  logger.join();
  EXPECT_GT(settled, 0);
  EXPECT_EQ(received, settled); // nothing reached a destroyed component
}

} // namespace
