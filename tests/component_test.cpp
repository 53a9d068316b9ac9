// The conversion component: its records and their text rules, the task
// list, and batches of generated clips run on worker threads and on the
// application thread, with stop, pause, resume and handlers that remove
// tasks or throw.
#include "component/zorvex.h"
#include "component_recorder.h"
#include "binding/log_threshold.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <list>
#include <stdexcept>

using namespace tavelo;
using namespace std::chrono_literals;
using test::EventRecorder;
using test::RecordedEvent;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Polls a condition that no recorded event announces.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
  // Polls every 1 ms. The deadline is checked only after a failed check, so a condition that is
  // already true succeeds even with a zero limit.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- Text rules ------------------------------------------------------------------

TEST(ComponentRecords, DefaultsOfTheRecords) {
  TInputOptions in;
  EXPECT_EQ(in.StartTime, -1);
  EXPECT_EQ(in.ProgramID, -1);
  TOutputOptions out;
  for (int32_t value :
       {out.PacketSize, out.MuxRate, out.AudioVolume, out.AudioChannels, out.AudioSampleRate,
        out.AudioBitRate, out.CropTop, out.PadRight, out.GroupOfPictures, out.VideoBufferSize,
        out.VideoSync, out.Duration, out.Year, out.Track})
    EXPECT_EQ(value, -1);
  // Unlike the other integer fields above, AudioSync starts at 0.
  EXPECT_EQ(out.AudioSync, 0);
  EXPECT_EQ(out.MuxDelay, -1.0f);
  EXPECT_EQ(out.Timestamp, -1.0);
  EXPECT_EQ(out.TargetType, 0);
  EXPECT_EQ(out.TargetNorm, 0);
  EXPECT_EQ(out.TargetDefaultNorm, 1);
  EXPECT_EQ(out.PadColor, clBlack);
  EXPECT_FALSE(out.CustomHook || out.BeforeHook || out.DisableAudio || out.CopyTimestamps);
}

// The whole text is trimmed, not each line: " k " keeps its spaces. A line break is \n, \r or \r\n
// counted once. Only the first '=' splits, so "title=a=b" gives the value "a=b". A line without
// '=' gets an empty value, and an empty inner line gives an empty pair. Text that is only white
// space yields nothing.
TEST(ComponentRecords, ExtOptionsAreSplitIntoNameValueLines) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"vcodec=mpeg4\nb=800000", {{"vcodec", "mpeg4"}, {"b", "800000"}}},
      {"  ar=22050\r\nac=1  ", {{"ar", "22050"}, {"ac", "1"}}},
      {"an\rvn\r\n\nsn", {{"an", ""}, {"vn", ""}, {"", ""}, {"sn", ""}}},
      {"title=a=b\n k = v", {{"title", "a=b"}, {" k ", " v"}}},
      {"\t \r\n ", {}},
      {"", {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SplitOptionLines(c.text), c.lines) << c.text;
}

// Milliseconds become start/end pairs times 1000. "5000-4000" (end before start), "7000" (no
// dash), "3000-" and "-5-10" are dropped. An unreadable start such as "x" or an overflowing number
// gives -1000. Spaces around the dash are allowed, 0-0 is kept, and the order is kept, not sorted.
TEST(ComponentRecords, HookPeriodsAreParsedInMilliseconds) {
  using Periods = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    std::string text;
    Periods periods;
  } cases[] = {
      {"1000-2000, 5000-4000 ,x-3000,7000", {{1000000, 2000000}, {-1000, 3000000}}},
      {" 0-0 ", {{0, 0}}},
      {"1500 - 2500", {{1500000, 2500000}}},
      {"3000-", {}},
      {"-5-10", {}},
      {"99999999999999999999-1", {{-1000, 1000}}},
      {"4000-5000,1000-2000", {{4000000, 5000000}, {1000000, 2000000}}},
      {"", {}},
  };
  for (const Case &c : cases) {
    Periods got;
    for (const HookPtsPeriod &p : ParseHookPtsPeriods(c.text))
      got.emplace_back(p.start_pts, p.end_pts);
    EXPECT_EQ(got, c.periods) << c.text;
  }
}

// Whole days from 25569.0 count 86400 s each: 36526.0 is 10957 days later, giving 946684800. Half
// a day is 43200 s. The bias in minutes is added: -60 gives 43200 - 3600 = 39600, and 300 gives
// 43200 + 18000 = 61200. Fractions round to the nearest second: 1.4 s gives 1 and 1.6 s gives 2.
TEST(ComponentRecords, DateTimesBecomeUnixSeconds) {
  struct Case {
    double date_time;
    int32_t bias_minutes;
    int64_t seconds;
  } cases[] = {
      {25569.0, 0, 0},
      {25569.5, 0, 43200},
      {25569.5, -60, 39600}, // one hour east of Greenwich
      {25569.5, 300, 61200}, // five hours west
      {36526.0, 0, 946684800},
      {25569.0 + 1.4 / 86400, 0, 1},
      {25569.0 + 1.6 / 86400, 0, 2},
      {25568.0, 0, -86400},
  };
  for (const Case &c : cases)
    EXPECT_EQ(DateTimeToUnixSeconds(c.date_time, c.bias_minutes), c.seconds) << c.date_time;
}

// Plain RGB values pass through unchanged. System colours resolve to a value that fits in 24 bits,
// with no flag bits above.
TEST(ComponentRecords, SystemColoursResolveToPlainRgb) {
  EXPECT_EQ(ColorToRGB(0x123456), 0x123456);
  EXPECT_EQ(ColorToRGB(clWindow), 0xFFFFFF);
  EXPECT_EQ(ColorToRGB(clWindowText), 0x000000);
  EXPECT_EQ(ColorToRGB(clBtnFace) & ~0xFFFFFF, 0);
}

