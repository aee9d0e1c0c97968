#include "tools/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace kestro::tools {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A workspace, an agent home beside it (or inside it) and a directory
// outside both, on real disk.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.str();
    fs::create_directories(root_ + "/ws/src");
    fs::create_directories(root_ + "/outside");
    tmp_.Write("ws/src/a.txt", "a");
    tmp_.Write("outside/secret.txt", "s");
    env_.Workspace = root_ + "/ws";
    useHome(root_ + "/home");
  }

  void useHome(const std::string& home) {
    env_.Home.Root = home;
    ASSERT_TRUE(env_.Home.Init().status.has_value());
    fs::create_directories(home + "/sessions/s1");
    std::ofstream(home + "/sessions/s1/events.jsonl") << "{}\n";
    std::ofstream(home + "/tools/hello.json") << "{}";
    std::ofstream(home + "/skills/note.md") << "skill";
    std::ofstream(home + "/memory/m.md") << "memory";
  }

  // The resolved path, or "ERR: " and the message.
  std::string resolve(const std::string& path, bool write) {
    auto r = env_.ResolvePath(path, write);
    return r ? *r : "ERR: " + r.error().Message();
  }

  std::string outsideMessage(const std::string& clean, bool write) {
    return "ERR: cannot " + std::string(write ? "write " : "read ") + clean + ": it is outside the workspace (" +
           env_.Workspace + "). Use a path inside the workspace or the scratchpad (" + env_.Home.ScratchDir() +
           "), or set permissions." + (write ? "write_outside_workspace" : "read_outside_workspace") +
           " in config.json";
  }

  static std::string secretMessage(const std::string& clean) {
    return "ERR: access to " + clean + " is not allowed (it holds the agent's credentials)";
  }

  static std::string controlMessage(const std::string& clean) {
    return "ERR: cannot write " + clean +
           ": it is one of the agent's control files (settings, instructions, tools or commands), which only the "
           "user may change outside the agent";
  }

  TempDir tmp_;
  std::string root_;
  Env env_;
};

TEST_F(PathsTest, EmptyPathIsRefused) {
  EXPECT_EQ(resolve("", false), "ERR: path is empty");
  EXPECT_EQ(resolve("   \t", true), "ERR: path is empty");
}

TEST_F(PathsTest, RelativePathsResolveInTheWorkspace) {
  const std::string ws = env_.Workspace;
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"src/a.txt", ws + "/src/a.txt"},
      {"./src//a.txt", ws + "/src/a.txt"},
      {"src/../src/a.txt", ws + "/src/a.txt"},
      {"new/dir/file.txt", ws + "/new/dir/file.txt"},  // not there yet
      {ws, ws},
      {ws + "/", ws},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path, false), c.want) << c.path;
    EXPECT_EQ(resolve(c.path, true), c.want) << c.path;
  }
  EXPECT_EQ(env_.rel(ws + "/src/a.txt"), "src/a.txt");
  EXPECT_EQ(env_.rel(ws), ".");
  EXPECT_EQ(env_.rel(root_ + "/outside/x"), root_ + "/outside/x");
  EXPECT_EQ(env_.rel(root_ + "/wsx/y"), root_ + "/wsx/y");
}

TEST_F(PathsTest, OutsideTheWorkspaceNeedsPermission) {
  const std::string clean = root_ + "/other/x.txt";
  EXPECT_EQ(resolve("../other/x.txt", false), outsideMessage(clean, false));
  EXPECT_EQ(resolve("../other/x.txt", true), outsideMessage(clean, true));
  EXPECT_EQ(resolve(root_ + "/ws/../outside/secret.txt", false), outsideMessage(root_ + "/outside/secret.txt", false));
  // A sibling whose name starts with the workspace's is not inside it.
  EXPECT_EQ(resolve(root_ + "/wsx/f", false), outsideMessage(root_ + "/wsx/f", false));

  env_.Cfg.Permissions.ReadOutsideWorkspace = true;
  EXPECT_EQ(resolve("../other/x.txt", false), clean);
  EXPECT_EQ(resolve("../other/x.txt", true), outsideMessage(clean, true));

  env_.Cfg.Permissions.ReadOutsideWorkspace = false;
  env_.Cfg.Permissions.WriteOutsideWorkspace = true;
  EXPECT_EQ(resolve("../other/x.txt", false), clean);
  EXPECT_EQ(resolve("../other/x.txt", true), clean);
}

