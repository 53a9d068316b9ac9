// Runs one conversion with the engine, the way a task does, for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavelo::test {

using OptionList = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  bool opened = false; // input and output files were opened
  bool finished = false, failed = false;
  std::string error;
  std::string warning; // a finished run's warning
  std::vector<std::pair<int, std::string>> log;
  int frames_duplicated = 0, frames_dropped = 0;

  bool logged(const std::string &text) const;
};

// Opens the inputs (each after the input options), applies the output
// options, creates the output and runs the task on the calling thread.
Outcome convert(const std::vector<std::string> &inputs, const std::string &output,
                const OptionList &options = {}, const OptionList &input_options = {});
Outcome convert(const std::string &input, const std::string &output, const OptionList &options = {},
                const OptionList &input_options = {});

// 0, 1, ..., n - 1.
std::vector<int> sequence(int n);

} // namespace tavelo::test