// Delete renumbers the remaining tasks' TaskIndex. FindByThreadID returns the running task among
// those sharing a thread id, so the ended second task is skipped. A null id finds nothing, and
// Items throws past the end.
TEST(ComponentRecords, TaskListRenumbersAndFindsByThread) {
  TFFmpegList list;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(list.Add(std::make_unique<TFFmpeg>()), i);
  TFFmpeg *second = &list.Items(1);
  TFFmpeg *third = &list.Items(2);
  third->ThreadID = std::this_thread::get_id();
  second->ThreadID = std::this_thread::get_id(); // ran on this thread and ended
  third->running = true;
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(second->TaskIndex, 0);
  EXPECT_EQ(third->TaskIndex, 1);
  EXPECT_EQ(list.FindByThreadID(std::this_thread::get_id()), third);
  EXPECT_EQ(list.FindByThreadID(std::thread::id()), nullptr);
  EXPECT_THROW(list.Items(2), std::out_of_range);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// run_due runs every action due now, including the one a due action posts with delay 0, so it runs
// 1 then 11 and returns 2. The 60 ms action stays pending until run_until_idle waits for it. The
// 40 ms bound leaves slack below 60.
TEST(ComponentScheduler, RunsDueActionsInOrder) {
  ManualScheduler scheduler;
  std::vector<int> ran;
  scheduler.post_delayed(60, [&] { ran.push_back(2); });
  scheduler.post_delayed(0, [&] {
    ran.push_back(1);
    scheduler.post_delayed(0, [&] { ran.push_back(11); });
  });
  EXPECT_EQ(scheduler.run_due(), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 11}));
  EXPECT_EQ(scheduler.pending(), 1u);
  const auto start = Clock::now();
  EXPECT_EQ(scheduler.run_until_idle(5s), 1);
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 11, 2}));
}

// ---- The component -----------------------------------------------------------------

class ComponentTest : public ::testing::Test {
protected:
  // Giving the component this scheduler means zero-thread runs advance only when a test calls
  // run_due or run_until_idle.
  void SetUp() override {
    test::load_libraries();
    zorvex = std::make_unique<TZorvex>();
    ASSERT_TRUE(zorvex->LoadLibraries("", true)) << zorvex->LastErrorMessage;
    zorvex->SetScheduler(scheduler);
  }
  void TearDown() override { zorvex.reset(); }

  // A video-only MPEG-4 clip in AVI, small enough to convert in a blink.
  std::string clip(const std::string &name, int frames = 25) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(name));
    spec.audio_codec.clear();
    spec.width = 160;
    spec.height = 120;
    spec.frames = frames;
    spec.max_b_frames = 0; // frame n at n / 25 s
    test::write_clip(spec);
    return spec.path;
  }
  // Adds a task converting input to output; fails the test when refused.
  // Cases reuse output names: an earlier case's output goes first, since
  // an output is never written over a file.
  int add(const std::string &input, const std::string &output, TOutputOptions options = {}) {
    // Both the final and the partial name are removed, because a run writes under the partial name
    // first.
    std::filesystem::remove(output);
    std::filesystem::remove(partial_name_of(output));
    int index = zorvex->AddTask(input);
    // EXPECT rather than ASSERT: a refused task fails the test but still returns its index,
    // possibly -1, to the caller.
    EXPECT_GE(index, 0) << zorvex->LastErrorMessage;
    EXPECT_TRUE(zorvex->SetTaskOutput(index, output, &options)) << zorvex->LastErrorMessage;
    return index;
  }
  // n tasks of clips with the given frame counts; returns the outputs.
  std::vector<std::string> add_tasks(const std::vector<int> &frames, bool hooks = true) {
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      TOutputOptions options;
      options.CustomHook = hooks;
      outputs.push_back(dir.file("out" + std::to_string(i) + ".avi"));
      add(clip("in" + std::to_string(i) + ".avi", frames[i]), outputs.back(), options);
    }
    return outputs;
  }

  test::TempDir dir;
  EventRecorder recorder;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
  std::unique_ptr<TZorvex> zorvex;
};

// SetProgressInterval raises any value below 100 to 100: 50 and -5 read back 100, while 101 stays.
// SetLogLevel sets both the binding's shared threshold and the libraries' own level: llDebug
// becomes AV_LOG_VERBOSE.
TEST_F(ComponentTest, PropertiesKeepTheirRules) {
  EXPECT_EQ(zorvex->GetVersion(), "2.2c");
  EXPECT_EQ(zorvex->GetLogLevel(), llInfo);
  EXPECT_EQ(zorvex->GetProgressInterval(), 500);
  EXPECT_EQ(zorvex->ThreadPriority, tpNormal);
  EXPECT_FALSE(zorvex->Preview);
  for (auto [set, read] : {std::pair{50, 100}, {100, 100}, {101, 101}, {-5, 100}}) {
    zorvex->SetProgressInterval(set);
    EXPECT_EQ(zorvex->GetProgressInterval(), read) << set;
  }
  zorvex->SetLogLevel(llDebug);
  EXPECT_EQ(binding::library_log_threshold().load(), AV_LOG_VERBOSE);
  EXPECT_EQ(lav::av_log_get_level(), AV_LOG_VERBOSE);
  zorvex->SetLogLevel(llQuiet);
  EXPECT_EQ(binding::library_log_threshold().load(), AV_LOG_QUIET);
  zorvex->SetLogLevel(llInfo);
  EXPECT_EQ(binding::library_log_threshold().load(), AV_LOG_INFO);
}

TEST_F(ComponentTest, LoadLibrariesReportsTheBindingsMessage) {
  // The libraries are bound already: a repeated call succeeds whatever the path.
  EXPECT_TRUE(zorvex->LoadLibraries("/no/such/folder", false));
  EXPECT_TRUE(zorvex->LastErrorMessage.empty());
}

