// The check whether a filter text resizes the picture. Besides running
// clean under the sanitizers, it agrees with a plain reading of the rule:
// the text, in lower case, is split at commas; a part resizes when its name
// (the text before its first "=") is crop, rotate, scale or transpose.
#include "engine/engine.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

using namespace tavelo;

namespace {

bool resizes_by_the_rule(const std::string &filters) {
  std::string part;
  auto check = [&part] {
    std::string name = part.substr(0, part.find('='));
    for (char &c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name == "crop" || name == "rotate" || name == "scale" || name == "transpose";
  };
  for (char c : filters) {
    if (c != ',') {
      part += c;
      continue;
    }
    if (check()) return true;
    part.clear();
  }
  return check();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string filters(reinterpret_cast<const char *>(data), size);
  const bool engine = RIveruzUVazud::filters_resize_frame(filters);
  if (engine != resizes_by_the_rule(filters))
    fuzz::fail(std::string("filters_resize_frame says ") + (engine ? "yes" : "no") +
               " against the rule for \"" + filters + "\"");
  return 0;
}
