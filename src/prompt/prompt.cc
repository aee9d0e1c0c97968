/*
 * Puts the system prompt together as one growing string. Build starts from the trimmed
 * instruction, adds the environment lines, then the AGENTS.md, memory and skill sections, whose
 * helpers either append to that string or return text to append. A section with nothing to show
 * adds no heading. Build returns a plain string rather than a Result, so trouble with a file or
 * the sandbox turns into a built-in default, a note for the model or silence.
 */
#include "prompt/prompt.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "config/home.h"
#include "base/utf8.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "tools/memory.h"
#include "tools/paths.h"
#include "tools/proc.h"
#include "tools/skills.h"

namespace kestro::prompt {

namespace {

// "YYYY-MM-DD" of t in local time.
std::string localDate(SystemTime t) { return FormatLocal(t).substr(0, 10); }

// The memories of one folder under a heading: in full while the section's
// budget lasts, then by summary. Only memories written in full count
// against the budget, so a large one does not crowd out smaller ones after
// it. Nothing at all when the folder has none.
void writeMemory(std::string& out, std::string_view title, std::string_view directory, int64_t budget,
                 std::string_view confine_to) {
  std::vector<tools::MemoryItem> items = tools::ReadMemories(directory, confine_to);
  if (items.empty()) return;
  out += fmt::format("\n# {}\n", title);
  int64_t used = 0;
  for (const tools::MemoryItem& item : items) {
    int64_t size = static_cast<int64_t>(item.Content.size());
    // A memory that exactly fills the budget is still written in full. With a budget of 6000 and
    // contents of 4000, 3000 and 1500 bytes, the first is written (used 4000), the second would
    // make 7000 and is listed by summary, and the third brings used to 5500 and is written.
    if (budget < used + size) {
      out += fmt::format("- {}: {} (read it with the memory tool)\n", item.Name, item.Summary);
    } else {
      out += fmt::format("## {}\n{}\n", item.Name, item.Content);
      used += size;
    }
  }
}

// Lists only names and descriptions; the model gets a skill's body by loading it with the skill
// tool.
void writeSkills(std::string& out, std::string_view skills_dir) {
  std::vector<tools::Skill> skills = tools::ListSkills(skills_dir);
  if (skills.empty()) return;
  out += "\n# Skills\nLoad a skill with the skill tool before starting a task it describes.\n";
  for (const tools::Skill& skill : skills) out += fmt::format("- {}: {}\n", skill.Name, skill.Description);
}

// The nearest folder from the workspace upwards that holds .git; the
// workspace itself when there is none.
std::string repositoryRoot(const std::string& workspace) {
  for (std::string dir = workspace;; dir = PathDir(dir)) {
    // Only existence is tested, so .git may be a file as well as a folder. A check that fails
    // counts as not found and the search goes on upwards.
    if (auto found = platform::Exists(JoinPath({dir, ".git"})); found && *found) return dir;
    // A relative path may never reach "/", so a parent equal to the folder itself also ends the
    // loop.
    if (dir == "/" || PathDir(dir) == dir) return workspace;
  }
}

// The folders from root down to workspace (root first).
std::vector<std::string> foldersDown(const std::string& root, const std::string& workspace) {
  std::vector<std::string> folders;
  for (std::string dir = workspace;; dir = PathDir(dir)) {
    // The loop climbs from the workspace, so inserting at the front gives the outermost folder
    // first: root /a and workspace /a/b/c yield /a, /a/b, /a/b/c.
    folders.insert(folders.begin(), dir);
    if (dir == root || dir == "/" || PathDir(dir) == dir) break;
  }
  return folders;
}

// Up to max_bytes of the file at path, read under the policy of env; "" and
// no error when there is no such file.
kestro::Result<std::string> readAgents(const tools::Env& env, const std::string& path, int64_t max_bytes) {
  auto exists = platform::Exists(path);
  // Checked before the path policy so that a folder without the file yields "" rather than an
  // error, which the caller would show as a note.
  if (!exists || !*exists) return std::string();
  auto resolved = env.ResolvePath(path, false);
  if (!resolved) return Fail(resolved.error());
  // Opens the path the policy returned, not the one passed in.
  auto file = platform::InputFile::Open(*resolved);
  if (!file) return Fail(file.error());
  // The buffer is allocated at the full limit and then shrunk to the bytes read, so max_bytes must
  // not be negative; agentsSection passes at least 1.
  std::string text(static_cast<size_t>(max_bytes), '\0');
  auto n = file->ReadFull(text.data(), text.size());
  if (!n) return Fail(n.error());
  text.resize(*n);
  return text;
}

}  // namespace

std::string agentsSection(std::string_view home_root, std::string_view workspace, int64_t budget) {
  const std::string ws = CleanPath(workspace);
  tools::Env env;
  // With the repository root as workspace, the policy also covers AGENTS.md files in folders above
  // the real workspace.
  env.Workspace = repositoryRoot(ws);
  env.Home = config::Home{std::string(home_root)};
  env.Cfg = config::Defaults();
  std::string out;
  int64_t left = budget;
  for (const std::string& dir : foldersDown(env.Workspace, ws)) {
    std::string path = JoinPath({dir, "AGENTS.md"});
    // One byte beyond what is left tells whether the file was cut.
    auto text = readAgents(env, path, std::max<int64_t>(left, 0) + 1);
    // A refused or unreadable file costs no budget, and the folders further down are still read.
    if (!text) {
      out += fmt::format("\n## {}\n(not read: {})\n", path, text.error());
      continue;
    }
    if (text->empty()) continue;
    out += fmt::format("\n## {}\n", path);
    // Once the budget is gone only one byte is read, enough to tell a file with content, which
    // gets this note, from an empty one, which is skipped above.
    if (left <= 0) {
      out += fmt::format("(left out: the AGENTS.md files reached {} bytes in all; read it with view_file)\n", budget);
      continue;
    }
    // With 30 bytes left, up to 31 are read; a 31st byte proves the file is longer, and the text
    // is cut to at most 30.
    if (static_cast<int64_t>(text->size()) > left) {
      out += std::string(TruncateUTF8(*text, static_cast<size_t>(std::max<int64_t>(left, 0))));
      out += fmt::format("\n[AGENTS.md files cut at {} bytes in all; read the rest of {} with view_file]\n", budget,
                         path);
      left = 0;
      continue;
    }
    left -= static_cast<int64_t>(text->size());
    out += *text;
    // Keeps the next heading on a line of its own. The added newline is not charged to the budget,
    // and out is not empty here because the heading was just written.
    if (out.back() != '\n') out += '\n';
  }
  if (out.empty()) return "";
  return "\n# Project instructions (AGENTS.md)\n" + out;
}

std::string instruction(std::string_view home_root) {
  config::Home home{std::string(home_root)};
  auto text = platform::ReadFile(home.SystemFile());
  // Blankness is judged on a trimmed view, but the file's text is returned untrimmed; Build does
  // the trimming.
  if (!text || TrimSpace(*text).empty()) return std::string(config::SystemInstructionTemplate());
  return std::move(*text);
}

// Vision and PDF alone give "images, PDF (others are refused by view_file)".
std::string capabilityList(const llm::Capabilities& caps) {
  std::vector<std::string> kinds;
  if (caps.Vision) kinds.emplace_back("images");
  if (caps.PDF) kinds.emplace_back("PDF");
  if (caps.Audio) kinds.emplace_back("audio");
  if (caps.Video) kinds.emplace_back("video");
  if (kinds.empty()) return "text only (view_file will refuse images, PDFs, audio and video)";
  return Join(kinds, ", ") + " (others are refused by view_file)";
}

std::string sandboxLine(const config::PermissionsConfig& permissions, std::string_view home_root,
                        std::string_view workspace) {
  if (permissions.Sandbox == "off") return "";
  tools::CommandSandbox sandbox =
      tools::commandSandbox(permissions, config::Home{std::string(home_root)}, workspace);
  // A refusal is tested before the missing policy, because the two tell the model opposite things:
  // commands are refused, or commands run unconfined.
  if (!sandbox.Refusal.empty()) {
    return fmt::format("- Sandbox for commands: {} is set but this system cannot enforce it, so run_command and "
                       "external tools are refused; use the file tools or ask the user\n",
                       Quote(sandbox.Mode));
  }
  if (!sandbox.Policy) {
    return fmt::format("- Sandbox for commands: {} is set but not enforced on this system; commands run unconfined\n",
                       Quote(sandbox.Mode));
  }
  return fmt::format("- Sandbox for commands: {}. Other writes fail with \"Permission denied\" or \"Read-only file "
                     "system\"; do not try to get around it, ask the user when you need more\n",
                     tools::describeSandbox(sandbox));
}

std::string Build(const BuildOptions& options) {
  config::Home home{options.HomeRoot};
  SystemTime now = options.Now == SystemTime{} ? std::chrono::system_clock::now() : options.Now;
  int64_t budget = options.MemoryBudget < 1 ? kDefaultMemoryBudget : options.MemoryBudget;

  // Trimmed so that exactly one blank line separates the instruction from the next heading,
  // however the file ends.
  std::string out(TrimSpace(instruction(options.HomeRoot)));
  out += "\n\n# Environment\n";
  out += fmt::format("- Operating system: {}\n", platform::SystemName());
  out += fmt::format("- Shell for run_command: {}\n", platform::ShellName());
  // Appended without a format of its own: the line brings its newline, or is empty when the
  // sandbox is off.
  out += sandboxLine(options.Permissions, options.HomeRoot, options.Workspace);
  out += fmt::format("- Workspace (your working directory; relative paths resolve here): {}\n", options.Workspace);
  out += fmt::format("- Scratchpad for temporary files: {}\n", home.ScratchDir());
  out += fmt::format("- Agent home (skills and permanent memory live here): {}\n", options.HomeRoot);
  out += fmt::format("- Today's date: {}\n", localDate(now));
  if (!options.Model.empty()) out += fmt::format("- Model: {}\n", options.Model);
  out += fmt::format("- Media you can take as input: {}\n", capabilityList(options.Caps));

  out += agentsSection(options.HomeRoot, options.Workspace, kAgentsBudget);

  tools::MemoryFolders dirs = tools::MemoryDirs(home, options.Workspace);
  // Each section gets the whole budget, so the default of 6000 allows up to 12000 bytes of
  // memories in full.
  writeMemory(out, "Permanent memory (applies to every project)", dirs.Permanent, budget, "");
  writeMemory(out, "Workspace memory (this project)", dirs.Workspace, budget, options.Workspace);
  writeSkills(out, home.SkillsDir());
  return out;
}

}  // namespace kestro::prompt