// Each refused input returns -1 with a LastErrorMessage containing the reason, and no task is left
// behind. The message is cleared first so that an earlier message cannot satisfy the search.
TEST_F(ComponentTest, AddTaskRefusesBadInputWithAReason) {
  const std::string good = clip("in.avi");
  // An existing file whose contents no format recognises.
  std::ofstream(dir.file("junk.avi")) << "not a media file";
  struct Case {
    std::string file;
    std::function<void(TInputOptions &)> set;
    std::string message;
  } cases[] = {
      {dir.file("missing.avi"), nullptr, "missing.avi"},
      {dir.file("junk.avi"), nullptr, "junk.avi"},
      {good, [](auto &o) { o.FileFormat = "nosuchformat"; }, "Unknown input format: nosuchformat"},
      {good, [](auto &o) { o.ExtOptions = "s=abc"; }, "Incorrect frame size"},
      {good, [](auto &o) { o.ExtOptions = "ss=yesterday"; }, "Invalid duration specification"},
  };
  for (Case &c : cases) {
    TInputOptions options;
    if (c.set) c.set(options);
    zorvex->LastErrorMessage.clear();
    EXPECT_EQ(zorvex->AddTask(c.file, &options), -1) << c.message;
    EXPECT_NE(zorvex->LastErrorMessage.find(c.message), std::string::npos)
        << zorvex->LastErrorMessage;
  }
  EXPECT_EQ(zorvex->TaskCount(), 0);
}

// AddTask writes the file name back into the caller's record and keeps its own copy in the task.
// ProgramID reaches the run settings, and the probe points at the opened input's context.
TEST_F(ComponentTest, AddTaskFillsTheRecordAndKeepsACopy) {
  const std::string input = clip("in.avi");
  TInputOptions options;
  options.ProgramID = 2;
  options.ExtOptions = "vcodec=mpeg4";
  ASSERT_EQ(zorvex->AddTask(input, &options), 0) << zorvex->LastErrorMessage;
  EXPECT_EQ(options.FileName, input);
  TFFmpeg *task = zorvex->Task(0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->InputOptions.FileName, input);
  EXPECT_EQ(task->settings.run.program_id, 2);
  EXPECT_EQ(task->input_file_count, 1);
  EXPECT_EQ(task->Probe.FormatContext, task->input_files[0].get());
  EXPECT_EQ(task->Probe.VideoStreamCount, 1);
  ASSERT_EQ(zorvex->AddTask(input), 1);
  // Added with no record, the task's InputOptions stays default, so its FileName is empty.
  // ThreadID stays null until the task runs.
  EXPECT_TRUE(zorvex->Task(1)->InputOptions.FileName.empty());
  EXPECT_EQ(zorvex->Task(1)->ThreadID.load(), std::thread::id());
}

// The index is checked first, and the message carries the bad index. Bad formats, sizes, tags and
// rates, and an unwritable path are each refused with their reason.
TEST_F(ComponentTest, SetTaskOutputRefusesBadOutputWithAReason) {
  const std::string input = clip("in.avi");
  ASSERT_EQ(zorvex->AddTask(input), 0);
  struct Case {
    int index;
    std::string file;
    std::function<void(TOutputOptions &)> set;
    std::string message;
  } cases[] = {
      {5, dir.file("a.avi"), nullptr, "List index out of bounds (5)"},
      {-1, dir.file("a.avi"), nullptr, "List index out of bounds (-1)"},
      {0, dir.file("a.avi"), [](auto &o) { o.FileFormat = "nosuch"; },
       "Unknown output format: nosuch"},
      {0, dir.file("a.avi"), [](auto &o) { o.FrameSize = "abc"; }, "Incorrect frame size"},
      {0, dir.file("a.avi"), [](auto &o) { o.AudioTag = "ab"; },
       "audio tag parameter must be 4 chars"},
      {0, dir.file("a.avi"), [](auto &o) { o.ExtOptions = "r=fast"; }, "Incorrect frame rate"},
      {0, "/no/such/folder/a.avi", nullptr, "/no/such/folder/a.avi"},
  };
  for (Case &c : cases) {
    TOutputOptions options;
    if (c.set) c.set(options);
    zorvex->LastErrorMessage.clear();
    EXPECT_FALSE(zorvex->SetTaskOutput(c.index, c.file, &options)) << c.message;
    EXPECT_NE(zorvex->LastErrorMessage.find(c.message), std::string::npos)
        << zorvex->LastErrorMessage;
  }
  EXPECT_EQ(zorvex->TaskCount(), 1); // the caller decides whether to remove it
  // A refused output leaves the task without any output file.
  EXPECT_EQ(zorvex->Task(0)->output_file_count, 0);
}

// Record fields are applied after ExtOptions: AudioVolume 300 beats "vol=100", and the default
// VideoSync -1 beats "vsync=1". An empty Title leaves the text's title in place. Author is cut at
// its embedded NUL, Genre is capped at 32 bytes, and Duration 1500 ms becomes recording_time
// 1500000. The hook periods follow ParseHookPtsPeriods, and both hooks stay off.
TEST_F(ComponentTest, OutputRecordReachesTheEngineInItsOrder) {
  const std::string input = clip("in.avi");
  ASSERT_EQ(zorvex->AddTask(input), 0);
  TOutputOptions options;
  options.ExtOptions = "vsync=1\ntitle=From text\nvol=100";
  options.AudioVolume = 300; // the field wins over the text
  options.CopyTimestamps = true;
  options.Duration = 1500;
  options.Timestamp = 25569.5;
  options.Year = 2009;
  // The length 14 keeps the embedded NUL and "hidden" in the string.
  options.Author = std::string("Someone\0hidden", 14);
  options.Genre = std::string(40, 'g');
  options.MuxDelay = 1.25f;
  options.VideoHookPTSPeriods = "1000-2000, 5000-4000 ,x-3000,7000";
  ASSERT_TRUE(zorvex->SetTaskOutput(0, dir.file("out.avi"), &options)) << zorvex->LastErrorMessage;
  EXPECT_EQ(options.FileName, dir.file("out.avi"));
  const TFFmpeg &task = *zorvex->Task(0);
  EXPECT_EQ(task.OutputOptions.FileName, dir.file("out.avi"));
  EXPECT_EQ(task.settings.run.video_sync_method, -1); // VideoSync is always applied
  EXPECT_EQ(task.settings.audio.volume, 300);
  EXPECT_EQ(task.settings.output.title, "From text"); // an empty Title leaves it
  EXPECT_EQ(task.settings.output.author, "Someone");
  EXPECT_EQ(task.settings.output.genre, std::string(32, 'g'));
  EXPECT_EQ(task.settings.output.year, 2009);
  EXPECT_EQ(task.settings.run.copy_ts, 1);
  EXPECT_EQ(task.settings.output.recording_time, 1500000);
  EXPECT_EQ(task.expected_duration_ms, 1500);
  EXPECT_EQ(task.settings.output.timestamp, DateTimeToUnixSeconds(25569.5, StandardTimeZoneBias()));
  EXPECT_FLOAT_EQ(task.settings.output.mux_delay, 1.25f);
  ASSERT_EQ(task.hook_state.periods.size(), 2u);
  EXPECT_EQ(task.hook_state.periods[0].start_pts, 1000000);
  EXPECT_EQ(task.hook_state.periods[1].start_pts, -1000);
  EXPECT_EQ(task.hook_state.periods[1].end_pts, 3000000);
  EXPECT_FALSE(task.on_custom_hook || task.on_before_hook);
  EXPECT_EQ(task.output_file_count, 1);
}

