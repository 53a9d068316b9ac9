// One local output file, written so that nothing the user did not ask for
// is ever replaced and no unfinished file ever carries the final name.
//
// reserve() claims the name by creating "NAME.partial" exclusively (never
// through a symbolic link) and closes it again: a task holds no open file
// until it runs. open_for_writing() opens that same file when the run
// starts and hands the muxer an I/O context of the engine's own, so every
// byte goes to the file that was reserved and a write error keeps its
// system reason. publish() gives the file its final name without replacing
// anything; keep() leaves it under its partial name; discard() removes it.
#pragma once

#include "binding/media_libraries.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavelo {

// The name an output file carries while it is being written.
std::string partial_name_of(const std::string &final_name);
// Whether a name is in use for an output: as a file, a link (dangling ones
// included) or the partial file of a conversion under way.
bool output_name_taken(const std::string &final_name);

class OutputTarget {
public:
  enum class State { none, reserved, writing, closed, published, kept, discarded };

  OutputTarget() = default;
  OutputTarget(const OutputTarget &) = delete;
  OutputTarget &operator=(const OutputTarget &) = delete;
  ~OutputTarget();

  // Claims final_name. False with the system's reason in error when the name
  // or its partial file exists, or the folder cannot take the file.
  bool reserve(const std::string &final_name, std::string &error);
  // Opens the reserved file (created again if it went missing) and returns
  // the I/O context the muxer writes through. False with the reason.
  bool open_for_writing(AVIOContext *&io, std::string &error);
  // Flushes, syncs and closes the file. False with the reason of the first
  // failed write, sync or close.
  bool close(std::string &error);
  // Renames the closed partial file to the final name, never over an
  // existing file. False with the reason; the partial file then stays.
  bool publish(std::string &error);
  // Leaves the closed file under its partial name (a stopped run).
  void keep();
  // Removes the partial file if it is still the one this target created.
  void discard();
  // Ends whatever is still pending: closes and removes an unpublished file
  // unless it was kept.
  void release();

  State state() const { return state_; }
  const std::string &final_name() const { return final_name_; }
  const std::string &partial_name() const { return partial_name_; }
  // The file that holds the output now ("" when there is none).
  std::string current_name() const;
  int64_t bytes_written() const { return bytes_written_; }

private:
  static int write_block(void *opaque, uint8_t *data, int size);
  static int64_t seek_to(void *opaque, int64_t offset, int whence);
  bool still_ours() const;
  bool create_exclusive(std::string &error);
  void free_io();

  State state_ = State::none;
  std::string final_name_;
  std::string partial_name_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int write_errno_ = 0;
  int64_t bytes_written_ = 0;
  AVIOContext *io_ = nullptr;
};

} // namespace tavelo
