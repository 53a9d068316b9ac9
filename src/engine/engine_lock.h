// The engine's two process-wide locks.
#pragma once

#include <mutex>

namespace tavelo {

// Held around every codec open and close of every engine and around the
// stream-information search of an input file.
std::mutex &engine_lock();

// Guards each engine's preview flags and previewer.
std::mutex &post_hook_lock();

} // namespace tavelo
