// Robustness of the component: damaged inputs, faults of the file system in
// the middle of a run, and load (a long batch, random stop, pause and resume,
// threads and memory after the component is gone).
//
// Every conversion goes through the component the way an application runs
// it, and every batch is watched by a time limit: when it runs out the batch
// is stopped, and a batch that does not end after the stop counts as a hang
// (the program then ends at once, since destroying the component would wait
// for the hung worker).
//
// The defaults are the short run of the test suite. For the long runs of
// scripts/robustness.sh:
//   TAVELO_ROBUSTNESS_FULL=1       every damaged file, a 100-file batch, 200
//                                  stop/pause/resume runs, 20 memory rounds
//   TAVELO_ROBUSTNESS_ROUNDS=n     n rounds of damaged files, each with other seeds
//   TAVELO_ROBUSTNESS_SHARD=k/n    only damaged files k, k + n, k + 2n ...
//   TAVELO_ROBUSTNESS_ONLY=text    only damaged files whose name holds text
//   TAVELO_ROBUSTNESS_KEEP=folder  write the damaged files there and keep them
//   TAVELO_ROBUSTNESS_FIGURES=file append one "test figure value" line per figure
//   TAVELO_FULL_DISK_DIR=folder    a small file system (e.g. a 256 KiB tmpfs) for
//                                  the full-disk fault instead of a file size limit
#include "component/zorvex.h"
#include "presets/presets.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include "engine/av_ptr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// ---- Settings from the environment -------------------------------------------------

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

bool full_run() { return environment("TAVELO_ROBUSTNESS_FULL") == "1"; }

int damage_rounds() {
  const int rounds = std::atoi(environment("TAVELO_ROBUSTNESS_ROUNDS").c_str());
  return full_run() && rounds > 1 ? rounds : 1;
}

// Figures of one test, appended to TAVELO_ROBUSTNESS_FIGURES when it is set
// and printed either way.
class Figures {
public:
  explicit Figures(std::string test) : test_(std::move(test)) {}
  Figures(const Figures &) = delete;
  Figures &operator=(const Figures &) = delete;
  ~Figures() {
    const std::string path = environment("TAVELO_ROBUSTNESS_FIGURES");
    std::ofstream out;
    if (!path.empty()) out.open(path, std::ios::app);
    for (const auto &[name, value] : values_) {
      std::printf("[figure] %s %s %lld\n", test_.c_str(), name.c_str(), value);
      if (out) out << test_ << ' ' << name << ' ' << value << '\n';
    }
  }
  long long &operator[](const std::string &name) { return values_[name]; }

private:
  std::string test_;
  std::map<std::string, long long> values_;
};

// ---- Files ---------------------------------------------------------------------

// What a file holds and when it was last written: a converter that wrote to
// its input, even the same bytes, changes the stamp.
struct FileStamp {
  bool exists = false;
  std::string bytes;
  int64_t mtime_ns = 0;

  static FileStamp of(const std::string &path) {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    stamp.bytes = text.str();
    return stamp;
  }
  bool operator==(const FileStamp &) const = default;
};

std::string read_bytes(const std::string &path) { return FileStamp::of(path).bytes; }

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- Process state ------------------------------------------------------------------

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The thread count before a test starts threads. One thread is started and
// joined first: the thread sanitizer starts a helper thread of its own with
// the first thread of the process.
int baseline_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// Waits up to the limit for the thread count to fall to at most target: a
// worker that has reported its end may still be leaving.
int settled_thread_count(int target, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int count = thread_count();
  while (count > target && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    count = thread_count();
  }
  return count;
}

long long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// ---- Watching a batch -----------------------------------------------------------------

struct Ending {
  int32_t index = -1;
  bool finished = false, failed = false;
  std::string message;
};

enum class BatchEnd { in_time, after_stop, hung };

// The terminations a component reports, from whatever thread raises them.
class EndingLog {
public:
  void attach(TCustomZorvex &zorvex) {
    zorvex.OnTerminate = [this](int32_t index, bool finished, bool failed,
                                const std::string &message) {
      std::lock_guard hold(mutex_);
      endings_.push_back({index, finished, failed, message});
      changed_.notify_all();
    };
  }
  bool wait_for_batch_end(std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [this] {
      return std::any_of(endings_.begin(), endings_.end(),
                         [](const Ending &e) { return e.index == -1; });
    });
  }
  // The endings so far; the log starts empty again.
  std::vector<Ending> take() {
    std::lock_guard hold(mutex_);
    return std::exchange(endings_, {});
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Ending> endings_;
};

// Starts the batch and waits for its end; when the limit runs out the batch
// is stopped and gets a second, shorter limit. A hang ends the program.
BatchEnd run_batch(TCustomZorvex &zorvex, EndingLog &log, int32_t threads,
                   std::chrono::milliseconds limit, const std::string &what) {
  zorvex.StartTasks(threads);
  if (log.wait_for_batch_end(limit)) return BatchEnd::in_time;
  zorvex.StopTasks();
  if (log.wait_for_batch_end(15s)) return BatchEnd::after_stop;
  std::fprintf(stderr, "HANG: the batch of %s did not end 15 s after it was stopped\n",
               what.c_str());
  std::fflush(stderr);
  std::_Exit(86);
}

