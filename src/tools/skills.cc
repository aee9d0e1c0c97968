/*
 * Serves the model's requests to list, load and create skills, and parses the SKILL.md files
 * behind them. Run decodes the arguments once and hands them to one handler per action, which
 * answers in text, failures included. Listing and loading both go through ListSkills, which scans
 * the directory again on each call, so nothing is cached. Creating writes the front matter that
 * ParseFrontmatter later reads back, so the two must agree on its layout.
 */
#include "tools/skills.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/path.h"
#include "base/text.h"
#include "platform/files.h"
#include "tools/args.h"
#include "tools/folder.h"

namespace kestro::tools {

namespace {

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0644;
// Limit on a stored description. oneLine appends its three-byte ellipsis after the cut, so the
// value written can reach 303 bytes.
constexpr int64_t kDescriptionBytes = 300;
constexpr std::string_view kSkillFile = "SKILL.md";

// Holds the arguments of all three actions: load looks only at name, list at none but action, and
// create checks for itself what it needs.
struct SkillArgs {
  std::string action;
  std::string name;
  std::string description;
  std::string content;
};

SkillArgs decodeArgs(std::string_view args) {
  Args a = Args::Parse(args);
  return {a.String("action"), a.String("name"), a.String("description"), a.String("content")};
}

// Strips every quote of either kind from both ends without pairing them. An inner quote, as in
// don't, stays, and text made only of quotes gives an empty view. The result points into s.
std::string_view trimQuotes(std::string_view s) {
  size_t start = s.find_first_not_of("\"'");
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of("\"'");
  return s.substr(start, end - start + 1);
}

// Appends "- path" lines for the files below dir, depth first in lexical
// order, leaving out every SKILL.md. Links are listed, not followed.
void collectFiles(const std::string& dir, const std::string& prefix, std::string& out) {
  auto entries = platform::ReadDir(dir);
  // A directory that cannot be read adds no lines, and the rest of the listing still appears.
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    // rel is the path shown, relative to the skill's directory, while dir is the path to open. For
    // docs/a.md the recursion passes "docs" as the prefix.
    std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.is_dir) {
      collectFiles(JoinPath({dir, entry.name}), rel, out);
    } else if (entry.name != kSkillFile) {
      out += fmt::format("- {}\n", rel);
    }
  }
}

// The other files of a skill, one "- path" line each; "" when there are none.
std::string skillFiles(const std::string& dir) {
  std::string out;
  collectFiles(dir, "", out);
  if (!out.empty()) out.pop_back();
  return out;
}

Result listSkills(const std::string& skills_dir) {
  std::vector<Skill> skills = ListSkills(skills_dir);
  if (skills.empty()) return Result{"No skills installed."};
  std::string out;
  for (const Skill& skill : skills) out += fmt::format("- {}: {}\n", skill.Name, skill.Description);
  return Result{std::move(out)};
}

Result loadSkill(const std::string& skills_dir, const SkillArgs& a) {
  if (a.name.empty()) return ErrorResult("name is required for load. Use action=list to see skills.");
  std::vector<Skill> skills = ListSkills(skills_dir);
  // The requested name is only compared with listed names and never becomes part of a path. When
  // two skills share a name, the first in ListSkills order is loaded.
  auto found = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.Name == a.name; });
  if (found == skills.end()) {
    return ErrorResult(fmt::format("no skill named {}. Use action=list to see skills.", Quote(a.name)));
  }
  // ListSkills does not keep the file text, so it is read again here, and the file may have
  // changed or gone since the scan.
  auto text = ReadInside(skills_dir, JoinPath({found->Dir, kSkillFile}));
  if (!text) return ErrorResult(fmt::format("cannot read skill {}: {}", Quote(a.name), text.error()));
  Frontmatter parsed = ParseFrontmatter(*text);
  std::string out =
      fmt::format("# Skill: {}\n(directory: {})\n\n{}", a.name, found->Dir, TrimSpace(parsed.Body));
  if (std::string files = skillFiles(found->Dir); !files.empty()) {
    out += "\n\nOther files in this skill (open with view_file):\n" + files;
  }
  return Result{std::move(out)};
}

