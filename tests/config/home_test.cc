#include "config/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/testutil.h"

namespace kestro::config {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

uint32_t permOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> allEntries(const std::string& root) {
  std::vector<std::string> dirs = {root + "/",          root + "/memory/",   root + "/skills/",
                                   root + "/tools/",    root + "/commands/", root + "/sessions/",
                                   root + "/scratchpad/"};
  std::vector<std::string> files = {root + "/.env", root + "/config.json", root + "/system_instruction.md",
                                    root + "/commands/review.md"};
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

class HomeInitTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir tmp_;
  mode_t old_umask_ = 0;
};

TEST(HomePaths, JoinUnderRoot) {
  Home h{"/h"};
  EXPECT_EQ(h.ConfigFile(), "/h/config.json");
  EXPECT_EQ(h.EnvFile(), "/h/.env");
  EXPECT_EQ(h.SystemFile(), "/h/system_instruction.md");
  EXPECT_EQ(h.MemoryDir(), "/h/memory");
  EXPECT_EQ(h.SkillsDir(), "/h/skills");
  EXPECT_EQ(h.ToolsDir(), "/h/tools");
  EXPECT_EQ(h.CommandsDir(), "/h/commands");
  EXPECT_EQ(h.SessionsDir(), "/h/sessions");
  EXPECT_EQ(h.ScratchDir(), "/h/scratchpad");
  EXPECT_EQ(h.SessionDir("20250101-abc"), "/h/sessions/20250101-abc");
}

TEST_F(HomeInitTest, FreshHomeCreatesElevenEntriesInOrder) {
  std::string root = tmp_.str() + "/deep/home";
  InitResult r = Home{root}.Init();
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.created, allEntries(root));
  for (const std::string& entry : r.created) {
    if (entry.ends_with("/")) {
      EXPECT_TRUE(fs::is_directory(entry)) << entry;
      EXPECT_EQ(permOf(entry), 0755u) << entry;
    } else {
      EXPECT_TRUE(fs::is_regular_file(entry)) << entry;
      EXPECT_EQ(permOf(entry), 0600u) << entry;
    }
  }
}

TEST_F(HomeInitTest, ExistingEmptyDirectoryIsNotListed) {
  InitResult r = Home{tmp_.str()}.Init();
  ASSERT_TRUE(r.status);
  std::vector<std::string> want = allEntries(tmp_.str());
  want.erase(want.begin());
  EXPECT_EQ(r.created, want);
  EXPECT_EQ(r.created.size(), 10u);
}

// A file where the home or one of its folders belongs is an error.
TEST_F(HomeInitTest, FileInPlaceOfAFolderIsAnError) {
  tmp_.Write("plain", "x");
  InitResult home_is_file = Home{tmp_.str() + "/plain"}.Init();
  ASSERT_FALSE(home_is_file.status);
  EXPECT_EQ(home_is_file.status.error().Message(), tmp_.str() + "/plain is not a directory");
  EXPECT_TRUE(home_is_file.created.empty());

  fs::create_directories(tmp_.path() / "h");
  tmp_.Write("h/skills", "x");
  InitResult skills_is_file = Home{tmp_.str() + "/h"}.Init();
  ASSERT_FALSE(skills_is_file.status);
  EXPECT_EQ(skills_is_file.status.error().Message(), tmp_.str() + "/h/skills is not a directory");
}

TEST_F(HomeInitTest, CompleteHomeIsLeftAlone) {
  Home h{tmp_.str()};
  ASSERT_TRUE(h.Init().status);
  tmp_.Write(".env", "PROVIDER=openai_compatible\n");
  tmp_.Write("config.json", "{}\n");
  auto env_time = fs::last_write_time(h.EnvFile());

  InitResult again = h.Init();
  ASSERT_TRUE(again.status);
  EXPECT_TRUE(again.created.empty());
  EXPECT_EQ(ReadFile(h.EnvFile()), "PROVIDER=openai_compatible\n");
  EXPECT_EQ(ReadFile(h.ConfigFile()), "{}\n");
  EXPECT_EQ(fs::last_write_time(h.EnvFile()), env_time);
}

TEST_F(HomeInitTest, RestoresOnlyWhatIsMissing) {
  Home h{tmp_.str()};
  ASSERT_TRUE(h.Init().status);
  fs::remove(h.CommandsDir() + "/review.md");
  InitResult r = h.Init();
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.created, std::vector<std::string>{h.CommandsDir() + "/review.md"});

  fs::remove_all(h.CommandsDir());
  r = h.Init();
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.created, (std::vector<std::string>{h.CommandsDir() + "/", h.CommandsDir() + "/review.md"}));
}

TEST_F(HomeInitTest, CreationFailureStopsWithWhatWasMadeSoFar) {
  // A dangling link looks missing, but nothing can be created in its place.
  Home h{tmp_.str()};
  fs::create_symlink(tmp_.path() / "nowhere" / "x", h.SkillsDir());
  InitResult r = h.Init();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "mkdir " + h.SkillsDir() + ": file exists");
  EXPECT_EQ(r.created, std::vector<std::string>{h.MemoryDir() + "/"});
  EXPECT_FALSE(fs::exists(h.ToolsDir()));

  fs::remove(h.SkillsDir());
  fs::create_symlink(tmp_.path() / "nowhere" / "x", h.ConfigFile());
  r = h.Init();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "open " + h.ConfigFile() + ": file exists");
  ASSERT_FALSE(r.created.empty());
  EXPECT_EQ(r.created.back(), h.EnvFile());
  EXPECT_FALSE(fs::exists(h.SystemFile()));
}

