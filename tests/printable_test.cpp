// Names and messages as tavelo-cli prints them: nothing in a file name can
// move the cursor, start a terminal sequence or begin a line of its own.
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using tavelo::cli::printable_name;

namespace {

TEST(PrintableName, EscapesControlsAndInvalidUtf8Only) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Printable ASCII and valid UTF-8 pass unchanged.
      {"clip (1).avi", "clip (1).avi"},
      {"", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac.mp4",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac.mp4"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"}, // U+00A0, just past the C1 controls
      // Control characters, with the common ones by name.
      {"a\nSummary: 9 done.avi", "a\\nSummary: 9 done.avi"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0.avi", 8), "nul\\x00.avi"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      // C1 controls, though valid UTF-8: U+0085 (next line), U+009B (CSI).
      {"a\xc2\x85z", "a\\xc2\\x85z"},
      {"\xc2\x9bm", "\\xc2\\x9bm"},
      // Bytes that are no UTF-8: each shown on its own.
      {"latin\xe9.avi", "latin\\xe9.avi"},
      {"\x80\xbf", "\\x80\\xbf"},
      {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
      {"cut\xe2\x82", "cut\\xe2\\x82"}, // a sequence cut short by the end
      {"\xe2\x82x", "\\xe2\\x82x"},     // ... or by a plain character
  };
  for (const auto &[text, shown] : cases)
    EXPECT_EQ(printable_name(text), shown) << text;
}

// Reads the escapes back; what printable_name shows must say exactly what
// the text was.
std::string unescaped(const std::string &shown) {
  std::string text;
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shown[at] != '\\') {
      text += shown[at];
      continue;
    }
    const char kind = shown.at(++at);
    if (kind == 'x') {
      text += static_cast<char>(std::stoi(shown.substr(at + 1, 2), nullptr, 16));
      at += 2;
    } else {
      text += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
    }
  }
  return text;
}

TEST(PrintableName, EveryByteIsShownInPrintableAsciiAndReadsBack) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte)
    every_byte += static_cast<char>(byte);
  const std::string shown = printable_name(every_byte);
  for (char c : shown)
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(static_cast<unsigned char>(c));
  EXPECT_EQ(unescaped(shown), every_byte);
  // Text that looks like escapes reads back as itself too.
  const std::string look_alike = "\\x41 \\n \xe2\x82\xac \xe2\\";
  EXPECT_EQ(unescaped(printable_name(look_alike)), look_alike);
}

} // namespace