// Checks the endings of a batch of `tasks` tasks: each task ends exactly
// once, then the batch once; a failure carries a message. Returns the
// endings of the tasks by index.
std::vector<Ending> check_endings(const std::vector<Ending> &endings, int tasks,
                                  const std::string &what) {
  std::vector<Ending> by_index(static_cast<std::size_t>(tasks));
  std::vector<int> count(static_cast<std::size_t>(tasks), 0);
  int batch_ends = 0;
  for (const Ending &e : endings) {
    if (e.index == -1) {
      ++batch_ends;
      continue;
    }
    EXPECT_EQ(batch_ends, 0) << what << ": task " << e.index << " ended after the batch";
    if (e.index < 0 || e.index >= tasks) {
      ADD_FAILURE() << what << ": ending of an unknown task " << e.index;
      continue;
    }
    ++count[static_cast<std::size_t>(e.index)];
    by_index[static_cast<std::size_t>(e.index)] = e;
    if (e.failed) {
      EXPECT_FALSE(e.message.empty()) << what << ": task " << e.index;
    }
    EXPECT_FALSE(e.finished && e.failed) << what << ": task " << e.index;
  }
  EXPECT_EQ(batch_ends, 1) << what;
  for (int i = 0; i < tasks; ++i)
    EXPECT_EQ(count[static_cast<std::size_t>(i)], 1) << what << ": endings of task " << i;
  return by_index;
}

// ---- Clips ---------------------------------------------------------------------------

// Small clips of every kind the generator makes: each converts in a blink.
std::vector<test::ClipSpec> small_clips(const test::TempDir &dir) {
  std::vector<test::ClipSpec> clips;
  for (const auto &[name, preset] : test::clip_kinds()) {
    test::ClipSpec spec = preset(dir.file(std::string("clip_") + name));
    if (!test::missing_encoder(spec).empty()) continue;
    spec.width = 160;
    spec.height = 120;
    spec.frames = 12;
    spec.gop_size = 6;
    spec.seconds = 0.5;
    test::write_clip(spec);
    clips.push_back(spec);
  }
  return clips;
}

// A video-only clip of `frames` frames, frame n at n / 25 s.
test::ClipSpec video_clip(const std::string &path, int frames, int width = 160, int height = 120) {
  test::ClipSpec spec = path.ends_with(".ts") ? test::ts_mpeg2(path) : test::avi_mpeg4(path);
  spec.audio_codec.clear();
  spec.width = width;
  spec.height = height;
  spec.frames = frames;
  spec.max_b_frames = 0;
  test::write_clip(spec);
  return spec;
}

// ---- Damage ------------------------------------------------------------------------------

// Rewrites a file with the payloads of some packets exchanged: every packet
// keeps its stream, its times and its place, but carries another one's data.
// mode 0: neighbours in the first stream; 1: random pairs within a stream;
// 2: random pairs across streams; 3: a reversed run of packets.
bool write_swapped_packets(const std::string &from, const std::string &to, int mode, bool shifted,
                           std::mt19937 &random) {
  AVFormatContext *raw = nullptr;
  if (lav::avformat_open_input(&raw, from.c_str(), nullptr, nullptr) < 0) return false;
  InputFormatPtr in(raw);
  if (lav::avformat_find_stream_info(in.get(), nullptr) < 0) return false;
  std::vector<PacketPtr> packets;
  for (;;) {
    PacketPtr packet(lav::av_packet_alloc());
    if (!packet || lav::av_read_frame(in.get(), packet.get()) < 0) break;
    packets.push_back(std::move(packet));
  }
  if (packets.size() < 4) return false;
  auto exchange = [](AVPacket *a, AVPacket *b) {
    std::swap(a->buf, b->buf);
    std::swap(a->data, b->data);
    std::swap(a->size, b->size);
    std::swap(a->flags, b->flags);
  };
  auto pick = [&](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random);
  };
  std::vector<std::size_t> first_stream;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (packets[i]->stream_index == packets[0]->stream_index) first_stream.push_back(i);
  switch (mode) {
  case 0:
    for (std::size_t i = shifted ? 1 + pick(3) : 1; i + 1 < first_stream.size(); i += 3)
      exchange(packets[first_stream[i]].get(), packets[first_stream[i + 1]].get());
    break;
  case 1:
    for (int n = 0; n < 6; ++n) {
      const std::size_t a = pick(packets.size()), b = pick(packets.size());
      if (packets[a]->stream_index == packets[b]->stream_index)
        exchange(packets[a].get(), packets[b].get());
    }
    break;
  case 2:
    for (int n = 0; n < 6; ++n)
      exchange(packets[pick(packets.size())].get(), packets[pick(packets.size())].get());
    break;
  default: {
    const std::size_t begin = shifted ? pick(packets.size() / 2) : packets.size() / 4;
    const std::size_t end = shifted ? begin + pick(packets.size() - begin) : packets.size() * 3 / 4;
    for (std::size_t i = begin, j = end; i < j; ++i, --j)
      exchange(packets[i].get(), packets[j].get());
  }
  }

  AVFormatContext *out_raw = nullptr;
  if (lav::avformat_alloc_output_context2(&out_raw, nullptr, nullptr, to.c_str()) < 0) return false;
  OutputFormatPtr out(out_raw);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream *stream = lav::avformat_new_stream(out.get(), nullptr);
    if (!stream || lav::avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar) < 0)
      return false;
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[i]->time_base;
  }
  if (!(out->oformat->flags & AVFMT_NOFILE) &&
      lav::avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0)
    return false;
  if (lav::avformat_write_header(out.get(), nullptr) < 0) return false;
  for (PacketPtr &packet : packets) {
    const int index = packet->stream_index;
    lav::av_packet_rescale_ts(packet.get(), in->streams[index]->time_base,
                              out->streams[index]->time_base);
    packet->pos = -1;
    lav::av_interleaved_write_frame(out.get(), packet.get()); // a refused packet is left out
  }
  return lav::av_write_trailer(out.get()) >= 0;
}

// One damaged file: its name says what was done to which clip.
struct DamagedFile {
  std::string name;
  std::string path;
};

// The damage done to each clip; the same every run (fixed seeds).
struct Damage {
  std::string kind; // truncated, header-bits, payload-bits, garbage, swapped
  int variant = 0;
};

