// The settings of the engine's options: one field per setting, each with its
// default. reset_settings() assigns a default-constructed Settings.
#pragma once

#include <cstdint>
#include <string>

namespace tavelo {

struct Settings {
  int sws_flags = 4;  // SWS_BICUBIC
};

}  // namespace tavelo
