/*
 * Fills a probe's stream figures from a library format context, which it either opens itself from
 * a file or is handed from elsewhere. OpenMedia and AttachContext both check the needed libraries
 * and close whatever the probe held. They then set FormatContext and OwnsContext, record the
 * file's name and size, and recount the streams. CloseMedia closes only an owned context and
 * resets every figure to -1. The name and size are stored apart from the context, so DetachContext
 * can drop a borrowed pointer and keep them.
 */
#include "component/av_probe.h"

#include "engine/engine.h"
#include "engine/local_input.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string_view>

namespace tavelo {

void TCustomAVProbe::CheckLibraries() {
  using binding::Library;
  // Only these four are checked, in this order, and the first unbound one supplies the exception's
  // message.
  static const std::pair<Library, const char *> needed[] = {
      {Library::avcodec, "LibAVCodec not loaded."},
      {Library::avformat, "LibAVFormat not loaded."},
      {Library::avutil, "LibAVUtil not loaded."},
      {Library::swscale, "LibSwScale not loaded."},
  };
  for (const auto &[library, message] : needed)
    if (!binding::library_bound(library)) throw std::runtime_error(message);
}

bool TCustomAVProbe::OpenMedia(const std::string &file_name, const std::string &forced_format) {
  CheckLibraries();
  // Closing first means a failed open below leaves the probe empty instead of still describing the
  // previous file.
  CloseMedia();
  const AVInputFormat *format = nullptr;
  if (!forced_format.empty()) {
    format = lav::av_find_input_format(forced_format.c_str());
    if (!format) {
      LastError = "Unknown input format: " + forced_format;
      return false;
    }
  }
  AVFormatContext *context = nullptr;
  Dictionary options;
  std::string refusal;
  int result = open_local_input(context, file_name, format, options, refusal);
  // open_local_input may give its own reason in refusal; otherwise the library's error code is
  // turned into text.
  if (result < 0) {
    LastError = refusal.empty() ? RIveruzUVazud::describe_error(file_name, result)
                                : file_name + ": Error while opening file (" + refusal + ")";
    return false;
  }
  // Owned from here on, so the CloseMedia after a failed analysis closes this context and clears
  // the name just recorded.
  FormatContext = context;
  OwnsContext = true;
  remember_file(file_name);
  if (lav::avformat_find_stream_info(context, nullptr) < 0) {
    LastError = file_name + ": could not find codec parameters";
    CloseMedia();
    return false;
  }
  update_stream_info();
  // Set last because CloseMedia clears it, so it stays empty after any failure.
  ForcedFormat = forced_format;
  return true;
}

void TCustomAVProbe::AttachContext(AVFormatContext *context) {
  CheckLibraries();
  CloseMedia();
  // Not owned: CloseMedia and the destructor only drop the pointer and never close it.
  OwnsContext = false;
  FormatContext = context;
  update_stream_info();
  std::string_view url = context && context->url ? context->url : "";
  // A url such as file:/media/a.mkv becomes /media/a.mkv, so stat in remember_file can find the
  // file.
  if (url.starts_with("file:")) url.remove_prefix(5);
  remember_file(std::string(url));
}

void TCustomAVProbe::remember_file(const std::string &file_name) {
  file_name_ = file_name;
  int64_t size = FormatContext && FormatContext->pb ? lav::avio_size(FormatContext->pb) : 0;
  struct stat st {};
  // When the I/O layer gives no positive size, the size of a regular file on disk is used instead.
  if (size <= 0 && ::stat(file_name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  // A size still negative is stored as 0, so -1 keeps meaning that nothing is loaded.
  file_size_ = size < 0 ? 0 : size;
}

// Writes only when something is let go: a probe already detached may be
// read by other threads meanwhile.
void TCustomAVProbe::DetachContext() {
  if (FormatContext && !OwnsContext) FormatContext = nullptr;
}

void TCustomAVProbe::CloseMedia() {
  ForcedFormat.clear();
  // avformat_close_input also nulls FormatContext; the assignment below covers a borrowed one.
  if (FormatContext && OwnsContext) lav::avformat_close_input(&FormatContext);
  FormatContext = nullptr;
  OwnsContext = false;
  file_name_.clear();
  file_size_ = -1;
  // With FormatContext now null, this only resets the figures to -1.
  update_stream_info();
}

void TCustomAVProbe::update_stream_info() {
  // An empty probe reports -1 for the counts too, not 0.
  for (int32_t *field :
       {&StreamCount, &ProgramCount, &AudioStreamCount, &VideoStreamCount, &SubtitleStreamCount,
        &FirstAudioStream, &FirstVideoStream, &FirstSubtitleStream})
    *field = -1;
  if (!FormatContext) return;
  StreamCount = static_cast<int32_t>(FormatContext->nb_streams);
  ProgramCount = static_cast<int32_t>(FormatContext->nb_programs);
  // Counts start at 0 only when there is a context; the first index of a kind that is absent stays
  // -1.
  AudioStreamCount = VideoStreamCount = SubtitleStreamCount = 0;
  for (int32_t i = 0; i < StreamCount; ++i) {
    auto count = [i](int32_t &counter, int32_t &first) {
      // The first stream of a kind finds its counter at 0 and records its index: streams video,
      // audio, audio give AudioStreamCount 2 and FirstAudioStream 1.
      if (counter++ == 0) first = i;
    };
    switch (FormatContext->streams[i]->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      count(VideoStreamCount, FirstVideoStream);
      break;
    case AVMEDIA_TYPE_AUDIO:
      count(AudioStreamCount, FirstAudioStream);
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      count(SubtitleStreamCount, FirstSubtitleStream);
      break;
    // Other kinds are counted only in StreamCount.
    default:
      break;
    }
  }
}

// Both figures are taken when the file is opened or attached and change only
// then, so they can be read while a task's worker lets its context go.
std::string TCustomAVProbe::GetFileName() const {
  if (file_name_.empty()) {
    lav::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return "";
  }
  return file_name_;
}

// A 64-bit value: files over 2 GiB are common.
int64_t TCustomAVProbe::GetFileSize() const {
  if (file_size_ < 0) {
    lav::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return -1;
  }
  return file_size_;
}

} // namespace tavelo
