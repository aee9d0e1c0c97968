/*
 * Tests how Build assembles the system prompt from the instruction, environment lines, project
 * instructions, memories and skills found under a temporary home and workspace. PromptTest sets up
 * both folders and the options; a test then writes files or changes options before it calls Build.
 * Head rebuilds the opening part on its own, so a test can compare the whole text and catch stray
 * sections. AgentsTest moves the workspace into a repository to check which AGENTS.md files are
 * gathered and how they are cut.
 */
#include "prompt/prompt.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/home.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/sysinfo.h"
#include "support/testutil.h"

namespace kestro::prompt {
namespace {

namespace fs = std::filesystem;
using kestro::testing::TempDir;

// The local calendar date of t, as the environment section shows it.
std::string LocalDate(SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// 2025-06-15 12:00:00 UTC.
const SystemTime kNoon = std::chrono::system_clock::from_time_t(1749988800);

// Gives each test its own home and workspace under tmp_. Since home_ is tmp_/home and ws_ is
// tmp_/ws, a path such as "home/memory/a.md" passed to tmp_.Write lands where Build looks.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = (tmp_.path() / "home").string();
    ws_ = (tmp_.path() / "ws").string();
    fs::create_directories(ws_);
    ASSERT_TRUE(config::Home{home_}.Init().status.has_value());
    // Without this file Build uses the built-in instruction, which tests expect unless they write
    // their own; removing a file that is not there is no error.
    fs::remove(home_ + "/system_instruction.md");
    options_.HomeRoot = home_;
    options_.Workspace = ws_;
    options_.Now = kNoon;
  }

  // Everything up to and including the media line, for the given
  // instruction and media text.
  std::string Head(const std::string& instruction, const std::string& model, const std::string& media) const {
    // The result ends with one newline and no blank line, because a following section brings its
    // own leading "\n". System and shell names are asked from the platform, as they differ between
    // machines.
    std::string out = instruction + "\n\n# Environment\n";
    out += "- Operating system: " + platform::SystemName() + "\n";
    out += "- Shell for run_command: " + platform::ShellName() + "\n";
    out += "- Workspace (your working directory; relative paths resolve here): " + ws_ + "\n";
    out += "- Scratchpad for temporary files: " + home_ + "/scratchpad\n";
    out += "- Agent home (skills and permanent memory live here): " + home_ + "\n";
    out += "- Today's date: " + LocalDate(kNoon) + "\n";
    if (!model.empty()) out += "- Model: " + model + "\n";
    out += "- Media you can take as input: " + media + "\n";
    return out;
  }

  // Build trims the instruction, so the template is trimmed here as well; instruction() itself
  // returns it untrimmed.
  std::string BuiltinInstruction() const { return std::string(TrimSpace(config::SystemInstructionTemplate())); }