// Timestamp 0 stamps the current local time, converted with the standard time zone bias, within 2
// s. A null record leaves the engine's timestamp at 0.
TEST_F(ComponentTest, TimestampZeroStampsTheTimeOfTheCall) {
  ASSERT_EQ(zorvex->AddTask(clip("in.avi")), 0);
  TOutputOptions options;
  options.Timestamp = 0;
  ASSERT_TRUE(zorvex->SetTaskOutput(0, dir.file("out.avi"), &options));
  const int64_t expected = DateTimeToUnixSeconds(LocalNow(), StandardTimeZoneBias());
  EXPECT_NEAR(double(zorvex->Task(0)->settings.output.timestamp), double(expected), 2.0);
  ASSERT_EQ(zorvex->AddTask(clip("in2.avi")), 1);
  ASSERT_TRUE(zorvex->SetTaskOutput(1, dir.file("out2.avi"), nullptr));
  EXPECT_EQ(zorvex->Task(1)->settings.output.timestamp, 0); // -1: the engine's own
}

// CustomHook wins when both hooks are set. The periods apply only when neither hook is set, so
// only the third case keeps "0-1000".
TEST_F(ComponentTest, HookModeIsExactlyOneOfThree) {
  const std::string input = clip("in.avi");
  struct Case {
    bool custom, before;
    bool expect_custom, expect_before;
    std::size_t periods;
  } cases[] = {
      {true, true, true, false, 0},
      {false, true, false, true, 0},
      {false, false, false, false, 1},
  };
  for (const Case &c : cases) {
    const int index = zorvex->AddTask(input);
    TOutputOptions options;
    options.CustomHook = c.custom;
    options.BeforeHook = c.before;
    options.VideoHookPTSPeriods = "0-1000";
    ASSERT_TRUE(zorvex->SetTaskOutput(index, dir.file(std::to_string(index) + ".avi"), &options));
    const TFFmpeg &task = *zorvex->Task(index);
    EXPECT_EQ(bool(task.on_custom_hook), c.expect_custom) << index;
    EXPECT_EQ(bool(task.on_before_hook), c.expect_before) << index;
    EXPECT_EQ(task.hook_state.periods.size(), c.periods) << index;
  }
}

// The target preset replaces the record's FileFormat "avi" and the encoder settings: the output
// uses the dvd muxer and one MPEG-2 video stream of 720x576.
TEST_F(ComponentTest, TargetPresetOverridesTheRecord) {
  ASSERT_EQ(zorvex->AddTask(clip("in.avi")), 0);
  TOutputOptions options;
  options.FileFormat = "avi";
  options.TargetType = 3;
  options.TargetNorm = 1;
  ASSERT_TRUE(zorvex->SetTaskOutput(0, dir.file("out.vob"), &options)) << zorvex->LastErrorMessage;
  const AVFormatContext *oc = zorvex->Task(0)->output_files[0].get();
  ASSERT_NE(oc, nullptr);
  EXPECT_STREQ(oc->oformat->name, "dvd");
  const auto &streams = zorvex->Task(0)->output_streams[0];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].enc->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  EXPECT_EQ(streams[0].enc->width, 720); // PAL, as asked
  EXPECT_EQ(streams[0].enc->height, 576);
}

// ---- Batches ---------------------------------------------------------------------------

TEST_F(ComponentTest, OneThreadRunsTasksInOrderAndEndsOnce) {
  // Three 12-frame tasks run on one worker at a time.
  const auto outputs = add_tasks({12, 12, 12});
  recorder.attach(*zorvex);
  zorvex->StartTasks(1);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  const auto events = recorder.events();
  auto ends = EventRecorder::of_kind(events, RecordedEvent::terminate);
  // Four terminations: one per task plus the batch end with index -1.
  ASSERT_EQ(ends.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i].index, i);
    EXPECT_TRUE(ends[i].finished) << ends[i].text;
    EXPECT_FALSE(ends[i].exception);
    // Each task runs on a worker thread, never the caller's, and its ThreadID records that worker.
    EXPECT_NE(ends[i].thread, std::this_thread::get_id());
    EXPECT_EQ(zorvex->Task(i)->ThreadID.load(), ends[i].thread);
    EXPECT_EQ(test::read_video_marks(outputs[i]), test::sequence(12)) << i;
  }
  EXPECT_EQ(ends[3].index, -1);
  EXPECT_TRUE(ends[3].finished);
  EXPECT_FALSE(ends[3].exception);
  EXPECT_TRUE(ends[3].text.empty());
  // Even with one task at a time, successive tasks get different threads.
  EXPECT_NE(ends[0].thread, ends[1].thread);
  for (int i = 1; i < 3; ++i) // each task starts only after the one before it ended
    EXPECT_GT(EventRecorder::first(events, RecordedEvent::hook, i),
              EventRecorder::first(events, RecordedEvent::terminate, i - 1));
  // The batch-end notification comes last, once.
  EXPECT_EQ(events.back().kind, RecordedEvent::terminate);
  EXPECT_EQ(events.back().index, -1);
}

