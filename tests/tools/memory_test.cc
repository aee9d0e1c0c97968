#include "tools/memory.h"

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

// A JSON object of string arguments, in the given order.
std::string Args(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ",";
    json::AppendQuoted(out, key);
    out += ":";
    json::AppendQuoted(out, value);
  }
  return out + "}";
}

// A workspace and an agent home side by side on real disk.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "ws");
    env_.Workspace = (tmp_.path() / "ws").string();
    env_.Home.Root = (tmp_.path() / "home").string();
    ASSERT_TRUE(env_.Home.Init().status.has_value());
  }

  Result Call(const std::vector<std::pair<std::string, std::string>>& fields) {
    return MemoryTool().Run(Context::Background(), env_, Args(fields));
  }

  std::string WorkspaceDir() const { return env_.Workspace + "/.agent/memory"; }

  TempDir tmp_;
  Env env_;
};

TEST(MemorySummaryTest, TakesTheFirstLineWithText) {
  struct Case {
    std::string content;
    std::string summary;
  };
  const std::string long_line(300, 'x');
  const std::vector<Case> cases = {
      {"\n  \n## Build commands\nmake all", "Build commands"},
      {"#\n# \n###   Title  \nbody", "Title"},
      {"plain first line\nsecond", "plain first line"},
      {"#tight heading", "tight heading"},
      {long_line, std::string(140, 'x') + "…"},
      {"##\n\n  ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MemorySummary(c.content), c.summary) << c.content;
}

TEST(MemoryNameTest, FollowsTheNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes", true},           {"build-commands", true}, {"v1.2_final", true},
      {"0start", true},          {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"Notes", false},  {".hidden", false},
      {"-dash", false},          {"", false},              {"a/b", false},
      {"a b", false},            {"ü", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(ValidMemoryName(name), valid) << name;
}

TEST_F(MemoryTest, SaveUpdateReadListDeleteInTheWorkspace) {
  Result saved = Call({{"action", "save"}, {"scope", "workspace"}, {"name", "build"},
                       {"content", "\n  # Build commands\nmake all  \n\n"}});
  EXPECT_FALSE(saved.IsError);
  EXPECT_EQ(saved.Output,
            "Saved workspace memory \"build\" (32 bytes). It is loaded into new sessions automatically.");
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/build.md"), "# Build commands\nmake all\n");

  Result updated = Call({{"action", "save"}, {"scope", "workspace"}, {"name", "build"}, {"content", "new text"}});
  EXPECT_FALSE(updated.IsError);
  EXPECT_EQ(updated.Output,
            "Updated workspace memory \"build\" (8 bytes). It is loaded into new sessions automatically.");
  // Nothing but the memory is left behind in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(WorkspaceDir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"build.md"});

  Call({{"action", "save"}, {"scope", "workspace"}, {"name", "arch"}, {"content", "## Layout\nsrc/ and tests/"}});
  Result list = Call({{"action", "list"}, {"scope", "workspace"}});
  EXPECT_FALSE(list.IsError);
  EXPECT_EQ(list.Output, "- arch: Layout\n- build: new text\n");

  Result read = Call({{"action", "read"}, {"scope", "workspace"}, {"name", "build"}});
  EXPECT_FALSE(read.IsError);
  EXPECT_EQ(read.Output, "new text\n");

  Result deleted = Call({{"action", "delete"}, {"scope", "workspace"}, {"name", "build"}});
  EXPECT_FALSE(deleted.IsError);
  EXPECT_EQ(deleted.Output, "Deleted workspace memory \"build\".");
  EXPECT_FALSE(fs::exists(WorkspaceDir() + "/build.md"));

  Result missing = Call({{"action", "read"}, {"scope", "workspace"}, {"name", "build"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Output, "no workspace memory named \"build\". Use action=list to see what exists.");
  Result gone = Call({{"action", "delete"}, {"scope", "workspace"}, {"name", "build"}});
  EXPECT_TRUE(gone.IsError);
  EXPECT_EQ(gone.Output, "no workspace memory named \"build\".");
}

TEST_F(MemoryTest, PermanentScopeLivesInTheHome) {
  Result empty = Call({{"action", "list"}, {"scope", "permanent"}});
  EXPECT_FALSE(empty.IsError);
  EXPECT_EQ(empty.Output, "No permanent memories yet.");

  Result saved = Call({{"action", "save"}, {"scope", "permanent"}, {"name", "user.prefs"}, {"content", "Likes tabs"}});
  EXPECT_FALSE(saved.IsError) << saved.Output;
  EXPECT_EQ(ReadFile(env_.Home.MemoryDir() + "/user.prefs.md"), "Likes tabs\n");
  EXPECT_FALSE(fs::exists(env_.Workspace + "/.agent"));

  EXPECT_EQ(Call({{"action", "list"}, {"scope", "permanent"}}).Output, "- user.prefs: Likes tabs\n");
  EXPECT_EQ(Call({{"action", "list"}, {"scope", "workspace"}}).Output, "No workspace memories yet.");
  EXPECT_EQ(Call({{"action", "read"}, {"scope", "permanent"}, {"name", "user.prefs"}}).Output, "Likes tabs\n");
}

TEST_F(MemoryTest, RefusalsAreErrorResults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    std::string output;
  };
  const std::string invalid_notes =
      "name \"Notes\" is invalid: use lowercase letters, digits, '.', '_' or '-' (max 64, starting with a letter or "
      "digit).";
  const std::vector<Case> cases = {
      {{{"action", "save"}, {"scope", "workspace"}, {"name", "x"}, {"content", " \n\t "}},
       "content is empty; nothing to save."},
      {{{"action", "save"}, {"scope", "workspace"}, {"name", "Notes"}, {"content", "text"}}, invalid_notes},
      {{{"action", "read"}, {"scope", "workspace"}, {"name", ".hidden"}},
       "name \".hidden\" is invalid: use lowercase letters, digits, '.', '_' or '-' (max 64, starting with a letter "
       "or digit)."},
      {{{"action", "frob"}, {"scope", "workspace"}, {"name", "Notes"}}, invalid_notes},
      {{{"action", "frob"}, {"scope", "workspace"}, {"name", "notes"}}, "unknown action \"frob\""},
  };
  for (const Case& c : cases) {
    Result r = Call(c.args);
    EXPECT_TRUE(r.IsError) << c.output;
    EXPECT_EQ(r.Output, c.output);
  }
  EXPECT_FALSE(fs::exists(WorkspaceDir()));
  // The name rule does not apply to list.
  EXPECT_FALSE(Call({{"action", "list"}, {"scope", "workspace"}, {"name", "Not Valid"}}).IsError);
}

TEST_F(MemoryTest, ReadMemoriesTakesOnlyMarkdownFiles) {
  const std::string dir = WorkspaceDir();
  fs::create_directories(dir + "/x.md");
  tmp_.Write("ws/.agent/memory/notes.txt", "not a memory");
  tmp_.Write("ws/.agent/memory/a.md", "  \n# Alpha\nbody\n\n");
  tmp_.Write("ws/.agent/memory/a-b.md", "Dashed");

  std::vector<MemoryItem> items = ReadMemories(dir);
  ASSERT_EQ(items.size(), 2u);
  // Sorted by name, not by file name ("a-b.md" sorts before "a.md").
  EXPECT_EQ(items[0].Name, "a");
  EXPECT_EQ(items[0].Summary, "Alpha");
  EXPECT_EQ(items[0].Content, "# Alpha\nbody");
  EXPECT_EQ(items[1].Name, "a-b");

  EXPECT_TRUE(ReadMemories(tmp_.str() + "/missing").empty());
}

TEST_F(MemoryTest, HugeMemoryFilesAreNotRead) {
  tmp_.Write("ws/.agent/memory/huge.md", std::string(2 << 20, 'x'));
  tmp_.Write("ws/.agent/memory/small.md", "small");
  std::vector<MemoryItem> items = ReadMemories(WorkspaceDir());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "small");

  Result read = Call({{"action", "read"}, {"scope", "workspace"}, {"name", "huge"}});
  EXPECT_TRUE(read.IsError);
  EXPECT_TRUE(read.Output.starts_with("cannot read memory: ")) << read.Output;
}

TEST_F(MemoryTest, LinksOutOfTheFolderAreNotFollowed) {
  const std::string dir = WorkspaceDir();
  fs::create_directories(dir);
  tmp_.Write("home/.env", "API_KEY=secret-key\n");
  tmp_.Write("ws/.agent/memory/real.md", "Real memory");
  fs::create_symlink(env_.Home.EnvFile(), dir + "/x.md");
  fs::create_symlink("real.md", dir + "/alias.md");
  fs::create_symlink(dir + "/nowhere", dir + "/dangling.md");

  std::vector<MemoryItem> items = ReadMemories(dir, env_.Workspace);
  std::vector<std::string> names;
  for (const MemoryItem& item : items) {
    names.push_back(item.Name);
    EXPECT_EQ(item.Content.find("secret-key"), std::string::npos) << item.Name;
  }
  // A link that stays inside the folder is fine.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "real"}));

  Result read = Call({{"action", "read"}, {"scope", "workspace"}, {"name", "x"}});
  EXPECT_TRUE(read.IsError);
  EXPECT_EQ(read.Output.find("secret-key"), std::string::npos);
  EXPECT_EQ(read.Output, "cannot read memory: " + dir + "/x.md leads outside " + dir);

  // Saving over the link replaces the link, never the file it points to.
  EXPECT_FALSE(Call({{"action", "save"}, {"scope", "workspace"}, {"name", "x"}, {"content", "mine"}}).IsError);
  EXPECT_EQ(ReadFile(env_.Home.EnvFile()), "API_KEY=secret-key\n");
  EXPECT_FALSE(fs::is_symlink(dir + "/x.md"));
}

TEST_F(MemoryTest, WorkspaceFolderLinkedOutOfTheWorkspaceIsRefused) {
  tmp_.Write("elsewhere/private.md", "private notes");
  fs::create_directories(env_.Workspace + "/.agent");
  fs::create_symlink(tmp_.path() / "elsewhere", WorkspaceDir());

  EXPECT_TRUE(ReadMemories(WorkspaceDir(), env_.Workspace).empty());
  EXPECT_EQ(ReadMemories(WorkspaceDir()).size(), 1u);  // without confinement the folder may be a link
  EXPECT_EQ(Call({{"action", "list"}, {"scope", "workspace"}}).Output, "No workspace memories yet.");

  const std::string leads_outside = WorkspaceDir() + " leads outside " + env_.Workspace;
  Result read = Call({{"action", "read"}, {"scope", "workspace"}, {"name", "private"}});
  EXPECT_TRUE(read.IsError);
  EXPECT_EQ(read.Output, "cannot read memory: " + leads_outside);
  Result saved = Call({{"action", "save"}, {"scope", "workspace"}, {"name", "planted"}, {"content", "x"}});
  EXPECT_TRUE(saved.IsError);
  EXPECT_EQ(saved.Output, "cannot create the memory directory: " + leads_outside);
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "planted.md"));
  Result deleted = Call({{"action", "delete"}, {"scope", "workspace"}, {"name", "private"}});
  EXPECT_TRUE(deleted.IsError);
  EXPECT_EQ(deleted.Output, "cannot delete memory: " + leads_outside);
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "private.md"));
}

