#include "tools/paths.h"

#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/realpath.h"

namespace kestro::tools {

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

using FileID = std::pair<uint64_t, uint64_t>;  // device, inode

std::optional<FileID> identity(std::string_view path) {
  auto info = platform::Stat(path);
  if (!info) return std::nullopt;
  return FileID{info->device, info->inode};
}

// The identities of the path and of each of its existing ancestors.
std::vector<FileID> lineage(std::string_view path) {
  std::vector<FileID> out;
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
bool guards(const std::string& entry, std::string_view path, const std::vector<FileID>& path_lineage) {
  std::string real = evalExisting(entry);
  std::string lower_real = ToLowerASCII(real);
  std::string lower_path = ToLowerASCII(path);
  if (lower_real == lower_path || within(lower_real, lower_path)) return true;
  auto id = identity(real);
  if (!id) return false;
  for (const auto& p : path_lineage) {
    if (p == *id) return true;
  }
  return false;
}

bool guardsAny(std::initializer_list<std::string> entries, std::string_view path) {
  std::vector<FileID> path_lineage = lineage(path);
  for (const auto& entry : entries) {
    if (guards(entry, path, path_lineage)) return true;
  }
  return false;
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

bool Env::isSecret(std::string_view path) const {
  if (Home.Root.empty()) return false;
  return guardsAny({Home.EnvFile(), Home.SessionsDir()}, path);
}

bool Env::isControlFile(std::string_view path) const {
  if (Home.Root.empty()) return false;
  return guardsAny({Home.ConfigFile(), Home.SystemFile(), Home.ToolsDir(), Home.CommandsDir()}, path);
}

kestro::Result<std::string> Env::ResolvePath(std::string_view path, bool write) const {
  if (TrimSpace(path).empty()) return Failf("path is empty");
  std::string p = expandTilde(std::string(path));
  if (!IsAbsolutePath(p)) p = JoinPath({Workspace, p});
  std::string clean = CleanPath(p);
  std::string real = evalExisting(clean);

  if (isSecret(real)) return Failf("access to {} is not allowed (it holds the agent's credentials)", clean);
  if (write && isControlFile(real)) {
    return Failf(
        "cannot write {}: it is one of the agent's control files (settings, instructions, tools or commands), "
        "which only the user may change outside the agent",
        clean);
  }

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

}  // namespace kestro::tools