std::vector<Damage> damage_table() {
  std::vector<Damage> table;
  for (int i = 0; i < 8; ++i)
    table.push_back({"truncated", i});
  for (int i = 0; i < 10; ++i)
    table.push_back({"header-bits", i});
  for (int i = 0; i < 10; ++i)
    table.push_back({"payload-bits", i});
  for (int i = 0; i < 4; ++i)
    table.push_back({"garbage", i});
  for (int i = 0; i < 4; ++i)
    table.push_back({"swapped", i});
  return table;
}

// The damaged copy of a clip, or false when this damage cannot be made of
// it (a packet swap of a file the muxer refuses to take back). Rounds after
// the first cut and swap at random places too.
bool make_damaged(const test::ClipSpec &clip, const Damage &damage, int round, uint32_t seed,
                  const std::string &path) {
  std::mt19937 random(seed);
  const std::string bytes = read_bytes(clip.path);
  if (bytes.size() < 64) return false;
  std::string damaged = bytes;
  auto flip_bits = [&](std::size_t begin, std::size_t end, int count) {
    std::uniform_int_distribution<std::size_t> at(begin, end - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    for (int n = 0; n < count; ++n)
      damaged[at(random)] ^= static_cast<char>(1 << bit(random));
  };
  const std::size_t header_end = std::min<std::size_t>(bytes.size(), 512);
  if (damage.kind == "truncated") {
    static constexpr double fractions[] = {0.01, 0.05, 0.2, 0.4, 0.6, 0.8, 0.95, 0.995};
    const double fraction = round == 0 ? fractions[damage.variant]
                                       : std::uniform_real_distribution<double>(0, 1)(random);
    damaged.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
  } else if (damage.kind == "header-bits") {
    flip_bits(0, header_end, 1 << (damage.variant % 5));
  } else if (damage.kind == "payload-bits") {
    static constexpr int counts[] = {1, 2, 4, 8, 16, 32, 64, 3, 12, 48};
    if (bytes.size() <= header_end + 16) return false;
    flip_bits(header_end, bytes.size(), counts[damage.variant]);
  } else if (damage.kind == "garbage") {
    const std::size_t length = std::min<std::size_t>(bytes.size() / 4, 16u << (2 * damage.variant));
    const std::size_t at =
        std::uniform_int_distribution<std::size_t>(0, bytes.size() - length)(random);
    for (std::size_t i = at; i < at + length; ++i)
      damaged[i] = static_cast<char>(random() & 0xFF);
  } else {
    return write_swapped_packets(clip.path, path, damage.variant, round > 0, random);
  }
  write_bytes(path, damaged);
  return true;
}

// Whether this process takes the file with this ordinal (TAVELO_ROBUSTNESS_SHARD=k/n).
bool in_shard(int ordinal) {
  const std::string shard = environment("TAVELO_ROBUSTNESS_SHARD");
  int k = 0, n = 1;
  if (shard.empty() || std::sscanf(shard.c_str(), "%d/%d", &k, &n) != 2 || n <= 0) return true;
  return ordinal % n == k;
}

// Every damaged file of the run. The short run takes four clips and one
// variant of each kind of damage for each of them.
std::vector<DamagedFile> damaged_files(const std::vector<test::ClipSpec> &clips,
                                       const std::string &folder) {
  const std::vector<Damage> table = damage_table();
  const std::string only = environment("TAVELO_ROBUSTNESS_ONLY");
  std::map<std::string, int> variants;
  for (const Damage &damage : table)
    variants[damage.kind] = damage.variant + 1;
  std::vector<DamagedFile> files;
  int ordinal = 0;
  for (int round = 0; round < damage_rounds(); ++round) {
    for (std::size_t c = 0; c < clips.size(); ++c) {
      const fs::path clip_path(clips[c].path);
      const std::string clip_name = clip_path.stem().string().substr(5); // without "clip_"
      const int short_run_clip = static_cast<int>(c / 2);
      for (std::size_t d = 0; d < table.size(); ++d, ++ordinal) {
        const Damage &damage = table[d];
        if (!full_run()) {
          if (c % 2 != 0 || short_run_clip >= 4 ||
              damage.variant != (3 * short_run_clip + 1) % variants[damage.kind])
            continue;
        } else if (!in_shard(ordinal)) {
          continue;
        }
        const std::string name =
            clip_name + "-" + damage.kind + "-" + std::to_string(damage.variant) +
            (round > 0 ? "-r" + std::to_string(round) : "") + clip_path.extension().string();
        if (!only.empty() && name.find(only) == std::string::npos) continue;
        const std::string path = (fs::path(folder) / name).string();
        const auto seed = static_cast<uint32_t>(100003 * round + 1000 * c + d + 1);
        if (make_damaged(clips[c], damage, round, seed, path)) files.push_back({name, path});
      }
    }
  }
  return files;
}

// ---- The fixture -------------------------------------------------------------------

class RobustnessTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::load_libraries();
    zorvex = std::make_unique<TZorvex>();
    ASSERT_TRUE(zorvex->LoadLibraries("", true)) << zorvex->LastErrorMessage;
    zorvex->SetLogLevel(llError);
    log.attach(*zorvex);
  }
  void TearDown() override { zorvex.reset(); }

  // Adds a task converting input to output; fails the test when refused.
  // Cases reuse output names: an earlier case's output goes first, since
  // an output is never written over a file.
  int add(const std::string &input, const std::string &output, TOutputOptions options = {}) {
    std::filesystem::remove(output);
    std::filesystem::remove(partial_name_of(output));
    const int index = zorvex->AddTask(input);
    EXPECT_GE(index, 0) << zorvex->LastErrorMessage;
    EXPECT_TRUE(zorvex->SetTaskOutput(index, output, &options)) << zorvex->LastErrorMessage;
    return index;
  }

  test::TempDir dir;
  EndingLog log; // outlives the component, whose threads write to it
  std::unique_ptr<TZorvex> zorvex;
};