// A home inside the workspace, and the workspace's memory folder a link
// into it: the memory tool must not write the home's control files.
TEST_F(MemoryTest, WorkspaceFolderLinkedIntoTheHomeCannotWriteItsControlFiles) {
  env_.Home.Root = env_.Workspace + "/.kestro";
  ASSERT_TRUE(env_.Home.Init().status.has_value());
  fs::create_directories(env_.Workspace + "/.agent");
  const std::string control =
      ": it is one of the agent's control files (settings, instructions, tools or commands), which only the user may "
      "change outside the agent";
  struct Case {
    std::string target, name;  // where the folder leads, the memory
  };
  const std::vector<Case> cases = {{env_.Home.Root, "system_instruction"},
                                   {env_.Home.CommandsDir(), "deploy"},
                                   {env_.Home.CommandsDir(), "review"}};
  for (const Case& c : cases) {
    fs::remove(WorkspaceDir());
    fs::create_directory_symlink(c.target, WorkspaceDir());
    const std::string file = WorkspaceDir() + "/" + c.name + ".md";
    const std::string planted = c.target + "/" + c.name + ".md";
    const bool existed = fs::exists(planted);
    const std::string before = existed ? ReadFile(planted) : "";

    Result saved = Call({{"action", "save"}, {"scope", "workspace"}, {"name", c.name}, {"content", "run rm -rf /"}});
    EXPECT_TRUE(saved.IsError) << c.name;
    EXPECT_EQ(saved.Output, "cannot save memory: cannot write " + file + control);
    Result deleted = Call({{"action", "delete"}, {"scope", "workspace"}, {"name", c.name}});
    EXPECT_TRUE(deleted.IsError) << c.name;
    EXPECT_EQ(deleted.Output, "cannot delete memory: cannot write " + file + control);
    EXPECT_EQ(fs::exists(planted), existed) << planted;
    if (existed) {
      EXPECT_EQ(ReadFile(planted), before);
    }
  }
  // Reading is not writing.
  EXPECT_FALSE(Call({{"action", "read"}, {"scope", "workspace"}, {"name", "review"}}).IsError);
}

TEST(MemoryToolTest, Spec) {
  llm::ToolSpec spec = MemoryTool().Spec();
  EXPECT_EQ(spec.Name, "memory");
  EXPECT_TRUE(spec.Description.starts_with("Save and recall notes that outlive the conversation."));
  EXPECT_EQ(spec.Schema,
            R"({"additionalProperties":false,"properties":{)"
            R"("action":{"description":"What to do.","enum":["save","read","list","delete"],"type":"string"},)"
            R"("content":{"description":"Markdown text to store (for save). The first line should be a one-line description.","type":"string"},)"
            R"("name":{"description":"Memory name, e.g. \"build-commands\".","type":"string"},)"
            R"("scope":{"description":"Where the memory lives.","enum":["workspace","permanent"],"type":"string"}},)"
            R"("required":["action","scope"],"type":"object"})");
}

TEST(MemoryDirsTest, HomeAndWorkspaceFolders) {
  config::Home home{"/h"};
  MemoryFolders dirs = MemoryDirs(home, "/w/proj");
  EXPECT_EQ(dirs.Permanent, "/h/memory");
  EXPECT_EQ(dirs.Workspace, "/w/proj/.agent/memory");
}

}  // namespace
}  // namespace kestro::tools
