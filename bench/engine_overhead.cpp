// What the engine costs on top of the codec work.
//
// Each workload is done twice: by the engine, the way a task runs it, and by
// the bare converter (bare_converter.h), written with the media libraries
// alone, doing the same work (the same decoders, resampler, scaler, encoders
// with the engine's settings, and muxer). The two are run alternately, several rounds; the
// program prints the median wall-clock and CPU time of each and the ratio
// engine / minimal, and checks that both wrote the same packets.
//
//   engine_overhead [--rounds=N] [--only=audio|remux|video] [--side=engine|minimal]
//                   [--inputs=DIR] [--keep]
//
// --side runs one side only, without comparison (for a profiler); --inputs
// keeps the input clips in DIR and reuses those already there (a profiler
// need not watch them being made); --keep leaves the folder of outputs in
// place.
#include "bare_converter.h"
#include "engine/engine.h"
#include "media_digest.h"
#include "support/media_generator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tavelo;
using bench::compare;
using bench::FileSummary;
using bench::print_summary;
using bench::summarize;

// ---------------------------------------------------------------------------
// The minimal side: the bare converter, linked with the libraries.

void minimal_convert(const std::string &input, const std::string &output,
                     bench::bare::Settings settings) {
  settings.input = input;
  settings.output = output;
  bench::bare::convert(settings);
}

// ---------------------------------------------------------------------------
// The engine, the way a task runs it.

using OptionList = std::vector<std::pair<std::string, std::string>>;

void engine_convert(const std::string &input, const std::string &output,
                    const OptionList &options) {
  RIveruzUVazud engine;
  engine.prepare_task();
  if (!engine.open_input_file(input)) throw std::runtime_error("engine: " + engine.last_error);
  for (const auto &[name, value] : options)
    engine.set_option(name, value);
  if (!engine.open_output_file(output)) throw std::runtime_error("engine: " + engine.last_error);
  engine.start_task(false, tpNormal);
  if (!engine.finished) throw std::runtime_error("engine: " + engine.error_message);
}

// ---------------------------------------------------------------------------
// Timing

struct Times {
  std::vector<double> wall_ms, cpu_ms;
};

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void time_once(const std::function<void()> &run, Times &times) {
  const double cpu = cpu_now_ms();
  const auto wall = std::chrono::steady_clock::now();
  run();
  times.wall_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count());
  times.cpu_ms.push_back(cpu_now_ms() - cpu);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Workload {
  std::string name;
  std::string title;
  int rounds = 0;
  std::string engine_output, minimal_output;
  std::function<void()> engine, minimal;

  Workload(std::string name, std::string title, int rounds, std::string engine_output,
           std::string minimal_output)
      : name(std::move(name)), title(std::move(title)), rounds(rounds),
        engine_output(std::move(engine_output)), minimal_output(std::move(minimal_output)) {}
};

struct Result {
  std::string name;
  double engine_wall = 0, minimal_wall = 0, engine_cpu = 0, minimal_cpu = 0;
  double paired_cpu = 0; // median of the rounds' CPU ratios
  std::string equivalence;
};

