/*
 * Runs one conversion for a test and gathers its results into an Outcome. Input options are set
 * again before each input is opened, then output options are set once all inputs are open. A
 * failed open, or an exception while setting options or opening inputs, returns early with only
 * the error filled in. The task starts only after the output opens.
 */
#include "support/convert.h"

#include "engine/engine.h"

namespace tavelo::test {

// True if any logged message, at any level, contains the text; an empty log gives false.
bool Outcome::logged(const std::string &text) const {
  for (const auto &[level, message] : log)
    if (message.find(text) != std::string::npos) return true;
  return false;
}

Outcome convert(const std::vector<std::string> &inputs, const std::string &output,
                const OptionList &options, const OptionList &input_options) {
  RIveruzUVazud engine;
  Outcome outcome;
  engine.prepare_task();
  engine.on_log = [&outcome](RIveruzUVazud &, int level, const std::string &message) {
    outcome.log.emplace_back(level, message);
  };
  try {
    for (const std::string &input : inputs) {
      for (const auto &[name, value] : input_options)
        engine.set_option(name, value);
      if (!engine.open_input_file(input)) {
        outcome.error = engine.last_error;
        return outcome;
      }
    }
    for (const auto &[name, value] : options)
      engine.set_option(name, value);
  } catch (const std::exception &e) {
    outcome.error = e.what();
    return outcome;
  }
  if (!engine.open_output_file(output)) {
    outcome.error = engine.last_error;
    return outcome;
  }
  // The status fields below are read only after start_task returns.
  outcome.opened = true;
  engine.start_task(false, tpNormal);
  outcome.finished = engine.finished;
  outcome.failed = engine.failed;
  outcome.frames_duplicated = engine.frames_duplicated;
  outcome.frames_dropped = engine.frames_dropped;
  if (engine.failed) outcome.error = engine.error_message;
  outcome.warning = engine.warning_message;
  return outcome;
}

Outcome convert(const std::string &input, const std::string &output, const OptionList &options,
                const OptionList &input_options) {
  return convert(std::vector<std::string>{input}, output, options, input_options);
}

// For example, sequence(3) gives {0, 1, 2}, the marks expected on the first three pictures.
std::vector<int> sequence(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = i;
  return v;
}

} // namespace tavelo::test
