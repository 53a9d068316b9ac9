// TFFmpeg, one task of the component: an engine with its place in the task
// list, the thread that runs it, copies of its option records and its own
// probe. TFFmpegList owns the tasks in list order.
#pragma once

#include "component/av_probe.h"
#include "component/task_options.h"
#include "engine/engine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tavelo {

class TCustomZorvex;

class TFFmpeg : public RIveruzUVazud {
public:
  TFFmpeg();
  ~TFFmpeg() override;

  std::atomic<int32_t> TaskIndex{-1}; // position in the list; -1 outside one
  // The thread that runs or ran it; none until started. Library log lines
  // of that thread go to the task only while it runs.
  std::atomic<std::thread::id> ThreadID;
  TInputOptions InputOptions;
  TOutputOptions OutputOptions;
  // Attached to the input file once it is open; lets go of the context when
  // the input is closed while waiting and when a batch starts it, keeping
  // the file's name, size and stream figures.
  TAVProbe Probe;

protected:
  // Records the running thread before the run begins.
  void transcode() override;
  // The probe keeps its figures but lets go of the input's context.
  void inputs_closing() override { Probe.DetachContext(); }

private:
  friend class TCustomZorvex;
  friend class TFFmpegList;

  // Book-keeping of the component, written under its event lock.
  uint64_t serial_ = 0;        // identifies the task for delayed starts
  int64_t engaged_batch_ = -1; // the batch that started or stopped it; -1 never
  int64_t counted_batch_ = -1; // the batch whose terminated count includes it
  // Set under the event lock; read without it by the hook dispatchers.
  std::atomic<bool> detached_{false}; // removed from the list: raise nothing more
  // Its termination has been handled: nothing of the component's will touch
  // it again and its threads need no lock any more.
  std::atomic<bool> reported_{false};
  std::atomic<bool> stop_wanted_{false}; // a stop that came before the run started
};

class TFFmpegList {
public:
  TFFmpegList() = default;
  TFFmpegList(const TFFmpegList &) = delete;
  TFFmpegList &operator=(const TFFmpegList &) = delete;

  // Raises std::out_of_range for an index outside 0 .. Count() - 1.
  TFFmpeg &Items(int index) const;
  // The task at index, or nullptr.
  TFFmpeg *Find(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  // Appends; the task's TaskIndex becomes its position, which is returned.
  int Add(std::unique_ptr<TFFmpeg> task);
  // Destroys the task at index and renumbers the later ones.
  void Delete(int index);
  // Destroys every task.
  void Clear();
  // Removes the task at index without destroying it and renumbers the later
  // ones; its TaskIndex becomes -1.
  std::unique_ptr<TFFmpeg> Extract(int index);
  std::vector<std::unique_ptr<TFFmpeg>> ExtractAll();
  // The first running task in list order run by that thread, or nullptr.
  TFFmpeg *FindByThreadID(std::thread::id thread) const;
  TFFmpeg *FindBySerial(uint64_t serial) const;

private:
  std::vector<std::unique_ptr<TFFmpeg>> items_;
};

} // namespace tavelo
