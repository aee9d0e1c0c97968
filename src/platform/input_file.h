// Reading regular files piece by piece, for readers that must not hold a
// whole file (a huge log, a file with one endless line) or that stop early.
//
// Only regular files are read: a FIFO, socket, device or directory is
// refused at open without blocking on it, so a stray pipe in a workspace
// cannot hang a reader. The descriptor is close-on-exec. An InputFile is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"  // FileInfo, kErrNotRegular, kErrNotExist, kNoSizeLimit

namespace kestro::platform {

class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens the path, following symbolic links. A missing path is an error of
  // kind kErrNotExist, anything but a regular file one of kind
  // kErrNotRegular ("open PATH: not a regular file").
  [[nodiscard]] static Result<InputFile> Open(std::string_view path);

  // Opens the entry `name` of the open directory dir_fd. A final symbolic
  // link is not followed (an error), so a reader walking a tree never leaves
  // it through a link. `path` names the file in errors.
  [[nodiscard]] static Result<InputFile> OpenAt(int dir_fd, std::string_view name, std::string_view path);

  const std::string& path() const { return path_; }
  // The file's information when it was opened.
  const FileInfo& info() const { return info_; }

  // Reads up to n bytes; 0 at the end of the file.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);
  // Reads until n bytes or the end of the file; fewer only at the end.
  [[nodiscard]] Result<size_t> ReadFull(char* buf, size_t n);
  // The rest of the file from the current position. With a limit, more than
  // max_bytes is an error of kind kErrTooLarge.
  [[nodiscard]] Result<std::string> ReadRest(int64_t max_bytes = kNoSizeLimit);
  // Back to the first byte.
  [[nodiscard]] Status Rewind();

 private:
  InputFile(int fd, std::string path, FileInfo info) : fd_(fd), path_(std::move(path)), info_(info) {}
  // Takes ownership of fd, opened with O_NONBLOCK, and checks that it is a
  // regular file.
  [[nodiscard]] static Result<InputFile> adopt(int fd, std::string_view path);

  int fd_ = -1;
  std::string path_;
  FileInfo info_;
};

}  // namespace kestro::platform
