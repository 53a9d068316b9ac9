// printf-style formatting into a std::string, for the engine's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavelo {

std::string text_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline std::string text_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Sizing pass on a copy, because a va_list is consumed by use and args is read again below.
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The +1 is the terminator byte std::string already keeps after its data.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

} // namespace tavelo
