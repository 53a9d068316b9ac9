// tavelo-cli: converts files with the window's format presets, on the
// conversion component, and reports each file's progress and outcome.
#include "batch.h"
#include "command_line.h"
#include "demo_clip.h"
#include "progress_view.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using tavelo::TZorvex;
using namespace tavelo::cli;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int) { stop_signal = 1; }

// The first Ctrl-C (or SIGTERM) asks for a clean stop; the handler then
// resets itself, so a second one ends the program at once.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::string program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

bool prepare_output_dir(const std::string &folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && std::filesystem::is_directory(folder, ec)) return true;
  std::fprintf(stderr, "tavelo-cli: cannot use '%s' as output folder%s%s\n", folder.c_str(),
               ec ? ": " : "", ec ? ec.message().c_str() : "");
  return false;
}

// Writes the demo clip and puts it first in the list of files.
bool add_demo_clip(Settings &settings) {
  const std::filesystem::path folder = settings.output_dir.empty() ? "." : settings.output_dir;
  const std::string path = (folder / "tavelo-demo.avi").string();
  std::string error;
  if (!write_demo_clip(path, error)) {
    std::fprintf(stderr, "tavelo-cli: %s\n", error.c_str());
    return false;
  }
  std::printf("Wrote the demo clip %s\n", path.c_str());
  settings.files.insert(settings.files.begin(), path);
  return true;
}

// Shows progress until the batch has ended, stopping it on the first Ctrl-C.
void watch_batch(TZorvex &zorvex, BatchState &state, ProgressView &view) {
  bool stopping = false;
  for (;;) {
    const BatchState::Wait wait = state.wait(std::chrono::milliseconds(100));
    if (stop_signal && !stopping) {
      stopping = true;
      view.note("Stopping: finishing the outputs written so far (Ctrl-C again quits at once)");
      zorvex.StopTasks();
    }
    if (wait.changed) view.update(state.files(), state.take_log());
    if (wait.ended) return;
  }
}

int print_summary(const std::vector<FileEntry> &files, Clock::duration elapsed) {
  int done = 0, failed = 0, stopped = 0;
  for (const FileEntry &entry : files) {
    done += entry.state == FileState::done;
    failed += entry.state == FileState::failed;
    stopped += entry.state == FileState::stopped;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("\nSummary: %zu file%s in %.1f s: %d done, %d failed, %d stopped\n", files.size(),
              files.size() == 1 ? "" : "s", seconds, done, failed, stopped);
  for (const FileEntry &entry : files)
    std::printf("  %s\n", outcome_line(entry).c_str());
  std::fflush(stdout);
  if (failed > 0) return exit_failed;
  return stopped > 0 ? exit_stopped : exit_done;
}

int convert(Settings &settings) {
  if (!prepare_output_dir(settings.output_dir)) return exit_usage;
  BatchState state; // outlives the component, whose events use it
  TZorvex zorvex;
  if (!zorvex.LoadLibraries(program_folder() + "/LibAV", true)) {
    std::fprintf(stderr, "tavelo-cli: %s\n", zorvex.LastErrorMessage.c_str());
    return exit_usage;
  }
  zorvex.SetLogLevel(settings.log_level);
  zorvex.SetProgressInterval(250);
  if (settings.demo && !add_demo_clip(settings)) return exit_failed;
  attach_events(zorvex, settings, state);
  install_stop_handlers();
  const auto started = Clock::now();
  add_files(zorvex, settings, state);
  if (state.task_count() > 0)
    zorvex.StartTasks(settings.jobs);
  else
    state.mark_ended();
  ProgressView view(stdout);
  watch_batch(zorvex, state, view);
  view.finish();
  state.settle_outputs();
  return print_summary(state.files(), Clock::now() - started);
}

} // namespace

int main(int argc, char **argv) {
  ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (!parsed.settings) return parsed.exit_code;
  return convert(*parsed.settings);
}
