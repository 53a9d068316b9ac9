/*
 * Manages one output file from claiming its name to giving it that name. reserve() creates the
 * partial file exclusively and records its device and inode. open_for_writing() reopens that file,
 * or creates it again if it is gone, and wraps the descriptor in an AVIOContext whose write and
 * seek callbacks act on the descriptor directly. close() flushes, syncs and keeps the first error,
 * and publish() renames without replacing anything. state_ enforces the order none → reserved →
 * writing → closed → published or kept; discard(), which release() and the destructor call,
 * removes only a partial file whose device and inode still match.
 */
#include "engine/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tavelo {
namespace {

// 64 KiB buffer given to avio_alloc_context; once the context exists it is freed in free_io
// through io_->buffer.
constexpr int io_buffer_size = 1 << 16;

std::string reason(int code) { return std::generic_category().message(code); }

// Links count, dangling ones too; a name that cannot be looked up at all
// (too long, a folder that is not there) is left to the creation to refuse
// with its reason.
bool name_exists(const std::string &name) {
  struct stat st {};
  // lstat rather than stat, so a link counts as taken even when its target is missing.
  return ::lstat(name.c_str(), &st) == 0;
}

// Gives a file its new name without replacing anything there: an atomic
// rename where the file system offers one, else a hard link.
int rename_without_replacing(const std::string &from, const std::string &to) {
  // With RENAME_NOREPLACE an existing target gives EEXIST, which is passed back; only EINVAL and
  // ENOSYS, meaning the flag is not supported, lead to the fallback.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link also fails with EEXIST when the target exists, so the fallback never replaces either;
  // removing the old name then leaves the file under the new one only.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

} // namespace

// For example "out.mp4" becomes "out.mp4.partial".
std::string partial_name_of(const std::string &final_name) { return final_name + ".partial"; }

bool output_name_taken(const std::string &final_name) {
  return name_exists(final_name) || name_exists(partial_name_of(final_name));
}

OutputTarget::~OutputTarget() { release(); }

bool OutputTarget::create_exclusive(std::string &error) {
  // O_EXCL makes the open fail with EEXIST if any entry, link included, already has the name; the
  // mode is reduced by the umask.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_ = ::open(partial_name_.c_str(), flags, 0666);
  if (fd_ < 0) {
    error = errno == EEXIST ? "a file named '" + partial_name_ + "' exists already" : reason(errno);
    return false;
  }
  struct stat st {};
  ::fstat(fd_, &st);
  // Recorded so still_ours() can later tell whether the partial name still points to this very
  // file.
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // The final name may have appeared between the caller's check and now.
  if (name_exists(final_name_)) {
    ::close(fd_);
    // The file just created is removed again, so a refused claim leaves nothing on disk.
    fd_ = -1;
    ::unlink(partial_name_.c_str());
    error = "a file named '" + final_name_ + "' exists already";
    return false;
  }
  return true;
}

bool OutputTarget::reserve(const std::string &final_name, std::string &error) {
  // Ends any earlier claim first, so reusing a target for a new name removes its unpublished file.
  release();
  final_name_ = final_name;
  partial_name_ = partial_name_of(final_name);
  bytes_written_ = 0;
  write_errno_ = 0;
  if (name_exists(final_name_)) {
    error = "a file named '" + final_name_ + "' exists already";
    state_ = State::none;
    return false;
  }
  if (!create_exclusive(error)) {
    state_ = State::none;
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  // Only the name stays claimed; no descriptor is held until the run starts.
  state_ = State::reserved;
  return true;
}

bool OutputTarget::still_ours() const {
  struct stat st {};
  // A link, a non-regular file or another file put in its place all fail the check.
  return ::lstat(partial_name_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
         st.st_ino == inode_;
}

bool OutputTarget::open_for_writing(AVIOContext *&io, std::string &error) {
  if (state_ != State::reserved) {
    error = "the output file was not reserved";
    return false;
  }
  if (still_ours()) {
    // No O_CREAT because the file was just confirmed; O_TRUNC drops anything an earlier open left
    // in it.
    fd_ = ::open(partial_name_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      error = reason(errno);
      return false;
    }
  } else if (!create_exclusive(error)) { // removed (or replaced) since it was reserved
    return false;
  }
  auto *buffer = static_cast<unsigned char *>(lav::av_malloc(io_buffer_size));
  // Write-only context with this target as its opaque, so both callbacks reach fd_; no read
  // callback is given.
  io_ = buffer ? lav::avio_alloc_context(buffer, io_buffer_size, 1, this, nullptr, write_block,
                                         seek_to)
               : nullptr;
  // The state stays reserved, so the partial file remains until discard() or release().
  if (!io_) {
    lav::av_free(buffer);
    ::close(fd_);
    fd_ = -1;
    error = reason(ENOMEM);
    return false;
  }
  state_ = State::writing;
  io = io_;
  return true;
}

// Repeats until the whole block is written, retrying after EINTR and treating a zero-byte write as
// ENOSPC; the errno is stored so close() can report the system reason.
int OutputTarget::write_block(void *opaque, uint8_t *data, int size) {
  auto *self = static_cast<OutputTarget *>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(self->fd_, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      self->write_errno_ = n < 0 ? errno : ENOSPC;
      return AVERROR(self->write_errno_);
    }
    done += static_cast<int>(n);
  }
  self->bytes_written_ += done;
  return done;
}

int64_t OutputTarget::seek_to(void *opaque, int64_t offset, int whence) {
  auto *self = static_cast<OutputTarget *>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  // Clears the AVSEEK_FORCE bit; the remaining whence value is passed to lseek unchanged.
  off_t at = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

void OutputTarget::free_io() {
  if (!io_) return;
  // Frees the buffer the context currently holds, then the context; av_freep sets io_ to null.
  lav::av_freep(&io_->buffer);
  lav::avio_context_free(&io_);
}

bool OutputTarget::close(std::string &error) {
  // Returns true, doing nothing, in every state except writing.
  if (state_ != State::writing) return true;
  // The first failure wins, in this order: write, flush, fsync, then close; EINVAL from fsync is
  // ignored.
  int failure = write_errno_;
  if (io_) {
    lav::avio_flush(io_);
    if (!failure && io_->error < 0) failure = AVUNERROR(io_->error);
    if (!failure && write_errno_) failure = write_errno_;
  }
  free_io();
  if (::fsync(fd_) != 0 && !failure && errno != EINVAL) failure = errno;
  if (::close(fd_) != 0 && !failure) failure = errno;
  fd_ = -1;
  // The state becomes closed even when a step failed; the caller decides from the return value.
  state_ = State::closed;
  if (failure) error = reason(failure);
  return failure == 0;
}

bool OutputTarget::publish(std::string &error) {
  if (state_ != State::closed) {
    error = "the output file is not complete";
    return false;
  }
  // Prevents publishing whatever someone placed at the partial name after it was written.
  if (!still_ours()) {
    error = "'" + partial_name_ + "' was removed or replaced while it was written";
    return false;
  }
  if (int failure = rename_without_replacing(partial_name_, final_name_)) {
    error = failure == EEXIST ? "a file named '" + final_name_ + "' appeared while converting"
                              : reason(failure);
    return false;
  }
  state_ = State::published;
  return true;
}

void OutputTarget::keep() {
  std::string ignored;
  close(ignored);
  // A target that was only reserved stays reserved, so a later release() still removes its file.
  if (state_ == State::closed) state_ = State::kept;
}

void OutputTarget::discard() {
  free_io();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Deletes only in states where this target made the file, and only if it is unchanged; published
  // and kept files are never touched.
  if ((state_ == State::reserved || state_ == State::writing || state_ == State::closed) &&
      still_ours())
    ::unlink(partial_name_.c_str());
  if (state_ != State::none && state_ != State::published && state_ != State::kept)
    state_ = State::discarded;
}

void OutputTarget::release() {
  // A published or kept result survives the destructor.
  if (state_ == State::published || state_ == State::kept) return;
  discard();
}

std::string OutputTarget::current_name() const {
  switch (state_) {
  case State::published:
    return final_name_;
  case State::reserved:
  case State::writing:
  case State::closed:
  case State::kept:
    return partial_name_;
  default:
    return "";
  }
}

} // namespace tavelo