// ---- Damaged inputs --------------------------------------------------------------------

// Each damaged file is added twice, once for the AVI and once for the MP3
// format preset, and the pair runs as one batch on two workers with a time
// limit. The component either refuses the file with a reason or runs it to
// an end that it reports once, with a message when the run failed; the file
// itself is never written.
TEST_F(RobustnessTest, DamagedFilesConvertOrFailWithAMessage) {
  const std::vector<test::ClipSpec> clips = small_clips(dir);
  ASSERT_GE(clips.size(), 4u);
  std::string folder = environment("TAVELO_ROBUSTNESS_KEEP");
  if (folder.empty()) folder = dir.file("damaged");
  fs::create_directories(folder);
  const std::vector<DamagedFile> files = damaged_files(clips, folder);
  const bool whole_set = environment("TAVELO_ROBUSTNESS_ONLY").empty() &&
                         environment("TAVELO_ROBUSTNESS_SHARD").empty();
  if (whole_set) {
    ASSERT_GE(files.size(), full_run() ? 300u * damage_rounds() : 12u);
  }
  const std::string outputs = dir.file("out");
  fs::create_directories(outputs);

  Figures figures("damaged-files");
  const presets::Format formats[] = {presets::Format::AVI, presets::Format::MP3};
  const auto limit = sanitized_build ? 60s : 20s;
  for (const DamagedFile &file : files) {
    SCOPED_TRACE(file.name);
    const FileStamp before = FileStamp::of(file.path);
    ++figures["inputs"];
    std::vector<std::string> task_outputs; // by task index
    for (presets::Format format : formats) {
      presets::OutputChoices choices;
      choices.format = format;
      const presets::SourceFile source{file.path, ""};
      TInputOptions input;
      presets::BuildInputOptions(choices, source, input);
      ++figures["conversions"];
      const int index = zorvex->AddTask(file.path, &input);
      if (index < 0) {
        EXPECT_FALSE(zorvex->LastErrorMessage.empty());
        ++figures["refused-input"];
        continue;
      }
      TOutputOptions output;
      presets::BuildOutputOptions(choices, source, output, {outputs, nullptr});
      output.Duration = 3000; // a runaway time line writes 3 s at most
      if (zorvex->SetTaskOutput(index, output.FileName, &output)) {
        task_outputs.push_back(output.FileName);
      } else {
        EXPECT_FALSE(zorvex->LastErrorMessage.empty());
        ++figures["refused-output"];
        EXPECT_TRUE(zorvex->RemoveTask(index)); // the last task: the others keep their index
      }
    }
    const int tasks = zorvex->TaskCount();
    if (tasks > 0) {
      const BatchEnd end = run_batch(*zorvex, log, 2, limit, file.name);
      figures["stopped-at-time-limit"] += end == BatchEnd::after_stop;
      for (const Ending &e : check_endings(log.take(), tasks, file.name)) {
        if (e.finished) {
          // A finished run that encoded something leaves a file that opens
          // again. One that found nothing to decode may leave a bare header
          // that does not (an MP3 without frames).
          ++figures["finished"];
          const TFFmpeg *task = zorvex->Task(e.index);
          ASSERT_NE(task, nullptr);
          if (task->video_bytes + task->audio_bytes == 0) {
            ++figures["finished-nothing-encoded"];
            continue;
          }
          const std::string &path = task_outputs[static_cast<std::size_t>(e.index)];
          bool opens = false;
          try {
            opens = fs::exists(path) && !test::probe_file(path).streams.empty();
          } catch (const std::exception &error) {
            ADD_FAILURE() << path << ": " << error.what();
          }
          EXPECT_TRUE(opens) << path;
          figures["finished-outputs-open"] += opens;
        } else if (e.failed) {
          ++figures["failed-with-message"];
        } else {
          ++figures["stopped"];
        }
      }
    }
    zorvex->ClearTasks();
    log.take();
    const bool touched = !(FileStamp::of(file.path) == before);
    EXPECT_FALSE(touched) << "the input was written";
    figures["inputs-touched"] += touched;
    for (const auto &entry : fs::directory_iterator(outputs))
      fs::remove(entry.path());
  }
  figures["hangs"] = 0; // a hang ends the program before this line
}

// ---- Findings of the fuzz targets -----------------------------------------------------
// Each test makes, in code, a small input that showed one finding, and
// checks the behaviour the fix brought.

class FuzzFinding : public RobustnessTest {};

// Frame sizes whose width x height does not fit 32 bits: the product of the
// first two wraps to exactly zero.
struct HugeSize {
  int32_t width, height;
};
constexpr HugeSize huge_sizes[] = {{65536, 65536}, {131072, 32768}, {46342, 46342}};

