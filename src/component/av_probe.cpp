#include "component/av_probe.h"

#include "engine/engine.h"

#include <sys/stat.h>

#include <stdexcept>

namespace tavelo {

void TCustomAVProbe::CheckLibraries() {
  using binding::Library;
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
  int result = lav::avformat_open_input(&context, file_name.c_str(), format, nullptr);
  if (result < 0) {
    LastError = RIveruzUVazud::describe_error(file_name, result);
    return false;
  }
  FormatContext = context;
  OwnsContext = true;
  if (lav::avformat_find_stream_info(context, nullptr) < 0) {
    LastError = file_name + ": could not find codec parameters";
    CloseMedia();
    return false;
  }
  update_stream_info();
  ForcedFormat = forced_format;
  return true;
}

void TCustomAVProbe::AttachContext(AVFormatContext *context) {
  CheckLibraries();
  CloseMedia();
  OwnsContext = false;
  FormatContext = context;
  update_stream_info();
}

void TCustomAVProbe::CloseMedia() {
  ForcedFormat.clear();
  if (FormatContext && OwnsContext) lav::avformat_close_input(&FormatContext);
  FormatContext = nullptr;
  OwnsContext = false;
  update_stream_info();
}

void TCustomAVProbe::update_stream_info() {
  for (int32_t *field :
       {&StreamCount, &ProgramCount, &AudioStreamCount, &VideoStreamCount, &SubtitleStreamCount,
        &FirstAudioStream, &FirstVideoStream, &FirstSubtitleStream})
    *field = -1;
  if (!FormatContext) return;
  StreamCount = static_cast<int32_t>(FormatContext->nb_streams);
  ProgramCount = static_cast<int32_t>(FormatContext->nb_programs);
  AudioStreamCount = VideoStreamCount = SubtitleStreamCount = 0;
  for (int32_t i = 0; i < StreamCount; ++i) {
    auto count = [i](int32_t &counter, int32_t &first) {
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
    default:
      break;
    }
  }
}

std::string TCustomAVProbe::GetFileName() const {
  if (!FormatContext) {
    lav::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return "";
  }
  return FormatContext->url ? FormatContext->url : "";
}

// The size comes from the I/O context when it knows it, else from the file
// system (as a 64-bit value: files over 2 GiB are common).
int64_t TCustomAVProbe::GetFileSize() const {
  if (!FormatContext) {
    lav::av_log(nullptr, AV_LOG_INFO, "file not loaded.\n");
    return -1;
  }
  int64_t size = FormatContext->pb ? lav::avio_size(FormatContext->pb) : 0;
  if (size > 0) return size;
  struct stat st {};
  if (FormatContext->url && ::stat(FormatContext->url, &st) == 0 && S_ISREG(st.st_mode))
    return st.st_size;
  return size < 0 ? 0 : size;
}

} // namespace tavelo
