// The bridge from the libraries' log callback to the components.
//
// The libraries log from any thread, a line at a time or in pieces. Text
// without a line break waits in a buffer of the logging thread until the
// rest of its line arrives; each complete line then goes to every live
// component, which attributes it to the task that runs on that thread.
//
// Deliveries never hold the registry's lock while a component handles its
// lines: a component handler may make the libraries log and so come back
// here. Instead the registry counts the deliveries in progress of each
// receiver, and unregistering waits until they have ended.
#pragma once

#include "component/event_lock.h"

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

namespace tavelo {

class LibraryLogReceiver {
public:
  // Called on the logging thread with the complete lines of one message.
  virtual void receive_library_lines(std::vector<PostedLogLine> lines) = 0;

protected:
  ~LibraryLogReceiver() = default;
};

namespace log_bridge {

// The longest line handed on, in bytes (a zero-terminated 2048-byte buffer).
// Longer lines are split into several, never cut.
inline constexpr std::size_t max_line_bytes = 2047;

// Registration order is delivery order.
void register_receiver(LibraryLogReceiver *receiver);
// Removes the receiver and waits until no delivery to it is in progress.
// Not to be called from inside a delivery to the same receiver.
void unregister_receiver(LibraryLogReceiver *receiver);

// Installs library_log_callback with av_log_set_callback.
void install_callback();
void library_log_callback(void *context, int level, const char *format, va_list args);

// Forgets the unfinished text of every thread.
void clear_pending();

// "[item name @ address of the class descriptor]" for a logging context
// with a class descriptor; empty otherwise. The address is written in
// upper-case hexadecimal with all the digits of a pointer.
std::string context_tag(void *context);

// Cuts the complete lines (up to each line feed, which is dropped) off text
// and returns them, splitting any longer than max_line_bytes. What follows
// the last line feed is left in rest; if it is longer than max_line_bytes,
// its leading part is returned as further lines. Splits fall on UTF-8
// character boundaries.
std::vector<std::string> take_lines(const std::string &text, std::string &rest);

} // namespace log_bridge
} // namespace tavelo
