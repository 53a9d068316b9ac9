// The free-text options of both records through the component: the input
// record's ExtOptions reach the engine in AddTask, the output record's in
// SetTaskOutput. The component promises never to raise: every refusal comes
// back as -1 or false with a reason in LastErrorMessage.
//
// Input: the input record's text, a zero byte, the output record's text.
#include "component/zorvex.h"
#include "fuzz_support.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace tavelo;

namespace {

TZorvex *component = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::bind_libraries_or_die();
  fuzz::sample_clip();
  static TZorvex zorvex;
  if (!zorvex.LoadLibraries("", true)) fuzz::fail(zorvex.LastErrorMessage);
  zorvex.SetLogLevel(llQuiet);
  component = &zorvex;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // A frame hook names a shared library to load: outside this surface.
  if (text.find("vhook") != std::string::npos) return 0;
  const size_t split = text.find('\0');
  TInputOptions input;
  input.ExtOptions = text.substr(0, split);
  TOutputOptions output;
  if (split != std::string::npos) output.ExtOptions = text.substr(split + 1);

  component->LastErrorMessage.clear();
  const int index = component->AddTask(fuzz::sample_clip(), &input);
  if (index < 0) {
    if (component->LastErrorMessage.empty()) fuzz::fail("AddTask refused without a reason");
  } else if (!component->SetTaskOutput(index, fuzz::scratch_file("out.avi"), &output)) {
    if (component->LastErrorMessage.empty()) fuzz::fail("SetTaskOutput refused without a reason");
  }
  component->ClearTasks();
  if (component->TaskCount() != 0) fuzz::fail("ClearTasks left tasks");
  return 0;
}
