// The read-only tools that find things in a workspace: list_dir shows a
// directory tree with sizes, find_files finds files by glob pattern and
// search_text searches file contents with a regular expression.
//
// All three resolve their path with Env::ResolvePath, show paths through
// Env::rel, stop at fixed caps and say so, and never enter the bulky tool
// directories of kSkippedDirs nor the agent's sessions directory. Symbolic
// links below the starting directory are never followed into directories;
// search_text reads a linked file only where the path policy allows its
// target. The tools keep no state; any number of calls may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace kestro::tools {

// Directories that find_files and search_text never enter and list_dir
// shows without expanding. The directory a search starts at is entered
// whatever its name.
inline constexpr std::array<std::string_view, 7> kSkippedDirs = {
    ".git", "node_modules", "__pycache__", ".venv", "venv", ".mypy_cache", ".pytest_cache"};

std::shared_ptr<Tool> NewListDirTool();
std::shared_ptr<Tool> NewFindFilesTool();
// Choices of search_text that only tests and benchmarks change.
struct SearchTextOptions {
  // Run the expression only on the lines that hold a literal every match
  // contains (search_literal.h); off, every line is searched, the result
  // the prefilter must give too.
  bool literal_prefilter = true;
};
std::shared_ptr<Tool> NewSearchTextTool(SearchTextOptions options = {});

// A glob as an anchored, case-sensitive regular expression over paths with
// "/" separators: "**/" is any number of whole directories, "**" anything,
// "*" anything within one name, "?" one character other than "/",
// "[...]" a character class ("[!...]" negated), "{a,b}" one of the literal
// alternatives; backslashes count as "/". Errors: "empty pattern",
// "unclosed [", "unclosed {", or the regular expression's own complaint.
[[nodiscard]] kestro::Result<std::shared_ptr<const re2::RE2>> globRegexp(std::string_view glob);

// "%d B" below 1 KB, "%.1f KB" below 1 MB, else "%.1f MB".
std::string humanSize(int64_t bytes);

}  // namespace kestro::tools
