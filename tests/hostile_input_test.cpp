// Files made to mislead: names that look like URLs, special files,
// playlists in disguise, damaged clocks, truncated and empty media, and
// outputs that something else tries to claim. Whatever the input, nothing
// is written that was not asked for, no file is replaced, and every outcome
// is reported as it is.
#include "component/zorvex.h"
#include "engine/engine.h"
#include "engine/output_target.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

std::string content_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostileInputTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }

  // A video-only MPEG-4 clip in the container the name asks for.
  std::string clip(const std::string &name, int frames = 25) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(name));
    spec.audio_codec.clear();
    spec.width = 160;
    spec.height = 120;
    spec.frames = frames;
    spec.max_b_frames = 0;
    test::write_clip(spec);
    return spec.path;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
};

// ---- Time ----------------------------------------------------------------------------

// A clock that jumps ahead by hours is a discontinuity, not hours of copies
// of one picture: the output stays about as long as the pictures there are.
TEST_F(HostileInputTest, ATimeStampJumpIsNotFilledWithCopies) {
  struct Case {
    const char *name;
    const char *container;
    int jump_at;
    int b_frames;
  } cases[] = {
      {"middle.mkv", "matroska", 25, 2},
      {"end.mkv", "matroska", 48, 2},
      {"plain.mkv", "matroska", 25, 0},
      {"middle.ts", "mpegts", 25, 2},
  };
  for (const Case &c : cases) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(c.name));
    spec.container = c.container;
    spec.width = 160;
    spec.height = 120;
    spec.frames = 50;
    spec.seconds = 2.0;
    spec.max_b_frames = c.b_frames;
    spec.jump_at_frame = c.jump_at;
    spec.jump_seconds = 3600;
    test::write_clip(spec);
    const std::string output = dir.file(std::string("out_") + c.name + ".avi");
    const test::Outcome outcome = test::convert(spec.path, output);
    ASSERT_TRUE(outcome.finished) << c.name << ": " << outcome.error;
    const auto marks = test::read_video_marks(output);
    EXPECT_LE(marks.size(), 60u) << c.name;
    EXPECT_GE(marks.size(), 50u) << c.name;
    EXPECT_LT(test::probe_file(output).seconds, 5.0) << c.name;
  }
}

// With the discontinuity threshold out of the way, the jump reaches the
// output's clock; the output is stopped once it runs far past the input's
// length instead of growing until the disk is full.
TEST_F(HostileInputTest, AnOutputFarLongerThanItsInputIsStopped) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("jump.mkv"));
  spec.container = "matroska";
  spec.audio_codec.clear();
  spec.width = 64;
  spec.height = 48;
  spec.frames = 50;
  spec.jump_at_frame = 25;
  spec.jump_seconds = 3600;
  test::write_clip(spec);
  // The header declares the two seconds the pictures take, as a damaged
  // cluster's file does: its Duration element (8-byte float, milliseconds).
  std::string data = content_of(spec.path);
  const auto duration = data.find("\x44\x89\x88");
  ASSERT_NE(duration, std::string::npos);
  const double two_seconds = 2000.0;
  uint64_t bits;
  std::memcpy(&bits, &two_seconds, sizeof bits);
  for (int i = 0; i < 8; ++i)
    data[duration + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
  std::ofstream(spec.path, std::ios::binary) << data;
  ASSERT_NEAR(test::probe_file(spec.path).seconds, 2.0, 0.01);
  const test::Outcome outcome =
      test::convert(spec.path, dir.file("out.avi"), {}, {{"dts_delta_threshold", "100000"}});
  EXPECT_TRUE(outcome.failed);
  EXPECT_NE(outcome.error.find("of an input that lasts"), std::string::npos) << outcome.error;
  EXPECT_EQ(files(), std::vector<std::string>{"jump.mkv"});
}

// ---- Names -----------------------------------------------------------------------------

// Runs the test in a folder of its own, so that relative names land there.
class InFolder {
public:
  explicit InFolder(const fs::path &folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(previous_); }

private:
  fs::path previous_;
};

