// Reading a regular file from start to end in pieces, for files too large
// to hold twice in memory (the session's event log), and reading pieces of
// it back later by offset. The descriptor is close-on-exec; a path that is
// not a regular file is refused without blocking on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"     // kErrNotRegular
#include "platform/syserror.h"  // kErrNotExist

namespace kestro::platform {

class SequentialFile {
 public:
  SequentialFile() = default;
  SequentialFile(SequentialFile&& other) noexcept;
  SequentialFile& operator=(SequentialFile&& other) noexcept;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  ~SequentialFile();

  // A missing path is an error of kind kErrNotExist; a path that is not a
  // regular file one of kind kErrNotRegular.
  [[nodiscard]] static Result<SequentialFile> Open(std::string_view path);

  const std::string& path() const { return path_; }
  // The size when the file was opened.
  int64_t size() const { return size_; }

  // Reads up to n bytes into buf; 0 at the end of the file.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes from the given offset, whatever the reading
  // position; safe from several threads at once. Fewer bytes in the file is
  // an error.
  [[nodiscard]] Status ReadAt(int64_t offset, char* buf, size_t n) const;

 private:
  SequentialFile(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

}  // namespace kestro::platform
