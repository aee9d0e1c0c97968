/*
 * Carries out the list, read, save and delete actions on Markdown notes, and reads a whole folder
 * of notes for listing. Run decodes the arguments, picks the folder from the scope, checks the
 * name before building a path from it, and passes on to one function per action. Read, save and
 * delete go through checkFolder, which confines the workspace folder, and guardFile, which applies
 * the path policy to the real location. Listing uses guardFile and then ReadMemories, which does
 * its own confinement test. The notes live only in the file system; nothing is kept between calls.
 */
#include "tools/memory.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/args.h"
#include "tools/folder.h"
#include "tools/paths.h"

namespace kestro::tools {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0644;
constexpr int64_t kSummaryBytes = 140;

struct MemoryArgs {
  std::string action;
  std::string scope;
  std::string name;
  std::string content;
};

MemoryArgs decodeArgs(std::string_view args) {
  // The values are matched to the fields of MemoryArgs by position, so both orders have to change
  // together.
  Args a = Args::Parse(args);
  return {a.String("action"), a.String("scope"), a.String("name"), a.String("content")};
}

// The memory folder of a call, and the root it must stay inside ("" for the
// home's folder, which the user controls).
struct Folder {
  std::string dir;
  std::string confine_to;
};

Folder folderFor(const Env& env, std::string_view scope) {
  MemoryFolders dirs = MemoryDirs(env.Home, env.Workspace);
  // Only the exact word "permanent" selects the home's folder; other values, the empty one
  // included, lead to the workspace folder with its confinement.
  if (scope == "permanent") return {dirs.Permanent, ""};
  return {dirs.Workspace, env.Workspace};
}

Status checkFolder(const Folder& folder) {
  if (folder.confine_to.empty()) return Ok();
  return StaysInside(folder.confine_to, folder.dir);
}

// The path policy's guards, applied where the folder really leads: a
// workspace folder that is a link into the home (a home inside the
// workspace) must not turn a memory into one of the home's commands or
// settings, nor expose its credentials. A memory that is itself a link is
// judged by its folder: a save or delete replaces or removes the link, and
// a read follows it only inside the folder (ReadInside). `file` is empty
// for the folder itself.
Status guardFile(const Env& env, const Folder& folder, const std::string& file, bool write) {
  std::string real = evalExisting(folder.dir);
  if (file.empty()) return env.guard(real, folder.dir, false);
  // Lstat looks at the entry itself, not at a link's target. If the folder leads to /h/notes, a
  // plain or not yet existing a.md is judged as /h/notes/a.md, while a link is judged as /h/notes.
  if (auto own = platform::Lstat(file); !own || !own->IsSymlink()) real = JoinPath({real, PathBase(file)});
  return env.guard(real, file, write);
}

Result listMemories(const Env& env, const Folder& folder, std::string_view scope) {
  if (auto allowed = guardFile(env, folder, "", false); !allowed) {
    return ErrorResult(fmt::format("cannot list memories: {}", allowed.error()));
  }
  std::vector<MemoryItem> items = ReadMemories(folder.dir, folder.confine_to);
  // ReadMemories returns an empty list for a missing or unreadable folder as well, so this answer
  // covers those cases too.
  if (items.empty()) return Result{fmt::format("No {} memories yet.", scope)};
  std::string out;
  for (const MemoryItem& item : items) out += fmt::format("- {}: {}\n", item.Name, item.Summary);
  return Result{std::move(out)};
}

Result readMemory(const Env& env, const Folder& folder, const std::string& file, const MemoryArgs& a) {
  // The lambda gathers three steps that can fail into one result, so that the error handling below
  // is written once. Both checks come before the file is opened.
  kestro::Result<std::string> content = [&]() -> kestro::Result<std::string> {
    if (auto ok = checkFolder(folder); !ok) return Fail(ok.error());
    if (auto ok = guardFile(env, folder, file, false); !ok) return Fail(ok.error());
    return ReadInside(folder.dir, file);
  }();
  if (!content) {
    if (Is(content.error(), platform::kErrNotExist)) {
      return ErrorResult(
          fmt::format("no {} memory named {}. Use action=list to see what exists.", a.scope, Quote(a.name)));
    }
    return ErrorResult(fmt::format("cannot read memory: {}", content.error()));
  }
  // The text is returned as stored, with its final newline, unlike the trimmed Content of
  // ReadMemories.
  return Result{std::move(*content)};
}

Result saveMemory(const Env& env, const Folder& folder, const std::string& file, const MemoryArgs& a) {
  std::string_view text = TrimSpace(a.content);
  // Tested before the file system is touched, so blank content neither creates the folder nor
  // replaces an existing note.
  if (text.empty()) return ErrorResult("content is empty; nothing to save.");
  if (auto allowed = guardFile(env, folder, file, true); !allowed) {
    return ErrorResult(fmt::format("cannot save memory: {}", allowed.error()));
  }
  // The confinement check has to come before MakeDirs, which could otherwise create directories
  // through a link that leads out of the workspace.
  Status made = checkFolder(folder);
  if (made) made = platform::MakeDirs(folder.dir, kDirMode);
  if (!made) return ErrorResult(fmt::format("cannot create the memory directory: {}", made.error()));
  // Asked before the write, since afterwards the file exists in either case. Lstat also counts a
  // link whose target is gone as existing.
  bool existed = platform::Lstat(file).has_value();
  // Replacing the file by rename also replaces a link in its place instead
  // of writing through it.
  if (auto saved = platform::AtomicWriteFile(file, std::string(text) + "\n", kFileMode); !saved) {
    return ErrorResult(fmt::format("cannot save memory: {}", saved.error()));
  }
  return Result{fmt::format("{} {} memory {} ({} bytes). It is loaded into new sessions automatically.",
                            existed ? "Updated" : "Saved", a.scope, Quote(a.name), a.content.size())};
}

Result deleteMemory(const Env& env, const Folder& folder, const std::string& file, const MemoryArgs& a) {
  // Each step runs only if the one before succeeded, so the removal comes last and the first
  // failure is the one reported.
  Status removed = checkFolder(folder);
  if (removed) removed = guardFile(env, folder, file, true);
  if (removed) removed = platform::RemoveFile(file);
  if (!removed) {
    if (Is(removed.error(), platform::kErrNotExist)) {
      return ErrorResult(fmt::format("no {} memory named {}.", a.scope, Quote(a.name)));
    }
    return ErrorResult(fmt::format("cannot delete memory: {}", removed.error()));
  }
  return Result{fmt::format("Deleted {} memory {}.", a.scope, Quote(a.name))};
}

}  // namespace