// Every name is a local file's, whatever protocol it seems to name: the
// input of that name is read and the output of that name written, and the
// files the libraries would have taken instead stay as they are.
TEST_F(HostileInputTest, NamesThatLookLikeUrlsAreLocalFiles) {
  InFolder here(dir.path());
  const std::string source = clip("source.avi");
  fs::create_directory("http:");
  const struct {
    const char *input, *output, *decoy;
  } cases[] = {
      {"file:a.avi", "file:a_out.avi", "a_out.avi"}, {"10:30 news.avi", "10:30 news_out.avi", ""},
      {"C:clip.avi", "C:clip_out.avi", ""},          {"http:/x.avi", "http:/x_out.avi", ""},
      {"pipe:1.avi", "pipe:1_out.avi", ""},
  };
  std::ofstream("a_out.avi") << "decoy";
  for (const auto &c : cases) {
    fs::copy_file(source, c.input);
    const test::Outcome outcome = test::convert(c.input, c.output);
    EXPECT_TRUE(outcome.finished) << c.input << ": " << outcome.error;
    EXPECT_EQ(test::read_video_marks(c.output), test::sequence(25)) << c.output;
  }
  EXPECT_EQ(content_of("a_out.avi"), "decoy");
}

// ---- Never over anything ----------------------------------------------------------------

