// Runs a task's input and output records with the engine, as the component
// applies them, on the calling thread (for tests of the presets).
#pragma once

#include "component/task_options.h"

#include <string>
#include <vector>

namespace tavelo::test {

struct RecordsRun {
  bool finished = false; // finished and not failed
  std::string error;
  std::vector<std::string> log;

  bool logged(const std::string &text) const;
};

// Applies the input record, opens the input, applies the output record and
// its target preset, creates the output and runs the task.
RecordsRun run_records(const TInputOptions &input, const TOutputOptions &output);

} // namespace tavelo::test