TEST_F(PathsTest, HomeDirectoriesAreRootsAsTheirUseAllows) {
  const std::string home = env_.Home.Root;
  struct Case {
    std::string path;
    bool read_ok, write_ok;
  };
  const Case cases[] = {
      {home + "/scratchpad/notes.txt", true, true},
      {home + "/skills/note.md", true, false},
      {home + "/memory/m.md", true, false},
      {home + "/memory/new/deeper.md", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path, false), c.read_ok ? c.path : outsideMessage(c.path, false)) << c.path;
    EXPECT_EQ(resolve(c.path, true), c.write_ok ? c.path : outsideMessage(c.path, true)) << c.path;
  }
  env_.Cfg.Permissions.WriteOutsideWorkspace = true;
  EXPECT_EQ(resolve(home + "/skills/note.md", true), home + "/skills/note.md");
}

TEST_F(PathsTest, LinksAreJudgedByTheirTargets) {
  const std::string ws = env_.Workspace;
  fs::create_directory_symlink(root_ + "/outside", ws + "/out");
  fs::create_symlink(root_ + "/outside/secret.txt", ws + "/secret_link");
  fs::create_directory_symlink(ws + "/src", root_ + "/outside/into_ws");

  EXPECT_EQ(resolve("out/secret.txt", false), outsideMessage(ws + "/out/secret.txt", false));
  EXPECT_EQ(resolve("out/new.txt", true), outsideMessage(ws + "/out/new.txt", true));
  EXPECT_EQ(resolve("secret_link", false), outsideMessage(ws + "/secret_link", false));
  // From outside into the workspace is fine; the answer is the path as given.
  EXPECT_EQ(resolve(root_ + "/outside/into_ws/a.txt", false), root_ + "/outside/into_ws/a.txt");
  EXPECT_EQ(resolve(root_ + "/outside/into_ws/new.txt", true), root_ + "/outside/into_ws/new.txt");
}

TEST_F(PathsTest, DanglingLinksAreJudgedByWhereTheyPoint) {
  const std::string ws = env_.Workspace;
  fs::create_symlink(root_ + "/outside/planted.txt", ws + "/dangling");          // absolute target
  fs::create_symlink("../outside/nodir/deeper", ws + "/dangling_rel");         // relative, missing dirs
  fs::create_symlink(ws + "/dangling", ws + "/chain");                          // link to a dangling link
  fs::create_symlink(root_ + "/nowhere/dir", ws + "/dangling_dir");             // used as a directory
  fs::create_symlink(ws + "/made_later.txt", ws + "/dangling_inside");          // stays inside

  for (const char* name : {"dangling", "dangling_rel", "chain"}) {
    EXPECT_EQ(resolve(name, true), outsideMessage(ws + "/" + name, true)) << name;
    EXPECT_EQ(resolve(name, false), outsideMessage(ws + "/" + name, false)) << name;
  }
  EXPECT_EQ(resolve("dangling_dir/file.txt", true), outsideMessage(ws + "/dangling_dir/file.txt", true));
  EXPECT_EQ(resolve("dangling_inside", true), ws + "/dangling_inside");

  EXPECT_EQ(evalExisting(ws + "/dangling"), root_ + "/outside/planted.txt");
  EXPECT_EQ(evalExisting(ws + "/chain"), root_ + "/outside/planted.txt");
  EXPECT_EQ(evalExisting(ws + "/dangling_rel"), root_ + "/outside/nodir/deeper");
  EXPECT_EQ(evalExisting(ws + "/dangling_dir/a/b"), root_ + "/nowhere/dir/a/b");
}

