// Temporary weak stand-ins until hooks.cpp and report.cpp land.
#include "engine/engine.h"

namespace tavelo {
__attribute__((weak)) void RIveruzUVazud::print_report(const RunRecords &, bool) {}
__attribute__((weak)) void RIveruzUVazud::write_video_stats(const OutputStreamRec &, int) {}
__attribute__((weak)) void RIveruzUVazud::preprocess_video_frame(InputStreamRec &, AVFrame *&) {}
__attribute__((weak)) void RIveruzUVazud::post_hook_frame(const AVFrame *, int64_t) {}
}  // namespace tavelo
