// The memory tool: named Markdown notes that outlive a conversation, kept per
// project (<workspace>/.agent/memory) or permanently (the home's memory
// directory), and the reader that puts them into the system prompt.
//
// A memory is the file <name>.md in one of those folders. Readers take only
// files whose real location lies inside their folder (see folder.h), and
// the workspace folder itself must lie inside the workspace: a repository
// cannot point its memories at files elsewhere on the machine. Saves replace
// files atomically. Stateless; safe to use from several threads (two saves
// of one memory race, the last one wins).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/home.h"
#include "tools/tool.h"

namespace kestro::tools {

// One memory as read.
struct MemoryItem {
  std::string Name;     // file name without ".md"
  std::string Summary;  // first line with text, "#" marks removed, one line of at most 140 bytes
  std::string Content;  // the whole file, trimmed
};

// Where the two kinds of memory live.
struct MemoryFolders {
  std::string Permanent;  // the home's memory directory
  std::string Workspace;  // <workspace>/.agent/memory
};

MemoryFolders MemoryDirs(const config::Home& home, std::string_view workspace);

// The memories of a directory, sorted by name (byte order): its entries
// named *.md that are readable regular files inside it, at most
// kMaxFolderFileBytes each. A missing or unreadable directory, or one that
// leads outside `confine_to` when that is given, has none.
std::vector<MemoryItem> ReadMemories(std::string_view directory, std::string_view confine_to = {});

// The summary of a memory's content: its first line that has text once its
// leading "#" and space characters and surrounding white space are gone, in
// that form, made one line of at most 140 bytes; "" when there is none.
std::string MemorySummary(std::string_view content);

// Whether the name is a valid memory name: 1 to 64 of a-z, 0-9, ".", "_"
// and "-", starting with a letter or digit.
bool ValidMemoryName(std::string_view name);

// The memory tool: save, read, list and delete, in scope workspace or
// permanent.
class MemoryTool final : public Tool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
};

}  // namespace kestro::tools