// Each task waits in its frame-1 hook for the other. If the tasks ran one after another, the first
// would wait the full 10 s and clear met.
TEST_F(ComponentTest, TwoThreadsRunTwoTasksAtOnce) {
  add_tasks({10, 10});
  std::mutex mutex;
  std::condition_variable both;
  int arrived = 0;
  std::atomic<bool> met{true};
  recorder.attach(*zorvex, [&](int32_t, int32_t frame) {
    if (frame != 1) return;
    std::unique_lock lock(mutex);
    ++arrived;
    both.notify_all();
    // Each task waits inside its first hook for the other to get there.
    if (!both.wait_for(lock, 10s, [&] { return arrived == 2; })) met = false;
  });
  zorvex->StartTasks(2);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  EXPECT_TRUE(met);
  EXPECT_EQ(arrived, 2);
  auto ends = EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_TRUE(ends[0].finished && ends[1].finished);
  EXPECT_NE(ends[0].thread, ends[1].thread);
  EXPECT_EQ(ends[2].index, -1);
}

// With zero threads, StartTasks returns before anything runs and leaves a single timer due at
// least 100 ms later. run_until_idle then runs every task on this thread, and each next task also
// starts at least 100 ms after the previous one ended.
TEST_F(ComponentTest, ZeroThreadsRunOnTheApplicationThreadFromTimers) {
  const auto outputs = add_tasks({8, 8});
  recorder.attach(*zorvex);
  const auto called = Clock::now();
  zorvex->StartTasks(0);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(scheduler->pending(), 1u);
  EXPECT_GE(scheduler->next_due() - called, 100ms);
  scheduler->run_until_idle(30s);
  const auto events = recorder.events();
  ASSERT_EQ(EventRecorder::count(events, RecordedEvent::terminate, -1), 1);
  for (const RecordedEvent &e : events)
    EXPECT_EQ(e.thread, std::this_thread::get_id());
  const auto me = std::this_thread::get_id();
  EXPECT_EQ(zorvex->Task(0)->ThreadID.load(), me);
  EXPECT_EQ(zorvex->Task(1)->ThreadID.load(), me);
  const RecordedEvent &start0 = events[EventRecorder::first(events, RecordedEvent::hook, 0)];
  const RecordedEvent &end0 = events[EventRecorder::first(events, RecordedEvent::terminate, 0)];
  const RecordedEvent &start1 = events[EventRecorder::first(events, RecordedEvent::hook, 1)];
  EXPECT_GE(start0.at - called, 100ms);
  EXPECT_GE(start1.at - end0.at, 100ms);
  EXPECT_TRUE(end0.finished);
  for (const std::string &output : outputs)
    EXPECT_EQ(test::read_video_marks(output), test::sequence(8));
}

// A stop before the first timer fires ends each task once, as not finished, with no exception and
// an empty message, followed by the batch end. The late timer and a second stop add no events.
TEST_F(ComponentTest, StopBeforeAnyTaskRanReportsEveryTask) {
  add_tasks({8, 8});
  recorder.attach(*zorvex);
  zorvex->StartTasks(0);
  zorvex->StopTasks(); // the first timer is still waiting
  ASSERT_TRUE(recorder.wait_for_batch_end());
  scheduler->run_until_idle(5s); // the timer finds its task ended
  zorvex->StopTasks();           // a second stop changes nothing
  // Gives any late event time to arrive before counting.
  std::this_thread::sleep_for(50ms);
  const auto events = recorder.events();
  auto ends = EventRecorder::of_kind(events, RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(EventRecorder::count(events, RecordedEvent::terminate, i), 1);
    EXPECT_EQ(ends[i].index >= 0, true);
    EXPECT_FALSE(ends[i].finished);
    EXPECT_FALSE(ends[i].exception);
    EXPECT_TRUE(ends[i].text.empty());
  }
  EXPECT_EQ(ends[2].index, -1);
  // Task 0 never reached a frame.
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::hook, 0), 0);
  EXPECT_FALSE(zorvex->Task(0)->running);
}

// Pauses the task from inside its fifth frame hook and waits until it rests.
class PausedTaskTest : public ComponentTest {
protected:
  // The hook pauses at frame 5. Once the task reports paused, and after a 150 ms settle, the hook
  // count must stay the same over 300 ms. It must also be below the frame total, and the task must
  // still count as running.
  void start_and_pause(int frames) {
    output = add_tasks({frames}).front();
    recorder.attach(*zorvex, [this](int32_t, int32_t frame) {
      if (frame == 5) zorvex->PauseTasks();
    });
    zorvex->StartTasks(1);
    ASSERT_TRUE(eventually([this] { return zorvex->Task(0)->is_paused(); }));
    std::this_thread::sleep_for(150ms);
    const int resting = EventRecorder::count(recorder.events(), RecordedEvent::hook, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(EventRecorder::count(recorder.events(), RecordedEvent::hook, 0), resting);
    EXPECT_LT(resting, frames);
    EXPECT_TRUE(zorvex->Task(0)->running);
  }
  std::string output;
};

TEST_F(PausedTaskTest, ResumedTaskCompletesItsOutput) {
  start_and_pause(40);
  zorvex->ResumeTasks();
  ASSERT_TRUE(recorder.wait_for_batch_end());
  auto ends = EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[0].finished);
  // After the resume, all 40 frames arrive in order.
  EXPECT_EQ(test::read_video_marks(output), test::sequence(40));
}

