/*
 * Lists directories and walks trees through open descriptors instead of repeated full paths.
 * readEntries gives the sorted listing that both Directory::Read and TreeWalker use. WalkTree runs
 * a TreeWalker, which visits a directory before its contents and keeps a stack of frames, one per
 * open directory, beside a single path buffer. Entries handed to the visitor borrow that buffer
 * and the parent's descriptor, so they must not be kept after the visit.
 */
#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/path.h"
#include "platform/syserror.h"

namespace kestro::platform {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// One name read from a directory: its bytes live in an arena string.
struct RawItem {
  // An offset stays valid when the arena reallocates as it grows, or moves with its frame; a
  // pointer might not.
  uint32_t offset = 0;
  uint32_t length = 0;
  EntryType type = EntryType::kOther;
};

EntryType typeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

// O_NOFOLLOW applies to the last part of the name, so a directory replaced by a symlink after it
// was listed is refused rather than followed.
int openDirAt(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, kDirFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads every entry of the open directory (from its start) into arena and
// items, sorted by name. On failure errno describes it and false is returned.
bool readEntries(int fd, std::string& arena, std::vector<RawItem>& items) {
  arena.clear();
  items.clear();
  // The descriptor keeps its position between listings, so without the rewind a second Read would
  // start where the first one ended.
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  alignas(8) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + pos);
      // Advanced before the checks below, because the skip of "." and ".." jumps straight to the
      // next record.
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      RawItem item;
      item.offset = static_cast<uint32_t>(arena.size());
      item.length = static_cast<uint32_t>(std::strlen(name));
      switch (d->d_type) {
        case DT_DIR: item.type = EntryType::kDirectory; break;
        case DT_REG: item.type = EntryType::kRegular; break;
        case DT_LNK: item.type = EntryType::kSymlink; break;
        case DT_UNKNOWN: {
          // Some file systems do not report types in the listing.
          struct stat st {};
          // If this fails, for instance because the entry has gone, it becomes kOther, which a
          // walk visits but does not enter.
          item.type = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? typeOfMode(st.st_mode) : EntryType::kOther;
          break;
        }
        default: item.type = EntryType::kOther;
      }
      arena.append(name, item.length);
      items.push_back(item);
    }
  }
  // Bytewise order, independent of the locale: "B" comes before "a", and "a" before "ab".
  std::sort(items.begin(), items.end(), [&arena](const RawItem& a, const RawItem& b) {
    return std::string_view(arena).substr(a.offset, a.length) < std::string_view(arena).substr(b.offset, b.length);
  });
  return true;
}

std::optional<FileID> idOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

bool contains(const std::vector<FileID>& ids, const FileID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// --- Directory ---

Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Directory> Directory::Open(std::string_view path) {
  // c_str() is read up to the first NUL, so "a\0b" would open "a" instead.
  if (path.find('\0') != std::string_view::npos) return Fail(SysError("open", path, EINVAL));
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), kDirFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return Directory(fd, std::move(p));
}

Result<Directory> Directory::OpenChild(std::string_view name) const {
  std::string child = JoinPath({path_, name});
  if (name.find('\0') != std::string_view::npos) return Fail(SysError("open", child, EINVAL));
  int fd = openDirAt(fd_, std::string(name).c_str());
  // A symlink refused by O_NOFOLLOW may show as ELOOP; callers get ENOTDIR, the same as for
  // another non-directory.
  if (fd < 0) return Fail(SysError("open", child, errno == ELOOP ? ENOTDIR : errno));
  return Directory(fd, std::move(child));
}

Result<FileID> Directory::ID() const {
  auto id = idOf(fd_);
  if (!id) return Fail(SysError("stat", path_, errno));
  return *id;
}

