// The engine's own deinterlacer for 8-bit planar YUV and gray pictures.
#pragma once

#include "binding/media_libraries.h"

namespace tavelo {

// True for the pixel formats deinterlace_picture handles: every component
// 8 bits deep in a plane of its own (YUV 4:2:0, 4:2:2, 4:4:4, 4:1:1, 4:1:0,
// their full-range and alpha variants, gray).
bool can_deinterlace(AVPixelFormat format);

// Writes a deinterlaced copy of src into dst, which has buffers of the same
// size and pixel format. The lines of the top field are kept; each line of
// the bottom field is rebuilt from its neighbours with the vertical filter
// [-1 4 2 4 -1] / 8, which removes the combing of moving edges. False, with
// dst untouched, when the format is not handled.
bool deinterlace_picture(AVFrame *dst, const AVFrame *src);

} // namespace tavelo
