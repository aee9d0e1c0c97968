// The skill tool and the skill index: reusable instruction packs in the
// home's skills directory, one sub-directory per skill with a SKILL.md whose
// front matter names and describes it.
//
// Like the memory readers, the skill readers take only files whose real
// location lies inside the skills directory (see folder.h): a skill that is
// a link to a directory elsewhere is not listed; copy it in instead.
// Stateless; safe to use from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace kestro::tools {

// One installed skill.
struct Skill {
  std::string Name;         // front matter "name", else the directory name
  std::string Description;  // front matter "description"; may be empty
  std::string Dir;          // skills directory joined with the directory name
};

// The skills of a skills directory, sorted by name (byte order): each
// sub-directory with a readable SKILL.md. A missing or unreadable directory
// has none.
std::vector<Skill> ListSkills(std::string_view skills_dir);

// A Markdown text split into its front matter and the rest.
struct Frontmatter {
  std::map<std::string, std::string> Meta;  // "key: value" lines, quotes removed
  std::string Body;
};

// Splits "---\nkey: value\n...\n---\nbody". CRLF line ends are read as LF. A
// text without a complete front matter block (an empty block included) has
// no metadata and is all body.
Frontmatter ParseFrontmatter(std::string_view text);

// Whether the name is valid for a new skill: 1 to 64 of a-z, 0-9 and "-",
// starting with a letter or digit.
bool ValidSkillName(std::string_view name);

// The skill tool: load, list and create.
class SkillTool final : public Tool {
 public:
  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;
};

}  // namespace kestro::tools