void put_le32(std::string &bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Makes an AVI clip's video claim the size and a codec no decoder knows, so
// that opening it keeps the claimed size.
void claim_unknown_video(const std::string &path, int32_t width, int32_t height) {
  std::string bytes = read_bytes(path);
  const std::size_t avih = bytes.find("avih"), strh = bytes.find("strh"), strf = bytes.find("strf");
  ASSERT_NE(avih, std::string::npos);
  ASSERT_NE(strh, std::string::npos);
  ASSERT_NE(strf, std::string::npos);
  put_le32(bytes, avih + 8 + 32, static_cast<uint32_t>(width));
  put_le32(bytes, avih + 8 + 36, static_cast<uint32_t>(height));
  bytes.replace(strh + 8 + 4, 4, "ZZZZ"); // the stream's handler
  put_le32(bytes, strf + 8 + 4, static_cast<uint32_t>(width));
  put_le32(bytes, strf + 8 + 8, static_cast<uint32_t>(height));
  bytes.replace(strf + 8 + 16, 4, "ZZZZ"); // the picture's compression
  write_bytes(path, bytes);
}

// Found by engine_media_fuzzer: a damaged AVI header claiming a picture of
// 1107300369 x 16786928. Opening the input multiplied width and height in
// 32 bits to test for a zero size (signed overflow); a product that wrapped
// to zero took the "no size" branch and gave 4:3 instead of width / height.
TEST_F(FuzzFinding, InputFrameSizeBeyond32BitsKeepsItsAspect) {
  for (const HugeSize &size : huge_sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const std::string path = dir.file("huge" + std::to_string(size.width) + ".avi");
    video_clip(path, 5);
    claim_unknown_video(path, size.width, size.height);
    const int index = zorvex->AddTask(path);
    ASSERT_GE(index, 0) << zorvex->LastErrorMessage;
    const VideoSettings &video = zorvex->Task(index)->settings.video;
    ASSERT_EQ(video.width, size.width);
    ASSERT_EQ(video.height, size.height);
    EXPECT_FLOAT_EQ(video.aspect_ratio, float(double(size.width) / size.height));
  }
}

// Found by ext_options_fuzzer: output option s=644444444x48. Creating the
// output's video stream multiplied width and height in 32 bits to test for a
// zero size (signed overflow); a product that wrapped to zero gave the
// sample aspect of a 4:3 picture instead of the one asked for.
TEST_F(FuzzFinding, OutputFrameSizeBeyond32BitsIsRefused) {
  // Such sizes overflowed the sample aspect's arithmetic; no encoder takes
  // them, so the frame size option now refuses them before any use.
  const std::string clip = video_clip(dir.file("clip.avi"), 5).path;
  for (const HugeSize &size : huge_sizes) {
    const std::string text = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(text);
    const int index = zorvex->AddTask(clip);
    ASSERT_GE(index, 0) << zorvex->LastErrorMessage;
    TOutputOptions options;
    options.FrameSize = text;
    options.FrameAspectRatio = "1:1";
    EXPECT_FALSE(zorvex->SetTaskOutput(index, dir.file(text + ".avi"), &options));
    EXPECT_EQ(zorvex->LastErrorMessage, "Incorrect frame size");
    EXPECT_FALSE(fs::exists(dir.file(text + ".avi.partial")));
  }
}

// Found by engine_media_fuzzer: damaged MP2 audio in MPEG-TS whose frames
// switch between one and two channels (as broadcasts do between mono and
// stereo programmes). The engine set its resampler up for the first
// decoded frame and handed it later frames of another layout: with fewer
// channels than the first, swr_convert read plane pointers past the frame's
// list of planes and the process died (SEGV in libswresample).
// Here: stereo and mono streams taking turns in one MP2 file, converted to
// WAV and to AAC.
TEST_F(FuzzFinding, AudioWhoseChannelCountChangesMidStream) {
  std::string joined;
  double seconds = 0; // of the joined parts, whole MP2 frames each
  for (int channels : {2, 1, 2, 1}) {
    test::ClipSpec part;
    part.path = dir.file("part" + std::to_string(channels) + ".mp2");
    part.container = "mp2";
    part.audio_codec = "mp2";
    part.video_codec.clear();
    part.subtitle_codec.clear();
    part.channels = channels;
    part.seconds = 0.5;
    test::write_clip(part);
    joined += read_bytes(part.path);
    const test::AudioSummary written = test::read_audio(part.path);
    seconds += double(written.samples) / written.sample_rate;
  }
  const std::string input = dir.file("switching.mp2");
  write_bytes(input, joined);
  const std::vector<std::string> outputs = {dir.file("out.wav"), dir.file("out.aac")};
  for (const std::string &output : outputs)
    add(input, output);
  ASSERT_EQ(run_batch(*zorvex, log, 1, sanitized_build ? 120s : 60s, "the switching audio"),
            BatchEnd::in_time);
  const std::vector<Ending> endings = check_endings(log.take(), 2, "the switching audio");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    ASSERT_TRUE(endings[i].finished) << endings[i].message;
    const test::AudioSummary audio = test::read_audio(outputs[i]);
    EXPECT_EQ(audio.channels, 2); // the first frame's layout
    // All of it, give or take the AAC encoder's delay and last frame.
    EXPECT_NEAR(double(audio.samples) / audio.sample_rate, seconds, 0.06);
    EXPECT_NEAR(audio.dominant_hz, 440.0, 20.0);
  }
}

// ---- Faults during a run --------------------------------------------------------------

// A folder that refuses new files, for root too: the permission bits stop
// other users, the immutable attribute stops root. Undone on destruction.
class ReadOnlyFolder {
public:
  explicit ReadOnlyFolder(const std::string &path) : path_(path) {}
  ReadOnlyFolder(const ReadOnlyFolder &) = delete;
  ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
  ~ReadOnlyFolder() {
    if (immutable_) set_immutable(false);
    ::chmod(path_.c_str(), 0755);
  }
  // False when the folder cannot be made read-only for this process.
  bool apply() {
    ::chmod(path_.c_str(), 0555);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
    return ::geteuid() != 0 || immutable_;
  }

private:
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool immutable_ = false;
};

// The process may write no file beyond `bytes`: a disk that fills up, with
// the signal such a write raises ignored. Undone on destruction.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = nullptr;
};

// A batch of three tasks on one worker in which the middle one meets a
// fault; the first and the last must not notice.
class FaultTest : public RobustnessTest {
protected:
  static constexpr int fault_frame = 8;
  static constexpr int frames = 50;

