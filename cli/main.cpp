// tavelo-cli: converts files with the window's format presets, on the
// conversion component, and reports each file's progress and outcome.
#include "batch.h"
#include "command_line.h"
#include "demo_clip.h"
#include "journal_records.h"
#include "option_names.h"
#include "printable.h"
#include "progress_view.h"

#include "binding/media_libraries.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using tavelo::TZorvex;
using namespace tavelo::cli;
using Clock = std::chrono::steady_clock;

// How many stop signals have come. Two may arrive at once on two threads:
// the count tells which was first.
std::atomic<int> stop_signals_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

bool stop_requested() { return stop_signals_received.load() > 0; }

// The first Ctrl-C, SIGTERM or SIGHUP asks for a clean stop; a second one
// ends the program at once, as the signal does by default.
extern "C" void on_stop_signal(int number) {
  if (stop_signals_received.fetch_add(1) == 0) return;
  std::signal(number, SIG_DFL);
  std::raise(number); // delivered when the handler returns
}

// Installed first thing, with `restart` false: a system call that a stop
// signal interrupts then fails instead of going on, so that opening a FIFO
// no one writes to ends at once. Once the conversions start, interrupted
// calls go on (restart true): a worker's read must not fail.
void install_stop_handlers(bool restart) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restart ? SA_RESTART : 0;
  for (int number : stop_signals)
    sigaction(number, &action, nullptr);
}

// A write to a closed pipe (tavelo-cli ... | head) fails instead of ending
// the program; the line is lost and the conversions go on.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool prepare_output_dir(const std::string &folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec && std::filesystem::is_directory(folder, ec)) return true;
  std::fprintf(stderr, "tavelo-cli: cannot use '%s' as output folder%s%s\n",
               printable_name(folder).c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
  return false;
}

// Writes the demo clip and puts it first in the list of files.
bool add_demo_clip(Settings &settings) {
  const std::string path = free_demo_name(settings.output_dir);
  std::string error;
  if (!write_demo_clip(path, error)) {
    std::fprintf(stderr, "tavelo-cli: %s\n", printable_name(error).c_str());
    return false;
  }
  std::printf("Wrote the demo clip %s\n", printable_name(path).c_str());
  settings.files.insert(settings.files.begin(), path);
  return true;
}

// Shows progress until the batch has ended, stopping it on the first Ctrl-C.
void watch_batch(TZorvex &zorvex, BatchState &state, ProgressView &view) {
  bool stopping = false;
  for (;;) {
    const BatchState::Wait wait = state.wait(std::chrono::milliseconds(100));
    if (stop_requested() && !stopping) {
      stopping = true;
      view.note("Stopping: finishing the outputs written so far (Ctrl-C again quits at once)");
      zorvex.StopTasks();
    }
    if (wait.changed) view.update(state.files(), state.take_log());
    if (wait.ended) return;
  }
}

int print_summary(const std::vector<FileEntry> &files, Clock::duration elapsed) {
  int done = 0, failed = 0, stopped = 0, warned = 0;
  for (const FileEntry &entry : files) {
    done += entry.state == FileState::done;
    warned += entry.state == FileState::done && !entry.message.empty();
    failed += entry.state == FileState::failed;
    stopped += entry.state == FileState::stopped;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::string warnings =
      warned > 0 ? " (" + std::to_string(warned) + " with a warning)" : std::string();
  std::printf("\nSummary: %zu file%s in %.1f s: %d done%s, %d failed, %d stopped\n", files.size(),
              files.size() == 1 ? "" : "s", seconds, done, warnings.c_str(), failed, stopped);
  for (const FileEntry &entry : files)
    std::printf("  %s\n", outcome_line(entry).c_str());
  std::fflush(stdout);
  if (failed > 0) return exit_failed;
  return stopped > 0 ? exit_stopped : exit_done;
}

// Every engine option name is known to the engine or the libraries; the
// first unknown one is named.
bool option_names_known(const Settings &settings) {
  const std::pair<const char *, const std::vector<std::string> *> given[] = {
      {"--option", &settings.output_options}, {"--input-option", &settings.input_options}};
  for (const auto &[flag, lines] : given) {
    if (auto name = first_unknown_option(*lines)) {
      std::fprintf(stderr,
                   "tavelo-cli: %s: unknown option name '%s'\n"
                   "Run with --help for more information.\n",
                   flag, printable_name(*name).c_str());
      return false;
    }
  }
  return true;
}

// The files of the command line, or those a journal has still to convert;
// the journal when there is one. False after printing why not.
bool plan_batch(const Settings &settings, std::vector<PlannedFile> &files,
                std::unique_ptr<tavelo::queue::Journal> &journal) {
  if (!settings.resume.empty()) {
    journal = resume_journal(settings.resume, files);
    return journal != nullptr;
  }
  files = planned_files(settings);
  if (settings.journal.empty()) return true;
  journal = start_journal(settings.journal, files);
  return journal != nullptr;
}

int convert(Settings &settings) {
  BatchState state;                                // outlives the component, whose events use it
  std::unique_ptr<tavelo::queue::Journal> journal; // and so does the journal
  TZorvex zorvex;
  if (!zorvex.LoadLibraries(tavelo::binding::program_library_folder(), true)) {
    if (stop_requested()) return exit_stopped; // the signal cut the loading short
    std::fprintf(stderr, "tavelo-cli: %s\n", printable_name(zorvex.LastErrorMessage).c_str());
    return exit_usage;
  }
  if (!option_names_known(settings) || !prepare_output_dir(settings.output_dir)) return exit_usage;
  zorvex.SetLogLevel(settings.log_level);
  zorvex.SetProgressInterval(250);
  if (settings.demo && !add_demo_clip(settings)) return exit_failed;
  std::vector<PlannedFile> files;
  if (!plan_batch(settings, files, journal)) return exit_usage;
  state.set_journal(journal.get());
  attach_events(zorvex, settings, state);
  const auto started = Clock::now();
  add_files(zorvex, settings, files, state);
  install_stop_handlers(true);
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
  install_stop_handlers(false);
  ignore_broken_pipes();
  ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (!parsed.settings) return parsed.exit_code;
  return convert(*parsed.settings);
}
