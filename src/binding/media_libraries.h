// Run-time binding of the media libraries and the helper library.
//
// Nothing here is linked at build time: load_media_libraries() opens each
// library with dlopen and fills the typed function slots in namespace lav.
// Every other part of Tavelo calls the libraries as lav::name(...).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libavutil/avstring.h>
#include <libpostproc/version_major.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "binding/function_lists.h"
#include "binding/myutil/myutil.h"

#include <string>

namespace lav {

#define TAVELO_DECLARE_SLOT(fn) inline decltype(&::fn) fn = nullptr;
TAVELO_AVCODEC_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_AVFILTER_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_AVFORMAT_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_AVUTIL_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_SWSCALE_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_SWRESAMPLE_FUNCTIONS(TAVELO_DECLARE_SLOT)
TAVELO_MYUTIL_FUNCTIONS(TAVELO_DECLARE_SLOT)
#undef TAVELO_DECLARE_SLOT

} // namespace lav

namespace tavelo::binding {

// The libraries (load_media_libraries opens them in dependency order).
enum class Library { avcodec, avfilter, avformat, avutil, swscale, swresample, myutil };
inline constexpr int library_count = 7;

// The folder "LibAV" beside the running program (found from the program
// file itself), or "" when that cannot be told: the libraries then come from
// the system's search only, never from a folder relative to the current one.
std::string program_library_folder();

// Loads and binds every library, all or nothing, except the filter library
// (see load_filter_library). library_path may be empty; only an absolute one
// is searched, and a library whose file is not there is found by the
// system's search. With
// versioned_names the files are lib<name>.so.<major>, else lib<name>.so.
// Returns true at once when a previous load succeeded.
bool load_media_libraries(const std::string &library_path, bool versioned_names);

// Binds libavfilter, from where the other libraries came, the first time a
// filter graph is needed; true when it is bound. On failure nothing of it is
// bound and library_load_error(Library::avfilter) says why.
bool load_filter_library();

bool media_libraries_loaded();
std::string media_libraries_error();

// The state of one library, for the probe's checks and for diagnostics.
bool library_bound(Library library);
std::string library_file_name(Library library); // file name of the last load request
std::string library_load_error(Library library);

// "libavcodec 59.37.100" etc. for each bound media library, one per line.
std::string describe_bound_libraries();

// Major versions of the headers Tavelo was built against.
int header_major(Library library);

} // namespace tavelo::binding