// Stopped while paused, the task ends not finished and without an exception. Only the partial file
// exists, and it holds an unbroken prefix 0..n-1 of the frames.
TEST_F(PausedTaskTest, StopWhilePausedEndsTheTask) {
  start_and_pause(40);
  zorvex->StopTasks();
  ASSERT_TRUE(recorder.wait_for_batch_end());
  auto ends = EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[0].finished);
  EXPECT_FALSE(ends[0].exception);
  EXPECT_FALSE(zorvex->Task(0)->running);
  // Stopped early, the file closed properly and kept under its partial name.
  EXPECT_FALSE(std::filesystem::exists(output));
  const auto marks = test::read_video_marks(partial_name_of(output));
  EXPECT_LT(marks.size(), 40u);
  EXPECT_EQ(marks, test::sequence(int(marks.size())));
}

// Removing task 0 shifts the others to indices 0 and 1, so index 2 is now out of bounds. The batch
// only ever raises indices 0 and 1.
TEST_F(ComponentTest, RemovingTheFirstTaskRenumbersTheOthers) {
  const auto outputs = add_tasks({8, 8, 8});
  ASSERT_TRUE(zorvex->RemoveTask(0));
  EXPECT_FALSE(zorvex->RemoveTask(2));
  EXPECT_EQ(zorvex->LastErrorMessage, "List index out of bounds (2)");
  ASSERT_EQ(zorvex->TaskCount(), 2);
  EXPECT_EQ(zorvex->Task(0)->OutputOptions.FileName, outputs[1]);
  EXPECT_EQ(zorvex->Task(1)->OutputOptions.FileName, outputs[2]);
  EXPECT_EQ(zorvex->Task(1)->TaskIndex, 1);
  recorder.attach(*zorvex);
  zorvex->StartTasks(1);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  const auto events = recorder.events();
  auto ends = EventRecorder::of_kind(events, RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].index, 0);
  EXPECT_EQ(ends[1].index, 1);
  EXPECT_EQ(ends[2].index, -1);
  for (const RecordedEvent &e : events)
    EXPECT_LE(e.index, 1);
  EXPECT_FALSE(fs::exists(outputs[0])); // created empty, removed with its task
  EXPECT_EQ(test::read_video_marks(outputs[1]), test::sequence(8));
  EXPECT_EQ(test::read_video_marks(outputs[2]), test::sequence(8));
}

// Four tasks one after another: a later worker may get the thread id of an
// ended one, and every task run on the application thread carries that
// thread's id, so a line goes to the task that runs it, never to an ended one.
TEST_F(ComponentTest, LibraryLinesOfARunReachTheirTask) {
  // The same check runs with one worker thread and then unthreaded. The task list and the recorder
  // are emptied between rounds.
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    zorvex->ClearTasks();
    recorder.clear();
    recorder.attach(*zorvex);
    // Hooks are off, so the lines come only from the libraries.
    const auto outputs = add_tasks({6, 6, 6, 6}, false);
    zorvex->StartTasks(threads);
    // Only the unthreaded round needs the scheduler driven by hand.
    if (threads == 0) scheduler->run_until_idle(30s);
    ASSERT_TRUE(recorder.wait_for_batch_end());
    const auto lines = EventRecorder::of_kind(recorder.events(), RecordedEvent::log);
    // Collects the lines that contain the given text anywhere.
    auto matching = [&](const std::string &text) {
      std::vector<RecordedEvent> found;
      for (const RecordedEvent &line : lines)
        if (line.text.find(text) != std::string::npos) found.push_back(line);
      return found;
    };
    for (int i = 0; i < 4; ++i) {
      // The input was opened by AddTask on this thread, which ran no task then.
      auto input = matching("Input #0, avi, from '" + dir.file("in" + std::to_string(i) + ".avi"));
      ASSERT_EQ(input.size(), 1u) << i;
      EXPECT_EQ(input[0].index, -1);
      // The output is described by the task's thread when the run begins.
      auto output = matching("Output #0, avi, to '" + outputs[i] + "'");
      ASSERT_EQ(output.size(), 1u) << i;
      // The output description is logged on the task's own thread during its run, so it carries
      // that task's index.
      EXPECT_EQ(output[0].index, i) << output[0].text;
      EXPECT_EQ(output[0].level, llInfo);
    }
  }
}

// A task that ran refuses a new output, and a new batch with nothing left to run raises its batch
// end at once. That end comes synchronously, on the caller's thread, as the only new event.
TEST_F(ComponentTest, TasksThatRanDoNotRunAgain) {
  add_tasks({5, 5});
  recorder.attach(*zorvex);
  zorvex->StartTasks(1);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  EXPECT_FALSE(zorvex->SetTaskOutput(0, dir.file("more.avi")));
  EXPECT_EQ(zorvex->LastErrorMessage, "Task 0 has already been started");
  const std::size_t first_batch = recorder.events().size();
  zorvex->StartTasks(2); // nothing can run: the batch ends at once
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), first_batch + 1);
  EXPECT_EQ(events.back().kind, RecordedEvent::terminate);
  EXPECT_EQ(events.back().index, -1);
  EXPECT_EQ(events.back().thread, std::this_thread::get_id());
}