// One warm-up run of each side (not timed), then rounds that alternate
// which side goes first, so that neither always meets a warm or a cold cache.
Result measure(const Workload &w) {
  std::printf("\n%s  [%s]\n", w.title.c_str(), w.name.c_str());
  w.engine();
  w.minimal();
  const FileSummary e = summarize(w.engine_output), m = summarize(w.minimal_output);
  print_summary("engine", e);
  print_summary("minimal", m);
  Result r;
  r.name = w.name;
  r.equivalence = compare(e, m);
  std::printf("    outputs: %s\n", r.equivalence.c_str());

  Times engine, minimal;
  for (int i = 0; i < w.rounds; ++i) {
    if (i % 2 == 0) {
      time_once(w.engine, engine);
      time_once(w.minimal, minimal);
    } else {
      time_once(w.minimal, minimal);
      time_once(w.engine, engine);
    }
  }
  r.engine_wall = median(engine.wall_ms);
  r.minimal_wall = median(minimal.wall_ms);
  r.engine_cpu = median(engine.cpu_ms);
  r.minimal_cpu = median(minimal.cpu_ms);
  // The rounds are pairs run back to back: the median of the pairs' ratios
  // is less moved by a machine whose load changes during the run.
  std::vector<double> paired;
  for (int i = 0; i < w.rounds; ++i)
    paired.push_back(engine.cpu_ms[i] / minimal.cpu_ms[i]);
  r.paired_cpu = median(paired);
  auto line = [](const char *side, const std::vector<double> &cpu,
                 const std::vector<double> &wall) {
    auto [c_lo, c_hi] = std::minmax_element(cpu.begin(), cpu.end());
    auto [w_lo, w_hi] = std::minmax_element(wall.begin(), wall.end());
    std::printf("      %-8s %9.2f (%8.2f..%8.2f)  %9.2f (%8.2f..%8.2f)\n", side, median(cpu), *c_lo,
                *c_hi, median(wall), *w_lo, *w_hi);
  };
  std::printf("    %d rounds; ms: CPU median (min..max)       wall median (min..max)\n", w.rounds);
  line("engine", engine.cpu_ms, engine.wall_ms);
  line("minimal", minimal.cpu_ms, minimal.wall_ms);
  std::printf("      engine/minimal: CPU %.3f (paired %.3f), wall %.3f\n",
              r.engine_cpu / r.minimal_cpu, r.paired_cpu, r.engine_wall / r.minimal_wall);
  std::fflush(stdout);
  return r;
}

// For a profiler: one side of the workload, rounds times, no comparison.
void run_side(const Workload &w, const std::string &side) {
  const std::function<void()> &run = side == "engine" ? w.engine : w.minimal;
  Times times;
  for (int i = 0; i < w.rounds; ++i)
    time_once(run, times);
  std::printf("%s %s: median wall %.2f ms, cpu %.2f ms over %d runs\n", w.name.c_str(),
              side.c_str(), median(times.wall_ms), median(times.cpu_ms), w.rounds);
}

// A fresh folder under the system's temporary folder.
class ScratchDir {
public:
  explicit ScratchDir(bool keep) : keep_(keep) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavelo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
  bool keep_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(int argc, char **argv) {
  int rounds = 0;
  std::string only, side;
  bool keep = false;
  std::string inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::atoi(arg.c_str() + 9);
    else if (arg.rfind("--only=", 0) == 0)
      only = arg.substr(7);
    else if (arg.rfind("--side=", 0) == 0)
      side = arg.substr(7);
    else if (arg.rfind("--inputs=", 0) == 0)
      inputs = arg.substr(9);
    else if (arg == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--rounds=N] [--only=audio|remux|video] [--side=engine|minimal] "
                   "[--inputs=DIR] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!binding::load_media_libraries("", true)) {
    std::fprintf(stderr, "%s\n", binding::media_libraries_error().c_str());
    return 1;
  }
  lav::av_log_set_level(AV_LOG_ERROR);
  std::printf("%s", binding::describe_bound_libraries().c_str());

  ScratchDir dir(keep);
  if (keep) std::printf("files in %s\n", dir.path().c_str());
  if (!inputs.empty()) std::filesystem::create_directories(inputs);
  auto input_file = [&](const std::string &name) {
    return inputs.empty() ? dir.file(name) : (std::filesystem::path(inputs) / name).string();
  };

