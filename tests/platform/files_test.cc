/*
 * Tests the file, path, environment and error helpers against the real file system. Most file
 * tests share a fixture with a temporary directory and a fixed umask, and many check the exact
 * error text as well as the error kind, since callers may rely on either. Recurring rules are that
 * readers refuse anything but a regular file, that size limits fail instead of cutting content
 * short, and that a failed write leaves neither a changed target nor a temporary file. The
 * remaining tests cover path lookup, environment variables, directory listing and removal.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/input_file.h"
#include "platform/sequential_file.h"
#include "platform/syserror.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// Setuid, setgid and sticky stay in the result along with the permission bits, so a stray special
// bit would fail a comparison too.
uint32_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Files in dir whose names start with ".kestro-" (leftover temporaries).
int tempFiles(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".kestro-")) ++n;
  }
  return n;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before apply changes the variable, and the destructor puts it back
  // through the same function. The name is kept as a bare pointer, so it must outlive the object;
  // string literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(GetEnv(name)) { apply(value); }
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  // Without a value the variable was unset before, and restoring then unsets it again instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

// The umask is set to 022 so that exact permission checks do not depend on the user's setting:
// 0755 and 0644 pass through it unchanged. It belongs to the whole process, so TearDown must
// restore it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ErrorsNameOperationAndPathAndCarryNotExist) {
  std::string missing = dir_.str() + "/nope/file.txt";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  // Messages have the form operation, path, reason, and the operation differs by helper: reading
  // reports "open" and Stat reports "stat".
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), kErrNotExist));

  auto st = Stat(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(st.error(), kErrNotExist));
}

TEST_F(FilesTest, ExistsTellsMissingFromOtherFailures) {
  auto file = dir_.Write("f.txt", "x");
  EXPECT_EQ(Exists(file.string()), true);
  EXPECT_EQ(Exists(dir_.str()), true);
  EXPECT_EQ(Exists(dir_.str() + "/missing"), false);
  // A path through a regular file is not "missing": the lookup itself fails.
  auto through = Exists(file.string() + "/child");
  ASSERT_FALSE(through);
  EXPECT_FALSE(Is(through.error(), kErrNotExist));
  EXPECT_EQ(through.error().Message(), "stat " + file.string() + "/child: not a directory");
}

TEST_F(FilesTest, StatReportsKindSizeAndMode) {
  auto file = dir_.Write("f.txt", "hello");
  ::chmod(file.c_str(), 0640);
  auto info = Stat(file.string());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->IsRegular());
  EXPECT_FALSE(info->IsDir());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->Perm(), 0640u);

  // Lstat describes the link itself, while Stat follows it; the equal inode proves that it reached
  // the very same file.
  fs::create_symlink(file, dir_.path() / "link");
  auto link = Lstat((dir_.path() / "link").string());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());
  auto target = Stat((dir_.path() / "link").string());
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->IsRegular());
  EXPECT_EQ(target->inode, info->inode);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  auto deep = dir_.path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string(), 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(permOf(dir_.path() / "a"), 0755u);
  EXPECT_EQ(permOf(deep), 0755u);
  EXPECT_TRUE(MakeDirs(deep.string(), 0755));
  // A trailing slash is accepted, and the mode 0700 is not applied because the directory already
  // exists.
  EXPECT_TRUE(MakeDirs(deep.string() + "/", 0700));
  EXPECT_EQ(permOf(deep), 0755u);  // an existing directory is left as it is
}

TEST_F(FilesTest, MakeDirsRefusesAFileInTheWay) {
  auto file = dir_.Write("f", "x");
  // The system call would answer "file exists" here. The helper has to notice that the existing
  // entry is no directory and say so.
  auto st = MakeDirs(file.string(), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + file.string() + ": not a directory");
  EXPECT_FALSE(MakeDirs(file.string() + "/sub", 0755));
}

TEST_F(FilesTest, WriteFileExclusiveNeverOverwrites) {
  std::string path = dir_.str() + "/secret.env";
  ASSERT_TRUE(WriteFileExclusive(path, "KEY=1\n", 0600));
  EXPECT_EQ(kestro::testing::ReadFile(path), "KEY=1\n");
  EXPECT_EQ(permOf(path), 0600u);

  // The second call must fail and leave the first content in place, so a file of secrets cannot be
  // overwritten by accident.
  auto again = WriteFileExclusive(path, "KEY=2\n", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrExist));
  EXPECT_EQ(again.error().Message(), "open " + path + ": file exists");
  EXPECT_EQ(kestro::testing::ReadFile(path), "KEY=1\n");

  // A dangling symbolic link counts as existing: nothing is created through it.
  fs::create_symlink(dir_.path() / "elsewhere", dir_.path() / "dangling");
  EXPECT_FALSE(WriteFileExclusive((dir_.path() / "dangling").string(), "x", 0600));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));
}

TEST_F(FilesTest, ReadFileReturnsContentAndAppliesTheLimit) {
  std::string content(100000, 'z');
  content[0] = '\0';  // binary content is kept byte for byte
  auto file = dir_.Write("big.bin", content);
  auto all = ReadFile(file.string());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, content);

  // The limit is inclusive: 100000 bytes pass a limit of 100000. At 99999 the read fails as a
  // whole and returns no partial content.
  auto exact = ReadFile(file.string(), 100000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 100000u);

  auto over = ReadFile(file.string(), 99999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kErrTooLarge));
  EXPECT_EQ(over.error().Message(), "read " + file.string() + ": larger than 99999 bytes");

  // An empty file fits even a limit of 0.
  auto empty = dir_.Write("empty", "");
  auto e = ReadFile(empty.string(), 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

TEST_F(FilesTest, ReadFileRefusesWhatIsNotARegularFile) {
  // A FIFO without a writer would block a plain open or read forever.
  auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string dev_null = "/dev/null";
  // A FIFO, a character device and a directory must all give the same error kind and wording, so a
  // directory does not surface the system's own "is a directory".
  for (const std::string& path : {fifo.string(), dev_null, dir_.str()}) {
    auto r = ReadFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(Is(r.error(), kErrNotRegular)) << path;
    EXPECT_EQ(r.error().Message(), "read " + path + ": not a regular file");
  }
}

// Opening a device node can do something by itself, so the readers look
// at a path before they open it. Opens are seen through inotify, which
// reports each one of the watched FIFO (reached directly or through a link).
TEST_F(FilesTest, ReadersRefuseWhatIsNotARegularFileWithoutOpeningIt) {
  auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_.path() / "link");
  // Non-blocking mode matters because the counter below reads until the queue is empty; a blocking
  // read would then hang the test.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  // Counts the opens since the previous call, as reading the events also removes them. Each reader
  // is therefore judged on its own.
  auto opens = [&] {
    int n = 0;
    // Events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
      // Events vary in length: a fixed header followed by len bytes of name. Stepping by the
      // header alone would misread whatever follows a named event.
      for (ssize_t at = 0; at < got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len) ++n;
    }
    return n;
  };
  // The readers return different result types. Reducing each to an optional error lets them share
  // one signature in the table.
  auto failure = [](const auto& result) { return result ? std::nullopt : std::optional<Error>(result.error()); };
  struct Reader {
    std::string name;
    std::function<std::optional<Error>(const std::string&)> read;
    std::string op;
  };
  // The op column records that InputFile reports "open" where the other two report "read".
  const std::vector<Reader> readers = {
      {"ReadFile", [&](const std::string& p) { return failure(ReadFile(p)); }, "read"},
      {"InputFile", [&](const std::string& p) { return failure(InputFile::Open(p)); }, "open"},
      {"SequentialFile", [&](const std::string& p) { return failure(SequentialFile::Open(p)); }, "read"},
  };
  for (const Reader& r : readers) {
    for (const std::string& path : {fifo.string(), (dir_.path() / "link").string()}) {
      std::optional<Error> err = r.read(path);
      ASSERT_TRUE(err) << r.name << " " << path;
      EXPECT_TRUE(Is(*err, kErrNotRegular)) << r.name;
      EXPECT_EQ(err->Message(), r.op + " " + path + ": not a regular file");
      EXPECT_EQ(opens(), 0) << r.name << " opened " << path;
    }
  }
  // The watch does see an open.
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Without this check the zero counts above would also hold for a watch that sees nothing.
  EXPECT_EQ(opens(), 1);
  ::close(watch);
}

TEST_F(FilesTest, ReadAllReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The few bytes fit in the pipe's buffer, so writing before anyone reads does not block. The
  // write end must be closed before ReadAll, which would otherwise wait for more input forever.
  ASSERT_EQ(::write(fds[1], "from a pipe", 11), 11);
  ::close(fds[1]);
  auto r = ReadAll(fds[0], "the pipe");
  ::close(fds[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "from a pipe");

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  ::close(fds[1]);
  // The pipe holds 10 bytes against a limit of 4. The second argument is just the label that
  // appears in the error message.
  auto capped = ReadAll(fds[0], "the pipe", 4);
  ::close(fds[0]);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "read the pipe: larger than 4 bytes");
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  std::string path = dir_.str() + "/meta.json";
  ASSERT_TRUE(AtomicWriteFile(path, "{\"v\":1}", 0600));
  EXPECT_EQ(kestro::testing::ReadFile(path), "{\"v\":1}");
  EXPECT_EQ(permOf(path), 0600u);

  // Taken before the second write so that the inode can be compared afterwards. That write also
  // passes 0644 over a file with 0600, and the new mode must take effect.
  auto before = Stat(path);
  ASSERT_TRUE(AtomicWriteFile(path, "{\"v\":2}", 0644));
  EXPECT_EQ(kestro::testing::ReadFile(path), "{\"v\":2}");
  EXPECT_EQ(permOf(path), 0644u);
  // Replaced by rename, not rewritten in place.
  EXPECT_NE(Stat(path)->inode, before->inode);
  EXPECT_EQ(tempFiles(dir_.path()), 0);
}

TEST_F(FilesTest, AtomicWriteFailureLeavesTargetAndNoTemporary) {
  // Renaming a file over a non-empty directory fails after the temporary
  // file was written: it must be cleaned up.
  auto target = dir_.path() / "target";
  fs::create_directory(target);
  dir_.Write("target/keep", "k");
  auto st = AtomicWriteFile(target.string(), "data", 0600);
  ASSERT_FALSE(st);
  // The temporary name is not known in advance, so the message is checked at both ends. The prefix
  // also shows that the temporary file sits beside the target, which keeps the rename within one
  // directory.
  EXPECT_TRUE(st.error().Message().starts_with("rename " + dir_.str() + "/.kestro-")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(" " + target.string() + ": is a directory")) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(tempFiles(dir_.path()), 0);

  // A missing parent directory is an error and is not created.
  auto no_dir = AtomicWriteFile(dir_.str() + "/missing/file", "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(Is(no_dir.error(), kErrNotExist));
}

TEST_F(FilesTest, HelpersLeaveNoDescriptorOpen) {
  auto count_fds = [] {
    int n = 0;
    // The iterator holds a descriptor of its own while it counts. That is so in both counts, so it
    // cancels out in the comparison.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  auto file = dir_.Write("f", "x");
  int before = count_fds();
  // Repeating the calls makes even a single leaked descriptor per round visible.
  // WriteFileExclusive fails each time because the file exists, so an error path is covered too.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ReadFile(file.string()));
    ASSERT_TRUE(AtomicWriteFile(file.string(), "y", 0600));
    EXPECT_FALSE(WriteFileExclusive(file.string(), "z", 0600));
  }
  EXPECT_EQ(count_fds(), before);
}

TEST(Paths, ExecutablePathIsTheResolvedProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  // /proc/self/exe is a link to the running program, and resolving it gives the expected path
  // independently of the helper.
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());
}

TEST(Paths, UserHomeDirPrefersHomeThenPasswordDatabase) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(UserHomeDir(), "/some/where");
  }
  {
    // With HOME unset the answer comes from the password database and depends on the user, so only
    // its leading slash is checked.
    ScopedEnv home("HOME", std::nullopt);
    auto dir = UserHomeDir();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_TRUE(dir->starts_with("/")) << *dir;
  }
  {
    // An empty HOME counts as unset; returning it would give an empty path.
    ScopedEnv home("HOME", "");
    auto dir = UserHomeDir();
    ASSERT_TRUE(dir);
    EXPECT_FALSE(dir->empty());
  }
}

TEST(Paths, AbsoluteIsLexical) {
  auto cwd = CurrentDir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path().string());
  // Dots are resolved in the text alone, so none of these paths has to exist: "." drops out,
  // "b/.." cancels, and the trailing slash goes, leaving /a/c.
  EXPECT_EQ(Absolute("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(Absolute("x/../y"), *cwd + "/y");
  EXPECT_EQ(Absolute(""), *cwd);
  EXPECT_EQ(Absolute("."), *cwd);
}

TEST(Environment, GetEnvTellsUnsetFromEmpty) {
  {
    ScopedEnv v("KESTRO_TEST_VARIABLE", "value");
    EXPECT_EQ(GetEnv("KESTRO_TEST_VARIABLE"), "value");
  }
  {
    ScopedEnv v("KESTRO_TEST_VARIABLE", "");
    EXPECT_EQ(GetEnv("KESTRO_TEST_VARIABLE"), "");
  }
  // Both scopes have ended and restored the earlier state. This holds as long as the variable was
  // not set when the tests started.
  EXPECT_EQ(GetEnv("KESTRO_TEST_VARIABLE"), std::nullopt);
}

TEST(SysError, TextsAreLowerCase) {
  EXPECT_EQ(SysError("open", "/x", EACCES).Message(), "open /x: permission denied");
  // Calls that have no path use the shorter form. The error number still decides the kind, so
  // ENOENT matches kErrNotExist in either form.
  EXPECT_EQ(SysError("getwd", ENOENT).Message(), "getwd: no such file or directory");
  EXPECT_TRUE(Is(SysError("getwd", ENOENT), kErrNotExist));
  EXPECT_FALSE(Is(SysError("open", "/x", EACCES), kErrNotExist));
}

TEST(ReadDirTest, ListsEntriesSortedWithTheirType) {
  TempDir tmp;
  // The entries are created out of order so that sorting shows, and b/file lies one level down,
  // where the listing must not reach: four entries are expected, not five.
  tmp.Write("b/file", "x");
  tmp.Write("a", "x");
  fs::create_directory(tmp.path() / "c");
  fs::create_directory_symlink(tmp.path() / "c", tmp.path() / "d");
  auto entries = ReadDir(tmp.str());
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_FALSE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "b");
  EXPECT_TRUE((*entries)[1].is_dir);
  EXPECT_TRUE((*entries)[2].is_dir);
  EXPECT_FALSE((*entries)[3].is_dir);  // a link to a directory is not one
  EXPECT_TRUE(Is(ReadDir((tmp.path() / "none").string()).error(), kErrNotExist));
  // Listing a regular file is an error, not an empty result.
  EXPECT_FALSE(ReadDir((tmp.path() / "a").string()));
}

TEST(RemoveFileTest, RemovesFilesOnly) {
  TempDir tmp;
  const auto file = tmp.Write("f", "x");
  ASSERT_TRUE(RemoveFile(file.string()));
  EXPECT_FALSE(fs::exists(file));
  // Removing a file that is already gone is reported, so a caller that does not mind has to check
  // for kErrNotExist.
  EXPECT_TRUE(Is(RemoveFile(file.string()).error(), kErrNotExist));
  EXPECT_FALSE(RemoveFile(tmp.str()));
}

}  // namespace
}  // namespace kestro::platform
