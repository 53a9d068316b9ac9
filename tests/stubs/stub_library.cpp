// A stand-in media library for the binding tests: it exports every function
// of one library's list (STUB_LIST) as a function that returns STUB_VERSION,
// so the version query of the library reports that version. A name can be
// left out by defining it to another name on the compiler's command line.
#include "binding/function_lists.h"

#define STUB_FUNCTION(fn)                                                                          \
  extern "C" __attribute__((visibility("default"))) unsigned fn() { return STUB_VERSION; }

STUB_LIST(STUB_FUNCTION)
