// The command-line converter, run as a program: every output format from a
// generated clip, the choices and engine options it passes on, the naming of
// its outputs, bad command lines and files, and a stop with Ctrl-C.
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tavelo;
namespace fs = std::filesystem;

extern char **environ;

namespace {

const std::string cli_program = std::string(TAVELO_BIN_DIR) + "/tavelo-cli";

struct CliRun {
  int exit_code = -1;
  std::string output; // standard output and standard error together

  bool says(const std::string &text) const { return output.find(text) != std::string::npos; }
};

std::string quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CliRun run_cli(const std::vector<std::string> &args) {
  std::string command = quoted(cli_program);
  for (const std::string &arg : args)
    command += " " + quoted(arg);
  command += " 2>&1 </dev/null";
  CliRun run;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The clip every test converts: MPEG-4 video and MP3 audio in AVI.
test::ClipSpec small_clip(const std::string &path, int frames = 10, double seconds = 0.4) {
  test::ClipSpec spec = test::avi_mpeg4(path);
  spec.width = 176;
  spec.height = 144;
  spec.frames = frames;
  spec.seconds = seconds;
  return spec;
}

class CliTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    test::load_libraries();
    media_ = std::make_unique<test::TempDir>();
    test::write_clip(small_clip(media_->file("clip.avi")));
  }
  static void TearDownTestSuite() { media_.reset(); }

