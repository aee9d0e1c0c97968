// Changing files that people care about (source files in a workspace) so
// that a crash or a full disk never leaves one half-written.
//
// Descriptors are close-on-exec; errors read "op path: reason". Objects here
// are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"  // FileInfo, kErrNotRegular

namespace kestro::platform {

// A new version of a file, written aside and put in place as a whole: a
// temporary ".kestro-<random hex>" file in the target's directory receives
// the content and is renamed over the target on Commit. Readers see the old
// content or the new one, never a mix. Dropped without Commit, the
// temporary file is removed and the target stays as it was.
//
// The target should be the file itself, not a symbolic link to it: the
// rename replaces whatever the path names.
class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  // Creates the temporary file. When the target is an existing regular
  // file, the new version gets exactly its permission bits and, where
  // allowed, its owner; otherwise `mode` less the umask.
  [[nodiscard]] static Result<FileReplacement> Create(std::string_view target, uint32_t mode);

  [[nodiscard]] Status Write(std::string_view data);
  // Flushes the content to stable storage, renames it over the target and
  // flushes the directory.
  [[nodiscard]] Status Commit();

 private:
  FileReplacement(int fd, std::string temp, std::string target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void discard();

  int fd_ = -1;
  std::string temp_;
  std::string target_;
};

// Appends data to the file at path, creating it with `mode` (less the umask)
// when missing. Anything but a regular file is refused (kErrNotRegular)
// without blocking on it. `opened` separates the two failure stages for the
// caller: it is set once the file is open.
[[nodiscard]] Status AppendToFile(std::string_view path, std::string_view data, uint32_t mode, bool* opened = nullptr);

}  // namespace kestro::platform