// A task's probe keeps describing its file, for a task that finished and
// one that failed, while the application reads it during the run and after
// the run has freed the input. It lets go of the input's context when the
// batch starts, on the application's thread: the run frees that context on
// another (the sanitizer builds check the reads).
TEST_F(ComponentTest, TaskProbeOutlivesTheRun) {
  // The first input goes away while it waits, closed: its run fails.
  const std::string gone = clip("gone.avi", 6);
  // Sizes are taken before removal, because the probe must still report them after the file is
  // gone.
  const auto gone_size = static_cast<int64_t>(fs::file_size(gone));
  add(gone, dir.file("gone_out.avi"));
  add_tasks({6, 6}, false);
  const std::vector<std::string> inputs = {gone, dir.file("in0.avi"), dir.file("in1.avi")};
  const std::vector<int64_t> sizes = {gone_size, static_cast<int64_t>(fs::file_size(inputs[1])),
                                      static_cast<int64_t>(fs::file_size(inputs[2]))};
  // Removed while waiting, the first input cannot be read when its run begins, so that task fails.
  fs::remove(gone);
  // What a reader of the probe sees; a context it points at is read too.
  auto expect_described = [&](int i) {
    SCOPED_TRACE(i);
    const TAVProbe &probe = zorvex->Task(i)->Probe;
    EXPECT_EQ(probe.GetFileName(), inputs[i]);
    EXPECT_EQ(probe.GetFileSize(), sizes[i]);
    EXPECT_EQ(probe.VideoStreamCount, 1);
    if (const AVFormatContext *context = probe.FormatContext) {
      EXPECT_EQ(context->nb_streams, 1u);
    }
  };
  recorder.attach(*zorvex);
  TTerminateEvent record = zorvex->OnTerminate;
  // Reads the ending task's probe from the task's own thread, inside its termination.
  zorvex->OnTerminate = [&](int32_t index, bool finished, bool failed, const std::string &m) {
    if (index >= 0) expect_described(index);
    record(index, finished, failed, m);
  };
  // Once StartTasks has returned, every probe has let go of its context. The loop keeps reading
  // the probes while the run goes on, polling for the batch end every 1 ms.
  zorvex->StartTasks(1);
  do {
    for (int i = 0; i < 3; ++i) {
      expect_described(i);
      EXPECT_EQ(zorvex->Task(i)->Probe.FormatContext, nullptr) << i;
    }
  } while (!recorder.wait_for_batch_end(1ms));
  const auto ends = EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 4u);
  // The failed run is reported as an exception, with its message.
  EXPECT_TRUE(ends[0].exception) << ends[0].text;
  EXPECT_TRUE(ends[1].finished && ends[2].finished);
}

// ---- Handlers that remove tasks, throw, or outlive the component ------------------------

TEST_F(ComponentTest, BatchEndHandlerMayClearEveryTask) {
  add_tasks({6, 6});
  recorder.attach(*zorvex);
  TTerminateEvent record = zorvex->OnTerminate;
  zorvex->OnTerminate = [&](int32_t index, bool finished, bool failed, const std::string &m) {
    record(index, finished, failed, m);
    if (index == -1) zorvex->ClearTasks();
  };
  zorvex->StartTasks(1);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  EXPECT_TRUE(eventually([&] { return zorvex->TaskCount() == 0; }));
  // Two task ends plus the batch end.
  EXPECT_EQ(EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate).size(), 3u);
}

// Each task removes itself in its termination handler. The list shrinks under the batch, so each
// later task is raised as index 0, yet every output is still complete.
TEST_F(ComponentTest, TaskEndHandlerMayRemoveItsOwnTask) {
  const auto outputs = add_tasks({6, 6, 6});
  recorder.attach(*zorvex);
  TTerminateEvent record = zorvex->OnTerminate;
  zorvex->OnTerminate = [&](int32_t index, bool finished, bool failed, const std::string &m) {
    record(index, finished, failed, m);
    if (index >= 0) zorvex->RemoveTask(index);
  };
  zorvex->StartTasks(1);
  ASSERT_TRUE(recorder.wait_for_batch_end());
  auto ends = EventRecorder::of_kind(recorder.events(), RecordedEvent::terminate);
  ASSERT_EQ(ends.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i].index, 0); // the list shrinks under the batch
    EXPECT_TRUE(ends[i].finished);
    EXPECT_EQ(test::read_video_marks(outputs[i]), test::sequence(6));
  }
  EXPECT_EQ(ends[3].index, -1);
  EXPECT_EQ(zorvex->TaskCount(), 0);
}

// One task ends while the other is held inside its hook; the ending task's
// handler, holding the event lock, clears everything. The running task must
// not be waited for there: it may be waiting for that very lock.
TEST_F(ComponentTest, TaskEndHandlerMayClearTasksThatStillRun) {
  add_tasks({4, 30});
  std::atomic<bool> first_ended{false};
  std::atomic<bool> cleared{false};
  // Task 1 spins in its frame-1 hook until task 0 has ended.
  recorder.attach(*zorvex, [&](int32_t index, int32_t frame) {
    if (index == 1 && frame == 1)
      while (!first_ended)
        std::this_thread::sleep_for(1ms);
  });
  TTerminateEvent record = zorvex->OnTerminate;
  zorvex->OnTerminate = [&](int32_t index, bool finished, bool failed, const std::string &m) {
    record(index, finished, failed, m);
    if (index != 0) return;
    first_ended = true;
    std::this_thread::sleep_for(200ms); // the other task now wants the lock
    zorvex->ClearTasks();
    cleared = true;
  };
  zorvex->StartTasks(2);
  // Seeing cleared set proves ClearTasks returned instead of waiting for the task that still runs.
  ASSERT_TRUE(eventually([&] { return cleared.load(); }));
  ASSERT_TRUE(recorder.wait_for_batch_end());
  std::this_thread::sleep_for(100ms);
  const auto events = recorder.events();
  // Task 1, removed while running, raises no termination of its own; the batch end is raised once.
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::terminate, 1), 0);
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::terminate, -1), 1);
  EXPECT_EQ(zorvex->TaskCount(), 0);
  zorvex.reset(); // waits for the removed task's thread
}

// Task 0 is held in its frame-1 hook while the batch is stopped twice and cleared. ClearTasks
// returns at once with no error. After the release, only the batch end is raised, and task 1 never
// reached a frame.
TEST_F(ComponentTest, ClearTasksDuringARunStopsAndForgetsThem) {
  add_tasks({40, 40});
  std::atomic<bool> in_hook{false}, go_on{false};
  recorder.attach(*zorvex, [&](int32_t index, int32_t frame) {
    if (index != 0 || frame != 1) return;
    in_hook = true;
    while (!go_on)
      std::this_thread::sleep_for(1ms);
  });
  zorvex->StartTasks(1);
  ASSERT_TRUE(eventually([&] { return in_hook.load(); }));
  zorvex->StopTasks();
  zorvex->StopTasks();
  zorvex->ClearTasks(); // the first task is still inside its hook
  EXPECT_EQ(zorvex->TaskCount(), 0);
  EXPECT_TRUE(zorvex->LastErrorMessage.empty());
  go_on = true;
  ASSERT_TRUE(recorder.wait_for_batch_end(5s));
  zorvex.reset();
  const auto events = recorder.events();
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::terminate, -1), 1);
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::terminate, 0), 0); // removed first
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::hook, 0), 1);
  EXPECT_EQ(EventRecorder::count(events, RecordedEvent::hook, 1), 0);
}

