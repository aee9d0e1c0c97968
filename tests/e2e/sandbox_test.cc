// The sandbox of the agent's commands through the real binary: `kestro
// tools run run_command --sandbox MODE` in each mode, against real files, a
// real listener on the loopback address, and a kernel made to look poorer
// through the test-only variables KESTRO_TEST_LANDLOCK_ABI and
// KESTRO_TEST_NO_USERNS.
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::RunKestro;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// Runs single shell commands through kestro's run_command tool under a chosen sandbox mode, and
// compares the tool's report with the files or connections that really came about. Probes of the
// kernel and of the folder layout come first, so that a test or case is left out where the host
// cannot show the behaviour. Home and workspace lie side by side in a folder outside the temporary
// ones, because workspace-write allows writes to those. Each command runs in a new kestro process,
// so setConfig has to be called before the run it is meant for.
int landlockAbi() {
  // With no attributes, size 0 and flag 1 the call creates no ruleset and returns the highest
  // Landlock ABI the kernel supports. A negative result means there is no Landlock and becomes 0.
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Whether kestro will find user namespaces; the whole suite can be run as
// on a system without them by setting KESTRO_TEST_NO_USERNS=1.
bool userNamespaces() {
  if (const char* hidden = ::getenv("KESTRO_TEST_NO_USERNS"); hidden != nullptr && std::string(hidden) == "1") {
    return false;
  }
  // The attempt is made in a child, since success would move the calling process into the new
  // namespaces. The child of a fork also has a single thread, which unshare demands for a user
  // namespace. Both kinds are asked for at once because the user namespace gives the right to
  // create the network one.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the buffered output copied from the parent, which would
  // otherwise run or be printed twice.
  if (pid == 0) _exit(::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a path lies in a folder that every sandbox mode but read-only
// lets commands write.
bool inTemporaryFolder(const fs::path& path) {
  std::vector<std::string> temporary = {"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmpdir = ::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') temporary.emplace_back(tmpdir);
  std::error_code ec;
  // Symbolic links are resolved on both sides, so a folder that leads into /tmp under another name
  // is recognised. The path itself need not exist.
  const std::string real = fs::weakly_canonical(path, ec).string();
  for (const std::string& folder : temporary) {
    const std::string root = fs::weakly_canonical(folder, ec).string();
    // The added slash stops a mere common prefix from matching: /tmp/x lies in /tmp, /tmpfiles
    // does not.
    if (real == root || real.starts_with(root + "/")) return true;
  }
  return false;
}

// A folder that no sandbox mode lets a command write: beside the binary, or
// in the user's home when the build lies in a temporary folder (a checkout
// under /tmp); empty when there is no such place.
class OutsideDir {
 public:
  OutsideDir() {
    std::vector<fs::path> bases = {fs::path(testing::KestroBinary()).parent_path()};
    if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') bases.emplace_back(home);
    // The first base that is not temporary and lets mkdtemp create a folder wins. If none does,
    // path_ stays empty and SetUp skips the test.
    for (const fs::path& base : bases) {
      if (inTemporaryFolder(base)) continue;
      std::string pattern = (base / "kestro-sandbox-test-XXXXXX").string();
      // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
      // pattern holds the real name afterwards.
      if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        return;
      }
    }
  }
  ~OutsideDir() {
    if (path_.empty()) return;
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The object owns its folder: a copy would delete it while the other still uses it.
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class SandboxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // ABI 3 is the first that also covers truncating a file. Skipping in SetUp keeps the test body
    // from running.
    if (landlockAbi() < 3) GTEST_SKIP() << "this kernel's Landlock cannot confine writes (ABI " << landlockAbi() << ")";
    if (outside_.path().empty()) GTEST_SKIP() << "no folder outside every temporary folder to write to";
    // Creates home as well, which the files written below need.
    fs::create_directories(home() / "scratchpad");
    fs::create_directories(ws());
    setConfig("allow");
    testing::WriteFile(home() / ".env", "");
    testing::WriteFile(outside_.path() / "readable.txt", "read me\n");
  }

  fs::path home() const { return outside_.path() / "home"; }
  fs::path ws() const { return outside_.path() / "ws"; }

  // extra is pasted in right after the network value, so it must be empty or start with a comma:
  // ,"a":"b" gives {"sandbox_network":"allow","a":"b"} within permissions.
  void setConfig(const std::string& network, const std::string& extra = "") {
    testing::WriteFile(home() / "config.json",
                       R"({"permissions":{"run_command":"allow","sandbox_network":")" + network + "\"" + extra + "}}");
  }

  // Builds the tool's arguments as JSON by hand. A null home_dir means the fixture's home; the
  // workspace is ws() in either case.
  RunResult runCommand(const std::string& mode, const std::string& command,
                       std::map<std::string, std::optional<std::string>> env = {}, const fs::path* home_dir = nullptr) {
    RunOptions options;
    options.env = std::move(env);
    std::string args = R"({"command": )" + quote(command) + "}";
    return RunKestro({"tools", "run", "run_command", "--home", (home_dir ? *home_dir : home()).string(), "--workspace",
                      ws().string(), "--sandbox", mode, "--args", args},
                     options);
  }

  // Escapes quotes and backslashes and nothing else, so a command must not contain line feeds or
  // other control characters. For example, echo "x" becomes "echo \"x\"" with its outer quotes.
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  OutsideDir outside_;
  TempDir tmp_;
};

// Judges by the heading of the tool's report, not by kestro's exit code.
bool ok(const RunResult& r) { return r.out.find("--- what the model receives (ok,") != std::string::npos; }

TEST_F(SandboxE2E, WritesInEachMode) {
  const std::string out = outside_.path().string();
  const std::string tmp = tmp_.str();
  struct Case {
    std::string name;
    std::string command;
    fs::path changed;  // the file the command writes; empty when it only reads
    std::map<std::string, bool> allowed;  // by mode
  };
  // Reading outside is allowed in every mode, and the scratchpad stays writable even in read-only.
  // The last two cases write from descendants, since a restriction has to be inherited; setsid -w
  // waits for its program and returns its status, so that a refusal shows in the result.
  const std::vector<Case> cases = {
      {"inside the workspace", "echo x > inside.txt", ws() / "inside.txt",
       {{"off", true}, {"workspace-write", true}, {"read-only", false}}},
      {"outside it", "echo x > " + out + "/outside.txt", outside_.path() / "outside.txt",
       {{"off", true}, {"workspace-write", false}, {"read-only", false}}},
      {"the home's .env", "echo PROBE=1 >> " + home().string() + "/.env", "",
       {{"off", true}, {"workspace-write", false}, {"read-only", false}}},
      {"the scratchpad", "echo x > \"$KESTRO_SCRATCH/s.txt\"", home() / "scratchpad/s.txt",
       {{"off", true}, {"workspace-write", true}, {"read-only", true}}},
      {"into /tmp", "echo x > " + tmp + "/t.txt", tmp_.path() / "t.txt",
       {{"off", true}, {"workspace-write", true}, {"read-only", false}}},
      {"read outside", "cat " + out + "/readable.txt", "",
       {{"off", true}, {"workspace-write", true}, {"read-only", true}}},
      {"a child process", "sh -c 'echo x > " + out + "/child.txt'", outside_.path() / "child.txt",
       {{"off", true}, {"workspace-write", false}, {"read-only", false}}},
      {"a setsid grandchild", "setsid -w sh -c 'sh -c \"echo x > " + out + "/grandchild.txt\"'",
       outside_.path() / "grandchild.txt", {{"off", true}, {"workspace-write", false}, {"read-only", false}}},
  };
  for (const std::string mode : {"workspace-write", "read-only", "off"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      std::error_code ec;
      // The modes share one folder. Without this, inside.txt written under workspace-write would
      // still exist under read-only and look like a write that got through.
      if (!c.changed.empty()) fs::remove(c.changed, ec);
      testing::WriteFile(home() / ".env", "");
      const bool allowed = c.allowed.at(mode);
      RunResult r = runCommand(mode, c.command);
      EXPECT_EQ(ok(r), allowed) << r.out << r.err;
      if (!c.changed.empty()) {
        EXPECT_EQ(fs::exists(c.changed), allowed);
      }
      if (c.name == "the home's .env") {
        // This file exists in every mode, so its content is what tells: empty means the append was
        // refused.
        EXPECT_EQ(testing::ReadFile(home() / ".env").empty(), !allowed);
      }
      if (c.name == "read outside") {
        EXPECT_NE(r.out.find("read me\n"), std::string::npos) << r.out;
      }
      if (!allowed) {
        // A refusal must show twice: as the shell's own error, and as a note that names the mode.
        EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[the sandbox (" + mode), std::string::npos) << r.out;
      }
    }
  }
}

// A listener on 127.0.0.1 that accepts into its backlog; closed at the end.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one, and getsockname reads back which. Tests running
    // side by side cannot collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SandboxE2E, NetworkDenyCutsTcp) {
  Listener listener;
  // bash opens a TCP connection for a /dev/tcp path without any further tool, and the word is
  // echoed only if that succeeded.
  const std::string connect =
      "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "' && echo connected";
  struct Case {
    std::string name;
    std::string network;
    bool no_userns;
    bool connects;
  };
  // The allowed case comes first as a control: it shows that the listener can be reached, so a
  // failure in the others is the sandbox's doing.
  std::vector<Case> cases = {{"allow", "allow", false, true}};
  if (userNamespaces()) cases.push_back({"deny through a network namespace", "deny", false, false});
  // Landlock has TCP rules from ABI 4 on. User namespaces are hidden for this case so that kestro
  // cannot choose them instead.
  if (landlockAbi() >= 4) cases.push_back({"deny through Landlock's TCP rules", "deny", true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setConfig(c.network);
    std::map<std::string, std::optional<std::string>> env;
    if (c.no_userns) env["KESTRO_TEST_NO_USERNS"] = "1";
    RunResult r = runCommand("read-only", connect, env);
    EXPECT_EQ(ok(r), c.connects) << r.out << r.err;
    EXPECT_EQ(r.out.find("connected\n") != std::string::npos, c.connects) << r.out;
  }
}

TEST_F(SandboxE2E, HomeInsideTheWorkspaceStaysReadOnly) {
  const fs::path inner = ws() / ".kestro";
  fs::create_directories(inner / "scratchpad");
  testing::WriteFile(inner / ".env", "");
  testing::WriteFile(inner / "config.json", R"({"permissions":{"run_command":"allow"}})");
  // Joined by semicolons, so each write is tried even if one before it failed, and the command's
  // status is that of the last, the append to .env.
  const std::string command = "echo x > ws.txt; echo x > .kestro/scratchpad/s.txt; echo PROBE=1 >> .kestro/.env";

  // Without user namespaces Landlock alone cannot keep it read-only: the
  // mode refuses and names the overlap.
  RunResult refused = runCommand("workspace-write", command, {{"KESTRO_TEST_NO_USERNS", "1"}}, &inner);
  EXPECT_FALSE(ok(refused));
  EXPECT_NE(refused.out.find(inner.string() + " lies inside the writable " + ws().string()), std::string::npos)
      << refused.out;
  // A write into the workspace is allowed in this mode, so the missing file shows that the command
  // did not run at all.
  EXPECT_FALSE(fs::exists(ws() / "ws.txt"));

  if (!userNamespaces()) GTEST_SKIP() << "this system allows no user namespaces";
  RunResult r = runCommand("workspace-write", command, {}, &inner);
  // "Read-only file system" is the error of a read-only mount, unlike the "Permission denied" that
  // the other refusals give.
  EXPECT_NE(r.out.find(".kestro/.env: Read-only file system"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(ws() / "ws.txt"));
  // The scratchpad stays writable although the home around it does not.
  EXPECT_TRUE(fs::exists(inner / "scratchpad/s.txt"));
  EXPECT_EQ(testing::ReadFile(inner / ".env"), "");
}

TEST_F(SandboxE2E, MissingLandlockRefusesUnlessTheFallbackIsUnconfined) {
  const std::string command = "echo x > " + outside_.path().string() + "/unconfined.txt";
  RunResult refused = runCommand("workspace-write", command, {{"KESTRO_TEST_LANDLOCK_ABI", "0"}});
  EXPECT_FALSE(ok(refused));
  EXPECT_NE(refused.out.find("commands are refused: permissions.sandbox is \"workspace-write\", but this kernel "
                             "offers no Landlock. Tell the user: they can set permissions.sandbox to \"off\" (or pass "
                             "--sandbox off), or set permissions.sandbox_fallback to \"unconfined\" in config.json to "
                             "run commands without the sandbox."),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(outside_.path() / "unconfined.txt"));

  // The same command now succeeds and writes outside the workspace, so it really ran without
  // confinement.
  setConfig("allow", R"(,"sandbox_fallback":"unconfined")");
  RunResult r = runCommand("workspace-write", command, {{"KESTRO_TEST_LANDLOCK_ABI", "0"}});
  EXPECT_TRUE(ok(r)) << r.out << r.err;
  EXPECT_TRUE(fs::exists(outside_.path() / "unconfined.txt"));
}

}  // namespace
}  // namespace kestro