  TempDir tmp_;
  std::string home_;
  std::string ws_;
  BuildOptions options_;
};

TEST_F(PromptTest, WholePromptWithMemoriesAndSkills) {
  tmp_.Write("home/system_instruction.md", "\n  You are a test agent.\nBe brief.  \n\n");
  tmp_.Write("home/memory/user.md", "# Preferences\nLikes tabs.\n");
  // The heading comes from the file name, so build.md gives "## build" above its own "## Build";
  // the missing final newline is added.
  tmp_.Write("ws/.agent/memory/build.md", "## Build\nRun make.");
  tmp_.Write("ws/.agent/memory/todo.md", "Finish the parser");
  // Only the name and description from the front matter reach the prompt, not the body "Steps",
  // and the list is sorted although deploy is written first.
  tmp_.Write("home/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: When shipping a release.\n---\nSteps");
  tmp_.Write("home/skills/audit/SKILL.md", "---\nname: audit\ndescription: Before a security review.\n---\nSteps");
  options_.Caps = {.Vision = true, .Audio = false, .PDF = true, .Video = false};
  options_.Model = "gemini-2.5-flash";

  EXPECT_EQ(Build(options_),
            Head("You are a test agent.\nBe brief.", "gemini-2.5-flash",
                 "images, PDF (others are refused by view_file)") +
                "\n# Permanent memory (applies to every project)\n"
                "## user\n# Preferences\nLikes tabs.\n"
                "\n# Workspace memory (this project)\n"
                "## build\n## Build\nRun make.\n"
                "## todo\nFinish the parser\n"
                "\n# Skills\nLoad a skill with the skill tool before starting a task it describes.\n"
                "- audit: Before a security review.\n"
                "- deploy: When shipping a release.\n");
}

TEST_F(PromptTest, EndsAfterTheMediaLineWithoutMemoriesOrSkills) {
  options_.Model = "m";
  EXPECT_EQ(Build(options_),
            Head(BuiltinInstruction(), "m", "text only (view_file will refuse images, PDFs, audio and video)"));
}

TEST_F(PromptTest, ModelLineOnlyWithAModel) {
  std::string prompt = Build(options_);
  EXPECT_EQ(prompt.find("- Model:"), std::string::npos);
  EXPECT_EQ(prompt, Head(BuiltinInstruction(), "", capabilityList({})));
}

TEST_F(PromptTest, SandboxLineFollowsTheShellLine) {
  // Searching for this line joined to the sandbox line checks that the two are adjacent.
  const std::string shell = "- Shell for run_command: " + platform::ShellName() + "\n";
  options_.Permissions.Sandbox = "read-only";
  struct Case {
    std::string name;
    const char* landlock_abi;  // KESTRO_TEST_LANDLOCK_ABI; null: the kernel's
    std::string fallback;
    std::string line;
  };
  // "0" makes the sandbox unavailable whatever the kernel offers, so both fallbacks can be tested
  // on any machine; the first case needs real support.
  const std::vector<Case> cases = {
      {"enforced", nullptr, "refuse",
       "- Sandbox for commands: read-only (commands may write only the scratchpad). Other writes fail with "
       "\"Permission denied\" or \"Read-only file system\"; do not try to get around it, ask the user when you "
       "need more\n"},
      {"refused", "0", "refuse",
       "- Sandbox for commands: \"read-only\" is set but this system cannot enforce it, so run_command and "
       "external tools are refused; use the file tools or ask the user\n"},
      {"unconfined", "0", "unconfined",
       "- Sandbox for commands: \"read-only\" is set but not enforced on this system; commands run unconfined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A kernel whose Landlock is too old skips this case alone; the others still run.
    if (c.landlock_abi == nullptr && platform::ProbeSandbox().landlock_abi < platform::kLandlockAbiForFiles) continue;
    if (c.landlock_abi != nullptr) ::setenv("KESTRO_TEST_LANDLOCK_ABI", c.landlock_abi, 1);
    options_.Permissions.SandboxFallback = c.fallback;
    // Build must run between setenv and unsetenv; clearing the variable right after keeps the
    // override out of the next case and later tests.
    std::string prompt = Build(options_);
    ::unsetenv("KESTRO_TEST_LANDLOCK_ABI");
    EXPECT_NE(prompt.find(shell + c.line), std::string::npos) << prompt;
  }
}

TEST_F(PromptTest, BuiltinInstructionWhenTheFileIsMissingUnreadableOrBlank) {
  const std::string builtin(config::SystemInstructionTemplate());
  ASSERT_TRUE(builtin.starts_with("You are kestro, an autonomous software and research agent"));
  // The final newline matters below: it makes the untrimmed template differ from the trimmed text
  // that Build writes.
  ASSERT_TRUE(builtin.ends_with("\n"));
  const std::string file = home_ + "/system_instruction.md";

  EXPECT_EQ(instruction(home_), builtin);  // missing
  fs::create_directories(file);            // unreadable: a directory
  EXPECT_EQ(instruction(home_), builtin);
  // The empty directory has to go before a file can be written at the same path.
  fs::remove(file);
  tmp_.Write("home/system_instruction.md", " \n\t\n");
  EXPECT_EQ(instruction(home_), builtin);
  tmp_.Write("home/system_instruction.md", "\nCustom.\n");
  EXPECT_EQ(instruction(home_), "\nCustom.\n");  // verbatim; Build trims it
  EXPECT_TRUE(Build(options_).starts_with("Custom.\n\n# Environment\n"));
}

TEST(CapabilityListTest, NamesTheEnabledKindsInOrder) {
  struct Case {
    llm::Capabilities caps;
    std::string text;
  };
  // The text names images, PDF, audio, video in that order, which is not the field order Vision,
  // Audio, PDF, Video.
  const std::vector<Case> cases = {
      {{}, "text only (view_file will refuse images, PDFs, audio and video)"},
      {{.Vision = true, .PDF = true}, "images, PDF (others are refused by view_file)"},
      {{.Audio = true}, "audio (others are refused by view_file)"},
      {{.Vision = true, .Audio = true, .PDF = true, .Video = true},
       "images, PDF, audio, video (others are refused by view_file)"},
      {{.Audio = true, .Video = true}, "audio, video (others are refused by view_file)"},
  };
  for (const Case& c : cases) EXPECT_EQ(capabilityList(c.caps), c.text);
}

TEST_F(PromptTest, MemoryBudgetWritesWhatFitsAndSummarisesTheRest) {
  // With the default budget a brings the total to 5000, b would make it 7000 and is reduced to its
  // first line, and c still fits at 5500: an entry that is too large does not end the section.
  const std::string a = "first\n" + std::string(4994, 'a');  // 5000 bytes
  const std::string b = "second\n" + std::string(1993, 'b');  // 2000 bytes
  const std::string c = "third\n" + std::string(494, 'c');  // 500 bytes
  tmp_.Write("home/memory/a.md", a);
  tmp_.Write("home/memory/b.md", b);
  tmp_.Write("home/memory/c.md", c);

  const std::string head = Head(BuiltinInstruction(), "", capabilityList({}));
  const std::string title = "\n# Permanent memory (applies to every project)\n";
  EXPECT_EQ(Build(options_),
            head + title + "## a\n" + a + "\n- b: second (read it with the memory tool)\n## c\n" + c + "\n");

  // Each section has its own budget; a larger one takes all three.
  tmp_.Write("ws/.agent/memory/w.md", "# Workspace note\n" + std::string(5983, 'w'));  // 6000 bytes
  // The home memories take 5000 + 2000 + 500 = 7500 bytes and the workspace note 6000. Each fits
  // into 8000 but not both together, so a shared budget would fail here.
  options_.MemoryBudget = 8000;
  std::string prompt = Build(options_);
  EXPECT_NE(prompt.find("## b\n" + b + "\n"), std::string::npos);
  EXPECT_NE(prompt.find("## c\n" + c + "\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n# Workspace memory (this project)\n## w\n# Workspace note\n" +
                               std::string(5983, 'w') + "\n"));

  options_.MemoryBudget = 100;
  // The summary takes the first line without its "# " mark.
  EXPECT_TRUE(Build(options_).ends_with("\n# Workspace memory (this project)\n"
                                        "- w: Workspace note (read it with the memory tool)\n"));
}

TEST_F(PromptTest, LinkedSecretsStayOutOfThePrompt) {
  tmp_.Write("home/.env", "API_KEY=secret-key\n");
  fs::create_directories(ws_ + "/.agent/memory");
  fs::create_symlink(home_ + "/.env", ws_ + "/.agent/memory/x.md");
  fs::create_directories(home_ + "/skills/leak");
  fs::create_symlink(home_ + "/.env", home_ + "/skills/leak/SKILL.md");
  std::string prompt = Build(options_);
  EXPECT_EQ(prompt.find("secret-key"), std::string::npos);
  // With the linked entries refused nothing is left to list, so the headings must be absent too.
  EXPECT_EQ(prompt.find("# Workspace memory"), std::string::npos);
  EXPECT_EQ(prompt.find("# Skills"), std::string::npos);

  // A workspace whose memory folder is a link to a folder outside it.
  tmp_.Write("private/notes.md", "private notes");
  fs::remove_all(ws_ + "/.agent/memory");
  fs::create_symlink(tmp_.path() / "private", ws_ + "/.agent/memory");
  EXPECT_EQ(Build(options_).find("private notes"), std::string::npos);
}

TEST_F(PromptTest, ZeroTimeMeansNow) {
  options_.Now = SystemTime{};
  // Midnight may pass while Build runs, so the date on either side of the call is accepted.
  auto before = std::chrono::system_clock::now();
  std::string prompt = Build(options_);
  auto after = std::chrono::system_clock::now();
  const bool today = prompt.find("- Today's date: " + LocalDate(before) + "\n") != std::string::npos ||
                     prompt.find("- Today's date: " + LocalDate(after) + "\n") != std::string::npos;
  EXPECT_TRUE(today) << prompt;
}

// A repository at tmp/repo with the workspace two folders down.
class AgentsTest : public PromptTest {
 protected:
  void SetUp() override {
    // The base runs first because it sets home_ and options_; ws_ and Workspace are then replaced
    // together so that the expected headings match the folder Build reads.
    PromptTest::SetUp();
    repo_ = (tmp_.path() / "repo").string();
    ws_ = repo_ + "/a/b";
    fs::create_directories(repo_ + "/.git");
    fs::create_directories(ws_);
    options_.Workspace = ws_;
  }
  std::string repo_;
};

TEST_F(AgentsTest, NestedFilesOutermostFirstFromTheRepositoryRoot) {
  tmp_.Write("AGENTS.md", "above the repository\n");
  tmp_.Write("repo/AGENTS.md", "root rules\n");
  tmp_.Write("repo/a/b/AGENTS.md", "workspace rules");
  std::string prompt = Build(options_);
  // repo/a has no AGENTS.md and leaves no heading. The search string starts at the media line, so
  // it also fixes where the section begins.
  EXPECT_NE(prompt.find("- Media you can take as input: text only (view_file will refuse images, PDFs, audio and "
                        "video)\n\n# Project instructions (AGENTS.md)\n\n## " +
                        repo_ + "/AGENTS.md\nroot rules\n\n## " + ws_ + "/AGENTS.md\nworkspace rules\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("above the repository"), std::string::npos);

  // Without .git the workspace alone counts.
  fs::remove(repo_ + "/.git");
  EXPECT_EQ(agentsSection(home_, ws_, kAgentsBudget),
            "\n# Project instructions (AGENTS.md)\n\n## " + ws_ + "/AGENTS.md\nworkspace rules\n");
}

TEST_F(AgentsTest, CutAtTheLimitWithANote) {
  tmp_.Write("repo/AGENTS.md", "0123456789");
  tmp_.Write("repo/a/AGENTS.md", "abcdefghij");
  tmp_.Write("repo/a/b/AGENTS.md", "never shown");
  // The limit counts file text, not headings: the 10 bytes of the first file leave 5 for the
  // second, cut to "abcde", and none for the third, which is still named so that it can be read
  // later.
  EXPECT_EQ(agentsSection(home_, ws_, 15),
            "\n# Project instructions (AGENTS.md)\n\n## " + repo_ + "/AGENTS.md\n0123456789\n\n## " + repo_ +
                "/a/AGENTS.md\nabcde\n[AGENTS.md files cut at 15 bytes in all; read the rest of " + repo_ +
                "/a/AGENTS.md with view_file]\n\n## " + ws_ +
                "/AGENTS.md\n(left out: the AGENTS.md files reached 15 bytes in all; read it with view_file)\n");
}

TEST_F(AgentsTest, ALinkLeadingOutsideTheRepositoryIsRefused) {
  tmp_.Write("outside/notes.md", "secret plans");
  fs::create_symlink(tmp_.path() / "outside/notes.md", repo_ + "/a/AGENTS.md");
  tmp_.Write("repo/a/b/AGENTS.md", "workspace rules\n");
  std::string section = agentsSection(home_, ws_, kAgentsBudget);
  EXPECT_EQ(section.find("secret plans"), std::string::npos) << section;
  // The refused file keeps its heading, with the reason below it. The boundary is the repository
  // root, not the workspace folder, and the file after it is still read.
  EXPECT_NE(section.find("## " + repo_ + "/a/AGENTS.md\n(not read: cannot read " + repo_ +
                         "/a/AGENTS.md: it is outside the workspace (" + repo_ + ")"),
            std::string::npos)
      << section;
  EXPECT_NE(section.find("workspace rules"), std::string::npos);
}

}  // namespace
}  // namespace kestro::prompt
