#include "platform/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/realpath.h"
#include "platform/syserror.h"

namespace kestro::platform {

namespace {

// The kernel's Landlock interface, written out here because the system
// headers of older distributions stop at ABI 2; the layout is stable.
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsRemoveDir = 1ULL << 4;
constexpr uint64_t kFsRemoveFile = 1ULL << 5;
constexpr uint64_t kFsMakeChar = 1ULL << 6;
constexpr uint64_t kFsMakeDir = 1ULL << 7;
constexpr uint64_t kFsMakeReg = 1ULL << 8;
constexpr uint64_t kFsMakeSock = 1ULL << 9;
constexpr uint64_t kFsMakeFifo = 1ULL << 10;
constexpr uint64_t kFsMakeBlock = 1ULL << 11;
constexpr uint64_t kFsMakeSym = 1ULL << 12;
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4
constexpr uint64_t kScopeSignal = 1ULL << 1;    // ABI 6

struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access = 0;
  int32_t parent_fd = -1;
};

int landlockCreateRuleset(const RulesetAttr* attr, size_t size, unsigned flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

int landlockAddRule(int ruleset, int type, const void* attr) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, type, attr, 0U));
}

int landlockRestrictSelf(int ruleset) { return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0U)); }

// The write rights Landlock can refuse at this ABI. Reading and running
// are never handled, so they stay allowed everywhere.
uint64_t writeRights(int abi) {
  uint64_t rights = kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir | kFsMakeReg |
                    kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  return rights;
}

// A rule on a file may only hold the rights that apply to files.
uint64_t fileWriteRights(int abi) { return abi >= 3 ? kFsWriteFile | kFsTruncate : kFsWriteFile; }

