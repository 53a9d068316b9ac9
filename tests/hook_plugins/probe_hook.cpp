// Test plug-in that records what the engine hands its entry points. The
// probe_* functions let a test read the record after loading the same file.
#include "framehook.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ProbeContext {
  int32_t id = 0;
  int32_t processed = 0;
};

struct Record {
  int32_t configure_count = 0;
  int32_t last_argc = 0;
  int32_t last_index = 0;
  bool terminated = false; // argv[argc] was null
  std::vector<std::string> words;
  std::vector<int32_t> released_ids;
};

std::mutex record_mutex;
Record record; // guarded by record_mutex

} // namespace

extern "C" int32_t Configure(void **context, int32_t argc, char *argv[], int32_t last_index) {
  std::lock_guard guard(record_mutex);
  record.last_argc = argc;
  record.last_index = last_index;
  record.words.assign(argv, argv + argc);
  record.terminated = argc > last_index || argv[argc] == nullptr;
  *context = std::make_unique<ProbeContext>(ProbeContext{++record.configure_count, 0}).release();
  return FRAMEHOOK_OK;
}

extern "C" void Process(void *context, FrameHookPicture *, int32_t, int32_t, int32_t, int64_t) {
  ++static_cast<ProbeContext *>(context)->processed;
}

extern "C" void Release(void *context) {
  std::unique_ptr<ProbeContext> probe(static_cast<ProbeContext *>(context));
  std::lock_guard guard(record_mutex);
  record.released_ids.push_back(probe->id);
}

extern "C" FRAMEHOOK_EXPORT int32_t probe_configure_count() {
  std::lock_guard guard(record_mutex);
  return record.configure_count;
}

extern "C" FRAMEHOOK_EXPORT int32_t probe_last_argc() {
  std::lock_guard guard(record_mutex);
  return record.last_argc;
}

extern "C" FRAMEHOOK_EXPORT int32_t probe_last_index() {
  std::lock_guard guard(record_mutex);
  return record.last_index;
}

extern "C" FRAMEHOOK_EXPORT int32_t probe_argv_terminated() {
  std::lock_guard guard(record_mutex);
  return record.terminated;
}

// The word at index of the last Configure, or "" past its end.
extern "C" FRAMEHOOK_EXPORT const char *probe_word(int32_t index) {
  std::lock_guard guard(record_mutex);
  return index < static_cast<int32_t>(record.words.size()) ? record.words[index].c_str() : "";
}

// The id of the n-th context released (0-based), or -1.
extern "C" FRAMEHOOK_EXPORT int32_t probe_released_id(int32_t n) {
  std::lock_guard guard(record_mutex);
  return n < static_cast<int32_t>(record.released_ids.size()) ? record.released_ids[n] : -1;
}

// Configure numbers its contexts from 1 in call order.
extern "C" FRAMEHOOK_EXPORT int32_t probe_context_id(void *context) {
  return static_cast<ProbeContext *>(context)->id;
}

extern "C" FRAMEHOOK_EXPORT int32_t probe_processed(void *context) {
  return static_cast<ProbeContext *>(context)->processed;
}
