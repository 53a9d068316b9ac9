/*
 * Drives one engine through the steps the component takes with an input and an output record, on
 * the calling thread, and gathers the outcome: whether the run finished without failing, an error
 * text, and each log line. The log hook is set after prepare_task and before any record is
 * applied.
 */
#include "support/run_records.h"

#include "engine/engine.h"

namespace tavelo::test {

// A line matches when it contains the text anywhere, not only when it equals it.
bool RecordsRun::logged(const std::string &text) const {
  for (const std::string &line : log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

RecordsRun run_records(const TInputOptions &input, const TOutputOptions &output) {
  RIveruzUVazud engine;
  RecordsRun result;
  engine.prepare_task();
  engine.on_log = [&result](RIveruzUVazud &, int, const std::string &line) {
    result.log.push_back(line);
  };
  // Only applying the records and opening the input are inside the try; an exception there becomes
  // the error text and the run stops before any output is made.
  try {
    ApplyInputOptions(engine, input);
    if (!engine.open_input_file(input.FileName)) {
      result.error = engine.last_error;
      return result;
    }
    ApplyOutputOptions(engine, output);
    ApplyTargetPreset(engine, output);
  } catch (const std::exception &e) {
    result.error = e.what();
    return result;
  }
  if (!engine.open_output_file(output.FileName)) {
    result.error = engine.last_error;
    return result;
  }
  engine.start_task(false, tpNormal);
  // finished needs both flags; error_message is copied whatever the outcome.
  result.finished = engine.finished && !engine.failed;
  result.error = engine.error_message;
  return result;
}

} // namespace tavelo::test
