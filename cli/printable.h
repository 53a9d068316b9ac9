// Text from outside the program (file names, messages that quote them) made
// safe to print on one line of a terminal or a log.
#pragma once

#include <string>

namespace tavelo::cli {

// The text with every byte that could move the cursor, start a terminal
// control sequence or garble the line escaped: control characters (below
// 0x20, 0x7f and the C1 range U+0080 to U+009F) and bytes that are no valid
// UTF-8 show as "\xHH" (line feed, carriage return and tab as "\n", "\r",
// "\t"), and a backslash shows as "\\" so that no escape is ambiguous.
// Valid UTF-8 otherwise passes unchanged.
std::string printable_name(const std::string &text);

} // namespace tavelo::cli