  void SetUp() override {
    RobustnessTest::SetUp();
    if (HasFatalFailure()) return;
    figures = std::make_unique<Figures>(
        std::string("fault-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    zorvex->OnLog = [this](int32_t, TLogLevel level, const std::string &message) {
      std::lock_guard hold(errors_mutex);
      if (level <= llError) errors.push_back(message);
    };
    fs::create_directories(dir.file("in"));
    fs::create_directories(dir.file("out"));
    for (int i = 0; i < 3; ++i)
      inputs.push_back(
          video_clip(dir.file("in/clip" + std::to_string(i) + ".ts"), frames, 320, 240).path);
  }

  // The middle task's fault, run on its worker when it reaches fault_frame.
  void on_fault_frame(std::function<void()> fault) {
    zorvex->OnCustomHook = [this, fault = std::move(fault)](int32_t index, TBitmap &, int32_t frame,
                                                            int64_t, bool &, bool &) {
      if (index == 1 && frame == fault_frame && !fault_done.exchange(true)) fault();
    };
  }

  // Adds the three tasks; the middle one writes to middle_output and runs
  // the custom hook.
  void add_batch(const std::string &middle_output, TOutputOptions middle = {}) {
    outputs = {dir.file("out/first.avi"), middle_output, dir.file("out/last.avi")};
    middle.CustomHook = true;
    for (int i = 0; i < 3; ++i)
      add(inputs[i], outputs[i], i == 1 ? middle : TOutputOptions{});
    for (const std::string &input : inputs)
      stamps.push_back(FileStamp::of(input));
  }

  // Runs the batch on one worker and checks that the first and last tasks
  // converted every frame; returns the middle task's ending.
  Ending run_and_check_neighbours() {
    EXPECT_EQ(run_batch(*zorvex, log, 1, sanitized_build ? 120s : 60s, "the fault batch"),
              BatchEnd::in_time);
    const std::vector<Ending> endings = check_endings(log.take(), 3, "the fault batch");
    EXPECT_TRUE(fault_done) << "the fault was never injected";
    (*figures)["faults-injected"] = fault_done;
    for (int i : {0, 2}) {
      EXPECT_TRUE(endings[i].finished) << i << ": " << endings[i].message;
      const bool complete = test::read_video_marks(outputs[i]) == test::sequence(frames);
      EXPECT_TRUE(complete) << i;
      (*figures)["other-tasks-complete"] += endings[i].finished && complete;
    }
    const Ending &middle = endings[1];
    (*figures)["faulted-task-finished"] = middle.finished;
    (*figures)["faulted-task-failed-with-message"] = middle.failed && !middle.message.empty();
    std::printf("[ending] %s, %s: %s\n", middle.finished ? "finished" : "not finished",
                middle.failed ? "failed" : "not failed", middle.message.c_str());
    return middle;
  }

  // No input was written by the converter (one the fault itself changed is
  // compared with its state right after the fault).
  void check_inputs_untouched() {
    (*figures)["inputs-touched"] = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const bool same = FileStamp::of(inputs[i]) == stamps[i];
      EXPECT_TRUE(same) << inputs[i];
      (*figures)["inputs-touched"] += !same;
    }
  }

  // Whether an error line of the log holds the text.
  bool logged_error(const std::string &text) {
    std::lock_guard hold(errors_mutex);
    for (const std::string &line : errors)
      if (line.find(text) != std::string::npos) return true;
    ADD_FAILURE() << "no error line with " << text << " among " << errors.size();
    return false;
  }

  std::vector<std::string> inputs, outputs;
  std::vector<FileStamp> stamps;
  std::atomic<bool> fault_done{false};
  std::mutex errors_mutex;
  std::vector<std::string> errors; // guarded by errors_mutex
  std::unique_ptr<Figures> figures;
};

// The disk fills up while the middle task writes: it fails, naming the step
// that could not write, and the others finish. With TAVELO_FULL_DISK_DIR the
// middle task writes to that (small) file system; otherwise a file size
// limit of 256 KiB plays the full disk.
TEST_F(FaultTest, FullDiskFailsTheTaskAndTheBatchGoesOn) {
  const std::string small_disk = environment("TAVELO_FULL_DISK_DIR");
  std::string middle = dir.file("out/middle.avi");
  if (!small_disk.empty()) middle = (fs::path(small_disk) / "middle.avi").string();
  TOutputOptions options;
  options.FrameSize = "640x480";
  options.ExtOptions = "qscale=1"; // megabytes for two seconds: more than the disk takes
  add_batch(middle, options);
  on_fault_frame([] {}); // only marks that the middle task ran
  Ending ending;
  {
    std::unique_ptr<FileSizeLimit> limit;
    if (small_disk.empty()) limit = std::make_unique<FileSizeLimit>(256 * 1024);
    ending = run_and_check_neighbours();
  }
  EXPECT_TRUE(ending.failed);
  EXPECT_FALSE(ending.finished);
  EXPECT_TRUE(ending.message.starts_with("av_interleaved_write_frame()") ||
              ending.message.starts_with("Could not write output file"))
      << ending.message;
  check_inputs_untouched();
  if (!small_disk.empty()) fs::remove(middle);
}

// The output folder disappears while the middle task writes one file per
// picture: the next picture cannot be written and the task fails; the
// library's log line names the picture.
TEST_F(FaultTest, OutputFolderRemovedFailsAnImageSequence) {
  fs::create_directories(dir.file("out/frames"));
  add_batch(dir.file("out/frames/img%03d.png"));
  on_fault_frame([this] { fs::remove_all(dir.file("out/frames")); });
  const Ending ending = run_and_check_neighbours();
  EXPECT_TRUE(ending.failed);
  EXPECT_TRUE(ending.message.starts_with("av_interleaved_write_frame(): I/O error"))
      << ending.message;
  EXPECT_TRUE(logged_error("out/frames/img0"));
  check_inputs_untouched();
}

// The same with a single output file: Linux keeps the open file, so the
// task writes on into the removed folder and ends normally; nothing breaks.
TEST_F(FaultTest, OutputFolderRemovedUnderAnOpenFile) {
  fs::create_directories(dir.file("out/gone"));
  add_batch(dir.file("out/gone/middle.avi"));
  on_fault_frame([this] { fs::remove_all(dir.file("out/gone")); });
  const Ending ending = run_and_check_neighbours();
  EXPECT_TRUE(ending.finished || (ending.failed && !ending.message.empty())) << ending.message;
  EXPECT_FALSE(fs::exists(dir.file("out/gone")));
  check_inputs_untouched();
}