  static std::string clip() { return media_->file("clip.avi"); }
  // A copy of the clip under another name.
  std::string copy_of_clip(const std::string &name) const {
    const std::string path = dir.file(name);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(clip(), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::vector<std::string> files_in(const std::string &folder) const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline std::unique_ptr<test::TempDir> media_;
  test::TempDir dir;
};

const test::ProbedStream *stream_of(const test::ProbedFile &file, AVMediaType type) {
  for (const test::ProbedStream &stream : file.streams)
    if (stream.type == type) return &stream;
  return nullptr;
}

int count_of(const test::ProbedFile &file, AVMediaType type) {
  int n = 0;
  for (const test::ProbedStream &stream : file.streams)
    n += stream.type == type;
  return n;
}

// ---- Every format --------------------------------------------------------------------

struct FormatCase {
  std::string name, suffix, demuxer;
  std::string video;         // codec name; empty: no video stream
  int width, height;         // 0: not checked
  std::string audio;         // codec name; empty: no audio stream
  int sample_rate, channels; // 0: not checked
  int data_streams = 0;      // the DVD muxer adds its navigation packets
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

const std::string mp4_family = "mov,mp4,m4a,3gp,3g2,mj2";

const FormatCase format_cases[] = {
    {"vcd", "_vcd_auto.mpg", "mpeg", "mpeg1video", 352, 288, "mp2", 44100, 2},
    {"svcd", "_svcd_auto.mpg", "mpeg", "mpeg2video", 480, 576, "mp2", 44100, 2},
    {"dvd", "_dvd_auto.mpg", "mpeg", "mpeg2video", 720, 576, "ac3", 48000, 2, 1},
    {"3gp", ".3gp", mp4_family, "h263", 128, 96, "aac", 8000, 1},
    {"avi", ".avi", "avi", "mpeg4", 176, 144, "mp3", 44100, 2},
    {"flv", ".flv", "flv", "flv1", 176, 144, "mp3", 22050, 2},
    {"ipod", "_ipod.mp4", mp4_family, "mpeg4", 320, 240, "aac", 44100, 2},
    {"mkv", ".mkv", "matroska,webm", "h264", 176, 144, "vorbis", 44100, 2},
    {"mov", ".mov", mp4_family, "h264", 176, 144, "aac", 44100, 2},
    {"mp4", ".mp4", mp4_family, "h264", 176, 144, "aac", 44100, 2},
    {"ogg", ".ogg", "ogg", "theora", 176, 144, "flac", 44100, 2},
    {"psp", "_psp.mp4", mp4_family, "mpeg4", 176, 144, "aac", 24000, 2},
    {"rm10", "_rv10.rm", "rm", "rv10", 176, 144, "ac3", 44100, 2},
    {"rm20", "_rv20.rm", "rm", "rv20", 176, 144, "ac3", 44100, 2},
    {"swf", ".swf", "swf", "flv1", 176, 144, "mp3", 22050, 2},
    {"wmv", ".wmv", "asf", "wmv2", 176, 144, "wmav2", 44100, 2},
    {"m1v", ".m1v", "mpegvideo", "mpeg1video", 176, 144, "", 0, 0},
    {"m2v", ".m2v", "mpegvideo", "mpeg2video", 176, 144, "", 0, 0},
    {"aac", ".aac", "aac", "", 0, 0, "aac", 44100, 2},
    {"ac3", ".ac3", "ac3", "", 0, 0, "ac3", 44100, 2},
    {"mp2", ".mp2", "mp3", "", 0, 0, "mp2", 44100, 2},
    {"mp3", ".mp3", "mp3", "", 0, 0, "mp3", 44100, 2},
    {"wav", ".wav", "wav", "", 0, 0, "pcm_s16le", 44100, 2},
    {"wma", ".wma", "asf", "", 0, 0, "wmav2", 44100, 2},
};

class CliFormatTest : public CliTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CliFormatTest, ConvertsTheClipIntoTheFormat) {
  const FormatCase &c = GetParam();
  const CliRun run = run_cli({"--format", c.name, "--output-dir", dir.path().string(), clip()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string output = dir.file("clip_(new)" + c.suffix);
  EXPECT_EQ(files_in(dir.path().string()), std::vector<std::string>{"clip_(new)" + c.suffix});
  EXPECT_TRUE(run.says("1 done, 0 failed, 0 stopped")) << run.output;
  EXPECT_TRUE(run.says(output)) << run.output;

  const test::ProbedFile file = test::probe_file(output);
  EXPECT_EQ(file.format, c.demuxer);
  EXPECT_EQ(count_of(file, AVMEDIA_TYPE_VIDEO), c.video.empty() ? 0 : 1);
  EXPECT_EQ(count_of(file, AVMEDIA_TYPE_AUDIO), c.audio.empty() ? 0 : 1);
  EXPECT_EQ(count_of(file, AVMEDIA_TYPE_DATA), c.data_streams);
  EXPECT_EQ(file.streams.size(), !c.video.empty() + !c.audio.empty() + c.data_streams);
  if (const test::ProbedStream *video = stream_of(file, AVMEDIA_TYPE_VIDEO)) {
    EXPECT_EQ(video->codec, c.video);
    EXPECT_EQ(video->width, c.width);
    EXPECT_EQ(video->height, c.height);
    EXPECT_FALSE(test::read_video_frames(output).empty());
  }
  if (const test::ProbedStream *audio = stream_of(file, AVMEDIA_TYPE_AUDIO)) {
    EXPECT_EQ(audio->codec, c.audio);
    EXPECT_EQ(audio->sample_rate, c.sample_rate);
    EXPECT_EQ(audio->channels, c.channels);
    EXPECT_GT(test::read_audio(output).samples, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, CliFormatTest, ::testing::ValuesIn(format_cases),
                         [](const auto &info) { return "f_" + info.param.name; });

// ---- Choices and options -----------------------------------------------------------------

TEST_F(CliTest, ChoicesReachTheOutput) {
  const CliRun run = run_cli({"-f", "avi", "--size", "cif", "--rate", "22050", "--channels", "mono",
                              "--fps", "15", "-o", dir.path().string(), clip()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const test::ProbedFile file = test::probe_file(dir.file("clip_(new).avi"));
  const test::ProbedStream *video = stream_of(file, AVMEDIA_TYPE_VIDEO);
  const test::ProbedStream *audio = stream_of(file, AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->width, 352);
  EXPECT_EQ(video->height, 288);
  EXPECT_EQ(av_cmp_q(video->frame_rate, AVRational{15, 1}), 0);
  EXPECT_EQ(audio->sample_rate, 22050);
  EXPECT_EQ(audio->channels, 1);
}

TEST_F(CliTest, EngineOptionsGoIntoTheRecords) {
  // The output record leaves the AVI video codec open, so the option decides it;
  // the input option drops the input's audio.
  const CliRun run = run_cli({"-f", "avi", "--option", "vcodec=mpeg1video", "--input-option",
                              "an=1", "--threads", "2", "-o", dir.path().string(), clip()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const test::ProbedFile file = test::probe_file(dir.file("clip_(new).avi"));
  ASSERT_EQ(file.streams.size(), 1u);
  EXPECT_EQ(file.streams[0].codec, "mpeg1video");

  const CliRun bad = run_cli({"-f", "avi", "--option", "ar=abc", "-o", dir.file("bad"), clip()});
  EXPECT_EQ(bad.exit_code, 1) << bad.output;
  EXPECT_TRUE(bad.says("0 done, 1 failed")) << bad.output;

  // Each takes one NAME=VALUE, even right before the files.
  const CliRun last = run_cli({"-f", "wav", "-o", dir.file("last"), "--input-option", "vn=1",
                               "--option", "ar=22050", clip(), copy_of_clip("second.avi")});
  ASSERT_EQ(last.exit_code, 0) << last.output;
  for (const char *name : {"clip_(new).wav", "second_(new).wav"}) {
    const test::ProbedFile wav = test::probe_file(dir.file("last/") + name);
    ASSERT_EQ(wav.streams.size(), 1u) << name;
    EXPECT_EQ(wav.streams[0].sample_rate, 22050) << name;
  }
}

// Names of the engine's table and of the libraries' codec, format, scaler
// and resampler options pass (also a codec option behind a stream-type
// prefix); a name nobody knows is refused before anything is written.
TEST_F(CliTest, EngineOptionNamesAreChecked) {
  const CliRun known = run_cli({"-f", "avi", "-o", dir.file("known"), "--option", "vcodec=mpeg4",
                                "--option", "g=12", "--option", "vqmin=2", "--option",
                                "fflags=+bitexact", "--option", "sws_flags=bicubic", "--option",
                                "filter_size=16", "--input-option", "probesize=100000", clip()});
  EXPECT_EQ(known.exit_code, 0) << known.output;
  struct Case {
    std::string flag, line, name;
  } cases[] = {
      {"--option", "nosuchname=1", "nosuchname"},
      {"--input-option", "bogus=2", "bogus"},
      {"--option", "xg=12", "xg"}, // "g" is a codec option, but "x" names no stream type
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string out = dir.file("refused");
    const CliRun run =
        run_cli({"-f", "avi", "-o", out, "--option", "ar=22050", c.flag, c.line, clip()});
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_TRUE(run.says(c.flag + ": unknown option name '" + c.name + "'")) << run.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CliTest, VolumeAndBitRatesReachTheOutput) {
  const CliRun quiet = run_cli({"-f", "wav", "--volume", "64", "-o", dir.file("quiet"), clip()});
  const CliRun plain = run_cli({"-f", "wav", "-o", dir.file("plain"), clip()});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.output;
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  const double quiet_rms = test::read_audio(dir.file("quiet/clip_(new).wav")).rms;
  const double plain_rms = test::read_audio(dir.file("plain/clip_(new).wav")).rms;
  EXPECT_NEAR(quiet_rms / plain_rms, 0.25, 0.05);

  const CliRun low = run_cli({"-f", "avi", "--vb", "20", "-o", dir.file("low"), clip()});
  const CliRun high = run_cli({"-f", "avi", "--vb", "2000", "-o", dir.file("high"), clip()});
  ASSERT_EQ(low.exit_code, 0) << low.output;
  ASSERT_EQ(high.exit_code, 0) << high.output;
  EXPECT_LT(fs::file_size(dir.file("low/clip_(new).avi")),
            fs::file_size(dir.file("high/clip_(new).avi")));
}

// Each log line names its file: the lines of adding it (its description)
// and those of its run, also when one worker after another converts them.
TEST_F(CliTest, LogLinesNameTheirFile) {
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  std::vector<std::string> args = {"-f",          "wav",  "-j", "1",
                                   "--log-level", "info", "-o", dir.file("out")};
  for (const std::string &name : names)
    args.push_back(copy_of_clip(name + ".avi"));
  const CliRun run = run_cli(args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto has_line = [text = "\n" + run.output](const std::string &line) {
    return text.find("\n" + line) != std::string::npos;
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_line(name + ".avi: Input #0, avi, from '" + dir.file(name + ".avi")))
        << run.output;
    EXPECT_TRUE(
        has_line(name + ".avi: Output #0, wav, to '" + dir.file("out/" + name + "_(new).wav")))
        << run.output;
  }
  EXPECT_FALSE(has_line("tavelo: ")) << run.output;
}

// ---- Naming --------------------------------------------------------------------------

TEST_F(CliTest, InputsThatMapToOneNameAreCounted) {
  const std::string first = copy_of_clip("one/clip.avi");
  const std::string second = copy_of_clip("two/clip.avi");
  const std::string third = copy_of_clip("one/clip.mkv.avi");
  const std::string out = dir.file("out");
  const CliRun run = run_cli({"-f", "mp3", "-o", out, first, second, third});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(files_in(out),
            (std::vector<std::string>{"clip.mkv_(new).mp3", "clip_(new).mp3", "clip_(new_1).mp3"}));
  for (const std::string &name : files_in(out))
    EXPECT_GT(test::read_audio(out + "/" + name).samples, 0) << name;
  // Without an output folder, outputs go next to their inputs; existing names are skipped.
  const CliRun again = run_cli({"-f", "mp3", first, second});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_TRUE(fs::exists(dir.file("one/clip_(new).mp3")));
  EXPECT_TRUE(fs::exists(dir.file("two/clip_(new).mp3")));
  const CliRun third_run = run_cli({"-f", "mp3", first});
  ASSERT_EQ(third_run.exit_code, 0) << third_run.output;
  EXPECT_TRUE(fs::exists(dir.file("one/clip_(new_1).mp3")));
}

// ---- Bad input -----------------------------------------------------------------------------

TEST_F(CliTest, AMissingFileFailsAndTheOthersConvert) {
  const std::string missing = dir.file("missing.avi");
  const std::string out = dir.file("out");
  const CliRun run =
      run_cli({"-f", "avi", "-o", out, copy_of_clip("a.avi"), missing, copy_of_clip("b.avi")});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_TRUE(run.says("3 files")) << run.output;
  EXPECT_TRUE(run.says("2 done, 1 failed, 0 stopped")) << run.output;
  EXPECT_TRUE(run.says("failed   " + missing + ": ")) << run.output;
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"a_(new).avi", "b_(new).avi"}));
  for (const char *name : {"a_(new).avi", "b_(new).avi"})
    EXPECT_EQ(test::read_video_frames(out + "/" + name).size(), 10u) << name;
}

// Today's formats and the wider choices reach the files: a format's own
// engine options and --option both apply, the loudness is met, the rates and
// a size of the user's own are taken.
TEST_F(CliTest, TodaysChoicesReachTheFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int width, height; // 0: no pictures to check
    AVRational fps;    // {0, 1}: not checked
    int sample_rate;   // 0: not checked
    double loudness;   // 0: not checked
  } cases[] = {
      {{"-f", "m4a", "--loudness", "ebu", "--option", "ac=1"},
       "clip_(new).m4a",
       0,
       0,
       {0, 1},
       0,
       -23},
      {{"-f", "h264", "--size", "200x150", "--fps", "23.976", "--rate", "48000"},
       "clip_(new)_h264.mp4",
       200,
       150,
       {24000, 1001},
       48000,
       0},
      // clang-format off
      {{"-f", "avi", "--fps", "24"}, "clip_(new).avi", 176, 144, {24, 1}, 0, 0},
      {{"-f", "opus", "--loudness", "streaming"}, "clip_(new).opus", 0, 0, {0, 1}, 0, -14},
      // clang-format on
  };
  for (const Case &c : cases) {
    const std::string out = dir.file(c.output + ".d");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, clip()});
    const CliRun run = run_cli(args);
    ASSERT_EQ(run.exit_code, 0) << c.output << "\n" << run.output;
    const std::string output = out + "/" + c.output;
    for (const test::ProbedStream &stream : test::probe_file(output).streams) {
      if (stream.type == AVMEDIA_TYPE_VIDEO && c.width) {
        EXPECT_EQ(stream.width, c.width) << c.output;
        EXPECT_EQ(stream.height, c.height) << c.output;
        if (c.fps.num) {
          EXPECT_EQ(av_cmp_q(stream.frame_rate, c.fps), 0) << c.output;
        }
      }
      if (stream.type == AVMEDIA_TYPE_AUDIO && c.sample_rate) {
        EXPECT_EQ(stream.sample_rate, c.sample_rate) << c.output;
      }
      if (stream.type == AVMEDIA_TYPE_AUDIO && c.output.ends_with(".m4a")) {
        EXPECT_EQ(stream.channels, 1) << c.output; // --option beside the format's own
      }
    }
    if (c.loudness != 0) {
      EXPECT_NEAR(test::read_loudness(output).integrated, c.loudness, 0.5) << c.output;
    }
  }
}

TEST_F(CliTest, BadCommandLinesConvertNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--format", "xyz"}, "xyz"},
      {{"--size", "101x100"}, "101x100"},
      {{"--size", "abc"}, "abc"},
      {{"--rate", "12345"}, "12345"},
      {{"--rate", "fast"}, "fast"},
      {{"--fps", "27"}, "27"},
      {{"--quality", "64"}, "--quality"},
      {{"--loudness", "max"}, "max"},
      {{"--subtitles", "all"}, "all"},
      {{"--channels", "3"}, "3"},
      {{"--norm", "secam"}, "secam"},
      {{"--vcodec", "vp9"}, "vp9"},
      {{"--vb", "0"}, "--vb"},
      {{"--volume", "loud"}, "--volume"},
      {{"--jobs", "0"}, "--jobs"},
      {{"--option", ""}, "--option"},
      {{"--unknown"}, "--unknown"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", dir.path().string(), clip()});
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0] << "\n" << run.output;
    EXPECT_TRUE(run.says(c.says)) << run.output;
    EXPECT_TRUE(files_in(dir.path().string()).empty()) << c.args[0];
  }
  const CliRun no_files = run_cli({"-f", "avi"});
  EXPECT_EQ(no_files.exit_code, 2);
  EXPECT_TRUE(no_files.says("no input file")) << no_files.output;
}

TEST_F(CliTest, AnOutputFolderThatCannotBeWrittenFails) {
  const std::string blocker = dir.file("blocker");
  std::ofstream(blocker) << "a file, not a folder";
  const CliRun uncreatable = run_cli({"-o", blocker + "/out", clip()});
  EXPECT_EQ(uncreatable.exit_code, 2) << uncreatable.output;
  EXPECT_TRUE(uncreatable.says("cannot use '" + blocker + "/out' as output folder"))
      << uncreatable.output;

  // A folder that exists but takes no new files, even for the superuser.
  const CliRun unwritable = run_cli({"-o", "/proc", clip()});
  EXPECT_EQ(unwritable.exit_code, 1) << unwritable.output;
  EXPECT_TRUE(unwritable.says("0 done, 1 failed")) << unwritable.output;
  EXPECT_TRUE(unwritable.says("Could not open '/proc/clip_(new)_ipod.mp4'")) << unwritable.output;
}

TEST_F(CliTest, HelpAndFormatListDescribeTheChoices) {
  const CliRun help = run_cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char *text : {"--format", "--norm", "--channels", "--rate", "--size", "--fps",
                           "--aspect", "--vb", "--ab", "--volume", "--vcodec", "--acodec",
                           "--output-dir", "--option", "--threads", "--jobs", "_(new)", "ipod"})
    EXPECT_TRUE(help.says(text)) << text;
  const CliRun list = run_cli({"--list-formats"});
  EXPECT_EQ(list.exit_code, 0);
  for (const char *text : {"_ipod.mp4", "_rv20.rm", "_vcd_auto.mpg", "640x480 - vga"})
    EXPECT_TRUE(list.says(text)) << text;
}

// ---- Stopping -------------------------------------------------------------------------------

// A program whose combined output is read line by line while it runs.
class RunningCli {
public:
  explicit RunningCli(const std::vector<std::string> &args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{cli_program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, cli_program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = ::fdopen(fds[0], "r");
  }
  ~RunningCli() {
    if (pid_ > 0) finish();
    if (output_) std::fclose(output_);
  }
  bool started() const { return pid_ > 0 && output_; }
  // Reads until a line shows a percentage; false when the output ends first.
  bool wait_for_progress() {
    std::string line;
    while (read_line(line))
      if (line.find('%') != std::string::npos) return true;
    return false;
  }
  // The next line, or false at the end of the output.
  bool read_line(std::string &line) {
    char buffer[4096];
    if (!output_ || !std::fgets(buffer, sizeof buffer, output_)) return false;
    line = buffer;
    text_ += line;
    return true;
  }
  void interrupt() { send(SIGINT); }
  void send(int signal) { ::kill(pid_, signal); }
  // Stops reading: the program's later writes find the pipe closed.
  void close_output() {
    if (output_) std::fclose(output_);
    output_ = nullptr;
  }
  // Reads the rest of the output and returns the exit code.
  int finish() {
    for (std::string line; read_line(line);) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string &text() const { return text_; }

private:
  pid_t pid_ = -1;
  FILE *output_ = nullptr;
  std::string text_;
};

TEST_F(CliTest, CtrlCStopsAndKeepsThePartialOutput) {
  // Read at the clip's own pace (engine option "re"), three seconds take three seconds.
  const std::string slow = dir.file("slow.avi");
  test::write_clip(small_clip(slow, 75, 3.0));
  const std::string out = dir.file("out");
  RunningCli cli({"-f", "avi", "--input-option", "re=1", "-o", out, slow, copy_of_clip("b.avi")});
  ASSERT_TRUE(cli.started());
  ASSERT_TRUE(cli.wait_for_progress()) << cli.text();
  cli.interrupt();
  const int exit_code = cli.finish();
  EXPECT_EQ(exit_code, 130) << cli.text();
  EXPECT_NE(cli.text().find("0 done, 0 failed, 2 stopped"), std::string::npos) << cli.text();
  const std::string partial = out + "/slow_(new).avi.partial";
  EXPECT_NE(cli.text().find(partial + " (partial)"), std::string::npos) << cli.text();
  EXPECT_NE(cli.text().find("b.avi (no output written)"), std::string::npos) << cli.text();
  // The stopped output was finished properly: it opens and holds the frames written.
  EXPECT_EQ(files_in(out), std::vector<std::string>{"slow_(new).avi.partial"});
  const auto frames = test::read_video_frames(partial);
  EXPECT_GT(frames.size(), 0u);
  EXPECT_LT(frames.size(), 75u);
}

TEST_F(CliTest, JobsConvertFilesSideBySide) {
  std::vector<std::string> args{"-f", "mp4", "--jobs", "3", "-o", dir.file("out")};
  for (const char *name : {"a.avi", "b.avi", "c.avi", "d.avi"})
    args.push_back(copy_of_clip(name));
  const CliRun run = run_cli(args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(run.says("4 done, 0 failed, 0 stopped")) << run.output;
  for (const char *name : {"a", "b", "c", "d"})
    EXPECT_EQ(test::read_video_frames(dir.file("out/") + name + "_(new).mp4").size(), 10u) << name;
}

// SIGTERM and SIGHUP (a closed terminal) stop the way Ctrl-C does.
TEST_F(CliTest, TerminateAndHangUpStopLikeCtrlC) {
  const std::string slow = dir.file("slow.avi");
  test::write_clip(small_clip(slow, 75, 3.0));
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string out = dir.file("out" + std::to_string(signal));
    RunningCli cli({"-f", "avi", "--input-option", "re=1", "-o", out, slow});
    ASSERT_TRUE(cli.started());
    ASSERT_TRUE(cli.wait_for_progress()) << cli.text();
    cli.send(signal);
    EXPECT_EQ(cli.finish(), 130) << cli.text();
    EXPECT_NE(cli.text().find("0 done, 0 failed, 1 stopped"), std::string::npos) << cli.text();
    EXPECT_NE(cli.text().find("stopped  " + slow + " -> "), std::string::npos) << cli.text();
    const std::vector<std::string> kept = files_in(out);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_GT(test::read_video_frames(out + "/" + kept[0]).size(), 0u);
  }
}

// tavelo-cli ... | head: the lines that find the pipe closed are lost, the
// conversion is not.
TEST_F(CliTest, AReaderThatStopsEarlyDoesNotStopTheConversion) {
  const std::string slow = dir.file("slow.avi");
  test::write_clip(small_clip(slow, 25, 1.0));
  const std::string out = dir.file("out");
  RunningCli cli({"-f", "avi", "--input-option", "re=1", "-o", out, slow});
  ASSERT_TRUE(cli.started());
  std::string line;
  ASSERT_TRUE(cli.read_line(line));
  cli.close_output();
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(test::read_video_frames(out + "/slow_(new).avi").size(), 25u);
}

// A file name cannot fake a line, move the cursor or send the terminal a
// sequence: its control characters and bytes that are no UTF-8 are shown
// escaped, in the progress lines and the summary alike.
TEST_F(CliTest, ControlCharactersInNamesAreShownEscaped) {
  struct Case {
    std::string name, shown;
    bool exists;
    std::string says;
  } cases[] = {
      {"a\nSummary: 9 files in 0.0 s: 9 done\x1b[1A.avi",
       "a\\nSummary: 9 files in 0.0 s: 9 done\\x1b[1A", true, "1 done, 0 failed"},
      {"gone\r\xff\t.avi", "gone\\r\\xff\\t", false, "0 done, 1 failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string input = c.exists ? copy_of_clip(c.name) : dir.file(c.name);
    const CliRun run = run_cli({"-f", "mp3", "-o", dir.file("out"), input});
    EXPECT_EQ(run.exit_code, c.exists ? 0 : 1) << run.output;
    EXPECT_TRUE(run.says(c.says)) << run.output;
    EXPECT_TRUE(run.says(dir.file(c.shown + ".avi"))) << run.output;
    if (c.exists) {
      EXPECT_TRUE(run.says(c.shown + "_(new).mp3")) << run.output;
    }
    for (char raw : {'\r', '\t', '\x1b', '\xff'})
      EXPECT_EQ(run.output.find(raw), std::string::npos) << int(raw) << "\n" << run.output;
    EXPECT_EQ(run.output.find("\nSummary: 9 files"), std::string::npos) << run.output;
  }
}

} // namespace

// ---- Never over anything --------------------------------------------------------------

// A name taken by a file, a link (even one that leads nowhere) or another
// converter running at the same time is passed over for the next free one;
// nothing is written through the link, and two converters started together
// on one input write two whole files.
TEST_F(CliTest, OutputsGoOverNothingAndNeverShareAName) {
  const std::string input = copy_of_clip("a.avi");
  fs::create_symlink(dir.file("elsewhere.avi"), dir.file("a_(new).avi"));
  std::ofstream(dir.file("a_(new_1).avi")) << "keep";
  auto convert = [&] { return run_cli({"-f", "avi", input}); };
  auto first = std::async(std::launch::async, convert);
  auto second = std::async(std::launch::async, convert);
  for (CliRun run : {first.get(), second.get()}) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(run.says("1 done, 0 failed")) << run.output;
  }
  EXPECT_FALSE(fs::exists(dir.file("elsewhere.avi")));
  EXPECT_TRUE(fs::is_symlink(dir.file("a_(new).avi")));
  std::ifstream kept(dir.file("a_(new_1).avi"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  for (const char *name : {"a_(new_2).avi", "a_(new_3).avi"})
    EXPECT_EQ(test::read_video_frames(dir.file(name)).size(), 10u) << name;
  EXPECT_EQ(files_in(dir.path()).size(), 5u); // the input, the link, the kept file, two outputs
}

TEST_F(CliTest, TheDemoClipGoesBesideAnExistingOne) {
  const std::string out = dir.file("out");
  fs::create_directories(out);
  std::ofstream(out + "/tavelo-demo.avi") << "mine";
  const CliRun run = run_cli({"--demo", "-f", "avi", "-o", out});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::ifstream kept(out + "/tavelo-demo.avi");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  EXPECT_GT(test::read_video_frames(out + "/tavelo-demo_1.avi").size(), 0u);
}

// Killed outright, the converter leaves what it was writing under its
// partial name only.
TEST_F(CliTest, AKilledConversionLeavesNoFileUnderAFinalName) {
  const std::string slow = dir.file("slow.avi");
  test::write_clip(small_clip(slow, 75, 3.0));
  const std::string out = dir.file("out");
  RunningCli cli({"-f", "avi", "--input-option", "re=1", "-o", out, slow});
  ASSERT_TRUE(cli.started());
  ASSERT_TRUE(cli.wait_for_progress()) << cli.text();
  cli.send(SIGKILL);
  cli.finish();
  EXPECT_EQ(files_in(out), std::vector<std::string>{"slow_(new).avi.partial"});
}

// An input that ends long before its declared length converts what there is
// and says so.
TEST_F(CliTest, AnInputThatEndsEarlyIsDoneWithAWarning) {
  test::ClipSpec spec = small_clip(dir.file("long.mkv"), 100, 4.0);
  spec.container = "matroska";
  test::write_clip(spec);
  fs::resize_file(spec.path, fs::file_size(spec.path) * 3 / 10);
  const CliRun run = run_cli({"-f", "avi", spec.path});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(run.says("1 done (1 with a warning), 0 failed")) << run.output;
  EXPECT_TRUE(run.says("(warning: Only ")) << run.output;
  EXPECT_TRUE(run.says("s of 4.0 s could be converted")) << run.output;
}

// Given with --url, an address is opened with the network protocols only:
// never a local file, a pipe or a descriptor behind a protocol's name.
TEST_F(CliTest, AddressesReachNoLocalFile) {
  const std::string input = copy_of_clip("local.avi");
  for (const std::string &address : {"file:" + input, std::string("pipe:0"), input}) {
    const CliRun run = run_cli({"--url", "-f", "avi", "-o", dir.file("out"), address});
    EXPECT_EQ(run.exit_code, 1) << address << ": " << run.output;
    EXPECT_TRUE(run.says("0 done, 1 failed")) << run.output;
  }
  EXPECT_TRUE(files_in(dir.file("out")).empty());
}

// ---- Journal and resume ---------------------------------------------------------------------

// The states the journal holds, in the order of the files; empty while the
// journal cannot be read yet. Read-only: the converter owns the file.
std::vector<std::string> journal_states(const std::string &path) {
  std::vector<std::string> states;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT state FROM jobs ORDER BY id", -1, &select, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(select) == SQLITE_ROW)
        states.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return states;
}

// Polls the journal until it shows the states or the time is up.
bool journal_reaches(const std::string &path, const std::vector<std::string> &wanted) {
  for (int i = 0; i < 1500; ++i) {
    if (fs::exists(path) && journal_states(path) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Killed in the middle of a batch, the converter finishes it from its
// journal: the file done is not converted again, the one cut short and the
// ones never started are, under the names they had, and no partial file is
// left behind.
TEST_F(CliTest, AKilledBatchIsFinishedFromItsJournal) {
  const std::string out = dir.file("out");
  const std::string journal = dir.file("batch.journal");
  std::vector<std::string> args{"-f",   "avi",       "-j",    "1",  "--input-option",
                                "re=1", "--journal", journal, "-o", out};
  const std::vector<std::string> names{"a", "b", "c", "d"};
  for (const std::string &name : names) {
    args.push_back(dir.file(name + ".avi"));
    test::write_clip(small_clip(args.back(), 50, 2.0));
  }
  {
    RunningCli cli(args);
    ASSERT_TRUE(cli.started());
    const bool mid_batch = journal_reaches(journal, {"done", "converting", "waiting", "waiting"});
    cli.send(SIGKILL);
    cli.finish();
    ASSERT_TRUE(mid_batch) << cli.text();
  }
  ASSERT_TRUE(fs::exists(out + "/b_(new).avi.partial"));
  const auto first_written = fs::last_write_time(out + "/a_(new).avi");

  const CliRun resumed = run_cli({"--resume", journal});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
  EXPECT_TRUE(resumed.says("1 file done earlier, 3 to convert")) << resumed.output;
  EXPECT_TRUE(resumed.says("3 done, 0 failed, 0 stopped")) << resumed.output;
  EXPECT_EQ(fs::last_write_time(out + "/a_(new).avi"), first_written);
  std::vector<std::string> expected;
  for (const std::string &name : names) {
    expected.push_back(name + "_(new).avi");
    EXPECT_EQ(test::read_video_frames(out + "/" + name + "_(new).avi").size(), 50u) << name;
  }
  EXPECT_EQ(files_in(out), expected);
  EXPECT_EQ(journal_states(journal), std::vector<std::string>(4, "done"));

  // A finished batch resumed again converts nothing.
  const CliRun again = run_cli({"--resume", journal});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_TRUE(again.says("4 files done earlier, 0 to convert")) << again.output;
  EXPECT_EQ(files_in(out), expected);
}

// A file resumed from the journal is converted with every choice it was
// given: today's format, a wider sample rate, the loudness.
TEST_F(CliTest, AResumedFileKeepsItsChoices) {
  const std::string out = dir.file("out");
  const std::string journal = dir.file("choices.journal");
  const std::string input = dir.file("late.avi"); // not there yet: it fails
  const CliRun first = run_cli({"--journal", journal, "-f", "m4a", "--rate", "48000", "--loudness",
                                "ebu", "-o", out, input});
  EXPECT_EQ(first.exit_code, 1) << first.output;
  EXPECT_EQ(journal_states(journal), std::vector<std::string>{"failed"});
  test::write_clip(small_clip(input));
  const CliRun resumed = run_cli({"--resume", journal});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.output;
  const std::string output = out + "/late_(new).m4a";
  const test::ProbedFile probed = test::probe_file(output);
  ASSERT_EQ(probed.streams.size(), 1u);
  EXPECT_EQ(probed.streams[0].sample_rate, 48000);
  EXPECT_NEAR(test::read_loudness(output).integrated, -23, 0.5);
}

// A journal is never written over, and --resume takes nothing but a journal
// it can read; nothing is converted in either case.
TEST_F(CliTest, JournalsThatCannotBeUsedAreRefused) {
  const std::string out = dir.file("out");
  const std::string existing = dir.file("existing.journal");
  std::ofstream(existing) << "not a database, and not to be written over\n";
  const struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--journal", existing, clip()}, "exists already"},
      {{"--resume", existing}, "not a database"},
      {{"--resume", dir.file("missing.journal")}, "no journal"},
      {{"--resume", existing, clip()}, "takes its files from the journal"},
      {{"--resume", existing, "--journal", dir.file("new.journal")}, "excludes"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out});
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.exit_code, 2) << c.says << "\n" << run.output;
    EXPECT_TRUE(run.says(c.says)) << run.output;
  }
  EXPECT_TRUE(!fs::exists(out) || files_in(out).empty());
  EXPECT_FALSE(fs::exists(dir.file("new.journal")));
  std::ifstream kept(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}),
            "not a database, and not to be written over\n");
}
