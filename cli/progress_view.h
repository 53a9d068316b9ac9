// What tavelo-cli shows while it converts. On a terminal: a line per file
// once it has ended, and below them a progress bar for each file being
// converted, redrawn in place. Elsewhere (a pipe, a file): plain lines, one
// when a file's percentage changes and one when it ends.
#pragma once

#include "batch.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tavelo::cli {

class ProgressView {
public:
  // Decides from the stream whether it is a terminal.
  explicit ProgressView(std::FILE *out);

  // Shows the log lines and what changed since the last call.
  void update(const std::vector<FileEntry> &files, const std::vector<std::string> &log);
  // A line above the progress bars.
  void note(const std::string &line);
  // Removes the progress bars.
  void finish();

private:
  void clear_bars();
  void draw_bars(const std::vector<FileEntry> &files);
  void report_changes(const std::vector<FileEntry> &files);
  std::string bar_line(const FileEntry &entry, std::size_t number, std::size_t count) const;

  std::FILE *out_;
  bool terminal_ = false;
  int width_ = 80;
  int bar_lines_ = 0;               // lines of bars drawn below the cursor's line
  std::vector<FileState> reported_; // the state last shown for each file
  std::vector<int> shown_percent_;  // plain lines: the percentage last shown
};

// "done     clip.avi -> clip_(new)_ipod.mp4" and the like, with the names and
// the message escaped by printable_name.
std::string outcome_line(const FileEntry &entry);

} // namespace tavelo::cli
