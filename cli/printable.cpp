#include "printable.h"

#include <cstddef>
#include <cstdint>

namespace tavelo::cli {
namespace {

void append_escape(std::string &out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  switch (byte) {
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\\':
    out += "\\\\";
    return;
  default:
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence of two to four bytes that starts at
// `at`, or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t sequence_length(const std::string &text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  uint32_t code = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return 0;
    code = (code << 6) | (byte & 0x3f);
  }
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// U+0080 to U+009F, the C1 controls, encoded as C2 80 to C2 9F.
bool is_c1_control(const std::string &text, std::size_t at, std::size_t length) {
  return length == 2 && static_cast<unsigned char>(text[at]) == 0xc2 &&
         static_cast<unsigned char>(text[at + 1]) < 0xa0;
}

// Appends the character at `at`, escaped when it must be; returns how many
// bytes it took.
std::size_t append_character(std::string &out, const std::string &text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
    out += text[at];
    return 1;
  }
  const std::size_t length = byte >= 0x80 ? sequence_length(text, at) : 0;
  if (length == 0) {
    append_escape(out, byte);
    return 1;
  }
  if (is_c1_control(text, at, length)) {
    for (std::size_t i = 0; i < length; ++i)
      append_escape(out, static_cast<unsigned char>(text[at + i]));
  } else {
    out.append(text, at, length);
  }
  return length;
}

} // namespace

std::string printable_name(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();)
    at += append_character(out, text, at);
  return out;
}

} // namespace tavelo::cli
