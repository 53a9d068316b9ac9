// Opens a media file only to describe it: its streams by kind, the first
// stream of each kind, its name and size, and the library's format context.
// A task's probe is attached to the engine's already opened input instead.
#pragma once

#include "binding/media_libraries.h"

#include <cstdint>
#include <string>

namespace tavelo {

class TCustomAVProbe {
public:
  TCustomAVProbe() = default;
  TCustomAVProbe(const TCustomAVProbe &) = delete;
  TCustomAVProbe &operator=(const TCustomAVProbe &) = delete;
  virtual ~TCustomAVProbe() { CloseMedia(); }

  // Raises std::runtime_error naming the first needed library not loaded.
  static void CheckLibraries();

  // Opens and analyses a file; on failure the probe is empty, the reason is
  // in LastError and the result is false.
  bool OpenMedia(const std::string &file_name, const std::string &forced_format = "");
  // Describes a context that someone else owns and will close (opened on
  // local_file_url of its file, as every input is).
  virtual void AttachContext(AVFormatContext *context);
  // Lets go of an attached context before its owner closes it; the figures,
  // the file's name and size stay.
  void DetachContext();
  virtual void CloseMedia();

  std::string GetFileName() const;
  int64_t GetFileSize() const;

  AVFormatContext *FormatContext = nullptr;
  bool OwnsContext = false;
  std::string LastError;
  std::string ForcedFormat;
  int32_t StreamCount = -1;
  int32_t ProgramCount = -1;
  int32_t AudioStreamCount = -1;
  int32_t VideoStreamCount = -1;
  int32_t SubtitleStreamCount = -1;
  int32_t FirstAudioStream = -1;
  int32_t FirstVideoStream = -1;
  int32_t FirstSubtitleStream = -1;

private:
  void update_stream_info();
  void remember_file(const std::string &file_name);

  std::string file_name_; // with the size, kept when an attached context is let go

  int64_t file_size_ = -1;
};

class TAVProbe : public TCustomAVProbe {};

} // namespace tavelo
