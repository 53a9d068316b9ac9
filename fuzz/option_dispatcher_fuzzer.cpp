// The engine's option dispatcher: any name with any value, at the three
// points where the component applies options (right after prepare_task,
// after the input is open, after an output is open). A refused value must
// arrive as FFMpegException; anything else that leaves set_option is a fault.
//
// Input: a stage byte (0, 1 or 2 modulo 3), then up to 16 name/value pairs,
// every name and value ended by a zero byte.
#include "engine/engine.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace tavelo;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::bind_libraries_or_die();
  fuzz::sample_clip();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int stage = data[0] % 3;
  std::vector<std::string> fields(1);
  for (size_t i = 1; i < size && fields.size() <= 32; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  if (fields.size() % 2) fields.emplace_back();

  RIveruzUVazud engine;
  engine.prepare_task();
  if (stage >= 1 && !engine.open_input_file(fuzz::sample_clip()))
    fuzz::fail("the sample clip does not open: " + engine.last_error);
  if (stage == 2 && !engine.open_output_file(fuzz::scratch_file("out.avi")))
    fuzz::fail("the output does not open: " + engine.last_error);
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    // A frame hook names a shared library to load: outside this surface.
    if (fields[i] == "vhook") continue;
    try {
      engine.set_option(fields[i], fields[i + 1]);
    } catch (const FFMpegException &) {
      // A refused value: the component reports it.
    }
  }
  return 0;
}