int kernelLandlockAbi() {
  int abi = landlockCreateRuleset(nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : abi;
}

// A number from a test-only environment variable; nullopt when unset.
std::optional<int> testOverride(std::string_view name) {
  auto value = GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return std::atoi(value->c_str());
}

// ---- In the child: async-signal-safe only ----

bool writeAll(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  errno = err;
  return n == static_cast<ssize_t>(text.size());
}

// Maps our own user and group to themselves in a new user namespace, so
// that programs see who they are (git, ssh and others check it).
bool writeIdMaps(const std::string& uid_map, const std::string& gid_map) {
  // Mapping a group needs setgroups switched off first; kernels before 3.19
  // have no such file and no such rule.
  if (!writeAll("/proc/self/setgroups", "deny") && errno != ENOENT) return false;
  return writeAll("/proc/self/uid_map", uid_map) && writeAll("/proc/self/gid_map", gid_map);
}

std::string idMap(unsigned id) { return fmt::format("{} {} 1\n", id, id); }

// Whether a throwaway child can make the namespaces the sandbox uses and
// mount in them. Some systems allow the unshare but not what follows
// (AppArmor's unprivileged_userns restriction), so the probe goes as far as
// a real child does.
bool probeUserNamespaces() {
  const std::string uid_map = idMap(::getuid());
  const std::string gid_map = idMap(::getgid());
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(1);
    if (!writeIdMaps(uid_map, gid_map)) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user namespace (mapping our user and group to themselves) and a network
// namespace in it, made once and shared by every sandboxed child: joining
// them is far cheaper than making a network namespace per command. A
// short-lived holder process makes them; the descriptors keep them alive
// for the life of the program.
struct SharedNamespaces {
  UniqueFd user;
  UniqueFd net;
};

Result<SharedNamespaces> makeSharedNamespaces() {
  const std::string uid_map = idMap(::getuid());
  const std::string gid_map = idMap(::getgid());
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  if (::pipe2(hold, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  UniqueFd hold_read(hold[0]), hold_write(hold[1]);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", errno));
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !writeIdMaps(uid_map, gid_map)) ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::close(hold[1]);
    [[maybe_unused]] ssize_t n = ::read(hold[0], &c, 1);  // until the parent has opened the namespaces
    ::_exit(0);
  }
  ready_write.reset();
  hold_read.reset();
  char c = 0;
  ssize_t n;
  do {
    n = ::read(ready_read.get(), &c, 1);
  } while (n < 0 && errno == EINTR);
  SharedNamespaces out;
  int err = 0;
  if (n == 1) {
    out.user = UniqueFd(::open(fmt::format("/proc/{}/ns/user", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (out.user.get() < 0) err = errno;
    out.net = UniqueFd(::open(fmt::format("/proc/{}/ns/net", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (out.net.get() < 0 && err == 0) err = errno;
  }
  hold_write.reset();
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != 1) return Failf("sandbox: the namespace holder could not make its namespaces");
  if (err != 0) return Fail(SysError("open /proc/PID/ns", err));
  return out;
}

// The shared namespaces, made on first call; an error when they cannot be.
Result<const SharedNamespaces*> sharedNamespaces() {
  static std::mutex mu;
  static SharedNamespaces* made = nullptr;  // guarded by mu; never freed
  std::lock_guard lock(mu);
  if (made != nullptr) return made;
  auto ns = makeSharedNamespaces();
  if (!ns) return Fail(ns.error());
  made = new SharedNamespaces(std::move(*ns));
  return made;
}

// Whether path is root or lies below it; both are real paths.
bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::vector<std::string> existingRealPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (auto real = RealPath(path)) out.push_back(std::move(*real));
  }
  return out;
}

// The mount flags a bind remount has to repeat: in a user namespace the
// kernel refuses to drop the ones the original mount was locked with.
unsigned long lockedMountFlags(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  unsigned long flags = 0;
  if (st.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (st.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (st.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (st.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (st.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (st.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

}  // namespace

SandboxSupport ProbeSandbox() {
  static std::once_flag once;
  static SandboxSupport probed;
  std::call_once(once, [] {
    probed.landlock_abi = kernelLandlockAbi();
    probed.user_namespaces = probeUserNamespaces();
  });
  SandboxSupport support = probed;
  if (auto abi = testOverride("KESTRO_TEST_LANDLOCK_ABI"); abi && *abi < support.landlock_abi) {
    support.landlock_abi = std::max(*abi, 0);
  }
  if (testOverride("KESTRO_TEST_NO_USERNS").value_or(0) != 0) support.user_namespaces = false;
  return support;
}

namespace {

// PlanSandbox on the real paths of the policy's existing entries.
Result<SandboxMethod> planReal(const std::vector<std::string>& writable, const std::vector<std::string>& sealed_dirs,
                               bool deny_network, const SandboxSupport& support) {
  auto unavailable = [](std::string text) { return Fail(Error(std::move(text), &kErrSandboxUnavailable)); };
  SandboxMethod method;
  method.landlock_abi = support.landlock_abi;
  if (support.landlock_abi == 0) return unavailable("this kernel offers no Landlock");
  if (support.landlock_abi < kLandlockAbiForFiles) {
    return unavailable(fmt::format("this kernel's Landlock ABI {} is too old (the sandbox needs ABI {} or later)",
                                   support.landlock_abi, kLandlockAbiForFiles));
  }
  for (const std::string& sealed : sealed_dirs) {
    for (const std::string& dir : writable) {
      if (!inside(dir, sealed)) continue;
      if (!support.user_namespaces) {
        return unavailable(fmt::format(
            "{} lies inside the writable {}, and keeping it read-only there needs user namespaces, which this "
            "system does not allow",
            sealed, dir));
      }
      method.mount_namespace = true;
    }
  }
  if (deny_network) {
    if (support.user_namespaces) {
      method.network_namespace = true;
    } else if (support.landlock_abi >= kLandlockAbiForNetwork) {
      method.landlock_tcp = true;
    } else {
      return unavailable(fmt::format(
          "cutting the network needs user namespaces or Landlock ABI {}; this system allows no user namespaces "
          "and its Landlock ABI is {}",
          kLandlockAbiForNetwork, support.landlock_abi));
    }
  }
  return method;
}

}  // namespace

Result<SandboxMethod> PlanSandbox(const SandboxPolicy& policy, const SandboxSupport& support) {
  return planReal(existingRealPaths(policy.writable), existingRealPaths(policy.sealed), policy.deny_network, support);
}

// ---- SandboxLauncher ----

struct SandboxLauncher::Plan {
  struct Mount {
    std::string path;
    unsigned long remount_flags = 0;
  };
  UniqueFd ruleset;
  int userns = -1;  // the shared namespaces to join, -1: none
  int netns = -1;
  bool mount_namespace = false;  // a new one, in the shared user namespace
  std::vector<Mount> mounts;  // sealed ones first, then the writable ones inside them
};

SandboxLauncher::SandboxLauncher(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
SandboxLauncher::~SandboxLauncher() = default;

Result<std::unique_ptr<SandboxLauncher>> SandboxLauncher::Prepare(const SandboxPolicy& policy) {
  const std::vector<std::string> writable = existingRealPaths(policy.writable);
  const std::vector<std::string> sealed = existingRealPaths(policy.sealed);
  auto method = planReal(writable, sealed, policy.deny_network, ProbeSandbox());
  if (!method) return Fail(method.error());
  const int abi = method->landlock_abi;
  auto plan = std::make_unique<Plan>();

  RulesetAttr attr;
  attr.handled_access_fs = writeRights(abi);
  size_t attr_size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    if (method->landlock_tcp) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    attr_size += sizeof attr.handled_access_net;
  }
  if (abi >= 6) {
    // A confined command may not signal processes outside its own tree,
    // kestro included.
    attr.scoped = kScopeSignal;
    attr_size += sizeof attr.scoped;
  }
  int ruleset = landlockCreateRuleset(&attr, attr_size, 0);
  if (ruleset < 0) return Fail(SysError("landlock_create_ruleset", errno));
  plan->ruleset = UniqueFd(ruleset);

  for (const std::string& path : writable) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) continue;  // gone since
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) continue;
    PathBeneathAttr rule;
    rule.allowed_access = S_ISDIR(st.st_mode) ? writeRights(abi) : fileWriteRights(abi);
    rule.parent_fd = fd.get();
    if (landlockAddRule(ruleset, kRulePathBeneath, &rule) != 0) return Fail(SysError("landlock_add_rule", path, errno));
  }

  if (method->mount_namespace || method->network_namespace) {
    auto shared = sharedNamespaces();
    if (!shared) return Fail(shared.error());
    plan->userns = (*shared)->user.get();
    if (method->network_namespace) plan->netns = (*shared)->net.get();
  }
  if (method->mount_namespace) {
    plan->mount_namespace = true;
    for (const std::string& path : sealed) {
      plan->mounts.push_back({path, MS_REMOUNT | MS_BIND | MS_RDONLY | lockedMountFlags(path)});
    }
    for (const std::string& path : writable) {
      bool in_sealed = false;
      for (const std::string& s : sealed) in_sealed |= inside(s, path) && s != path;
      struct stat st {};
      if (!in_sealed || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      plan->mounts.push_back({path, MS_REMOUNT | MS_BIND | lockedMountFlags(path)});
    }
  }
  return std::unique_ptr<SandboxLauncher>(new SandboxLauncher(std::move(plan)));
}

SandboxLauncher::Step SandboxLauncher::Enter() const noexcept {
  const Plan& plan = *plan_;
  if (plan.userns >= 0 && ::setns(plan.userns, CLONE_NEWUSER) != 0) return Step::kJoinUser;
  if (plan.netns >= 0 && ::setns(plan.netns, CLONE_NEWNET) != 0) return Step::kJoinNet;
  if (plan.mount_namespace && ::unshare(CLONE_NEWNS) != 0) return Step::kUnshare;
  if (!plan.mounts.empty()) {
    // Our mounts must not spread back to the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Step::kMount;
    for (const Plan::Mount& m : plan.mounts) {
      const char* path = m.path.c_str();
      if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return Step::kMount;
      if (::mount(nullptr, path, nullptr, m.remount_flags, nullptr) != 0) return Step::kMount;
    }
  }
  // Landlock refuses mount and umount from here on, so the child cannot
  // undo the read-only binds.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Step::kNoNewPrivs;
  if (landlockRestrictSelf(plan.ruleset.get()) != 0) return Step::kLandlock;
  return Step::kNone;
}

const char* SandboxLauncher::StepName(Step step) {
  switch (step) {
    case Step::kNone:
      return "sandbox";
    case Step::kJoinUser:
      return "sandbox: setns user";
    case Step::kJoinNet:
      return "sandbox: setns net";
    case Step::kUnshare:
      return "sandbox: unshare";
    case Step::kMount:
      return "sandbox: mount";
    case Step::kNoNewPrivs:
      return "sandbox: prctl PR_SET_NO_NEW_PRIVS";
    case Step::kLandlock:
      return "sandbox: landlock_restrict_self";
  }
  return "sandbox";
}

}  // namespace kestro::platform
