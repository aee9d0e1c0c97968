/*
 * Runs the skill code against a real agent home in a temporary directory. The parser and the name
 * check get plain tables of inputs. The fixture tests first put SKILL.md files, folders and links
 * below the home's skills folder, then go through ListSkills or the tool's JSON entry point, so
 * what one call writes to disk is what the next one reads. Many replies are compared in full, so a
 * change of wording in the tool has to be made here too.
 */
#include "tools/skills.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "support/testutil.h"

namespace kestro::tools {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;

// Writes the fields in the order given, each value as a JSON string. A test can so leave a field
// out or send it empty; no fields at all give {}.
std::string Args(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // The text is one byte long while it holds just the opening brace, so the first field gets no
    // comma.
    if (out.size() > 1) out += ",";
    json::AppendQuoted(out, key);
    out += ":";
    json::AppendQuoted(out, value);
  }
  return out + "}";
}

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Workspace = (tmp_.path() / "ws").string();
    env_.Home.Root = (tmp_.path() / "home").string();
    fs::create_directories(env_.Workspace);
    // A failed assertion here keeps GoogleTest from running the test body, which could not work
    // without an initialised home.
    ASSERT_TRUE(env_.Home.Init().status.has_value());
    skills_ = env_.Home.SkillsDir();
  }

  // Runs the tool directly instead of through a Registry, so no schema check comes first. That is
  // how an action outside the enum, such as "remove", reaches the tool's own refusal. Each call
  // makes a new SkillTool; what carries over is on disk or in env_.
  Result Call(const std::vector<std::pair<std::string, std::string>>& fields) {
    return SkillTool().Run(Context::Background(), env_, Args(fields));
  }

  // The path is spelled out from the temporary directory, so it must stay the same folder that
  // SkillsDir() returns.
  void WriteSkill(const std::string& dir, const std::string& text) { tmp_.Write("home/skills/" + dir + "/SKILL.md", text); }

  TempDir tmp_;
  Env env_;
  std::string skills_;
};

TEST(ParseFrontmatterTest, Cases) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> meta;
    std::string body;
  };
  // Keys and values are trimmed and a value loses its surrounding quotes. The first colon splits
  // the line, so "key  :  a: b" gives key "a: b"; a line without a colon is skipped, and the later
  // of two equal keys wins. Three dashes at a line start close the block, so "----" leaves "-" in
  // the body. With no closing line, or one right after the opening, the whole text is the body.
  const std::vector<Case> cases = {
      {"---\nname: deploy\ndescription: When shipping.\n---\n\nSteps\n",
       {{"name", "deploy"}, {"description", "When shipping."}},
       "\nSteps\n"},
      {"---\r\nname: deploy\r\n---\r\nBody\r\n", {{"name", "deploy"}}, "Body\n"},
      {"---\nname: \"quoted\"\ndescription: 'single' \n---\nB", {{"name", "quoted"}, {"description", "single"}}, "B"},
      {"---\n  key  :  a: b  \nno colon here\nkey2:\n---\nB", {{"key", "a: b"}, {"key2", ""}}, "B"},
      {"---\nname: one\nname: two\n---\n", {{"name", "two"}}, ""},
      {"---\nname: x\n----\nrest", {{"name", "x"}}, "-\nrest"},
      {"---\nname: open\nno closing line", {}, "---\nname: open\nno closing line"},
      {"---\n---\nbody", {}, "---\n---\nbody"},
      {"no front matter\n---\n", {}, "no front matter\n---\n"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    Frontmatter got = ParseFrontmatter(c.text);
    EXPECT_EQ(got.Meta, c.meta) << c.text;
    EXPECT_EQ(got.Body, c.body) << c.text;
  }
}