Result<std::vector<DirItem>> Directory::Read(bool with_info) const {
  std::string arena;
  std::vector<RawItem> raw;
  if (!readEntries(fd_, arena, raw)) return Fail(SysError("readdir", path_, errno));
  std::vector<DirItem> items;
  items.reserve(raw.size());
  for (const auto& r : raw) {
    DirItem item;
    item.name = arena.substr(r.offset, r.length);
    item.type = r.type;
    if (with_info) {
      struct stat st {};
      // An entry that vanished since the listing stays in the result, with info left at its
      // default.
      if (::fstatat(fd_, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) item.info = FileInfoOf(st);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// --- WalkEntry ---

Result<InputFile> WalkEntry::Open() const {
  // A negative dir_fd_ marks the root of a walk, which has no open parent and is reached by its
  // path.
  if (dir_fd_ < 0) return InputFile::Open(*path_);
  return InputFile::OpenAt(dir_fd_, name_, *path_);
}

Result<FileInfo> WalkEntry::Lstat() const {
  if (dir_fd_ < 0) return Stat(*path_);
  struct stat st {};
  std::string name(name_);
  if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", *path_, errno));
  return FileInfoOf(st);
}

// --- WalkTree ---

// The state of one walk: a stack of open directories, each with its sorted
// entries and the position reached, and one path buffer that grows and
// shrinks with the stack.
class TreeWalker {
 public:
  TreeWalker(const Context& ctx, const WalkOptions& options, const std::function<WalkAction(const WalkEntry&)>& visit)
      : ctx_(ctx), options_(options), visit_(visit) {}

  ~TreeWalker() {
    // Slots from depth_ on hold no open descriptor; the ones below it are still open when the
    // visitor stops the walk or it is cancelled.
    for (size_t i = 0; i < depth_; ++i) ::close(frames_[i].fd);
  }

  Status Run(std::string_view root) {
    path_ = CleanPath(root);
    // Where paths relative to the root begin: for "/srv/a" it is 7, so "/srv/a/b/c" yields "b/c";
    // for "/" it is 1, as there is no further slash to skip.
    rel_start_ = path_ == "/" ? 1 : path_.size() + 1;
    if (ctx_.Done()) return Fail(cancelled());
    int fd;
    do {
      fd = ::open(path_.c_str(), kDirFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return visitUnopenedRoot();

    WalkEntry entry = rootEntry(EntryType::kDirectory);
    WalkAction action = visit_(entry);
    // push takes over the descriptor only when it succeeds, so it is closed here in the other
    // cases. A root that is skipped or cannot be listed still counts as success.
    if (action != WalkAction::kContinue || !enterable(fd) || !push(fd, 0)) {
      ::close(fd);
      return Ok();
    }
    return loop();
  }

 private:
  struct Frame {
    int fd = -1;
    std::string arena;
    std::vector<RawItem> items;
    size_t next = 0;
    size_t path_len = 0;  // path_ of this directory
    int depth = 0;
  };

  Error cancelled() const { return ctx_.Err().value_or(Error("context canceled", &kErrCanceled)); }

  WalkEntry rootEntry(EntryType type) {
    WalkEntry e;
    e.path_ = &path_;
    e.rel_ = ".";
    name_ = PathBase(path_);
    e.name_ = name_;
    e.type_ = type;
    e.depth_ = 0;
    e.dir_fd_ = -1;
    return e;
  }

  // The root is not an openable directory: a file is visited as the only
  // entry, an unreadable directory is visited and not entered, and a root
  // that cannot be examined is an error.
  Status visitUnopenedRoot() {
    // Still the errno of the failed open in Run; Stat below may overwrite it.
    int err = errno;
    auto info = Stat(path_);
    if (!info) return Fail(err == ENOTDIR ? info.error() : SysError("open", path_, err));
    visit_(rootEntry(typeOfMode(info->mode)));
    return Ok();
  }

  // Tells whether a directory, already visited, may be entered. One whose identity cannot be read
  // is let in.
  bool enterable(int fd) const {
    if (options_.skip_ids.empty()) return true;
    auto id = idOf(fd);
    return !id || !contains(options_.skip_ids, *id);
  }

  // Reads the directory into a new top frame; false (nothing pushed) when it
  // cannot be read.
  bool push(int fd, int depth) {
    // pop leaves its slot in frames_, so the arena and items buffers are reused by the next
    // directory at the same depth.
    if (frames_.size() <= depth_) frames_.emplace_back();
    Frame& f = frames_[depth_];
    if (!readEntries(fd, f.arena, f.items)) return false;
    f.fd = fd;
    f.next = 0;
    f.path_len = path_.size();
    f.depth = depth;
    ++depth_;
    return true;
  }

  void pop() {
    --depth_;
    ::close(frames_[depth_].fd);
    frames_[depth_].fd = -1;
  }

  Status loop() {
    while (depth_ > 0) {
      Frame& f = frames_[depth_ - 1];
      if (f.next >= f.items.size()) {
        pop();
        continue;
      }
      if (ctx_.Done()) return Fail(cancelled());
      const RawItem item = f.items[f.next++];
      std::string_view name = std::string_view(f.arena).substr(item.offset, item.length);
      // A skipped name hides the directory from the visitor altogether, whereas skip_ids just
      // keeps the walk out of it. Files with such a name are still visited.
      if (item.type == EntryType::kDirectory && contains(options_.skip_names, name)) continue;

      // Cuts off what the previous entry or subtree left: with path_len 6, "/srv/a/b/c" returns to
      // "/srv/a" before "/d" is added.
      path_.resize(f.path_len);
      if (path_.back() != '/') path_ += '/';
      path_ += name;

      WalkEntry e;
      e.path_ = &path_;
      e.rel_ = std::string_view(path_).substr(rel_start_);
      e.name_ = std::string_view(path_).substr(path_.size() - name.size());
      e.type_ = item.type;
      e.depth_ = f.depth + 1;
      e.dir_fd_ = f.fd;
      WalkAction action = visit_(e);
      if (action == WalkAction::kStop) return Ok();
      if (action == WalkAction::kSkip || item.type != EntryType::kDirectory) continue;

      // path_ ends with the name, so this points at a NUL-terminated form of it without a copy.
      int child = openDirAt(f.fd, path_.c_str() + path_.size() - name.size());
      // A directory that cannot be opened has been visited already; the walk goes on with the next
      // entry.
      if (child < 0) continue;
      // push may grow frames_: f must not be used after it.
      int depth = f.depth + 1;
      if (!enterable(child) || !push(child, depth)) ::close(child);
    }
    return Ok();
  }

  const Context& ctx_;
  const WalkOptions& options_;
  const std::function<WalkAction(const WalkEntry&)>& visit_;
  std::string path_;
  std::string name_;  // the root's name
  size_t rel_start_ = 0;
  std::vector<Frame> frames_;  // frames_[0, depth_) are open
  size_t depth_ = 0;
};

Status WalkTree(const Context& ctx, std::string_view root, const WalkOptions& options,
                const std::function<WalkAction(const WalkEntry&)>& visit) {
  TreeWalker walker(ctx, options, visit);
  return walker.Run(root);
}

}  // namespace kestro::platform
