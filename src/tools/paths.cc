#include "tools/paths.h"

#include "tools/mcp_config.h"
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/realpath.h"
#include "platform/walk.h"
#include "tools/mcp_config.h"

namespace kestro::tools {

// One guarded entry of the home.
struct GuardedEntry {
  std::string real;                    // every link resolved
  std::optional<platform::FileID> id;  // when it exists
};

struct HomeGuards {
  std::string root;                              // the home they belong to
  GuardedEntry env_file, sessions;               // never read or written
  GuardedEntry config, system, tools, commands, mcp;  // never written
};

namespace {

// More than the kernel's own limit (40), so every path the kernel can open
// is followed to its end here; past this the kernel refuses too.
constexpr int kMaxLinkHops = 64;

std::vector<std::string> splitElements(std::string_view path) {
  std::vector<std::string> out;
  for (auto& e : Split(path, "/")) {
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::string joinRest(std::string prefix, const std::deque<std::string>& rest) {
  for (const auto& e : rest) prefix += "/" + e;
  return CleanPath(prefix);
}

// Walks an absolute, cleaned path element by element as the kernel does,
// following every link, also one whose target is missing. Stops at the first
// element that does not exist (or cannot be examined) and appends the rest.
std::string walkLinks(const std::string& clean) {
  std::deque<std::string> pending;
  for (auto& e : splitElements(clean)) pending.push_back(std::move(e));
  std::string prefix = "/";  // has no links: its parent is lexical
  int hops = 0;
  while (!pending.empty()) {
    std::string elem = std::move(pending.front());
    pending.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      prefix = PathDir(prefix);
      continue;
    }
    std::string next = JoinPath({prefix, elem});
    auto info = platform::Lstat(next);
    if (!info) return joinRest(next, pending);
    if (!info->IsSymlink()) {
      prefix = std::move(next);
      continue;
    }
    auto target = platform::ReadLink(next);
    if (++hops > kMaxLinkHops || !target || target->empty()) return joinRest(next, pending);
    if (IsAbsolutePath(*target)) prefix = "/";
    auto elems = splitElements(*target);
    pending.insert(pending.begin(), elems.begin(), elems.end());
  }
  return prefix;
}

// Go's filepath.Rel on cleaned, slash-separated paths: the path of target
// relative to base, or nullopt when one is absolute and the other is not
// (or base climbs above where target can be reached).
std::optional<std::string> relPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string targ = CleanPath(target_path);
  if (base == targ) return ".";
  if (base == ".") base.clear();
  if (IsAbsolutePath(base) != IsAbsolutePath(targ)) return std::nullopt;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

std::optional<platform::FileID> identity(std::string_view path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  return info->ID();
}

// The identities of the path and of each of its existing ancestors.
std::vector<platform::FileID> lineage(std::string_view path) {
  std::vector<platform::FileID> out;
  std::string p = CleanPath(path);
  for (;;) {
    if (auto id = identity(p)) out.push_back(*id);
    std::string parent = PathDir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return out;
}

// Whether `path` (already resolved) is the guarded entry or lies below it:
// by name ignoring letter case, or because the entry's file identity is the
// path's or one of its ancestors'.
bool guardedBy(const GuardedEntry& entry, std::string_view path, const std::vector<platform::FileID>& path_lineage) {
  std::string lower_real = ToLowerASCII(entry.real);
  std::string lower_path = ToLowerASCII(path);
  if (lower_real == lower_path || within(lower_real, lower_path)) return true;
  if (!entry.id) return false;
  return std::find(path_lineage.begin(), path_lineage.end(), *entry.id) != path_lineage.end();
}

bool guardsAny(std::initializer_list<const GuardedEntry*> entries, std::string_view path) {
  std::vector<platform::FileID> path_lineage = lineage(path);
  for (const GuardedEntry* entry : entries) {
    if (guardedBy(*entry, path, path_lineage)) return true;
  }
  return false;
}

GuardedEntry guardedEntry(const std::string& path) {
  GuardedEntry entry;
  entry.real = evalExisting(path);
  entry.id = identity(entry.real);
  return entry;
}

std::shared_ptr<const HomeGuards> makeGuards(const config::Home& home) {
  auto g = std::make_shared<HomeGuards>();
  g->root = home.Root;
  g->env_file = guardedEntry(home.EnvFile());
  g->sessions = guardedEntry(home.SessionsDir());
  g->config = guardedEntry(home.ConfigFile());
  g->system = guardedEntry(home.SystemFile());
  g->tools = guardedEntry(home.ToolsDir());
  g->commands = guardedEntry(home.CommandsDir());
  // Its servers are programs kestro starts: as much a control file as a tool.
  g->mcp = guardedEntry(MCPConfigPath(home.Root));
  return g;
}

// Made for another home, or an entry missing then exists now (a link to it
// must be recognised too).
bool stale(const HomeGuards& g, std::string_view root) {
  if (g.root != root) return true;
  for (const GuardedEntry* e : {&g.env_file, &g.sessions, &g.config, &g.system, &g.tools, &g.commands, &g.mcp}) {
    if (!e->id && identity(e->real)) return true;
  }
  return false;
}

std::mutex& guardsMutex() {
  static std::mutex mu;
  return mu;
}

Error secretRefusal(std::string_view shown) {
  return Errorf("access to {} is not allowed (it holds the agent's credentials)", shown);
}

Error controlRefusal(std::string_view shown) {
  return Errorf(
      "cannot write {}: it is one of the agent's control files (settings, instructions, tools or commands), which "
      "only the user may change outside the agent",
      shown);
}

std::string expandTilde(std::string path) {
  if (!HasPrefix(path, "~")) return path;
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return path;
  std::string_view rest = std::string_view(path).substr(1);
  if (HasPrefix(rest, "\\")) rest.remove_prefix(1);
  return JoinPath({*home, rest});
}

}  // namespace

std::string evalExisting(std::string_view path) {
  std::string clean = CleanPath(path);
  if (auto real = platform::RealPath(clean)) return *real;
  if (!IsAbsolutePath(clean)) {
    auto abs = platform::Absolute(clean);
    if (!abs) return clean;
    clean = *abs;
  }
  return walkLinks(clean);
}

bool within(std::string_view root, std::string_view path) {
  auto r = relPath(root, path);
  if (!r) return false;
  if (*r == ".") return true;
  if (*r == ".." || HasPrefix(*r, "../")) return false;
  return !IsAbsolutePath(*r);
}

std::string Env::rel(std::string_view path) const {
  auto r = relPath(Workspace, path);
  if (!r || *r == ".." || HasPrefix(*r, "../")) return std::string(path);
  return *r;
}

std::shared_ptr<const HomeGuards> Env::guards() const {
  if (Home.Root.empty()) return nullptr;
  std::lock_guard lock(guardsMutex());
  if (!Guards || stale(*Guards, Home.Root)) Guards = makeGuards(Home);
  return Guards;
}

bool Env::isSecret(std::string_view path) const {
  auto g = guards();
  return g && guardsAny({&g->env_file, &g->sessions}, path);
}

bool Env::isControlFile(std::string_view path) const {
  auto g = guards();
  return g && guardsAny({&g->config, &g->system, &g->tools, &g->commands, &g->mcp}, path);
}

Status Env::guard(std::string_view real, std::string_view shown, bool write) const {
  if (isSecret(real)) return Fail(secretRefusal(shown));
  if (write && isControlFile(real)) return Fail(controlRefusal(shown));
  return Ok();
}

kestro::Result<std::string> Env::ResolvePath(std::string_view path, bool write) const {
  if (TrimSpace(path).empty()) return Failf("path is empty");
  std::string p = expandTilde(std::string(path));
  if (!IsAbsolutePath(p)) p = JoinPath({Workspace, p});
  std::string clean = CleanPath(p);
  std::string real = evalExisting(clean);

  if (auto refused = guard(real, clean, write); !refused) return Fail(refused.error());

  std::vector<std::string> roots = {Workspace};
  if (!Home.Root.empty()) {
    roots.push_back(Home.ScratchDir());
    if (!write) {
      roots.push_back(Home.SkillsDir());
      roots.push_back(Home.MemoryDir());
    }
  }
  for (const auto& root : roots) {
    if (!root.empty() && within(evalExisting(root), real)) return clean;
  }

  const auto& perms = Cfg.Permissions;
  if (perms.WriteOutsideWorkspace || (!write && perms.ReadOutsideWorkspace)) return clean;
  return Failf(
      "cannot {} {}: it is outside the workspace ({}). Use a path inside the workspace or the scratchpad ({}), or "
      "set permissions.{} in config.json",
      write ? "write" : "read", clean, Workspace, Home.ScratchDir(), write ? "write_outside_workspace"
                                                                          : "read_outside_workspace");
}

FileGuard::FileGuard(const Env& env, bool write) : write_(write), guards_(env.guards()) {}

Status FileGuard::Check(const platform::FileInfo& info, std::string_view shown) {
  if (!guards_) return Ok();
  const platform::FileID id = info.ID();
  if (guards_->env_file.id == id) return Fail(secretRefusal(shown));
  if (write_ && (guards_->config.id == id || guards_->system.id == id || guards_->mcp.id == id)) {
    return Fail(controlRefusal(shown));
  }
  if (info.links <= 1) return Ok();
  if (!linked_) linked_ = listLinked();
  auto it = linked_->find(id);
  if (it == linked_->end()) return Ok();
  return Fail(it->second ? secretRefusal(shown) : controlRefusal(shown));
}

std::optional<platform::FileID> FileGuard::SessionsID() const {
  if (!guards_) return std::nullopt;
  return guards_->sessions.id;
}

std::map<platform::FileID, bool> FileGuard::listLinked() const {
  std::map<platform::FileID, bool> out;
  auto add = [&](const GuardedEntry& dir, bool secret) {
    if (!dir.id) return;
    (void)platform::WalkTree(Context::Background(), dir.real, {}, [&](const platform::WalkEntry& e) {
      if (e.Type() != platform::EntryType::kRegular) return platform::WalkAction::kContinue;
      if (auto info = e.Lstat(); info && info->links > 1) out.emplace(info->ID(), secret);
      return platform::WalkAction::kContinue;
    });
  };
  add(guards_->sessions, true);
  if (write_) {
    add(guards_->tools, false);
    add(guards_->commands, false);
  }
  return out;
}

}  // namespace kestro::tools
