// A file that is only ever added to at its end: the session's event log.
// Every Append is handed to the system as whole as it can be (O_APPEND puts
// each write at the current end). The descriptor is close-on-exec.
//
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"  // kErrLockBusy
#include "platform/syserror.h"   // kErrExist, kErrNotExist

namespace kestro::platform {

class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();  // closes, ignoring errors

  // Creates a new file with `mode` (less the umask); an existing path is an
  // error of kind kErrExist and is left alone.
  [[nodiscard]] static Result<AppendFile> Create(std::string_view path, uint32_t mode);
  // Opens an existing regular file; a missing one is an error of kind
  // kErrNotExist, and anything else in its place is refused without
  // blocking on it.
  [[nodiscard]] static Result<AppendFile> OpenExisting(std::string_view path);

  const std::string& path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Writes all of data at the end of the file, in one write() unless the
  // system takes less. On error part of data may have been written; the
  // caller cuts the file back with Truncate.
  [[nodiscard]] Status Append(std::string_view data);
  // Flushes the file's data (and its size) to stable storage.
  [[nodiscard]] Status Sync();
  // Cuts the file to `size` bytes.
  [[nodiscard]] Status Truncate(int64_t size);
  // The current size of the file.
  [[nodiscard]] Result<int64_t> Size() const;
  // Takes an exclusive flock on this descriptor without waiting; it lasts
  // until the file is closed, and no other open of the file can take it
  // meanwhile. Held elsewhere: an error of kind kErrLockBusy.
  [[nodiscard]] Status TryLock();
  // Closes the file; a delayed write error shows here. Closing a closed file
  // does nothing.
  [[nodiscard]] Status Close();

 private:
  AppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace kestro::platform