// Each case throws from one handler. A throw in OnTerminate or in the hook leaves the task
// finished and the error reported. A throw in OnProgress fails the task with an exception. A throw
// in OnLog leaves the run finished, with no message required.
TEST_F(ComponentTest, ThrowingHandlersNeverEscape) {
  enum Thrower { terminate, log, progress, hook };
  struct Case {
    Thrower thrower;
    bool finished, failed;
    std::string expect; // in the termination message or a log line
  } cases[] = {
      {terminate, true, false, "Error occurs OnTerminate: handler failed"},
      {log, true, false, ""},
      {progress, false, true, "handler failed"},
      {hook, true, false, "Error occurs OnCustomHook: handler failed"},
  };
  std::list<EventRecorder> recorders; // handlers of earlier cases may still point at theirs
  for (const Case &c : cases) {
    zorvex->ClearTasks();
    add_tasks({5});
    EventRecorder &events = recorders.emplace_back();
    events.attach(*zorvex);
    // A captureless lambda, copied into each [=] handler below.
    auto fail = [] { throw std::runtime_error("handler failed"); };
    if (c.thrower == terminate) {
      TTerminateEvent record = zorvex->OnTerminate;
      zorvex->OnTerminate = [=](int32_t i, bool f, bool x, const std::string &m) {
        record(i, f, x, m);
        fail();
      };
    } else if (c.thrower == log) {
      TLogEvent record = zorvex->OnLog;
      zorvex->OnLog = [=](int32_t i, TLogLevel l, const std::string &m) {
        record(i, l, m);
        fail();
      };
    } else if (c.thrower == progress) {
      zorvex->OnProgress = [=](int32_t, int32_t, int32_t, int32_t, float, float, int64_t, int32_t) {
        fail();
      };
    } else {
      zorvex->OnCustomHook = [=](int32_t, TBitmap &, int32_t, int64_t, bool &, bool &) { fail(); };
    }
    zorvex->StartTasks(1);
    ASSERT_TRUE(events.wait_for_batch_end()) << c.thrower;
    const auto all = events.events();
    auto ends = EventRecorder::of_kind(all, RecordedEvent::terminate);
    ASSERT_EQ(ends.size(), 2u) << c.thrower;
    EXPECT_EQ(ends[0].finished, c.finished) << c.thrower;
    EXPECT_EQ(ends[0].exception, c.failed) << c.thrower;
    // The expected text may appear in the task's termination message or in any log line.
    bool seen = c.expect.empty() || ends[0].text.find(c.expect) != std::string::npos;
    for (const RecordedEvent &e : EventRecorder::of_kind(all, RecordedEvent::log))
      seen = seen || e.text.find(c.expect) != std::string::npos;
    EXPECT_TRUE(seen) << c.thrower << ": " << c.expect;
  }
}

// Reads the "Threads:" field of Linux's /proc/self/status. It returns -1 when the field is
// missing.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Destroying the component while two tasks are paused mid-run must end their threads, bringing the
// count back to where it was, and raise no events afterwards.
TEST_F(ComponentTest, DestroyingTheComponentEndsEveryThread) {
  add_tasks({60, 60, 60});
  // The thread sanitizer starts a helper thread of its own with the first
  // thread of the process: one is started and joined before counting.
  std::thread([] {}).join();
  // Counted after the helper thread exists, so only the component's own threads make a difference.
  const int before = thread_count();
  recorder.attach(*zorvex);
  zorvex->StartTasks(2);
  ASSERT_TRUE(recorder.wait_for([](const auto &events) {
    return EventRecorder::count(events, RecordedEvent::hook, 0) > 0 &&
           EventRecorder::count(events, RecordedEvent::hook, 1) > 0;
  }));
  // Pausing first means the destruction has to end threads that are resting, not just threads that
  // are running.
  zorvex->PauseTasks();
  zorvex.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 2s));
  EXPECT_EQ(thread_count(), before);
  const auto settled = recorder.events().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.events().size(), settled);
}

// A StartTime of 0 is not applied, so the output starts at frame 0. 400 ms at 25 frames per second
// is frame 10. Either way the output ends at the last frame, 24.
TEST_F(ComponentTest, StartTimeIsAppliedOnlyWhenPositive) {
  struct Case {
    int32_t start_ms;
    int first_mark;
  } cases[] = {{0, 0}, {400, 10}};
  for (const Case &c : cases) {
    zorvex->ClearTasks();
    TInputOptions in;
    in.StartTime = c.start_ms;
    const std::string input = clip("in.avi", 25);
    ASSERT_EQ(zorvex->AddTask(input, &in), 0) << zorvex->LastErrorMessage;
    const std::string output = dir.file("out" + std::to_string(c.start_ms) + ".avi");
    ASSERT_TRUE(zorvex->SetTaskOutput(0, output));
    // Runs unthreaded, so the task has finished by the time run_until_idle returns.
    zorvex->StartTasks(0);
    scheduler->run_until_idle(30s);
    ASSERT_TRUE(zorvex->Task(0)->finished) << c.start_ms;
    const auto marks = test::read_video_marks(output);
    ASSERT_FALSE(marks.empty());
    // The engine's own start rule may keep the frame just before the start.
    EXPECT_NEAR(marks.front(), c.first_mark, c.first_mark > 0 ? 1 : 0) << c.start_ms;
    EXPECT_EQ(marks.back(), 24) << c.start_ms;
  }
}

} // namespace
