// Engine option names given on the command line, checked before anything
// runs. The engine ignores a name it does not know; the converter refuses
// it, so that a mistyped name is not dropped without a word.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavelo::cli {

// True when the name is in the engine's option table, or names an option of
// the codecs, formats, scaler or resampler (their own or one of their
// kinds', such as an encoder's or a muxer's private option), also behind an
// "a", "v" or "s" that gives a codec option's stream type. Needs the media
// libraries bound.
bool known_option_name(const std::string &name);

// The name of the first NAME=VALUE line whose name nobody knows.
std::optional<std::string> first_unknown_option(const std::vector<std::string> &lines);

} // namespace tavelo::cli