TEST_F(PathsTest, EvalExistingResolvesRelativeTargetsFromTheRealDirectory) {
  // alias -> real/sub; real/sub/up -> ../target.txt (missing). The kernel
  // reads "../" from real/sub, not from the directory the alias stands in.
  fs::create_directories(root_ + "/real/sub");
  fs::create_directory_symlink(root_ + "/real/sub", env_.Workspace + "/alias");
  fs::create_symlink("../target.txt", root_ + "/real/sub/up");
  EXPECT_EQ(evalExisting(env_.Workspace + "/alias/up"), root_ + "/real/target.txt");
  EXPECT_EQ(resolve("alias/up", true), outsideMessage(env_.Workspace + "/alias/up", true));

  // Existing paths, missing tails and lexical cleaning.
  EXPECT_EQ(evalExisting(env_.Workspace + "/src/a.txt"), env_.Workspace + "/src/a.txt");
  EXPECT_EQ(evalExisting(env_.Workspace + "/alias"), root_ + "/real/sub");
  EXPECT_EQ(evalExisting(env_.Workspace + "/alias/x/../y"), root_ + "/real/sub/y");
  EXPECT_EQ(evalExisting(env_.Workspace + "/nope/../src"), env_.Workspace + "/src");
}

TEST_F(PathsTest, LinkLoopsEndTheWalk) {
  const std::string ws = env_.Workspace;
  fs::create_symlink(ws + "/loop2", ws + "/loop1");
  fs::create_symlink(ws + "/loop1", ws + "/loop2");
  std::string real = evalExisting(ws + "/loop1/file");
  EXPECT_TRUE(within(ws, real)) << real;
  // Opening such a path fails anyway; the policy only has to come back.
  (void)env_.ResolvePath("loop1", true);
}

TEST_F(PathsTest, TildeNamesTheUsersHomeDirectory) {
  fs::create_directories(root_ + "/user");
  ScopedEnvVar home("HOME", root_ + "/user");
  EXPECT_EQ(resolve("~/notes.txt", false), outsideMessage(root_ + "/user/notes.txt", false));
  EXPECT_EQ(resolve("~\\notes.txt", false), outsideMessage(root_ + "/user/notes.txt", false));
  EXPECT_EQ(resolve("~", false), outsideMessage(root_ + "/user", false));
  env_.Workspace = root_ + "/user";
  EXPECT_EQ(resolve("~/notes.txt", true), root_ + "/user/notes.txt");
  EXPECT_EQ(resolve("~/a/../b", true), root_ + "/user/b");
}

TEST_F(PathsTest, CredentialsAreNeverReachable) {
  const std::string home = env_.Home.Root;
  env_.Cfg.Permissions.WriteOutsideWorkspace = true;
  env_.Cfg.Permissions.ReadOutsideWorkspace = true;
  const std::string paths[] = {
      home + "/.env",
      home + "/.ENV",
      home + "/sessions",
      home + "/sessions/s1/events.jsonl",
      home + "/sessions/s1/owner.lock",
      home + "/Sessions/S1/events.jsonl",
      home + "/SESSIONS/new",
  };
  for (const auto& p : paths) {
    EXPECT_EQ(resolve(p, false), secretMessage(p)) << p;
    EXPECT_EQ(resolve(p, true), secretMessage(p)) << p;
  }
  EXPECT_TRUE(env_.isSecret(home + "/.env"));
  EXPECT_FALSE(env_.isSecret(home + "/.envrc"));
  EXPECT_FALSE(env_.isSecret(home + "/sessionsx"));
}

