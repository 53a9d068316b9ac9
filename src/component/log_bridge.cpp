/*
 * Receives every log call of the media libraries, builds whole lines per thread and hands them to
 * each registered receiver. library_log_callback records the raw message and drops it when it is
 * above the threshold. Otherwise it joins the message to the thread's unfinished text, cuts off
 * the complete lines and the over-long pieces, and delivers them; the remainder waits for that
 * thread's next call. Deliveries and unregistration share one mutex and counter, so
 * unregister_receiver returns only once no delivery to that receiver is still running.
 * clear_pending discards every thread's unfinished text by bumping a generation.
 */
#include "component/log_bridge.h"

#include "binding/library_error.h"
#include "binding/log_threshold.h"
#include "binding/media_libraries.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace tavelo::log_bridge {
namespace {

struct Registration {
  LibraryLogReceiver *receiver = nullptr;
  // Counts deliveries whose snapshot took this registration and that have not finished;
  // unregistering waits for 0.
  int deliveries = 0; // in progress; guarded by the registry's mutex
};

struct Registry {
  std::mutex mutex; // protects list and every Registration::deliveries
  std::condition_variable delivered;
  // Shared, so a delivery's snapshot keeps a registration alive after it is erased from the list.
  std::vector<std::shared_ptr<Registration>> list;
};

Registry &registry() {
  static Registry instance;
  return instance;
}

// The unfinished text of one thread. A generation older than the global one
// means the text was cleared.
struct PendingText {
  uint64_t generation = 0;
  std::string text;
};

std::atomic<uint64_t> &pending_generation() {
  // It starts at 1 and each thread's text at 0, so a thread's first call takes the clearing branch
  // on an empty text.
  static std::atomic<uint64_t> generation{1};
  return generation;
}

PendingText &this_thread_pending() {
  thread_local PendingText pending;
  const uint64_t current = pending_generation().load();
  // clear_pending never touches other threads' text; each thread drops its own here, on its next
  // call.
  if (pending.generation != current) {
    pending.generation = current;
    pending.text.clear();
  }
  return pending;
}

void append_formatted(std::string &text, const char *format, va_list args) {
  if (!format) return;
  va_list measure;
  // The measuring pass consumes its list, so it works on a copy and leaves args unused for the
  // writing pass.
  va_copy(measure, args);
  const int size = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A format error (negative) or empty output adds nothing.
  if (size <= 0) return;
  const std::size_t start = text.size();
  // One extra byte for the terminating null that vsnprintf writes, trimmed afterwards: "ab" plus 4
  // formatted bytes grows to 7 and ends at 6.
  text.resize(start + static_cast<std::size_t>(size) + 1);
  std::vsnprintf(text.data() + start, static_cast<std::size_t>(size) + 1, format, args);
  text.resize(start + static_cast<std::size_t>(size));
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the next piece of text[from, to): at most max_line_bytes,
// ending on a UTF-8 character boundary unless the text is no UTF-8 there.
std::size_t piece_length(const std::string &text, std::size_t from, std::size_t to) {
  const std::size_t length = std::min(max_line_bytes, to - from);
  if (from + length == to) return length;
  std::size_t cut = length;
  // Backs off at most 3 bytes, the most continuation bytes one character has: a cut on the second
  // byte of a 3-byte character moves back one, ending the piece before its lead byte.
  while (cut > 0 && length - cut < 3 && is_continuation(text[from + cut]))
    --cut;
  // If no lead byte was found, the text is not UTF-8 there and the full length is cut.
  return cut > 0 && !is_continuation(text[from + cut]) ? cut : length;
}

// Appends text[from, to) as one line, or as several when it is too long.
void add_pieces(const std::string &text, std::size_t from, std::size_t to,
                std::vector<std::string> &lines) {
  // do-while, so an empty range (a bare newline) still gives one empty line.
  do {
    const std::size_t length = piece_length(text, from, to);
    lines.push_back(text.substr(from, length));
    from += length;
  } while (from < to);
}

// Counts a delivery as in progress for every receiver registered now, for
// as long as it lives.
class DeliveryHold {
public:
  DeliveryHold() {
    std::lock_guard lock(registry().mutex);
    // A snapshot: receivers registered after this point miss this delivery.
    targets_ = registry().list;
    for (auto &target : targets_)
      ++target->deliveries;
  }
  ~DeliveryHold() {
    std::lock_guard lock(registry().mutex);
    for (auto &target : targets_)
      --target->deliveries;
    // Wakes any unregister_receiver waiting for a count to reach 0.
    registry().delivered.notify_all();
  }
  DeliveryHold(const DeliveryHold &) = delete;
  DeliveryHold &operator=(const DeliveryHold &) = delete;
  const std::vector<std::shared_ptr<Registration>> &targets() const { return targets_; }

private:
  std::vector<std::shared_ptr<Registration>> targets_;
};

void deliver(int level, const std::vector<std::string> &lines) {
  const auto thread = std::this_thread::get_id();
  DeliveryHold hold;
  for (const auto &target : hold.targets()) {
    // Each receiver gets its own vector, since the receiver takes it by value.
    std::vector<PostedLogLine> posted;
    posted.reserve(lines.size());
    for (const std::string &line : lines)
      posted.push_back({thread, level, line});
    // Called without the registry's mutex; the hold alone keeps this receiver from finishing its
    // unregistration.
    target->receiver->receive_library_lines(std::move(posted));
  }
}

void handle_message(void *context, int level, const char *format, va_list args) {
  PendingText &pending = this_thread_pending();
  // The context tag begins only a fresh line; a message that continues unfinished text gets none.
  std::string text = pending.text.empty() ? context_tag(context) : std::move(pending.text);
  pending.text.clear();
  append_formatted(text, format, args);
  std::vector<std::string> lines = take_lines(text, pending.text);
  // Every line completed by this call is delivered at this call's level.
  if (!lines.empty()) deliver(level, lines);
}

} // namespace

void register_receiver(LibraryLogReceiver *receiver) {
  auto registration = std::make_shared<Registration>();
  registration->receiver = receiver;
  std::lock_guard lock(registry().mutex);
  // Registering one receiver twice adds two entries; each unregister_receiver call removes one.
  registry().list.push_back(std::move(registration));
}

void unregister_receiver(LibraryLogReceiver *receiver) {
  std::unique_lock lock(registry().mutex);
  auto &list = registry().list;
  auto found = std::find_if(list.begin(), list.end(),
                            [receiver](const auto &entry) { return entry->receiver == receiver; });
  if (found == list.end()) return;
  // Held locally so the counter outlives its removal from the list.
  std::shared_ptr<Registration> registration = *found;
  list.erase(found);
  // The wait releases the mutex; new deliveries no longer see the erased entry, so only those
  // already running are awaited.
  registry().delivered.wait(lock, [&] { return registration->deliveries == 0; });
}

void install_callback() {
  // The slot is null while libavutil is unbound, and then nothing is installed.
  if (lav::av_log_set_callback) lav::av_log_set_callback(&library_log_callback);
}

void library_log_callback(void *context, int level, const char *format, va_list args) {
  try {
    va_list copy;
    // record_library_line consumes a va_list, and args is still needed afterwards.
    va_copy(copy, args);
    binding::record_library_line(level, format, copy);
    va_end(copy);
    // Lower levels are more severe: with threshold AV_LOG_WARNING (24), an AV_LOG_INFO (32) line
    // is recorded but not delivered.
    if (level > binding::library_log_threshold().load()) return;
    handle_message(context, level, format, args);
  } catch (...) {
    // Nothing may unwind into the libraries; a line that cannot be built
    // or delivered is lost.
  }
}

void clear_pending() { ++pending_generation(); }

std::string context_tag(void *context) {
  if (!context) return {};
  // A libavutil logging context starts with its AVClass pointer.
  const AVClass *descriptor = *static_cast<const AVClass *const *>(context);
  if (!descriptor) return {};
  const char *name = descriptor->item_name ? descriptor->item_name(context) : nullptr;
  if (!name) name = descriptor->class_name ? descriptor->class_name : "";
  char address[2 * sizeof(void *) + 1];
  // The descriptor's address is printed zero-padded to pointer width, which is 16 hex digits on a
  // 64-bit system.
  std::snprintf(address, sizeof address, "%0*jX", static_cast<int>(2 * sizeof(void *)),
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(descriptor)));
  return std::string("[") + name + " @ " + address + "]";
}

std::vector<std::string> take_lines(const std::string &text, std::string &rest) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string::npos;
       feed = text.find('\n', from)) {
    add_pieces(text, from, feed, lines);
    from = feed + 1;
  }
  // A tail with no newline that is longer than max_line_bytes is cut now: a 2500-byte tail with a
  // limit of 1000 gives two pieces and a 500-byte rest.
  while (text.size() - from > max_line_bytes) {
    const std::size_t length = piece_length(text, from, text.size());
    lines.push_back(text.substr(from, length));
    from += length;
  }
  // rest is empty when the text ends with a newline.
  rest = text.substr(from);
  return lines;
}

} // namespace tavelo::log_bridge
