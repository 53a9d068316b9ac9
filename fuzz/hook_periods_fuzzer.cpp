// The text of the hook periods ("start-end" in milliseconds, comma
// separated). Besides running clean under the sanitizers, the parse keeps
// its promises: every period it returns is ordered, ends at or after zero,
// comes from milliseconds, there are no more periods than parts, and the
// periods written back as text parse to themselves. The engine then takes
// them.
#include "component/task_options.h"
#include "engine/engine.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <string>

using namespace tavelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::vector<HookPtsPeriod> periods = ParseHookPtsPeriods(text);
  const auto parts = static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (periods.size() > parts) fuzz::fail("more periods than parts");
  std::string written;
  bool writable = true;
  for (const HookPtsPeriod &p : periods) {
    if (p.start_pts > p.end_pts) fuzz::fail("a period that ends before it starts");
    if (p.end_pts < 0) fuzz::fail("a period that ends before zero");
    if (p.start_pts % 1000 != 0 || p.end_pts % 1000 != 0)
      fuzz::fail("a bound that is no whole number of milliseconds");
    // A start that was no number reads as -1 ms, which cannot be written back.
    writable = writable && p.start_pts >= 0;
    if (!written.empty()) written += ',';
    written += std::to_string(p.start_pts / 1000) + '-' + std::to_string(p.end_pts / 1000);
  }
  if (writable) {
    const std::vector<HookPtsPeriod> again = ParseHookPtsPeriods(written);
    const bool same = std::equal(again.begin(), again.end(), periods.begin(), periods.end(),
                                 [](const HookPtsPeriod &a, const HookPtsPeriod &b) {
                                   return a.start_pts == b.start_pts && a.end_pts == b.end_pts;
                                 });
    if (!same) fuzz::fail("the periods written back parse to others: " + written);
  }
  RIveruzUVazud engine;
  engine.set_hook_pts_periods(periods);
  if (engine.hook_state.periods.size() != periods.size()) fuzz::fail("the engine dropped periods");
  return 0;
}
