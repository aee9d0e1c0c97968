// Listing directories and walking directory trees without following
// symbolic links.
//
// Everything below the starting directory is reached through open directory
// descriptors (openat with O_NOFOLLOW), never by path, so a link to a
// directory is reported as a link and never entered: a tree walk cannot
// loop or leave the tree, even if the tree changes while it is walked.
// Descriptors are close-on-exec. Objects here are used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/files.h"
#include "platform/input_file.h"

namespace kestro::platform {

// What a directory entry is, as the entry itself (links not followed).
enum class EntryType { kDirectory, kRegular, kSymlink, kOther };

// One entry of a directory.
struct DirItem {
  std::string name;
  EntryType type = EntryType::kOther;
  std::optional<FileInfo> info;  // the entry's own information (lstat), when asked for and readable
};

// An open directory.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // Opens the directory at path, following symbolic links.
  [[nodiscard]] static Result<Directory> Open(std::string_view path);
  // Opens the sub-directory `name`; a symbolic link is refused, not followed.
  [[nodiscard]] Result<Directory> OpenChild(std::string_view name) const;

  const std::string& path() const { return path_; }
  // The directory's identity.
  [[nodiscard]] Result<FileID> ID() const;

  // The entries except "." and "..", in byte order of their names. With
  // `with_info` each entry also carries its information where it can be read.
  [[nodiscard]] Result<std::vector<DirItem>> Read(bool with_info) const;

 private:
  Directory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// One entry met by WalkTree. It refers to the walker's state: valid only
// during the visit call that received it.
class WalkEntry {
 public:
  // The root joined with Rel().
  const std::string& Path() const { return *path_; }
  // The path below the root with "/" separators; "." for the root itself.
  std::string_view Rel() const { return rel_; }
  std::string_view Name() const { return name_; }
  EntryType Type() const { return type_; }
  bool IsDir() const { return type_ == EntryType::kDirectory; }
  // 0 for the root, 1 for its entries, and so on.
  int Depth() const { return depth_; }

  // Opens the entry for reading. Only a regular file opens: a symbolic link
  // is not followed and anything else is refused (kErrNotRegular).
  [[nodiscard]] Result<InputFile> Open() const;
  // The entry's own information (symbolic links not followed).
  [[nodiscard]] Result<FileInfo> Lstat() const;

 private:
  friend class TreeWalker;
  const std::string* path_ = nullptr;
  std::string_view rel_;
  std::string_view name_;
  EntryType type_ = EntryType::kOther;
  int depth_ = 0;
  int dir_fd_ = -1;  // the parent directory; -1 for the root
};

enum class WalkAction {
  kContinue,
  kSkip,  // for a directory: do not enter it; otherwise like kContinue
  kStop,  // end the walk (not an error)
};

struct WalkOptions {
  // Directories below the root with one of these names are neither visited
  // nor entered. Compared exactly.
  std::vector<std::string> skip_names;
  // Directories with one of these identities are not entered, wherever
  // they appear (the root included).
  std::vector<FileID> skip_ids;
};

// Visits root and everything below it depth-first, the entries of each
// directory in byte order of their names, each directory before its
// contents. The root itself is reached through symbolic links; below it,
// links are reported (kSymlink), never followed. A directory that cannot be
// opened or read is passed over with its contents. Before each entry ctx is
// checked: once it is cancelled the walk ends with its error. A root that
// cannot be examined at all is an error.
[[nodiscard]] Status WalkTree(const Context& ctx, std::string_view root, const WalkOptions& options,
                              const std::function<WalkAction(const WalkEntry&)>& visit);

}  // namespace kestro::platform
