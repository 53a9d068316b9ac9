#include "component/ffmpeg_task.h"

#include <stdexcept>
#include <string>

namespace tavelo {

TFFmpeg::TFFmpeg() = default;

// The probe goes first (it only looks at the engine's input), then the
// engine, which waits for a worker that is still winding down.
TFFmpeg::~TFFmpeg() = default;

void TFFmpeg::transcode() {
  ThreadID = std::this_thread::get_id();
  // A stop that arrived between the start decision and the run.
  if (stop_wanted_) stop_requested = true;
  RIveruzUVazud::transcode();
}

TFFmpeg &TFFmpegList::Items(int index) const {
  if (TFFmpeg *task = Find(index)) return *task;
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

TFFmpeg *TFFmpegList::Find(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> task) {
  const int index = Count();
  task->TaskIndex = index;
  items_.push_back(std::move(task));
  return index;
}

void TFFmpegList::Delete(int index) { Extract(index).reset(); }

void TFFmpegList::Clear() { ExtractAll().clear(); }

std::unique_ptr<TFFmpeg> TFFmpegList::Extract(int index) {
  if (!Find(index)) return nullptr;
  auto at = items_.begin() + index;
  std::unique_ptr<TFFmpeg> task = std::move(*at);
  items_.erase(at);
  task->TaskIndex = -1;
  for (int i = index; i < Count(); ++i)
    items_[static_cast<std::size_t>(i)]->TaskIndex = i;
  return task;
}

std::vector<std::unique_ptr<TFFmpeg>> TFFmpegList::ExtractAll() {
  std::vector<std::unique_ptr<TFFmpeg>> all = std::move(items_);
  items_.clear();
  for (auto &task : all)
    task->TaskIndex = -1;
  return all;
}

// A task that has ended keeps its ThreadID, but the system may give the same
// identifier to a later thread, and every unthreaded task carries the
// application thread's: only a running task can own the thread's lines.
TFFmpeg *TFFmpegList::FindByThreadID(std::thread::id thread) const {
  if (thread == std::thread::id()) return nullptr;
  for (const auto &task : items_)
    if (task->running && task->ThreadID.load() == thread) return task.get();
  return nullptr;
}

TFFmpeg *TFFmpegList::FindBySerial(uint64_t serial) const {
  for (const auto &task : items_)
    if (task->serial_ == serial) return task.get();
  return nullptr;
}

} // namespace tavelo
