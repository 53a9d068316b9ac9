// The preview window contract. The engine hands a previewer the latest output
// picture now and then; the application decides what a previewer is by
// installing a factory (the Qt program installs its window). Without a
// factory there is no previewer and the engine switches preview off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavelo {

class TBitmap;

class TPreviewer {
public:
  virtual ~TPreviewer() = default;

  // Shows bitmap (owned by the caller, valid during the call only) with its
  // frame number and pts (microseconds). Called on the engine's worker
  // thread. Returns true while the preview is still open; once it returns
  // false the engine frees the previewer.
  virtual bool update_preview(TBitmap &bitmap, int32_t frame_number, int64_t pts) = 0;
};

using PreviewerFactory = std::function<std::unique_ptr<TPreviewer>()>;

// Installs the process-wide factory; an empty one removes it. Any thread.
void set_previewer_factory(PreviewerFactory factory);

// A new previewer from the installed factory, or nullptr without one.
// Any thread.
std::unique_ptr<TPreviewer> create_previewer();

// "hh:mm:ss.fff" for a pts in microseconds, where fff holds hundredths of a
// second (1.5 s gives "00:00:01.050"); "N/A" for AV_NOPTS_VALUE.
std::string format_preview_time(int64_t pts);

} // namespace tavelo
