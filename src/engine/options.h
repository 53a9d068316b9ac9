// Value conversions and helpers of the engine's option table. The table and
// its handlers are members of RIveruzUVazud (engine.h), defined in
// options.cpp.
#pragma once

#include "engine/settings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// An integer the way option values are written: leading blanks, a sign, and
// hexadecimal digits after a "$", "x" or "0x" prefix; nothing may follow the
// digits. nullopt when the text is no such number or lies outside [min, max].
std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);

// A decimal floating-point number, blanks around it allowed. The decimal
// separator is "." and, where it differs, also the one of the user's locale.
// nullopt when the text is no such number or does not fit a double.
std::optional<double> parse_float(std::string_view text);
// The same with the locale's separator given.
std::optional<double> parse_float(std::string_view text, std::string_view locale_separator);

// The same, raising FFMpegException "'<text>' is not a valid integer value"
// or "'<text>' is not a valid floating point value".
int32_t option_int(const std::string &text);
int64_t option_int64(const std::string &text);
double option_float(const std::string &text);

// The Y, U and V pad samples of a colour with red in bits 0-7, green in
// bits 8-15 and blue in bits 16-23 (higher bits ignored).
std::array<uint8_t, 3> pad_color_yuv(int32_t rgb);

// 64 coefficients separated by ","; raises "Syntax error in matrix ..." when
// a comma is missing. Text after the 64th coefficient is ignored.
QuantMatrix parse_quant_matrix(const std::string &text);

// The text without control characters and blanks at either end.
std::string_view trim_blanks(std::string_view text);

// The names of the option table, in table order.
std::vector<std::string_view> option_names();

} // namespace tavelo
