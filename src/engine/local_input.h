// Opening an input: a name is a local file and nothing else. The library
// sees it through the file protocol only (a name such as "http:x.mkv" or
// "10:30 news.mkv" is a file of that name); FIFOs, devices, sockets and
// folders are refused before they could block a read; a playlist or list
// format (HLS, concat, DASH) is taken only when the file's extension says
// so, and then reads only files in the same folder.
#pragma once

#include "engine/av_ptr.h"

#include <string>

namespace tavelo {

// The name as the library must see it.
std::string local_file_url(const std::string &name);

// The library's own opener of the files a format context reads or writes
// besides its main one, the same for every context (null when the library
// cannot make a context).
using IoOpener = decltype(AVFormatContext::io_open);
IoOpener default_opener();

// avformat_open_input on a local file with the rules above. context may be
// allocated by the caller (for its callbacks) or null; on failure it is
// freed, as the library does. Returns the library's result; a refusal
// returns AVERROR(EPERM) and says why in refusal.
int open_local_input(AVFormatContext *&context, const std::string &name,
                     const AVInputFormat *format, Dictionary &options, std::string &refusal);

// avformat_open_input on an address given as one on purpose (engine option
// "url"): the network protocols only, never a local file, a pipe or a
// descriptor. Same contract as open_local_input.
int open_network_input(AVFormatContext *&context, const std::string &url,
                       const AVInputFormat *format, Dictionary &options);

} // namespace tavelo