// The output folder becomes read-only while the middle task writes one file
// per picture: the task fails, naming the picture it could not write.
TEST_F(FaultTest, OutputFolderMadeReadOnlyFailsAnImageSequence) {
  fs::create_directories(dir.file("out/frames"));
  ReadOnlyFolder read_only(dir.file("out/frames"));
  {
    // Whether this process can make a folder read-only at all.
    fs::create_directories(dir.file("probe"));
    ReadOnlyFolder probe(dir.file("probe"));
    if (!probe.apply()) GTEST_SKIP() << "no way to make a folder read-only for root here";
  }
  add_batch(dir.file("out/frames/img%03d.png"));
  std::atomic<bool> applied{false};
  on_fault_frame([&] { applied = read_only.apply(); });
  const Ending ending = run_and_check_neighbours();
  EXPECT_TRUE(applied);
  EXPECT_TRUE(ending.failed);
  EXPECT_TRUE(ending.message.starts_with("av_interleaved_write_frame(): I/O error"))
      << ending.message;
  EXPECT_TRUE(logged_error("out/frames/img0"));
  check_inputs_untouched();
}

// The input disappears while the middle task reads it: the open file stays
// readable, the task converts all of it and the input is not brought back.
TEST_F(FaultTest, InputDeletedMidRun) {
  add_batch(dir.file("out/middle.avi"));
  on_fault_frame([this] {
    fs::remove(inputs[1]);
    stamps[1] = FileStamp::of(inputs[1]);
  });
  const Ending ending = run_and_check_neighbours();
  EXPECT_TRUE(ending.finished || (ending.failed && !ending.message.empty())) << ending.message;
  EXPECT_FALSE(fs::exists(inputs[1]));
  check_inputs_untouched();
}

// The input is cut to a third while the middle task reads it: the task ends
// with what it had (or fails with a reason), and keeps the pictures it read.
TEST_F(FaultTest, InputTruncatedMidRun) {
  add_batch(dir.file("out/middle.avi"));
  on_fault_frame([this] {
    fs::resize_file(inputs[1], fs::file_size(inputs[1]) / 3);
    stamps[1] = FileStamp::of(inputs[1]);
  });
  const Ending ending = run_and_check_neighbours();
  ASSERT_TRUE(ending.finished || (ending.failed && !ending.message.empty())) << ending.message;
  if (ending.finished) {
    const std::vector<int> marks = test::read_video_marks(outputs[1]);
    ASSERT_GE(marks.size(), std::size_t{fault_frame});
    EXPECT_LT(marks.size(), std::size_t{frames});
    for (int i = 0; i < fault_frame; ++i)
      EXPECT_EQ(marks[i], i);
  }
  check_inputs_untouched();
}

// ---- Load --------------------------------------------------------------------------------

// A long batch on two workers: every task ends once, finished, and every
// output holds all the pictures of its input.
TEST_F(RobustnessTest, LongBatchOnTwoWorkers) {
  const int count = full_run() ? 100 : 16;
  constexpr int frames = 8;
  const std::string clip = video_clip(dir.file("clip.avi"), frames).path;
  std::vector<std::string> inputs, outputs;
  for (int i = 0; i < count; ++i) {
    inputs.push_back(dir.file("in" + std::to_string(i) + ".avi"));
    fs::copy_file(clip, inputs.back());
    outputs.push_back(dir.file("out" + std::to_string(i) + ".avi"));
    add(inputs.back(), outputs.back());
  }
  std::vector<FileStamp> stamps;
  for (const std::string &input : inputs)
    stamps.push_back(FileStamp::of(input));
  Figures figures("long-batch");
  const int threads_before = baseline_thread_count();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_batch(*zorvex, log, 2, sanitized_build ? 600s : 180s, "the long batch"),
            BatchEnd::in_time);
  figures["milliseconds"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
  figures["tasks"] = count;
  int complete = 0, touched = 0;
  for (const Ending &e : check_endings(log.take(), count, "the long batch")) {
    EXPECT_TRUE(e.finished) << e.index << ": " << e.message;
    complete += e.finished && test::read_video_marks(outputs[e.index]) == test::sequence(frames);
    touched += !(FileStamp::of(inputs[e.index]) == stamps[e.index]);
  }
  EXPECT_EQ(complete, count);
  EXPECT_EQ(touched, 0);
  figures["complete-outputs"] = complete;
  figures["inputs-touched"] = touched;
  figures["threads-left"] = settled_thread_count(threads_before) - threads_before;
  EXPECT_LE(figures["threads-left"], 0);
}