Result createSkill(const std::string& skills_dir, const SkillArgs& a) {
  // The argument checks come before any disk access, so a call refused by them leaves nothing
  // behind.
  if (!ValidSkillName(a.name)) {
    return ErrorResult(fmt::format("skill name {} is invalid: use lowercase letters, digits and hyphens (max 64).",
                                   Quote(a.name)));
  }
  std::string_view instructions = TrimSpace(a.content);
  if (TrimSpace(a.description).empty() || instructions.empty()) {
    return ErrorResult("create needs both description (when to use it) and content (the instructions).");
  }
  std::string dir = JoinPath({skills_dir, a.name});
  std::string file = JoinPath({dir, kSkillFile});
  // Lstat, so that a dangling link in the file's place counts as existing.
  if (auto existing = platform::Lstat(file); existing) {
    return ErrorResult(fmt::format(
        "skill {} already exists. Pick another name, or ask the user before replacing it.", Quote(a.name)));
  } else if (!Is(existing.error(), platform::kErrNotExist)) {
    return ErrorResult(fmt::format("cannot check for an existing skill: {}", existing.error()));
  }
  Status made = platform::MakeDirs(dir, kDirMode);
  if (made) {
    // Checked once the directory exists and before the file is written. The error goes into made,
    // so both failures share the return below.
    auto real = RealInside(skills_dir, dir);
    if (!real) made = Fail(real.error());
  }
  if (!made) return ErrorResult(fmt::format("cannot create the skill directory: {}", made.error()));
  // The description must stay on one line because ParseFrontmatter reads one key per line: a line
  // feed in it would cut the value short, and a following "---" would close the block early.
  std::string text = fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", a.name,
                                 oneLine(a.description, kDescriptionBytes), instructions);
  if (auto written = platform::WriteFileExclusive(file, text, kFileMode); !written) {
    return ErrorResult(fmt::format("cannot write the skill: {}", written.error()));
  }
  return Result{fmt::format(
      "Created skill {} at {}. It is listed in the skill index of new sessions; load it now with action=load if you "
      "need it in this one.",
      Quote(a.name), dir)};
}

}  // namespace

bool ValidSkillName(std::string_view name) {
  // One leading character plus up to 63 more gives the limit of 64. With no dot or slash allowed,
  // the name is a single path component when createSkill joins it to the skills directory.
  // Compiled once, on first use.
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,63}$");
  return RE2::FullMatch(name, pattern);
}

Frontmatter ParseFrontmatter(std::string_view raw) {
  std::string text = ReplaceAll(raw, "\r\n", "\n");
  if (!HasPrefix(text, "---\n")) return Frontmatter{{}, std::move(text)};
  // The search starts after the four bytes of the opening fence. In "---\nname: a\n---\nhi" close
  // is 11, the block is the 7 bytes from offset 4, and the body starts from offset 15, less one
  // line feed.
  size_t close = text.find("\n---", 4);
  if (close == std::string::npos) return Frontmatter{{}, std::move(text)};
  Frontmatter out;
  for (std::string_view line : Split(std::string_view(text).substr(4, close - 4), "\n")) {
    // The first colon splits the line, so a value may contain more of them: "description: Use
    // when: x" gives "Use when: x". Lines without a colon are skipped, and a repeated key keeps
    // its last value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.Meta[std::string(TrimSpace(line.substr(0, colon)))] =
        std::string(trimQuotes(TrimSpace(line.substr(colon + 1))));
  }
  std::string_view body = std::string_view(text).substr(close + 4);
  if (HasPrefix(body, "\n")) body.remove_prefix(1);
  out.Body = std::string(body);
  return out;
}

std::vector<Skill> ListSkills(std::string_view skills_dir) {
  std::vector<Skill> skills;
  auto entries = platform::ReadDir(skills_dir);
  if (!entries) return skills;
  for (const platform::DirEntry& entry : *entries) {
    std::string dir = JoinPath({skills_dir, entry.name});
    // Fails for plain files, for directories without SKILL.md and for
    // anything that a link leads out of the skills directory.
    auto text = ReadInside(skills_dir, JoinPath({dir, kSkillFile}));
    if (!text) continue;
    Frontmatter parsed = ParseFrontmatter(*text);
    Skill skill{entry.name, "", dir};
    // An empty name counts as missing, so the directory name set above stays.
    if (auto it = parsed.Meta.find("name"); it != parsed.Meta.end() && !it->second.empty()) skill.Name = it->second;
    if (auto it = parsed.Meta.find("description"); it != parsed.Meta.end()) skill.Description = it->second;
    skills.push_back(std::move(skill));
  }
  // Stable, so skills with equal names keep the order in which ReadDir gave them.
  std::stable_sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return skills;
}

Result SkillTool::Run(const Context&, const Env& env, std::string_view args) const {
  SkillArgs a = decodeArgs(args);
  std::string skills_dir = env.Home.SkillsDir();
  if (a.action == "list") return listSkills(skills_dir);
  if (a.action == "load") return loadSkill(skills_dir, a);
  if (a.action == "create") return createSkill(skills_dir, a);
  return ErrorResult(fmt::format("unknown action {}", Quote(a.action)));
}

// Only action is required by the schema, since the other arguments depend on it; loadSkill and
// createSkill report the ones they miss.
llm::ToolSpec SkillTool::Spec() const {
  return llm::ToolSpec{
      "skill",
      "Skills are reusable instruction packs stored in the agent home. load: read a skill's full instructions (do "
      "this before starting a task a skill describes). list: show available skills. create: write a new skill when "
      "you have worked out a repeatable procedure worth keeping (or the user asks for one).",
      schema(
          {
              {"action", Property{"string", "What to do.", {"load", "list", "create"}}},
              {"name", Property{"string", "Skill name: lowercase letters, digits and hyphens.", {}}},
              {"description", Property{"string", "For create: one sentence saying WHEN to use this skill.", {}}},
              {"content", Property{"string", "For create: the skill's instructions in Markdown.", {}}},
          },
          {"action"}),
  };
}

}  // namespace kestro::tools