TEST_F(HostileInputTest, AnOutputIsNeverWrittenOverAnything) {
  const std::string input = clip("in.avi");
  const std::string elsewhere = dir.file("elsewhere.avi");
  const struct {
    const char *name;
    void (*make)(const std::string &path, const std::string &elsewhere);
    const char *reason;
  } cases[] = {
      {"file.avi", [](const std::string &p, const std::string &) { std::ofstream(p) << "mine"; },
       "exists already"},
      {"link.avi", [](const std::string &p, const std::string &e) { fs::create_symlink(e, p); },
       "exists already"},
      {"converting.avi",
       [](const std::string &p, const std::string &) { std::ofstream(p + ".partial") << "busy"; },
       "exists already"},
      {"folder.avi", [](const std::string &p, const std::string &) { fs::create_directory(p); },
       "exists already"},
  };
  for (const auto &c : cases) {
    const std::string output = dir.file(c.name);
    c.make(output, elsewhere);
    const auto before = files();
    const test::Outcome outcome = test::convert(input, output);
    EXPECT_FALSE(outcome.opened) << c.name;
    EXPECT_NE(outcome.error.find(c.reason), std::string::npos) << c.name << ": " << outcome.error;
    EXPECT_EQ(files(), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(elsewhere)); // the dangling link was not written through
}

// A name is reserved when the output is set up: a second task asking for it
// is refused, and the reservation goes when the task does.
TEST_F(HostileInputTest, AReservedNameIsRefusedToOthersUntilReleased) {
  const std::string input = clip("in.avi");
  const std::string output = dir.file("out.avi");
  auto open = [&](RIveruzUVazud &engine) {
    engine.prepare_task();
    return engine.open_input_file(input) && engine.open_output_file(output);
  };
  {
    RIveruzUVazud first, second;
    ASSERT_TRUE(open(first)) << first.last_error;
    EXPECT_TRUE(output_name_taken(output));
    EXPECT_FALSE(open(second));
    EXPECT_NE(second.last_error.find("exists already"), std::string::npos) << second.last_error;
  }
  EXPECT_EQ(files(), std::vector<std::string>{"in.avi"});
  RIveruzUVazud third;
  EXPECT_TRUE(open(third)) << third.last_error;
}

// The output's folder went away between the set-up and the start: the file
// fails with the system's reason instead of reporting a file that is not
// there.
TEST_F(HostileInputTest, AnOutputFolderRemovedBeforeTheStartFailsTheFile) {
  const std::string input = clip("in.avi");
  fs::create_directory(dir.file("gone"));
  RIveruzUVazud engine;
  engine.prepare_task();
  ASSERT_TRUE(engine.open_input_file(input)) << engine.last_error;
  ASSERT_TRUE(engine.open_output_file(dir.file("gone/out.avi"))) << engine.last_error;
  fs::remove_all(dir.file("gone"));
  engine.start_task(false, tpNormal);
  EXPECT_TRUE(engine.failed);
  EXPECT_FALSE(engine.finished);
  EXPECT_NE(engine.error_message.find("No such file or directory"), std::string::npos)
      << engine.error_message;
}

// ---- Inputs that are not plain media files -----------------------------------------------

TEST_F(HostileInputTest, SpecialFilesAreRefusedBeforeTheyCanBlock) {
  const std::string fifo = dir.file("pipe.avi");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string name, kind;
  } cases[] = {
      {fifo, "a named pipe"}, {"/dev/zero", "a device"}, {dir.path().string(), "a folder"}};
  for (const auto &c : cases) {
    const auto started = std::chrono::steady_clock::now();
    RIveruzUVazud engine;
    engine.prepare_task();
    EXPECT_FALSE(engine.open_input_file(c.name));
    EXPECT_EQ(engine.last_error, c.name + ": Error while opening file (" + c.kind + ")");
    TAVProbe probe;
    EXPECT_FALSE(probe.OpenMedia(c.name));
    EXPECT_EQ(probe.LastError, engine.last_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

// A playlist is read only when its name says it is one, and then only the
// files beside it.
TEST_F(HostileInputTest, APlaylistReadsOnlyFilesBesideItAndOnlyByItsName) {
  fs::create_directory(dir.file("private"));
  const std::string secret = clip("private/secret.avi");
  clip("beside.avi");
  auto playlist = [&](const std::string &name, const std::string &entry) {
    std::ofstream(dir.file(name)) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                  << "#EXTINF:1.0,\n"
                                  << entry << "\n#EXT-X-ENDLIST\n";
    return dir.file(name);
  };
  const struct {
    std::string input;
    bool converts;
  } cases[] = {
      {playlist("disguised.mkv", "beside.avi"), false},
      {playlist("up.m3u8",
                "private/../../" + dir.path().filename().string() + "/private/secret.avi"),
       false},
      {playlist("absolute.m3u8", secret), false},
      {playlist("list.m3u8", "beside.avi"), true},
  };
  for (const auto &c : cases) {
    const std::string output = c.input + ".avi";
    const test::Outcome outcome = test::convert(c.input, output);
    EXPECT_EQ(outcome.finished, c.converts) << c.input << ": " << outcome.error;
    if (c.input.ends_with(".mkv")) {
      EXPECT_NE(outcome.error.find("hls list of other files, but its name does not say so"),
                std::string::npos)
          << outcome.error;
    }
    EXPECT_EQ(fs::exists(output), c.converts) << c.input;
    EXPECT_FALSE(fs::exists(partial_name_of(output))) << c.input;
  }
}

// ---- True outcomes ---------------------------------------------------------------------

TEST_F(HostileInputTest, TruncatedAndUndecodableInputsAreReportedAsTheyAre) {
  test::ClipSpec spec = test::avi_mpeg4(dir.file("whole.mkv"));
  spec.container = "matroska";
  spec.width = 160;
  spec.height = 120;
  spec.frames = 100;
  spec.seconds = 4.0;
  test::write_clip(spec);
  const std::string truncated = dir.file("truncated.mkv");
  fs::copy_file(spec.path, truncated);
  fs::resize_file(truncated, fs::file_size(spec.path) * 3 / 10);

  // Headers and nothing else: the file ends where its first cluster begins.
  const std::string headers_only = dir.file("headers.mkv");
  {
    const std::string data = content_of(spec.path);
    const auto cluster = data.find("\x1f\x43\xb6\x75");
    ASSERT_NE(cluster, std::string::npos);
    std::ofstream(headers_only, std::ios::binary) << data.substr(0, cluster + 12);
  }

  const test::Outcome cut = test::convert(truncated, dir.file("cut.avi"));
  EXPECT_TRUE(cut.finished) << cut.error;
  EXPECT_NE(cut.warning.find("could be converted"), std::string::npos) << cut.warning;
  EXPECT_NE(cut.warning.find("of 4.0 s"), std::string::npos) << cut.warning;

  const test::Outcome whole = test::convert(spec.path, dir.file("whole.avi"));
  EXPECT_TRUE(whole.finished) << whole.error;
  EXPECT_EQ(whole.warning, "");

  const test::Outcome bad = test::convert(headers_only, dir.file("bad.avi"));
  EXPECT_TRUE(bad.failed);
  EXPECT_NE(bad.error.find("got no video"), std::string::npos) << bad.error;
  EXPECT_FALSE(fs::exists(dir.file("bad.avi")));
  EXPECT_FALSE(fs::exists(partial_name_of(dir.file("bad.avi"))));
}

// A full disk (here: a file size limit) fails the file with the system's
// reason and leaves neither the output nor its partial file.
TEST_F(HostileInputTest, AFullDiskFailsWithItsReasonAndLeavesNothing) {
  const std::string input = clip("in.avi", 100);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string output = dir.file("out.avi");
  const test::Outcome outcome = test::convert(input, output);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_TRUE(outcome.failed);
  EXPECT_NE(outcome.error.find("File too large"), std::string::npos) << outcome.error;
  EXPECT_EQ(files(), std::vector<std::string>{"in.avi"});
}

// The muxer's own words say why it refused a header.
TEST_F(HostileInputTest, AFailureCarriesTheLibrarysReason) {
  test::ClipSpec audio = test::wav_pcm(dir.file("tone.wav"));
  test::write_clip(audio);
  const test::Outcome psp = test::convert(audio.path, dir.file("out.mp4"), {{"f", "psp"}});
  EXPECT_TRUE(psp.failed);
  EXPECT_NE(psp.error.find("Could not write header for output file #0"), std::string::npos)
      << psp.error;
  EXPECT_NE(psp.error.find("PSP mode need one video and one audio stream"), std::string::npos)
      << psp.error;
  const std::string long_name = dir.file(std::string(300, 'x') + ".avi");
  const test::Outcome too_long = test::convert(clip("in.avi"), long_name);
  EXPECT_NE(too_long.error.find("File name too long"), std::string::npos) << too_long.error;
}

// ---- A long list ----------------------------------------------------------------------

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Tasks waiting for their turn hold no open file; each opens its input again
// when it starts, and an output whose reservation was removed meanwhile is
// reserved again.
TEST_F(HostileInputTest, WaitingTasksHoldNoOpenFile) {
  TZorvex zorvex;
  ASSERT_TRUE(zorvex.LoadLibraries("", true)) << zorvex.LastErrorMessage;
  zorvex.SetLogLevel(llQuiet);
  const std::string input = clip("in.avi", 10);
  const int before = open_descriptors();
  constexpr int task_count = 40;
  for (int i = 0; i < task_count; ++i) {
    const int index = zorvex.AddTask(input);
    ASSERT_GE(index, 0) << zorvex.LastErrorMessage;
    ASSERT_TRUE(zorvex.SetTaskOutput(index, dir.file("out" + std::to_string(i) + ".avi")))
        << zorvex.LastErrorMessage;
  }
  EXPECT_LE(open_descriptors() - before, 2);
  EXPECT_EQ(zorvex.Task(0)->Probe.GetFileName(), input);
  EXPECT_EQ(zorvex.Task(0)->Probe.GetFileSize(), static_cast<int64_t>(fs::file_size(input)));
  fs::remove(dir.file("out3.avi.partial"));
  std::promise<void> ended;
  int done = 0;
  zorvex.OnTerminate = [&](int32_t index, bool finished, bool, const std::string &) {
    if (index < 0)
      ended.set_value();
    else
      done += finished;
  };
  zorvex.StartTasks(2);
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(done, task_count);
  for (int i = 0; i < task_count; ++i)
    EXPECT_EQ(test::read_video_marks(dir.file("out" + std::to_string(i) + ".avi")),
              test::sequence(10))
        << i;
  EXPECT_EQ(zorvex.Task(0)->Probe.GetFileName(), input); // its context is gone, its figures stay
}

} // namespace
