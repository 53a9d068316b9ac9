// The command line of tavelo-cli: the same output choices as the window's
// options dialog, plus the converter's own settings.
#pragma once

#include "component/zorvex.h"
#include "presets/presets.h"

#include <optional>
#include <string>
#include <vector>

namespace tavelo::cli {

struct Settings {
  presets::OutputChoices choices;
  std::string output_dir;                  // empty: next to each input
  std::vector<std::string> output_options; // name=value lines for the output record
  std::vector<std::string> input_options;  // name=value lines for the input record
  int threads = 0;                         // codec threads per task; 0: automatic
  int jobs = 1;                            // files converted at once
  TLogLevel log_level = llQuiet;
  bool demo = false;
  bool urls = false;   // every FILE is a network address
  std::string journal; // records the batch in this file
  std::string resume;  // finishes the batch of this journal
  std::vector<std::string> files;
};

// Exit codes.
inline constexpr int exit_done = 0;
inline constexpr int exit_failed = 1;    // at least one file failed
inline constexpr int exit_usage = 2;     // the command line is wrong or nothing can run
inline constexpr int exit_stopped = 130; // interrupted, nothing failed

struct ParsedCommandLine {
  std::optional<Settings> settings; // empty: nothing to convert
  int exit_code = exit_done;        // when settings is empty
};

// Parses the arguments; prints help, the version, the format list or the
// reason for a usage error itself.
ParsedCommandLine parse_command_line(int argc, char **argv);

// The engine option lines of the input and output records, one per line.
std::string input_ext_options(const Settings &settings);
std::string output_ext_options(const Settings &settings);

} // namespace tavelo::cli
