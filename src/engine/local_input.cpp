/*
 * Opens inputs so that the library reads only a regular local file, through the file protocol
 * alone. open_local_input stats the name and refuses anything that is not a regular file. It
 * checks the first bytes for a list marker, then installs guarded_open as the context's opener
 * before avformat_open_input. After opening, it checks which demuxer was chosen. guarded_open
 * passes the main URL, plus read-only file: URLs in the main file's folder when that file is named
 * as a list, on to the opener taken once from a fresh context.
 */
#include "engine/local_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace tavelo {
namespace {

namespace fs = std::filesystem;

// Up to three lowercase extensions per format, with empty strings filling the unused slots.
struct ListFormat {
  std::string_view demuxer;
  std::array<std::string_view, 3> extensions;
  std::string_view marker; // text near the start of such a file
};

// Formats whose content names other files to read.
constexpr ListFormat list_formats[] = {
    {"hls", {".m3u8", ".m3u", ""}, "#EXTM3U"},
    {"concat", {".ffconcat", "", ""}, "ffconcat version"},
    {"dash", {".mpd", "", ""}, "<MPD"},
};

// The list format whose marker the file's first bytes hold, if any.
const ListFormat *list_content_of(const std::string &name) {
  // An unreadable file leaves gcount at zero, so head ends up empty and no marker matches; a
  // 100-byte file is searched in just its 100 bytes.
  std::ifstream in(name, std::ios::binary);
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // Table order decides when more than one marker appears.
  for (const ListFormat &list : list_formats)
    if (head.find(list.marker) != std::string::npos) return &list;
  return nullptr;
}

std::string lower_extension(const std::string &name) {
  // The extension keeps its dot and is empty when the name has none, so "A.M3U8" gives ".m3u8".
  std::string ext = fs::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

const ListFormat *list_format_of(const AVInputFormat *format) {
  for (const ListFormat &list : list_formats)
    if (format && format->name == list.demuxer) return &list;
  return nullptr;
}

bool named_as(const ListFormat &list, const std::string &name) {
  const std::string ext = lower_extension(name);
  // The emptiness test keeps a name with no extension from matching the empty padding slots.
  return std::find(list.extensions.begin(), list.extensions.end(), ext) != list.extensions.end() &&
         !ext.empty();
}

bool named_as_any_list(const std::string &name) {
  return std::any_of(std::begin(list_formats), std::end(list_formats),
                     [&name](const ListFormat &list) { return named_as(list, name); });
}

std::string kind_of_special(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

std::string list_refusal(const ListFormat &list) {
  return "its content is a " + std::string(list.demuxer) +
         " list of other files, but its name does not say so";
}

fs::path folder_of(std::string_view url) {
  if (url.starts_with("file:")) url.remove_prefix(5);
  std::error_code ec;
  // The path is made absolute and weakly canonical so that spellings with ".." compare equal; any
  // error yields an empty path, which never matches.
  fs::path path = fs::weakly_canonical(fs::absolute(fs::path(url), ec), ec);
  return ec ? fs::path() : path.parent_path();
}

// The opener of every input context: the main file itself, and for a file
// named as a playlist, the files in its own folder.
int guarded_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                 AVDictionary **options) {
  const std::string_view wanted = url ? url : "";
  const std::string_view main = s->url ? s->url : "";
  bool allowed = wanted == main && !main.empty();
  // With main "file:/v/a.m3u8", the URL "file:/v/seg1.ts" is allowed, while "file:/etc/x" or any
  // open for writing is refused.
  if (!allowed && wanted.starts_with("file:") && named_as_any_list(std::string(main))) {
    const fs::path folder = folder_of(main);
    allowed = !folder.empty() && folder_of(wanted) == folder && !(flags & AVIO_FLAG_WRITE);
  }
  if (!allowed) {
    lav::av_log(s, AV_LOG_ERROR, "Refused to open '%s': only the input file itself is read\n",
                url ? url : "");
    return AVERROR(EPERM);
  }
  return default_opener()(s, pb, url, flags, options);
}

} // namespace

IoOpener default_opener() {
  // Runs once; the opener is read from a throwaway context.
  static const IoOpener opener = [] {
    InputFormatPtr context(lav::avformat_alloc_context());
    return context ? context->io_open : nullptr;
  }();
  return opener;
}

std::string local_file_url(const std::string &name) { return "file:" + name; }

int open_local_input(AVFormatContext *&context, const std::string &name,
                     const AVInputFormat *format, Dictionary &options, std::string &refusal) {
  // Ownership is taken at once and the caller's pointer is cleared, so every early return below
  // frees the context.
  InputFormatPtr owned(context ? context : lav::avformat_alloc_context());
  context = nullptr;
  if (!owned) return AVERROR(ENOMEM);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return AVERROR(errno);
  if (!S_ISREG(st.st_mode)) {
    refusal = kind_of_special(st.st_mode);
    return AVERROR(EPERM);
  }
  // A format chosen by the caller skips this check and the one after opening.
  if (const ListFormat *list = list_content_of(name); list && !format && !named_as(*list, name)) {
    refusal = list_refusal(*list);
    return AVERROR(EPERM);
  }
  if (!default_opener()) return AVERROR(ENOMEM);
  // Installed before opening, so every nested open the demuxer makes goes through guarded_open.
  owned->io_open = guarded_open;
  options.set("protocol_whitelist", "file");
  // Released because avformat_open_input frees the context itself on failure.
  AVFormatContext *raw = owned.release();
  int result =
      lav::avformat_open_input(&raw, local_file_url(name).c_str(), format, options.address());
  if (result < 0) return result; // the library has freed the context
  InputFormatPtr opened(raw);
  // Catches a list demuxer that probing chose even though no marker appeared in the first 512
  // bytes.
  const ListFormat *list = list_format_of(opened->iformat);
  if (list && !named_as(*list, name) && !format) {
    refusal = list_refusal(*list);
    return AVERROR(EPERM);
  }
  context = opened.release();
  return result;
}

int open_network_input(AVFormatContext *&context, const std::string &url,
                       const AVInputFormat *format, Dictionary &options) {
  options.set("protocol_whitelist", "http,https,tcp,tls,udp,rtp,rtsp,rtmp,rtmps,srtp,hls,crypto,"
                                    "httpproxy");
  return lav::avformat_open_input(&context, url.c_str(), format, options.address());
}

} // namespace tavelo