TEST(SkillNameTest, FollowsTheNameRule) {
  // A name has 1 to 64 characters and may not start with a hyphen: 64 letters pass, 65 fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"deploy", true},      {"run-tests-2", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"Deploy", false},     {"-x", false},         {"a.b", false},               {"a_b", false},
      {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(ValidSkillName(name), valid) << name;
}

TEST_F(SkillsTest, ListSkillsReadsFrontMatter) {
  WriteSkill("zeta", "---\nname: \"alpha\"\ndescription: Quoted name.\n---\nA");
  WriteSkill("beta", "---\ndescription: No name given.\n---\nB");
  WriteSkill("gamma", "no front matter at all");
  fs::create_directories(skills_ + "/empty");  // no SKILL.md
  tmp_.Write("home/skills/loose.md", "a file, not a skill");

  // Five entries lie in the folder and three count. The order follows the listed name, not the
  // directory: zeta calls itself alpha and comes first.
  std::vector<Skill> skills = ListSkills(skills_);
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].Name, "alpha");
  EXPECT_EQ(skills[0].Description, "Quoted name.");
  EXPECT_EQ(skills[0].Dir, skills_ + "/zeta");
  // Without a name in the front matter, the directory name stands in.
  EXPECT_EQ(skills[1].Name, "beta");
  EXPECT_EQ(skills[1].Description, "No name given.");
  EXPECT_EQ(skills[2].Name, "gamma");
  EXPECT_EQ(skills[2].Description, "");

  // A folder that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(ListSkills(tmp_.str() + "/missing").empty());
  // An empty description still leaves the colon and the space after it, as the gamma line shows.
  EXPECT_EQ(Call({{"action", "list"}}).Output, "- alpha: Quoted name.\n- beta: No name given.\n- gamma: \n");
}

TEST_F(SkillsTest, ListWithoutSkills) {
  Result r = Call({{"action", "list"}});
  // Having nothing to list is a normal answer, so the error flag stays off.
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "No skills installed.");
}

TEST_F(SkillsTest, LoadGivesTheBodyAndTheOtherFiles) {
  WriteSkill("deploy", "---\nname: deploy\ndescription: Ship it.\n---\n\n  Run the script.\n\n");
  tmp_.Write("home/skills/deploy/scripts/run.ps1", "x");
  // A SKILL.md further down is left out of the file list as well, not just the one being loaded.
  tmp_.Write("home/skills/deploy/scripts/nested/SKILL.md", "not listed");
  tmp_.Write("home/skills/deploy/a.txt", "x");
  tmp_.Write("home/skills/deploy/z.txt", "x");

  Result r = Call({{"action", "load"}, {"name", "deploy"}});
  EXPECT_FALSE(r.IsError);
  // The body is trimmed at both ends, which also removes the indent of its first line. The other
  // files are sorted by their path relative to the skill, with no newline after the last.
  EXPECT_EQ(r.Output, "# Skill: deploy\n(directory: " + skills_ +
                          "/deploy)\n\nRun the script.\n\nOther files in this skill (open with view_file):\n"
                          "- a.txt\n- scripts/run.ps1\n- z.txt");

  // A skill with no other files gets no file section at all.
  WriteSkill("plain", "Just text.");
  EXPECT_EQ(Call({{"action", "load"}, {"name", "plain"}}).Output,
            "# Skill: plain\n(directory: " + skills_ + "/plain)\n\nJust text.");
}

TEST_F(SkillsTest, LoadFindsSkillsByTheirListedName) {
  // Directory and listed name differ on purpose: load looks for the name that list shows, so
  // "dir-name" is not found below.
  WriteSkill("dir-name", "---\nname: \"real-name\"\n---\nBody");
  EXPECT_FALSE(Call({{"action", "load"}, {"name", "real-name"}}).IsError);

  struct Case {
    std::string name;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"dir-name", "no skill named \"dir-name\". Use action=list to see skills."},
      {"", "name is required for load. Use action=list to see skills."},
  };
  for (const Case& c : cases) {
    Result r = Call({{"action", "load"}, {"name", c.name}});
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.output);
  }
}

