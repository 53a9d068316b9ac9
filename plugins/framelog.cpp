// Frame hook that writes one line per picture to the file named by its only
// argument:
//   frame <n> pts <pts> <width>x<height> fmt <pixel format number>
// with n counting from 1. The file is truncated when the hook is configured
// and every line is flushed at once. The picture is not changed.
#include "framehook.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

namespace {

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

struct FrameLog {
  std::unique_ptr<std::FILE, FileCloser> file;
  int64_t frame_count = 0;
};

} // namespace

extern "C" int32_t Configure(void **context, int32_t argc, char *argv[], int32_t) {
  if (argc != 2) return FRAMEHOOK_BAD_ARGUMENTS;
  std::unique_ptr<FrameLog> log;
  try {
    log = std::make_unique<FrameLog>();
  } catch (const std::bad_alloc &) {
    return FRAMEHOOK_NO_MEMORY;
  }
  log->file.reset(std::fopen(argv[1], "w"));
  if (!log->file) return FRAMEHOOK_IO_ERROR;
  *context = log.release();
  return FRAMEHOOK_OK;
}

extern "C" void Process(void *context, FrameHookPicture *, int32_t pix_fmt, int32_t width,
                        int32_t height, int64_t pts) {
  if (!context) return;
  auto &log = *static_cast<FrameLog *>(context);
  ++log.frame_count;
  std::fprintf(log.file.get(),
               "frame %" PRId64 " pts %" PRId64 " %" PRId32 "x%" PRId32 " fmt %" PRId32 "\n",
               log.frame_count, pts, width, height, pix_fmt);
  std::fflush(log.file.get());
}

extern "C" void Release(void *context) {
  std::unique_ptr<FrameLog> log(static_cast<FrameLog *>(context));
}
