/*
 * Renders the batch's file entries, as progress bars redrawn in place on a terminal or as plain
 * lines elsewhere. Each update first erases the bars drawn last time, sends the log lines to
 * stderr and prints a line for each file that has newly ended (or, off a terminal, whose
 * percentage moved), then redraws one bar per running file. note and finish also erase the bars
 * first, so no text lands between them. reported_ and shown_percent_ remember, per file index,
 * what was last shown, so nothing is printed twice.
 */
#include "progress_view.h"

#include "printable.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavelo::cli {
namespace {

bool is_terminal(std::FILE *out) {
  const char *term = std::getenv("TERM");
  // A terminal whose TERM is "dumb" gets the plain lines, as a pipe does.
  return ::isatty(::fileno(out)) && !(term && std::strcmp(term, "dumb") == 0);
}

int terminal_width(std::FILE *out) {
  winsize size{};
  // When the size cannot be read, or is under 40 columns, 80 is used.
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
  return 80;
}

std::string file_name_of(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// The longest start of a text within a number of bytes that does not end
// inside a UTF-8 sequence.
std::string head_of(const std::string &text, std::size_t bytes) {
  // Steps back over continuation bytes (10xxxxxx) so the cut falls at the start of a character.
  // For "é" (C3 A9) cut to 1 byte, bytes drops to 0 and the result is empty.
  while (bytes > 0 && bytes < text.size() &&
         (static_cast<unsigned char>(text[bytes]) & 0xc0) == 0x80)
    --bytes;
  return text.substr(0, bytes);
}

// Cuts a text to a width, marking the cut.
std::string fitted(const std::string &text, std::size_t width) {
  if (text.size() <= width) return text;
  if (width <= 3) return head_of(text, width);
  // A 12-byte name fitted to width 10 keeps 7 bytes plus "...".
  return head_of(text, width - 3) + "...";
}

bool has_ended(FileState state) {
  return state == FileState::done || state == FileState::failed || state == FileState::stopped;
}

} // namespace

// Names and messages are shown escaped: a control character in a file name
// cannot fake a line of its own.
std::string outcome_line(const FileEntry &entry) {
  const std::string input = printable_name(entry.input);
  const std::string output = printable_name(entry.output);
  const std::string message = printable_name(entry.message);
  switch (entry.state) {
  case FileState::done: // a message here is a warning: the input ended early
    return "done     " + input + " -> " + output +
           (message.empty() ? "" : " (warning: " + message + ")");
  case FileState::failed:
    // Messages about the file often name it already.
    if (entry.message.rfind(entry.input + ":", 0) == 0) return "failed   " + message;
    return "failed   " + input + (message.empty() ? "" : ": " + message);
  case FileState::stopped:
    if (!entry.output_kept) return "stopped  " + input + " (no output written)";
    return "stopped  " + input + " -> " + output + " (partial)";
  default:
    return "waiting  " + input;
  }
}

ProgressView::ProgressView(std::FILE *out)
    : out_(out), terminal_(is_terminal(out)), width_(terminal_width(out)) {}

void ProgressView::update(const std::vector<FileEntry> &files,
                          const std::vector<std::string> &log) {
  clear_bars();
  // Flushing out_ before writing to stderr keeps the two streams in order when both reach the same
  // screen.
  std::fflush(out_);
  for (const std::string &line : log)
    std::fprintf(stderr, "%s\n", printable_name(line).c_str());
  report_changes(files);
  if (terminal_) draw_bars(files);
  std::fflush(out_);
}

void ProgressView::note(const std::string &line) {
  clear_bars();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void ProgressView::finish() {
  clear_bars();
  std::fflush(out_);
}

void ProgressView::clear_bars() {
  // Moves the cursor up by the number of bar lines, goes to column 0 and erases to the end of the
  // screen, so the next output starts where the first bar was.
  if (bar_lines_ > 0) std::fprintf(out_, "\x1b[%dA\r\x1b[J", bar_lines_);
  bar_lines_ = 0;
}

void ProgressView::report_changes(const std::vector<FileEntry> &files) {
  // Files added since the last call start as waiting with no percentage shown (-1), so their first
  // running percentage is printed.
  reported_.resize(files.size(), FileState::waiting);
  shown_percent_.resize(files.size(), -1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry &entry = files[i];
    if (has_ended(entry.state) && !has_ended(reported_[i])) {
      // Whether a stopped file left an output is known only after the batch.
      const bool stopped = entry.state == FileState::stopped;
      const std::string line =
          stopped ? "stopped  " + printable_name(entry.input) : outcome_line(entry);
      std::fprintf(out_, "%s\n", line.c_str());
    } else if (!terminal_ && entry.state == FileState::running &&
               entry.percent != shown_percent_[i]) {
      std::fprintf(out_, "%s: %d%%\n", printable_name(entry.input).c_str(), entry.percent);
      shown_percent_[i] = entry.percent;
    }
    // Recorded for every file, so a file that has ended is reported only once.
    reported_[i] = entry.state;
  }
}

void ProgressView::draw_bars(const std::vector<FileEntry> &files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].state != FileState::running) continue;
    std::fprintf(out_, "%s\n", bar_line(files[i], i + 1, files.size()).c_str());
    ++bar_lines_;
  }
}

// "[2/5] clip.avi [##########----------]  50%", cut to the terminal's width.
std::string ProgressView::bar_line(const FileEntry &entry, std::size_t number,
                                   std::size_t count) const {
  const std::string counter = "[" + std::to_string(number) + "/" + std::to_string(count) + "] ";
  // On 80 columns the bar is 26 wide, and 50% fills 13 of it.
  const int bar_width = std::clamp(width_ / 3, 10, 40);
  const int filled = entry.percent * bar_width / 100;
  const std::string bar =
      " [" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", entry.percent);
  // The counter, the bar, the four-character percentage and one spare column are taken from the
  // width. For "[2/5] " (6), a 30-character bar and 4, 80 columns leave 39 for the name, which
  // always gets at least 8.
  const int room = width_ - 1 - static_cast<int>(counter.size() + bar.size() + 4);
  const std::string name = printable_name(file_name_of(entry.input));
  return counter + fitted(name, std::max(room, 8)) + bar + percent;
}

} // namespace tavelo::cli
