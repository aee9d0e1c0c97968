/*
 * Tests the sandbox in two stages: first the choice of method, then its effect on real commands.
 * The planning test passes invented kernel abilities to PlanSandbox, so its result does not depend
 * on the machine. The child tests run shell lines under a policy and look at both the exit code
 * and the files left behind; they are skipped where the kernel cannot confine writes. The last
 * test checks that a policy that cannot be enforced stops the start.
 */
#include "platform/sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/testutil.h"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
};

TEST(PlanSandboxTest, ChoosesTheMethodOrSaysWhatIsMissing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "ws" / "home");
  fs::create_directories(tmp.path() / "elsewhere");
  const std::string ws = tmp.str() + "/ws";
  const std::string inner_home = ws + "/home";
  const std::string outer_home = tmp.str() + "/elsewhere";

  struct Case {
    std::string name;
    // The Landlock ABI, then whether user namespaces are allowed: {3, false} is ABI 3 without
    // them.
    SandboxSupport support;
    std::vector<std::string> sealed;
    bool deny_network;
    std::string error;  // empty: planned
    // In order: Landlock ABI, mount namespace, network namespace, Landlock TCP rules. It is not
    // looked at when error is set.
    SandboxMethod want;
  };
  // A sealed folder outside the workspace needs no mount namespace, since Landlock grants no
  // writes there. Inside the workspace it does, because a Landlock rule for a folder covers
  // everything below it and cannot leave a part out. TCP rules exist from ABI 4 on, hence the
  // failure with ABI 3 and no namespaces.
  const std::vector<Case> cases = {
      {"no Landlock", {0, true}, {}, false, "this kernel offers no Landlock", {}},
      {"ABI too old for files",
       {2, true},
       {},
       false,
       "this kernel's Landlock ABI 2 is too old (the sandbox needs ABI 3 or later)",
       {}},
      {"files only", {3, false}, {outer_home}, false, "", {3, false, false, false}},
      {"home inside the workspace, namespaces", {3, true}, {inner_home}, false, "", {3, true, false, false}},
      {"home inside the workspace, no namespaces",
       {7, false},
       {inner_home},
       false,
       inner_home + " lies inside the writable " + ws +
           ", and keeping it read-only there needs user namespaces, which this system does not allow",
       {}},
      {"network through a namespace", {3, true}, {}, true, "", {3, false, true, false}},
      {"network through Landlock TCP rules", {4, false}, {}, true, "", {4, false, false, true}},
      {"network with neither",
       {3, false},
       {},
       true,
       "cutting the network needs user namespaces or Landlock ABI 4; this system allows no user namespaces and "
       "its Landlock ABI is 3",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second writable path does not exist, and planning must cope with that in every case.
    SandboxPolicy policy{{ws, tmp.str() + "/missing"}, c.sealed, c.deny_network};
    auto method = PlanSandbox(policy, c.support);
    if (!c.error.empty()) {
      ASSERT_FALSE(method);
      EXPECT_EQ(method.error().Message(), c.error);
      EXPECT_TRUE(Is(method.error(), kErrSandboxUnavailable));
      continue;
    }
    ASSERT_TRUE(method) << method.error().Message();
    EXPECT_EQ(method->landlock_abi, c.want.landlock_abi);
    EXPECT_EQ(method->mount_namespace, c.want.mount_namespace);
    EXPECT_EQ(method->network_namespace, c.want.network_namespace);
    EXPECT_EQ(method->landlock_tcp, c.want.landlock_tcp);
  }
}

class SandboxedChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = ProbeSandbox();
    if (support_.landlock_abi < kLandlockAbiForFiles) {
      // A skip in SetUp also keeps the test body from running.
      GTEST_SKIP() << "this kernel's Landlock (ABI " << support_.landlock_abi << ") cannot confine writes";
    }
    // Commands run in the folder above: w is the writable tree and o lies outside it.
    fs::create_directories(tmp_.path() / "w" / "sealed" / "open");
    fs::create_directories(tmp_.path() / "o");
  }

  // Runs the line in the sandbox; its exit code.
  int run(const std::string& line, const SandboxPolicy& policy) {
    SpawnOptions options = ShellCommand(line);
    options.env = Environ();
    options.dir = tmp_.str();
    options.sandbox = std::make_shared<SandboxPolicy>(policy);
    auto child = ChildProcess::Start(options);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      // A caller that expects a nonzero code would accept -1, but the failure recorded above still
      // fails the test.
      return -1;
    }
    std::string output;
    EXPECT_TRUE((*child)->CopyOutput(ChildProcess::Stream::kOutput, [&](std::string_view s) { output += s; }));
    auto code = (*child)->Wait();
    EXPECT_TRUE(code);
    return code ? *code : -1;
  }

  SandboxSupport support_;
  TempDir tmp_;
};

TEST_F(SandboxedChildTest, WritesOnlyWhereThePolicyAllows) {
  const SandboxPolicy policy{{tmp_.str() + "/w"}, {}, false};
  struct Case {
    std::string line;
    std::string file;  // relative to tmp_
    bool written;
  };
  // The cases share one folder and run in order: the last one moves the w/a that the first one
  // wrote. Its exit code is that of mv, as ";" discards the result of ln.
  const std::vector<Case> cases = {
      {"echo a > w/a", "w/a", true},
      {"echo b > o/b", "o/b", false},
      {"cat /etc/hostname > w/c", "w/c", true},  // reading stays allowed
      {"sh -c 'echo d > o/d'", "o/d", false},                         // a child of the command
      {"setsid -w sh -c 'echo e > o/e'", "o/e", false},               // in a session of its own
      {"ln -s /etc o/link 2>/dev/null; mv w/a o/moved", "o/moved", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int code = run(c.line, policy);
    EXPECT_EQ(fs::exists(tmp_.path() / c.file), c.written);
    // A refused write must also be visible to the command as a failure, not be dropped silently.
    EXPECT_EQ(code == 0, c.written);
  }
}

TEST_F(SandboxedChildTest, SealedFolderInsideAWritableOneStaysReadOnly) {
  if (!support_.user_namespaces) GTEST_SKIP() << "this system allows no user namespaces";
  const std::string w = tmp_.str() + "/w";
  // The open folder is listed as writable although its parent is sealed, so the policy nests three
  // levels: writable, sealed, writable.
  const SandboxPolicy policy{{w, w + "/sealed/open"}, {w + "/sealed"}, false};
  EXPECT_NE(run("echo x > w/sealed/x", policy), 0);
  EXPECT_FALSE(fs::exists(tmp_.path() / "w/sealed/x"));
  // Neither can the command undo the bind.
  EXPECT_NE(run("umount w/sealed 2>/dev/null; echo x > w/sealed/x", policy), 0);
  EXPECT_FALSE(fs::exists(tmp_.path() / "w/sealed/x"));
  // A writable folder inside the sealed one stays writable; the rest too.
  EXPECT_EQ(run("echo y > w/sealed/open/y && echo z > w/z", policy), 0);
  EXPECT_TRUE(fs::exists(tmp_.path() / "w/sealed/open/y"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "w/z"));
}

TEST_F(SandboxedChildTest, AnUnenforceablePolicyIsAStartError) {
  // Makes the probe report ABI 0 whatever the kernel offers. SetUp has already run, so the
  // override affects the Start below and not the decision to skip.
  ScopedEnv no_landlock("KESTRO_TEST_LANDLOCK_ABI", "0");
  SpawnOptions options = ShellCommand("true");
  options.env = Environ();
  // Even an empty policy asks for a sandbox, so Start must fail rather than run the command
  // unconfined.
  options.sandbox = std::make_shared<SandboxPolicy>();
  auto child = ChildProcess::Start(options);
  ASSERT_FALSE(child);
  EXPECT_TRUE(Is(child.error(), kErrSandboxUnavailable));
  EXPECT_EQ(child.error().Message(), "this kernel offers no Landlock");
}

}  // namespace
}  // namespace kestro::platform
