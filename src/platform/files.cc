/*
 * Wraps the system's file calls so that failures come back as Error values naming the operation
 * and the path. A caller's path is checked for embedded NULs by cPath, or by OpenRegular in the
 * case of ReadFile, before the system sees it. ReadFile and ReadStdin share the loop in ReadAll,
 * so a size limit means the same for both. AtomicWriteFile depends on its order of steps: write,
 * flush, close, rename, then flush the directory. The functions keep no state between calls.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "platform/environment.h"
#include "platform/fd_io.h"
#include "platform/open_regular.h"
#include "platform/syserror.h"

namespace kestro::platform {

namespace {

// A path as a C string; an embedded NUL would silently name another file.
Result<std::string> cPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(SysError(op, path, EINVAL));
  return std::string(path);
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error tooLarge(std::string_view name, int64_t max_bytes) {
  return Error(fmt::format("read {}: larger than {} bytes", name, max_bytes)).WithKind(kErrTooLarge);
}

// Shared by Stat and Lstat; `follow` picks both the system call and the operation named in the
// error.
Result<FileInfo> statWith(std::string_view path, bool follow) {
  auto p = cPath(follow ? "stat" : "lstat", path);
  if (!p) return Fail(p.error());
  struct stat st {};
  int rc = follow ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
  if (rc != 0) return Fail(SysError(follow ? "stat" : "lstat", path, errno));
  return FileInfoOf(st);
}

}  // namespace

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.size = st.st_size;
  // Seconds and nanoseconds are added first, then cut to the system clock's own tick, so digits
  // finer than that tick are dropped.
  info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = st.st_nlink;
  return info;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<FileInfo> Stat(std::string_view path) { return statWith(path, true); }
Result<FileInfo> Lstat(std::string_view path) { return statWith(path, false); }

Result<bool> Exists(std::string_view path) {
  auto info = Stat(path);
  if (info) return true;
  // A dangling symbolic link ends up here too, since Stat follows the link and finds nothing.
  if (Is(info.error(), kErrNotExist)) return false;
  return Fail(info.error());
}

// Works by recursion towards the root: for "a/b/c/" with nothing there yet, it calls itself for
// "a/b", which calls itself for "a", and the directories are then made in the order a, a/b, a/b/c.
// The recursion stops at the first ancestor that exists. Parents made before a failure stay.
Status MakeDirs(std::string_view path, uint32_t mode) {
  if (auto info = Stat(path)) {
    if (info->IsDir()) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; the root and "." always exist.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  // A slash at position 0, as in "/srv", leaves the root as the parent, and no slash at all leaves
  // the current directory; neither needs creating.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto st = MakeDirs(trimmed.substr(0, slash), mode); !st) return st;
  }
  auto p = cPath("mkdir", path);
  if (!p) return Fail(p.error());
  if (::mkdir(p->c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the Lstat below may overwrite errno, and the error should give mkdir's reason.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (auto info = Lstat(path); info && info->IsDir()) return Ok();
    return Fail(SysError("mkdir", path, err));
  }
  return Ok();
}

Status MakeDir(std::string_view path, uint32_t mode) {
  auto p = cPath("mkdir", path);
  if (!p) return Fail(p.error());
  if (::mkdir(p->c_str(), static_cast<mode_t>(mode)) != 0) return Fail(SysError("mkdir", path, errno));
  return Ok();
}

Status WriteFileExclusive(std::string_view path, std::string_view data, uint32_t mode) {
  auto p = cPath("open", path);
  if (!p) return Fail(p.error());
  UniqueFd fd(openRetry(p->c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  Status st = WriteAll(fd.get(), data, path);
  // A delayed write error may show up only at close, so the file counts as written once close
  // succeeds.
  if (st && fd.Close() != 0) st = Fail(SysError("close", path, errno));
  // O_EXCL made sure this call created the file, so a file that was there before is not what gets
  // removed.
  if (!st) ::unlink(p->c_str());
  return st;
}

Result<std::string> ReadFile(std::string_view path, int64_t max_bytes) {
  struct stat st {};
  auto fd = OpenRegular(path, "read", st);
  if (!fd) return Fail(fd.error());
  // Refuses by the recorded size before reading anything. ReadAll checks again as it goes, because
  // the file can grow after this look.
  if (max_bytes >= 0 && st.st_size > max_bytes) return Fail(tooLarge(path, max_bytes));
  return ReadAll(fd->get(), path, max_bytes);
}

Result<std::string> ReadAll(int fd, std::string_view name, int64_t max_bytes) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", name, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use passes the limit by at most one 64 KiB buffer. A
    // limit of 100 accepts exactly 100 bytes and refuses 101; a limit of 0 accepts just an empty
    // input.
    if (max_bytes >= 0 && static_cast<int64_t>(data.size()) > max_bytes) return Fail(tooLarge(name, max_bytes));
  }
  return data;
}

Result<std::string> ReadStdin(int64_t max_bytes) { return ReadAll(STDIN_FILENO, "standard input", max_bytes); }

Status AtomicWriteFile(std::string_view path, std::string_view data, uint32_t mode) {
  auto target = cPath("open", path);
  if (!target) return Fail(target.error());
  const std::string dir = PathDir(path);
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    // In the target's own directory because rename cannot move a file between file systems.
    temp = JoinPath({dir, ".kestro-" + RandomHex(8)});
    raw_fd = openRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    // Only a name collision is worth another random name; errors such as a missing directory would
    // repeat.
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) return Fail(SysError("open", temp, errno));
  UniqueFd fd(raw_fd);
  Status st = WriteAll(fd.get(), data, temp);
  // From here each step runs only if the ones before it succeeded, so `st` keeps the first failure
  // and the rename never installs content that was not flushed.
  if (st) st = SyncFd(fd.get(), temp);
  if (st && fd.Close() != 0) st = Fail(SysError("close", temp, errno));
  if (st && ::rename(temp.c_str(), target->c_str()) != 0) st = Fail(SysError("rename " + temp, path, errno));
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  // Flushing the directory makes the rename itself last through a crash; the file's own flush does
  // not cover its name.
  UniqueFd dir_fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir_fd.get() < 0) return Fail(SysError("open", dir, errno));
  return SyncFd(dir_fd.get(), dir);
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer
    // may be cut, so 4096 bytes in a buffer of 4096 means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> UserHomeDir() {
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home;
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit. The size is just a start: the loop below doubles
  // it while getpwuid_r answers ERANGE.
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwuid_r returns its error code, so rc is reported here and not errno. A user without an
  // entry is no error to it: rc is 0 and `found` stays null.
  if (rc != 0) return Fail(SysError("getpwuid", rc));
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return Failf("$HOME is not set and user {} has no home directory in the password database", ::getuid());
  }
  // pw_dir points into buf, so it is copied before buf goes away.
  return std::string(pw.pw_dir);
}

Result<std::string> CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means that the path did not fit, which a larger buffer cures; other failures, such as
    // a deleted current directory, are final.
    if (errno != ERANGE) return Fail(SysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> Absolute(std::string_view path) {
  if (IsAbsolutePath(path)) return CleanPath(path);
  auto cwd = CurrentDir();
  if (!cwd) return Fail(cwd.error());
  return JoinPath({*cwd, path});
}

Status RemoveFile(std::string_view path) {
  auto p = cPath("remove", path);
  if (!p) return Fail(p.error());
  if (::unlink(p->c_str()) != 0) return Fail(SysError("remove", path, errno));
  return Ok();
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto p = cPath("open", path);
  if (!p) return Fail(p.error());
  int fd = openRetry(p->c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // On success the stream owns fd and closedir closes it; on failure fd still has to be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("open", path, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset each round because other calls in the loop may have set it.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems do not fill in the entry type, so it is looked up, without following
    // links. If that lookup fails, the entry is listed as not a directory.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), is_dir});
  }
  // Taken before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(SysError("readdir", path, err));
  // The system returns entries in no useful order; sorting by byte value puts "B" before "a".
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace kestro::platform