  // The inputs.
  test::ClipSpec wav = test::wav_pcm(input_file("tone.wav"));
  wav.seconds = 45;
  test::ClipSpec mkv = test::mkv_h264(input_file("remux.mkv"));
  mkv.audio_codec = "aac";
  mkv.width = 640;
  mkv.height = 360;
  mkv.frames = 375; // 15 s
  mkv.seconds = 15;
  test::ClipSpec hd = test::mkv_h264(input_file("hd.mkv"));
  hd.audio_codec = "aac";
  hd.width = 1280;
  hd.height = 720;
  hd.frames = 100; // 4 s
  hd.seconds = 4;
  for (const test::ClipSpec *spec : {&wav, &mkv, &hd})
    if (std::string missing = test::missing_encoder(*spec); !missing.empty())
      throw std::runtime_error("the libraries lack the encoder " + missing);
  for (const char *name : {"mp2", "mpeg4"})
    if (!lav::avcodec_find_encoder_by_name(name))
      throw std::runtime_error(std::string("the libraries lack the encoder ") + name);
  const auto start = std::chrono::steady_clock::now();
  for (const test::ClipSpec *spec : {&wav, &mkv, &hd})
    if (only.empty() || (spec == &wav && only == "audio") || (spec == &mkv && only == "remux") ||
        (spec == &hd && only == "video"))
      if (inputs.empty() || !std::filesystem::exists(spec->path)) test::write_clip(*spec);
  std::printf("inputs written in %.1f s\n", seconds_since(start));

  std::vector<Workload> workloads;
  {
    Workload w{"audio", "45 s WAV 44.1 kHz stereo s16 -> MP2 48 kHz", rounds ? rounds : 11,
               dir.file("audio-engine.mp2"), dir.file("audio-minimal.mp2")};
    w.engine = [in = wav.path, out = w.engine_output] {
      engine_convert(in, out, {{"ar", "48000"}});
    };
    w.minimal = [in = wav.path, out = w.minimal_output] {
      bench::bare::Settings settings;
      settings.audio.codec = "mp2";
      settings.sample_rate = 48000;
      minimal_convert(in, out, settings);
    };
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"remux", "15 s MKV H.264 640x360 + AAC -> MP4, stream copy", rounds ? rounds : 31,
               dir.file("remux-engine.mp4"), dir.file("remux-minimal.mp4")};
    w.engine = [in = mkv.path, out = w.engine_output] {
      engine_convert(in, out, {{"vcodec", "copy"}, {"acodec", "copy"}});
    };
    w.minimal = [in = mkv.path, out = w.minimal_output] {
      bench::bare::Settings settings;
      settings.video.codec = settings.audio.codec = "copy";
      minimal_convert(in, out, settings);
    };
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"video", "4 s MKV H.264 1280x720 + AAC -> AVI MPEG-4 320x240 + MP2",
               rounds ? rounds : 9, dir.file("video-engine.avi"), dir.file("video-minimal.avi")};
    w.engine = [in = hd.path, out = w.engine_output] {
      engine_convert(in, out, {{"s", "320x240"}, {"vcodec", "mpeg4"}, {"acodec", "mp2"}});
    };
    w.minimal = [in = hd.path, out = w.minimal_output] {
      bench::bare::Settings settings;
      settings.video.codec = "mpeg4";
      settings.audio.codec = "mp2";
      settings.size = "320x240";
      minimal_convert(in, out, settings);
    };
    workloads.push_back(std::move(w));
  }

  std::vector<Result> results;
  for (const Workload &w : workloads) {
    if (!only.empty() && w.name != only) continue;
    if (!side.empty())
      run_side(w, side);
    else
      results.push_back(measure(w));
  }
  if (results.empty()) return 0;

  bool all_equivalent = true;
  std::printf("\nmedians in ms; ratio = engine / minimal (CPU time is the measure; wall time "
              "follows the machine's load)\n");
  std::printf("%-6s %10s %11s %9s %7s  %10s %11s %6s  %s\n", "", "engine CPU", "minimal CPU",
              "CPU ratio", "paired", "engine wall", "minimal wall", "ratio", "outputs");
  for (const Result &r : results) {
    std::printf("%-6s %10.2f %11.2f %9.3f %7.3f  %10.2f %11.2f %6.3f  %s\n", r.name.c_str(),
                r.engine_cpu, r.minimal_cpu, r.engine_cpu / r.minimal_cpu, r.paired_cpu,
                r.engine_wall, r.minimal_wall, r.engine_wall / r.minimal_wall,
                r.equivalence.c_str());
    all_equivalent = all_equivalent && r.equivalence.rfind("DIFFERENT", 0) != 0;
  }
  return all_equivalent ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "engine_overhead: %s\n", e.what());
    return 1;
  }
}
