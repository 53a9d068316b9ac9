// Frame hook that paints a rectangle on every picture: filled with a colour,
// or with its samples inverted.
//
// Arguments: x y width height colour
//            x y width height Y U V
// where colour is "invert" or one of the names below, and Y, U, V are 8-bit
// values (scaled up for deeper formats). The rectangle is in luma samples and
// is clipped to the picture.
#include "framehook.h"
#include "planar_yuv.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tavelo::plugins {
namespace {

// Upper bound for x, y, width and height. It keeps x + width, which cover adds, within int: at
// most 2^16 + 2^16.
constexpr int max_coordinate = 1 << 16;

// The parsed arguments, kept as the hook's context. x and y are luma coordinates at 0 or above,
// and width and height are at least 1. When invert is set, yuv stays all zero and is never read.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool invert = false;
  std::array<uint32_t, 3> yuv{}; // 8-bit Y, U, V
};

struct NamedColour {
  const char *name;
  int r, g, b;
};

// 8-bit RGB values that parse_colour turns into YUV. "gray" and "grey" give the same colour, and a
// name must match exactly, case included.
constexpr std::array named_colours{
    NamedColour{"black", 0, 0, 0},      NamedColour{"white", 255, 255, 255},
    NamedColour{"gray", 128, 128, 128}, NamedColour{"grey", 128, 128, 128},
    NamedColour{"red", 255, 0, 0},      NamedColour{"green", 0, 255, 0},
    NamedColour{"blue", 0, 0, 255},     NamedColour{"yellow", 255, 255, 0},
    NamedColour{"cyan", 0, 255, 255},   NamedColour{"magenta", 255, 0, 255},
};

uint32_t clamp_byte(int value) { return static_cast<uint32_t>(std::clamp(value, 0, 255)); }

// Full-range BT.601 conversion.
std::array<uint32_t, 3> rgb_to_yuv(int r, int g, int b) {
  // Worked example for red (255, 0, 0). Y = (19635 + 128) >> 8 = 77. U = (-10837 >> 8) + 128 = -43
  // + 128 = 85. V = (32768 >> 8) + 128 = 256, which clamp_byte caps at 255. White gives 255, 128,
  // 128 because the Y weights sum to 256 and the U and V weights sum to 0.
  return {clamp_byte((77 * r + 150 * g + 29 * b + 128) >> 8),
          clamp_byte(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128),
          clamp_byte(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128)};
}

// The whole word must be one base-10 number within [min, max]. Null, empty, trailing characters
// and values strtol cannot represent (errno set) are refused, and value is left untouched then.
// strtol itself lets leading blanks and a sign through.
bool parse_number(const char *text, int min, int max, int &value) {
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || number < min || number > max) return false;
  value = static_cast<int>(number);
  return true;
}

// "invert" is checked first, so it is never read as a colour name. An unknown word returns false
// and leaves box as it was.
bool parse_colour(const char *text, Box &box) {
  if (std::strcmp(text, "invert") == 0) {
    box.invert = true;
    return true;
  }
  for (const NamedColour &colour : named_colours) {
    if (std::strcmp(text, colour.name) != 0) continue;
    box.yuv = rgb_to_yuv(colour.r, colour.g, colour.b);
    return true;
  }
  return false;
}

// Reads words[0..2] as Y, U, V in that order and stops at the first bad one. Components already
// read stay written in box, but Configure throws the box away on failure.
bool parse_yuv(char *words[], Box &box) {
  for (std::size_t i = 0; i < box.yuv.size(); ++i) {
    int value = 0;
    if (!parse_number(words[i], 0, 255, value)) return false;
    box.yuv[i] = static_cast<uint32_t>(value);
  }
  return true;
}

// argc includes argv[0], the library name. 6 means name, four numbers and a colour word; 8 means
// name, four numbers and Y, U, V at argv[5..7].
bool parse_box(int32_t argc, char *argv[], Box &box) {
  if (argc != 6 && argc != 8) return false;
  const bool placed = parse_number(argv[1], 0, max_coordinate, box.x) &&
                      parse_number(argv[2], 0, max_coordinate, box.y) &&
                      parse_number(argv[3], 1, max_coordinate, box.width) &&
                      parse_number(argv[4], 1, max_coordinate, box.height);
  if (!placed) return false;
  return argc == 6 ? parse_colour(argv[5], box) : parse_yuv(argv + 5, box);
}

// For deeper formats the 8-bit colour is shifted up: a 10-bit plane fills 255 << 2 = 1020. Invert
// takes max minus the sample, with the sample first capped at max. A stored value above the depth
// therefore becomes 0 instead of wrapping around.
void paint_plane(SamplePlane &plane, const Box &box, uint32_t colour) {
  const SampleRect rect = plane.cover(box.x, box.y, box.width, box.height);
  if (rect.empty()) return;
  const uint32_t max = plane.max_value();
  const uint32_t fill = colour << (plane.depth() - 8);
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x)
      plane.set(x, y, box.invert ? max - std::min(plane.get(x, y), max) : fill);
  }
}

} // namespace
} // namespace tavelo::plugins

using tavelo::plugins::Box;

// The Box is copied to the heap only after parsing succeeds, so a refused argument list allocates
// nothing. Ownership passes to *context and is taken back by Release.
extern "C" int32_t Configure(void **context, int32_t argc, char *argv[], int32_t) {
  Box parsed;
  if (!tavelo::plugins::parse_box(argc, argv, parsed)) return FRAMEHOOK_BAD_ARGUMENTS;
  try {
    *context = std::make_unique<Box>(parsed).release();
  } catch (const std::bad_alloc &) {
    return FRAMEHOOK_NO_MEMORY;
  }
  return FRAMEHOOK_OK;
}

// An unlisted pixel format, a null context or a null picture leaves the picture untouched. Gray
// formats paint only plane 0. The loop index picks Y, U or V from box.yuv and never reaches a
// fourth plane. A plane whose pointer is null is skipped.
extern "C" void Process(void *context, FrameHookPicture *picture, int32_t pix_fmt, int32_t width,
                        int32_t height, int64_t) {
  const auto *layout = tavelo::plugins::find_planar_yuv_layout(pix_fmt);
  if (!context || !picture || !layout) return;
  const auto &box = *static_cast<const Box *>(context);
  const int planes = layout->has_chroma ? 3 : 1;
  for (int i = 0; i < planes; ++i) {
    if (!picture->data[i]) continue;
    tavelo::plugins::SamplePlane plane(picture->data[i], picture->linesize[i], *layout, i, width,
                                       height);
    tavelo::plugins::paint_plane(plane, box, box.yuv[i]);
  }
}

// The unique_ptr takes ownership and deletes the Box when it goes out of scope. A null context
// deletes nothing.
extern "C" void Release(void *context) { std::unique_ptr<Box> box(static_cast<Box *>(context)); }