TEST_F(PathsTest, LinksToCredentialsAreRefused) {
  const std::string ws = env_.Workspace;
  const std::string home = env_.Home.Root;
  fs::create_hard_link(home + "/.env", ws + "/innocent.txt");
  fs::create_symlink(home + "/.env", ws + "/env_link");
  fs::create_directory_symlink(home + "/sessions", ws + "/logs");
  fs::create_symlink(home + "/sessions/s1/new_file", ws + "/dangling_into_sessions");
  for (const char* name : {"innocent.txt", "env_link", "logs/s1/events.jsonl", "dangling_into_sessions"}) {
    EXPECT_EQ(resolve(name, false), secretMessage(ws + "/" + name)) << name;
    EXPECT_EQ(resolve(name, true), secretMessage(ws + "/" + name)) << name;
  }
}

TEST_F(PathsTest, HomeInsideTheWorkspaceKeepsItsControlFilesFromWriting) {
  const std::string home = env_.Workspace + "/.kestro";
  useHome(home);
  fs::create_directories(home + "/commands");
  std::ofstream(home + "/commands/review.md") << "x";
  fs::create_hard_link(home + "/config.json", env_.Workspace + "/config_copy.json");

  struct Case {
    std::string path;
    std::string read, write;  // "ok" or the expected message
  };
  const std::string ok = "ok";
  const Case cases[] = {
      {home + "/.env", secretMessage(home + "/.env"), secretMessage(home + "/.env")},
      {home + "/.Env", secretMessage(home + "/.Env"), secretMessage(home + "/.Env")},
      {home + "/sessions/s1/events.jsonl", secretMessage(home + "/sessions/s1/events.jsonl"),
       secretMessage(home + "/sessions/s1/events.jsonl")},
      {home + "/config.json", ok, controlMessage(home + "/config.json")},
      {home + "/Config.JSON", ok, controlMessage(home + "/Config.JSON")},
      {home + "/system_instruction.md", ok, controlMessage(home + "/system_instruction.md")},
      {home + "/tools/hello.json", ok, controlMessage(home + "/tools/hello.json")},
      {home + "/tools/new_tool/run.sh", ok, controlMessage(home + "/tools/new_tool/run.sh")},
      {home + "/commands/review.md", ok, controlMessage(home + "/commands/review.md")},
      {home + "/mcp.json", ok, controlMessage(home + "/mcp.json")},  // missing yet: creating it is writing it
      {env_.Workspace + "/config_copy.json", ok, controlMessage(env_.Workspace + "/config_copy.json")},
      {home + "/memory/m.md", ok, ok},
      {home + "/skills/note.md", ok, ok},
      {home + "/scratchpad/x", ok, ok},
      {env_.Workspace + "/src/a.txt", ok, ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.path, false), c.read == ok ? c.path : c.read) << c.path;
    EXPECT_EQ(resolve(c.path, true), c.write == ok ? c.path : c.write) << c.path;
  }
  // No permission lifts the refusals.
  env_.Cfg.Permissions.WriteOutsideWorkspace = true;
  EXPECT_EQ(resolve(home + "/tools/hello.json", true), controlMessage(home + "/tools/hello.json"));
  EXPECT_EQ(resolve(home + "/.env", false), secretMessage(home + "/.env"));
}

TEST(WithinTest, ComparesCleanedPathsExactly) {
  struct Case {
    std::string root, path;
    bool want;
  };
  const Case cases[] = {
      {"/w", "/w", true},
      {"/w", "/w/", true},
      {"/w", "/w/a/b", true},
      {"/w/", "/w/a", true},
      {"/w", "/wx", false},
      {"/w", "/", false},
      {"/w", "/w/../x", false},
      {"/w/a", "/w/a/../a/b", true},
      {"/w/App", "/w/app/x", false},
      {"/", "/anything", true},
      {"/w", "w/a", false},
      {"w", "w/a", true},
      {"/w", "/w/..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace kestro::tools
