#pragma once

#include <stdexcept>
#include <string>

namespace tavelo {

// The engine's one exception type: it carries the message shown to the user.
class FFMpegException : public std::runtime_error {
public:
  explicit FFMpegException(const std::string &message) : std::runtime_error(message) {}
};

} // namespace tavelo