TEST_F(SkillsTest, CreateWritesTheSkillFile) {
  Result r = Call({{"action", "create"},
                   {"name", "release-notes"},
                   {"description", "Use when\n  writing   release notes."},
                   {"content", "\n1. Collect changes.\n2. Write.\n\n"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  const std::string dir = skills_ + "/release-notes";
  EXPECT_EQ(r.Output, "Created skill \"release-notes\" at " + dir +
                          ". It is listed in the skill index of new sessions; load it now with action=load if you "
                          "need it in this one.");
  // The description becomes one line, because front matter holds one key and value per line and a
  // line break would cut it off at "Use when". The content is trimmed and ends in one newline.
  EXPECT_EQ(ReadFile(dir + "/SKILL.md"),
            "---\nname: release-notes\ndescription: Use when writing release notes.\n---\n\n"
            "1. Collect changes.\n2. Write.\n");
  // Masking with owner_write leaves the other permission bits open.
  EXPECT_EQ(fs::status(dir + "/SKILL.md").permissions() & fs::perms::owner_write, fs::perms::owner_write);

  std::vector<Skill> skills = ListSkills(skills_);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].Description, "Use when writing release notes.");
  EXPECT_EQ(Call({{"action", "load"}, {"name", "release-notes"}}).Output,
            "# Skill: release-notes\n(directory: " + dir + ")\n\n1. Collect changes.\n2. Write.");
}

TEST_F(SkillsTest, CreateRefusals) {
  // The text is unlike anything create would write, so an overwrite would show at the end.
  WriteSkill("taken", "original");
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    std::string output;
  };
  // A description of blanks counts as missing, just like a field that was not sent.
  const std::vector<Case> cases = {
      {{{"action", "create"}, {"name", "taken"}, {"description", "d"}, {"content", "c"}},
       "skill \"taken\" already exists. Pick another name, or ask the user before replacing it."},
      {{{"action", "create"}, {"name", "Bad_Name"}, {"description", "d"}, {"content", "c"}},
       "skill name \"Bad_Name\" is invalid: use lowercase letters, digits and hyphens (max 64)."},
      {{{"action", "create"}, {"name", "ok"}, {"description", "  "}, {"content", "c"}},
       "create needs both description (when to use it) and content (the instructions)."},
      {{{"action", "create"}, {"name", "ok"}, {"description", "d"}}, 
       "create needs both description (when to use it) and content (the instructions)."},
      {{{"action", "remove"}, {"name", "taken"}}, "unknown action \"remove\""},
  };
  for (const Case& c : cases) {
    Result r = Call(c.args);
    EXPECT_TRUE(r.IsError) << c.output;
    EXPECT_EQ(r.Output, c.output);
  }
  EXPECT_EQ(ReadFile(skills_ + "/taken/SKILL.md"), "original");
  // A refused create must not leave an empty folder behind.
  EXPECT_FALSE(fs::exists(skills_ + "/ok"));
}

TEST_F(SkillsTest, LinksOutOfTheSkillsFolderAreNotFollowed) {
  tmp_.Write("home/.env", "API_KEY=secret-key\n");
  tmp_.Write("outside/linked/SKILL.md", "---\nname: linked\n---\nOutside body");
  WriteSkill("inner", "---\nname: inner\n---\nInner body");
  fs::create_directories(skills_ + "/leaky");
  // The folder is real but its SKILL.md leads out of the skills folder, so the skill is dropped.
  fs::create_symlink(env_.Home.EnvFile(), skills_ + "/leaky/SKILL.md");
  // Here the skill's folder itself is the link that leads out.
  fs::create_symlink(tmp_.path() / "outside" / "linked", skills_ + "/linked");
  fs::create_symlink("inner", skills_ + "/alias");  // stays inside: listed
  fs::create_symlink(env_.Home.EnvFile(), skills_ + "/inner/env-link");

  std::vector<std::string> names;
  // Compares directories, since alias and inner both read the name "inner" from the same file. Dir
  // keeps the link's own path, and the extra 1 skips the slash.
  for (const Skill& s : ListSkills(skills_)) names.push_back(s.Dir.substr(skills_.size() + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "inner"}));

  Result r = Call({{"action", "load"}, {"name", "linked"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output.find("Outside body"), std::string::npos);
  // Other files are listed by name only; the link itself is not followed.
  Result inner = Call({{"action", "load"}, {"name", "inner"}});
  EXPECT_EQ(inner.Output.find("secret-key"), std::string::npos);
  EXPECT_NE(inner.Output.find("- env-link"), std::string::npos);
}

TEST(SkillToolTest, Spec) {
  llm::ToolSpec spec = SkillTool().Spec();
  EXPECT_EQ(spec.Name, "skill");
  EXPECT_EQ(spec.Description,
            "Skills are reusable instruction packs stored in the agent home. load: read a skill's full instructions "
            "(do this before starting a task a skill describes). list: show available skills. create: write a new "
            "skill when you have worked out a repeatable procedure worth keeping (or the user asks for one).");
  // Just action is required, since list needs nothing more; the tool itself checks what load and
  // create need.
  EXPECT_EQ(spec.Schema,
            R"({"additionalProperties":false,"properties":{)"
            R"("action":{"description":"What to do.","enum":["load","list","create"],"type":"string"},)"
            R"("content":{"description":"For create: the skill's instructions in Markdown.","type":"string"},)"
            R"("description":{"description":"For create: one sentence saying WHEN to use this skill.","type":"string"},)"
            R"("name":{"description":"Skill name: lowercase letters, digits and hyphens.","type":"string"}},)"
            R"("required":["action"],"type":"object"})");
}

}  // namespace
}  // namespace kestro::tools