// Random pause, resume and stop calls while batches of three run on two
// workers: every run ends in time, every task ends once, a finished task's
// output is complete. The calls fall at random moments within the time an
// undisturbed batch takes, measured first, so that they meet running tasks
// whatever the speed of the build.
TEST_F(RobustnessTest, RandomStopPauseAndResume) {
  const int runs = full_run() ? 200 : 16;
  constexpr int frames = 30;
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i)
    inputs.push_back(
        video_clip(dir.file("in" + std::to_string(i) + ".avi"), frames, 240, 180).path);
  std::vector<FileStamp> stamps;
  for (const std::string &input : inputs)
    stamps.push_back(FileStamp::of(input));
  auto add_batch = [&] {
    std::vector<std::string> outputs;
    for (int i = 0; i < 3; ++i) {
      outputs.push_back(dir.file("out" + std::to_string(i) + ".avi"));
      add(inputs[i], outputs.back());
    }
    return outputs;
  };
  Figures figures("stop-pause-resume");
  std::vector<long long> undisturbed_ms; // the median of three batches is the window
  for (int i = 0; i < 3; ++i) {
    add_batch();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_batch(*zorvex, log, 2, 60s, "an undisturbed batch"), BatchEnd::in_time);
    undisturbed_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
    log.take();
    zorvex->ClearTasks();
  }
  std::sort(undisturbed_ms.begin(), undisturbed_ms.end());
  const long long batch_ms = std::max<long long>(1, undisturbed_ms[1]);
  figures["undisturbed-batch-milliseconds"] = batch_ms;

  std::mt19937 random(20240601);
  std::uniform_int_distribution<long long> moment_ms(0, batch_ms * 6 / 5);
  std::uniform_int_distribution<int> action(0, 5), actions(1, 6);
  for (int run = 0; run < runs; ++run) {
    const std::string what = "run " + std::to_string(run);
    const std::vector<std::string> outputs = add_batch();
    std::vector<long long> moments(static_cast<std::size_t>(actions(random)));
    for (long long &moment : moments)
      moment = moment_ms(random);
    std::sort(moments.begin(), moments.end());
    const auto started = std::chrono::steady_clock::now();
    zorvex->StartTasks(2);
    std::string script;
    for (long long moment : moments) {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(moment));
      switch (action(random)) {
      case 0:
      case 1:
        zorvex->PauseTasks();
        script += 'p';
        break;
      case 2:
      case 3:
        zorvex->ResumeTasks();
        script += 'r';
        break;
      case 4:
        zorvex->StopTasks();
        script += 's';
        break;
      default:
        script += '-';
        break;
      }
    }
    zorvex->ResumeTasks();
    ++figures["runs"];
    figures["actions"] += static_cast<long long>(script.size());
    if (!log.wait_for_batch_end(sanitized_build ? 60s : 20s)) {
      ++figures["stopped-at-time-limit"];
      zorvex->StopTasks();
      if (!log.wait_for_batch_end(15s)) {
        std::fprintf(stderr, "HANG: %s (%s) did not end after the stop\n", what.c_str(),
                     script.c_str());
        std::_Exit(86);
      }
    }
    for (const Ending &e : check_endings(log.take(), 3, what + " " + script)) {
      if (e.finished) {
        ++figures["finished"];
        EXPECT_EQ(test::read_video_marks(outputs[e.index]), test::sequence(frames))
            << what << " " << script;
      } else {
        ++figures[e.failed ? "failed" : "stopped"];
        EXPECT_FALSE(e.failed) << what << " " << script << ": " << e.message;
      }
    }
    zorvex->ClearTasks();
    for (const std::string &output : outputs)
      fs::remove(output);
  }
  int touched = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    touched += !(FileStamp::of(inputs[i]) == stamps[i]);
  EXPECT_EQ(touched, 0);
  figures["inputs-touched"] = touched;
}

// Destroying the component leaves no thread behind: not the workers of the
// tasks that ran, nor those of tasks stopped before they started, nor those
// of tasks still running or paused when it went.
TEST_F(RobustnessTest, NoThreadOutlivesTheComponent) {
  const std::string clip = video_clip(dir.file("clip.avi"), 40).path;
  zorvex.reset();
  const int before = baseline_thread_count();
  Figures figures("threads");
  figures["before"] = before;
  for (int round = 0; round < 3; ++round) {
    EndingLog endings;
    auto component = std::make_unique<TZorvex>();
    ASSERT_TRUE(component->LoadLibraries("", true));
    endings.attach(*component);
    for (int i = 0; i < 5; ++i) {
      const int index = component->AddTask(clip);
      ASSERT_GE(index, 0);
      TOutputOptions options;
      ASSERT_TRUE(component->SetTaskOutput(
          index, dir.file("out" + std::to_string(round) + std::to_string(i) + ".avi"), &options));
    }
    component->StartTasks(2);
    if (round == 0) {
      ASSERT_TRUE(endings.wait_for_batch_end(sanitized_build ? 120s : 60s));
    } else {
      std::this_thread::sleep_for(50ms);
      if (round == 2)
        component->PauseTasks();
      else
        component->StopTasks();
    }
    component.reset(); // round 2: destroyed with paused workers
    const int after = settled_thread_count(before);
    figures["after-round-" + std::to_string(round)] = after;
    EXPECT_EQ(after, before) << "round " << round;
  }
}

// The resident memory of a process that runs one batch after another levels
// off: after two rounds to warm up, it grows by less than 4 MiB over the rest.
TEST_F(RobustnessTest, ResidentMemoryDoesNotGrowFromBatchToBatch) {
  if (sanitized_build) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
  const int rounds = full_run() ? 20 : 6;
  test::ClipSpec spec = test::avi_mpeg4(dir.file("clip.avi"));
  spec.width = 160;
  spec.height = 120;
  spec.frames = 12;
  spec.seconds = 0.5;
  test::write_clip(spec);
  Figures figures("resident-memory");
  long long warm = 0, last = 0, peak = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 6; ++i)
      add(spec.path, dir.file("out" + std::to_string(i) + ".avi"));
    ASSERT_EQ(run_batch(*zorvex, log, 2, 60s, "a memory round"), BatchEnd::in_time);
    for (const Ending &e : check_endings(log.take(), 6, "a memory round"))
      EXPECT_TRUE(e.finished) << e.message;
    zorvex->ClearTasks();
    ::malloc_trim(0);
    last = resident_kib();
    peak = std::max(peak, last);
    if (round == 1) warm = last;
  }
  figures["rounds"] = rounds;
  figures["kib-after-warm-up"] = warm;
  figures["kib-at-end"] = last;
  figures["kib-peak"] = peak;
  figures["kib-growth"] = last - warm;
  EXPECT_LT(last - warm, 4096) << "from " << warm << " KiB to " << last << " KiB";
}

} // namespace
