/*
 * Replaces a file as a whole through a temporary sibling, or appends to it in place. A
 * FileReplacement goes from Create through any number of Write calls to one Commit. A descriptor
 * of 0 or more means the temporary file is still pending, and discard() uses that to decide
 * whether there is anything to remove. Commit and a move both set it to -1, after which Write and
 * Commit fail with EBADF.
 */
#include "platform/file_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "platform/fd_io.h"
#include "platform/syserror.h"

namespace kestro::platform {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // Removes this object's own pending temporary file first; overwriting temp_ would lose its
    // name.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

Result<FileReplacement> FileReplacement::Create(std::string_view target, uint32_t mode) {
  if (hasNul(target)) return Fail(SysError("open", target, EINVAL));
  std::string target_path(target);
  struct stat old {};
  // A missing target, or one that is not a regular file, has no attributes to carry over, so
  // `mode` applies.
  bool keep = ::stat(target_path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::string dir = PathDir(target);
  std::string temp;
  int fd = -1;
  // A name already taken (EEXIST) gets another random one, up to 100 times; a different error ends
  // the loop, since a new name would not help.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = JoinPath({dir, ".kestro-" + RandomHex(8)});
    do {
      // With attributes to copy, the file stays private to its owner until fchmod below sets the
      // final bits.
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep ? 0600 : static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysError("open", temp, errno));
  FileReplacement r(fd, std::move(temp), std::move(target_path));
  if (keep) {
    // Best effort: only root may give a file away, and others may only pick
    // a group they belong to. Done before chmod, which it would undo.
    uid_t owner = ::geteuid() == 0 ? old.st_uid : static_cast<uid_t>(-1);
    (void)::fchown(fd, owner, old.st_gid);
    // The mask strips the file type: 0100644 becomes 0644. Unlike the mode given to open, fchmod
    // is not reduced by the umask. On failure, r's destructor removes the temporary file.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return Fail(SysError("chmod", r.temp_, errno));
  }
  return r;
}

Status FileReplacement::Write(std::string_view data) {
  if (fd_ < 0) return Fail(SysError("write", temp_, EBADF));
  return WriteAll(fd_, data, temp_);
}

Status FileReplacement::Commit() {
  if (fd_ < 0) return Fail(SysError("write", temp_, EBADF));
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk. On failure the descriptor is still set, so the destructor cleans up.
  if (auto st = SyncFd(fd_, temp_); !st) return st;
  int rc = ::close(fd_);
  // Cleared even when close failed: the number may already belong to another file. From here
  // discard() does nothing, so the failure paths below unlink by themselves.
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    return Fail(SysError("close", temp_, err));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp_.c_str());
    return Fail(SysError("rename " + temp_, target_, err));
  }
  const std::string dir = PathDir(target_);
  int dir_fd;
  do {
    dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return Fail(SysError("open", dir, errno));
  // The rename is a change to the directory, so it survives a crash for certain only once the
  // directory is flushed. The new content is already in place at this point, even if this step
  // reports an error.
  Status st = SyncFd(dir_fd, dir);
  ::close(dir_fd);
  return st;
}

Status AppendToFile(std::string_view path, std::string_view data, uint32_t mode, bool* opened) {
  if (opened != nullptr) *opened = false;
  if (hasNul(path)) return Fail(SysError("open", path, EINVAL));
  std::string p(path);
  int fd;
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting.
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(fmt::format("open {}: not a regular file", path)).WithKind(kErrNotRegular));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The flag was needed just for the open; the writes that follow should block as usual.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (opened != nullptr) *opened = true;
  Status result = WriteAll(fd, data, path);
  // A failed close counts as a failed append, but it does not replace an earlier write error.
  if (::close(fd) != 0 && result) result = Fail(SysError("close", path, errno));
  return result;
}

}  // namespace kestro::platform
