// A program for the binding tests: loads the media libraries from the folder
// "LibAV" beside it, as the converters do, uses each of them once, and prints
// the file of every media library mapped into the process ("mapped: PATH")
// and the library line the log bridge recorded ("logged: TEXT"). Exits 1
// when a library does not load.
#include "binding/library_error.h"
#include "binding/media_libraries.h"

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

using namespace tavelo;

namespace {

bool media_library_file(const std::string &name) {
  return name.starts_with("libav") || name.starts_with("libsw") || name.starts_with("libpostproc");
}

// The files of the media libraries in this process's memory map.
std::set<std::string> mapped_media_libraries() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string address, permissions, offset, device, inode, path;
    fields >> address >> permissions >> offset >> device >> inode >> path;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!path.empty() && media_library_file(name)) files.insert(path);
  }
  return files;
}

// An encoder opened without a picture size fails inside libavcodec, which
// logs why through libavutil's log function.
std::string line_logged_by_the_codec_library() {
  const AVCodec *codec = lav::avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  AVCodecContext *context = codec ? lav::avcodec_alloc_context3(codec) : nullptr;
  if (!context) return "";
  context->time_base = AVRational{1, 25};
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  binding::take_library_error();
  lav::avcodec_open2(context, codec, nullptr);
  lav::avcodec_free_context(&context);
  return binding::take_library_error();
}

} // namespace

int main() {
  if (!binding::load_media_libraries(binding::program_library_folder(), true)) {
    std::cout << binding::media_libraries_error() << "\n";
    return 1;
  }
  if (!binding::load_filter_library()) {
    std::cout << binding::library_load_error(binding::Library::avfilter) << "\n";
    return 1;
  }
  AVFilterGraph *graph = lav::avfilter_graph_alloc();
  lav::avfilter_graph_free(&graph);
  std::cout << "logged: " << line_logged_by_the_codec_library() << "\n";
  for (const std::string &file : mapped_media_libraries())
    std::cout << "mapped: " << file << "\n";
  return 0;
}
