// A short clip made on the spot, so that the converter can be tried without
// a media file at hand: ten seconds of a moving colour pattern with a tone,
// MPEG-4 video and MP2 audio in AVI. Needs the media libraries bound.
#pragma once

#include <string>

namespace tavelo::cli {

// The first of tavelo-demo.avi, tavelo-demo_1.avi ... in the folder ("":
// the current one) that no file takes.
std::string free_demo_name(const std::string &folder);
// Writes the clip under a name no file takes yet (never over one); false
// with the reason on failure.
bool write_demo_clip(const std::string &path, std::string &error);

} // namespace tavelo::cli
