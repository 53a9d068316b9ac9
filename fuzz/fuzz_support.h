// What the fuzz targets share: binding the media libraries once, a scratch
// folder, and writing bytes to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavelo::fuzz {

// Binds the installed media libraries and silences their log; ends the
// process when that is not possible (nothing could be fuzzed).
void bind_libraries_or_die();

// A folder of this process under the system's temporary folder, made on
// the first call and removed when the process ends normally.
const std::string &scratch_folder();
std::string scratch_file(const std::string &name);

void write_file(const std::string &path, const uint8_t *data, std::size_t size);

// A small video clip with sound (MPEG-4 part 2 and MP2 in AVI) in the
// scratch folder, written on the first call.
const std::string &sample_clip();

// Stops the process with a message: a broken promise of the code under test
// that no sanitizer would see. libFuzzer keeps the input that caused it.
[[noreturn]] void fail(const std::string &what);

} // namespace tavelo::fuzz
