// Files and paths on the local file system. Every descriptor opened here is
// close-on-exec; system calls interrupted by a signal are retried. Errors
// read "op path: reason" (see syserror.h) unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/syserror.h"  // kErrNotExist, kErrExist

struct stat;

namespace kestro::platform {

// A path that is not a regular file (a directory, FIFO, device) was refused.
inline constexpr ErrorKind kErrNotRegular{"not a regular file"};
// A file was larger than the caller's limit.
inline constexpr ErrorKind kErrTooLarge{"file too large"};

// Passed as a size limit: read everything.
inline constexpr int64_t kNoSizeLimit = -1;

// A file's identity: device and inode.
using FileID = std::pair<uint64_t, uint64_t>;

struct FileInfo {
  uint32_t mode = 0;  // type and permission bits as the system reports them
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // hard links to the file

  FileID ID() const { return {device, inode}; }
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  uint32_t Perm() const { return mode & 07777; }
};

// The information of a stat record (for code in platform/).
FileInfo FileInfoOf(const struct stat& st);

// Stat follows symbolic links, Lstat does not. A missing path gives an error
// of kind kErrNotExist.
[[nodiscard]] Result<FileInfo> Stat(std::string_view path);
[[nodiscard]] Result<FileInfo> Lstat(std::string_view path);

// Whether the path exists (symbolic links followed). Only "does not exist"
// is false; any other failure to look (permission denied) is an error.
[[nodiscard]] Result<bool> Exists(std::string_view path);

// Creates the directory and any missing parents with `mode` (less the
// umask). An existing directory is fine; an existing non-directory is an
// error "mkdir path: not a directory".
[[nodiscard]] Status MakeDirs(std::string_view path, uint32_t mode);

// Creates one directory with `mode` (less the umask); its parent must
// exist. An existing path of any type is an error of kind kErrExist, so
// callers that number directories can tell a taken name from a failure.
[[nodiscard]] Status MakeDir(std::string_view path, uint32_t mode);

// Creates a new file with `mode` (less the umask) and writes data to it. An
// existing path is never touched: that is an error of kind kErrExist. A file
// that could not be written completely is removed again.
[[nodiscard]] Status WriteFileExclusive(std::string_view path, std::string_view data, uint32_t mode);

// The whole content of a regular file. Anything else (FIFO, device,
// directory) is refused with kErrNotRegular without blocking on it. With a
// limit, a file larger than max_bytes is refused with kErrTooLarge.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path, int64_t max_bytes = kNoSizeLimit);

// Replaces path with data so that readers see the old or the new content,
// never a mix: a temporary ".kestro-<random hex>" file in the same directory
// is written, flushed to disk and renamed over the target, then the directory
// is flushed. On failure the temporary file is removed and the target is
// unchanged. The new file gets `mode` (less the umask).
[[nodiscard]] Status AtomicWriteFile(std::string_view path, std::string_view data, uint32_t mode);

// Reads the descriptor until its end. `name` stands for the path in errors.
// The descriptor stays open.
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view name, int64_t max_bytes = kNoSizeLimit);

// Standard input until its end (errors name it "standard input").
[[nodiscard]] Result<std::string> ReadStdin(int64_t max_bytes = kNoSizeLimit);

// The running program's file, symbolic links resolved.
[[nodiscard]] Result<std::string> ExecutablePath();

// $HOME when set and not empty, else the password database's entry for the
// current user.
[[nodiscard]] Result<std::string> UserHomeDir();

[[nodiscard]] Result<std::string> CurrentDir();

// The path made absolute lexically: a relative path is joined to the current
// directory, then cleaned. Symbolic links are not resolved.
[[nodiscard]] Result<std::string> Absolute(std::string_view path);

// Removes a file (not a directory). A missing path gives kErrNotExist.
[[nodiscard]] Status RemoveFile(std::string_view path);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // a directory itself, not a symbolic link to one
};

// The entries of a directory except "." and "..", sorted by name.
[[nodiscard]] Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace kestro::platform
