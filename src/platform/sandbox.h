// Kernel confinement for the child processes kestro starts for the model:
// Landlock limits where they may write (and, without namespaces, which TCP
// ports they may reach), and where unprivileged user namespaces are
// allowed, a network namespace cuts them off the network and a private
// mount namespace keeps chosen folders read-only inside writable ones.
//
// The rules are set in the child between fork and exec (ChildProcess::Start
// with SpawnOptions::sandbox), never in kestro itself, and every process
// the child starts inherits them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace kestro::platform {

// The kernel cannot enforce the policy.
inline constexpr ErrorKind kErrSandboxUnavailable{"sandbox unavailable"};

// The oldest Landlock ABI that confines writing: ABI 3 is the first to
// cover truncate(2), which would otherwise change files outside.
inline constexpr int kLandlockAbiForFiles = 3;
// The oldest that can refuse TCP connect and bind.
inline constexpr int kLandlockAbiForNetwork = 4;

// What this kernel offers.
struct SandboxSupport {
  int landlock_abi = 0;          // 0: no Landlock
  bool user_namespaces = false;  // we may make user, mount and network namespaces
};

// Probed on the first call (a short-lived child tries the namespaces), then
// remembered. Two environment variables that only tests set simulate a
// poorer kernel: KESTRO_TEST_LANDLOCK_ABI=N lowers the ABI to N (0: no
// Landlock) and KESTRO_TEST_NO_USERNS=1 hides user namespaces.
SandboxSupport ProbeSandbox();

// What a confined child may do. Reading and running programs stay allowed
// everywhere.
struct SandboxPolicy {
  // Directories (with everything below) and single files the child may
  // write; every other place is read-only. Missing ones are skipped.
  std::vector<std::string> writable;
  // Directories that stay read-only even where they lie inside a writable
  // one; writable entries inside them stay writable. Landlock only grants,
  // so this takes a read-only bind mount in a private mount namespace.
  std::vector<std::string> sealed;
  // No sockets but Unix ones: a network namespace of its own, else
  // Landlock's TCP rules (UDP then stays open).
  bool deny_network = false;
};

// How a policy is enforced on this kernel.
struct SandboxMethod {
  int landlock_abi = 0;
  bool mount_namespace = false;    // some sealed folder lies inside a writable one
  bool network_namespace = false;  // deny_network through a namespace
  bool landlock_tcp = false;       // deny_network through Landlock: UDP stays open
};

// The method for the policy, or an error of kind kErrSandboxUnavailable
// that says what is missing: Landlock, a recent enough ABI, or user
// namespaces for a sealed folder inside a writable one ("/w/home lies
// inside the writable /w, and ...").
[[nodiscard]] Result<SandboxMethod> PlanSandbox(const SandboxPolicy& policy, const SandboxSupport& support);

// A policy made ready for one child: the Landlock ruleset with its rules
// (opened in the parent, so the child makes no allocation), the mounts, and
// the namespaces to join. All sandboxed children share one user namespace
// and one network namespace (made once, the first time one is needed);
// each gets a mount namespace of its own. Built by ChildProcess::Start before
// the fork; Enter runs in the child and makes only async-signal-safe calls.
class SandboxLauncher {
 public:
  // Which step of Enter failed.
  enum class Step : int { kNone = 0, kJoinUser, kJoinNet, kUnshare, kMount, kNoNewPrivs, kLandlock };

  [[nodiscard]] static Result<std::unique_ptr<SandboxLauncher>> Prepare(const SandboxPolicy& policy);
  ~SandboxLauncher();
  SandboxLauncher(const SandboxLauncher&) = delete;
  SandboxLauncher& operator=(const SandboxLauncher&) = delete;

  // In the forked child, before the descriptors are rearranged: enters the
  // namespaces, makes the mounts and restricts the process. kNone on
  // success, else the step that failed, with errno set.
  Step Enter() const noexcept;

  // "sandbox: setns user", ... for a failed step's error text.
  static const char* StepName(Step step);

 private:
  struct Plan;
  explicit SandboxLauncher(std::unique_ptr<Plan> plan);
  std::unique_ptr<Plan> plan_;
};

}  // namespace kestro::platform