MemoryFolders MemoryDirs(const config::Home& home, std::string_view workspace) {
  return MemoryFolders{home.MemoryDir(), JoinPath({workspace, ".agent", "memory"})};
}

bool ValidMemoryName(std::string_view name) {
  // The pattern is compiled once, on the first call, and shared by later ones. It admits no "/"
  // and no leading ".", so a name such as "../x" cannot lead out of the folder Run joins it to.
  // One first character plus up to 63 more gives the limit of 64.
  static const RE2 pattern("^[a-z0-9][a-z0-9._-]{0,63}$");
  return RE2::FullMatch(name, pattern);
}

std::string MemorySummary(std::string_view content) {
  for (std::string_view line : Split(content, "\n")) {
    // For "##\n# Build commands\nmake", the first line has nothing but marks and is skipped; the
    // second starts at offset 2 and gives "Build commands". A line of tabs gets past this test and
    // is dropped by the trim below.
    size_t start = line.find_first_not_of("# ");
    if (start == std::string_view::npos) continue;
    std::string_view text = TrimSpace(line.substr(start));
    if (!text.empty()) return oneLine(text, kSummaryBytes);
  }
  return "";
}

std::vector<MemoryItem> ReadMemories(std::string_view directory, std::string_view confine_to) {
  std::vector<MemoryItem> items;
  // The folder is tested before it is read, so one that leads outside is not even listed.
  if (!confine_to.empty() && !StaysInside(confine_to, directory)) return items;
  auto entries = platform::ReadDir(directory);
  if (!entries) return items;
  for (const platform::DirEntry& entry : *entries) {
    // A link to a directory can pass this test, because the entry itself is a link; ReadInside
    // then rejects it.
    if (entry.is_dir || !HasSuffix(entry.name, ".md")) continue;
    // Anything that is not a regular file inside the folder (a link out of
    // it, a directory behind a link, a FIFO) fails here and is skipped.
    auto content = ReadInside(directory, JoinPath({directory, entry.name}));
    if (!content) continue;
    std::string_view trimmed = TrimSpace(*content);
    // The 3 is the length of ".md", so "build.md" becomes "build". The suffix test above
    // guarantees that the name is long enough.
    items.push_back(MemoryItem{entry.name.substr(0, entry.name.size() - 3), MemorySummary(trimmed),
                               std::string(trimmed)});
  }
  std::sort(items.begin(), items.end(), [](const MemoryItem& a, const MemoryItem& b) { return a.Name < b.Name; });
  return items;
}

Result MemoryTool::Run(const Context&, const Env& env, std::string_view args) const {
  MemoryArgs a = decodeArgs(args);
  Folder folder = folderFor(env, a.scope);
  // Listing comes before the name check because it takes no name; the other actions build a path
  // from theirs.
  if (a.action == "list") return listMemories(env, folder, a.scope);
  if (!ValidMemoryName(a.name)) {
    return ErrorResult(fmt::format(
        "name {} is invalid: use lowercase letters, digits, '.', '_' or '-' (max 64, starting with a letter or digit).",
        Quote(a.name)));
  }
  std::string file = JoinPath({folder.dir, a.name + ".md"});
  if (a.action == "read") return readMemory(env, folder, file, a);
  if (a.action == "save") return saveMemory(env, folder, file, a);
  if (a.action == "delete") return deleteMemory(env, folder, file, a);
  return ErrorResult(fmt::format("unknown action {}", Quote(a.action)));
}

llm::ToolSpec MemoryTool::Spec() const {
  // Only action and scope are required, because list needs no name and only save uses content; Run
  // and saveMemory check those two themselves. The action words offered here have to match the
  // ones Run compares with.
  return llm::ToolSpec{
      "memory",
      "Save and recall notes that outlive the conversation. scope=workspace is for this project (stored in "
      "<workspace>/.agent/memory); use it freely for progress notes, decisions and facts you will need later. "
      "scope=permanent is shared across all projects (stored in the agent home): save to it ONLY when the user "
      "explicitly asks you to remember something, or when something is critically important for every future "
      "session. Actions: save, read, list, delete. Names are lowercase letters, digits, '.', '_' and '-'.",
      schema(
          {
              {"action", Property{"string", "What to do.", {"save", "read", "list", "delete"}}},
              {"scope", Property{"string", "Where the memory lives.", {"workspace", "permanent"}}},
              {"name", Property{"string", "Memory name, e.g. \"build-commands\".", {}}},
              {"content",
               Property{"string",
                        "Markdown text to store (for save). The first line should be a one-line description.",
                        {}}},
          },
          {"action", "scope"}),
  };
}

}  // namespace kestro::tools