TEST_F(HomeInitTest, EnvTemplateHasTheSettingsInOrder) {
  Home h{tmp_.str()};
  ASSERT_TRUE(h.Init().status);
  std::string env = ReadFile(h.EnvFile());
  EXPECT_TRUE(env.starts_with("# kestro model settings. Secrets live here; everything else is in config.json.\n"));
  EXPECT_TRUE(env.ends_with("\n"));
  std::vector<std::string> settings;
  for (const std::string& line : Split(env, "\n")) {
    if (!line.empty() && (line[0] != '#' || line == "# API_FORMAT=openai")) settings.push_back(line);
  }
  EXPECT_EQ(settings, (std::vector<std::string>{"PROVIDER=gemini", "BASE_URL=", "API_KEY=", "MODEL=gemini-2.5-flash",
                                                "# API_FORMAT=openai", "CONTEXT_LIMIT=1000000", "COMPACT_AT=80%",
                                                "VISION=true", "AUDIO=false", "PDF=false", "VIDEO=false"}));
  for (const char* text : {"gemini, openai_compatible, anthropic or custom", "/v1beta, /v1", "/v1beta/openai",
                           "/api/v3", "POSTed", "API_FORMAT\n# (gemini, openai or anthropic)"}) {
    EXPECT_NE(env.find(text), std::string::npos) << text;
  }
  EXPECT_NE(env.find("\n\n# Model window in tokens, and when to auto-compact (tokens, or a percentage).\n"),
            std::string::npos);
  EXPECT_NE(env.find("\n\n# What the model can take as input. Only set true what the model really accepts.\n"),
            std::string::npos);
}

TEST_F(HomeInitTest, ConfigTemplateIsJsonWithTheDefaults) {
  Home h{tmp_.str()};
  ASSERT_TRUE(h.Init().status);
  std::string text = ReadFile(h.ConfigFile());
  EXPECT_TRUE(text.starts_with("{\n  \"agent\": {\n    \"max_tool_call_turn\": 200,"));
  EXPECT_TRUE(text.ends_with("}\n"));
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto number = [&](std::string_view section, std::string_view key) -> std::string {
    const json::Value* s = doc->Find(section);
    if (s == nullptr || s->Find(key) == nullptr) return "missing";
    return s->Find(key)->NumberText();
  };
  std::vector<std::string> keys;
  for (const auto& m : doc->Members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "tools", "context", "network", "permissions"}));
  EXPECT_EQ(number("agent", "max_tool_call_turn"), "200");
  EXPECT_EQ(number("agent", "max_output_tokens"), "0");
  EXPECT_EQ(number("tools", "default_timeout_seconds"), "120");
  EXPECT_EQ(number("context", "max_turn_to_keep_attachment"), "0");
  EXPECT_EQ(number("context", "request_body_limit_mb"), "28");
  EXPECT_EQ(number("context", "autocompact_on_request_body_limit_exceed"), "1");
  EXPECT_EQ(number("context", "remove_old_attachment_on_request_body_limit"), "1");
  EXPECT_EQ(number("context", "compact_keep_last_turns"), "1");
  EXPECT_EQ(number("network", "max_retries"), "6");
  EXPECT_EQ(number("network", "auto_pause"), "1");
  EXPECT_EQ(number("network", "pause_retry_minutes"), "5");
  const json::Value* disabled = doc->Find("tools")->Find("disabled");
  ASSERT_NE(disabled, nullptr);
  EXPECT_TRUE(disabled->IsArray());
  EXPECT_TRUE(disabled->Items().empty());
  EXPECT_EQ(doc->Find("permissions")->Find("run_command")->AsString(), "ask");
}

TEST_F(HomeInitTest, InstructionAndCommandTemplates) {
  Home h{tmp_.str()};
  ASSERT_TRUE(h.Init().status);
  EXPECT_EQ(ReadFile(h.CommandsDir() + "/review.md"),
            "Review the changes in the working tree for correctness bugs, risky edge cases and missing tests.\n"
            "List findings most-severe first, each with the file and line, why it is a problem, and a concrete "
            "fix.\n"
            "Do not edit any files.\n");
  std::string sys = ReadFile(h.SystemFile());
  EXPECT_TRUE(sys.starts_with(
      "You are kestro, an autonomous software and research agent running on the user's machine.\n"));
  for (const char* heading : {"\n## Principles\n", "\n## Tools\n", "\n## Notes from the system\n", "\"[info:\""}) {
    EXPECT_NE(sys.find(heading), std::string::npos) << heading;
  }
  EXPECT_GT(sys.size(), 1000u);
  EXPECT_LT(sys.size(), 1600u);
}

TEST(ResolveHome, FlagThenEnvironmentThenUserHome) {
  TempDir tmp;
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  {
    ScopedEnv env("KESTRO_HOME", "/from/env");
    EXPECT_EQ(ResolveHome("/from/flag/./x/.."), "/from/flag");
    EXPECT_EQ(ResolveHome("rel/home"), tmp.str() + "/rel/home");
    EXPECT_EQ(ResolveHome(""), "/from/env");
  }
  {
    ScopedEnv env("KESTRO_HOME", "env-rel");
    EXPECT_EQ(ResolveHome(""), tmp.str() + "/env-rel");
  }
  {
    ScopedEnv env("KESTRO_HOME", "");
    ScopedEnv home("HOME", "/users/me");
    EXPECT_EQ(ResolveHome(""), "/users/me/.kestro");
  }
  {
    ScopedEnv env("KESTRO_HOME", std::nullopt);
    ScopedEnv home("HOME", "/users/me/");
    EXPECT_EQ(ResolveHome(""), "/users/me/.kestro");
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kestro::config
