/*
 * Checks how model settings are put together from a .env file and KESTRO_ environment variables,
 * and how they are judged afterwards. LoadEnv parses the file, lets the environment override it
 * and converts numbers and switches, returning the settings with a status. ValidateFor then looks
 * at the combination of values, taking the Config into account, and ProviderSettings merges both
 * into what a provider needs. Tests that change the process environment do so through a scoped
 * object, so that later tests find it as it was.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/testutil.h"

namespace kestro::config {
namespace {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not stay valid after
  // a change. A null value removes the variable, which differs from setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty when the variable did not exist before, so the destructor knows to remove it and not to
  // leave an empty one.
  std::optional<std::string> old_;
};

// Each call writes the same .env again, so one folder can serve several texts in turn.
LoadedEnv loadText(const testing::TempDir& dir, const std::string& text) {
  return LoadEnv(dir.Write(".env", text).string());
}

TEST(EnvTest, ReadsAndNormalisesKeys) {
  testing::TempDir dir;
  // The provider and format are lowercased and surrounding spaces are dropped. The suffix m means
  // 1000000, not a power of two, so 80% gives 800000. The unknown key OTHER is ignored without an
  // error.
  auto [env, status] = loadText(dir,
                                "PROVIDER= OpenAI_Compatible \nAPI_FORMAT=OPENAI\nBASE_URL=http://127.0.0.1:8080 \n"
                                "API_KEY=k\nMODEL=m1\nCONTEXT_LIMIT=1m\nCOMPACT_AT=80%\nVISION=true\nPDF=1\nOTHER=x\n");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(env.Provider, "openai_compatible");
  EXPECT_EQ(env.APIFormat, "openai");
  EXPECT_EQ(env.BaseURL, "http://127.0.0.1:8080");
  EXPECT_EQ(env.APIKey, "k");
  EXPECT_EQ(env.Model, "m1");
  EXPECT_EQ(env.ContextLimit, 1000000);
  EXPECT_EQ(env.CompactAt, 800000);
  EXPECT_TRUE(env.Caps.Vision);
  EXPECT_TRUE(env.Caps.PDF);
  EXPECT_FALSE(env.Caps.Audio);
}

TEST(EnvTest, ValueProblemsAreGatheredAndGoodValuesKept) {
  testing::TempDir dir;
  struct Case {
    const char* text;
    const char* message;
  };
  // A percentage must lie above 0 and not exceed 100, and it needs a window to refer to. In the
  // last case two values are bad, and both problems appear in one message joined by "; ".
  const Case cases[] = {
      {"COMPACT_AT=80%\n", "COMPACT_AT as a percentage needs CONTEXT_LIMIT"},
      {"CONTEXT_LIMIT=1m\nCOMPACT_AT=0%\n", "COMPACT_AT: \"0%\" is not a valid percentage"},
      {"CONTEXT_LIMIT=1m\nCOMPACT_AT=101%\n", "COMPACT_AT: \"101%\" is not a valid percentage"},
      {"CONTEXT_LIMIT=-5k\n", "CONTEXT_LIMIT: \"-5\" is not a token count (examples: 128000, 128k, 1m)"},
      {"VISION=maybe\nMODEL=m\n", "VISION: not a boolean: \"maybe\""},
      {"CONTEXT_LIMIT=12x\nCOMPACT_AT=1e30\n",
       "CONTEXT_LIMIT: \"12x\" is not a token count (examples: 128000, 128k, 1m); "
       "COMPACT_AT: \"1e30\" is not a token count (examples: 128000, 128k, 1m)"},
  };
  for (const auto& c : cases) {
    auto [env, status] = loadText(dir, c.text);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().Message(), c.message);
  }
  // A bad value costs only its own setting: the model name is kept, and the window stays at 0
  // because it can't be given as a percentage.
  auto [env, status] = loadText(dir, "MODEL=kept\nVISION=maybe\nCONTEXT_LIMIT=33.3%\n");
  EXPECT_EQ(env.Model, "kept");
  EXPECT_EQ(env.ContextLimit, 0);
}

TEST(EnvTest, PercentageOfWindowIsExact) {
  testing::TempDir dir;
  auto [env, status] = loadText(dir, "CONTEXT_LIMIT=1m\nCOMPACT_AT=33.3%\n");
  ASSERT_TRUE(status.has_value());
  // 33.3% of 1000000 has to be exactly 333000; a binary fraction cut down to a whole number could
  // end up one too low.
  EXPECT_EQ(env.CompactAt, 333000);
  auto full = loadText(dir, "CONTEXT_LIMIT=200k\nCOMPACT_AT=100%\n");
  EXPECT_EQ(full.env.CompactAt, 200000);
}

// A variable that is set but empty still wins over the file. It clears the model name and turns
// vision off, and the empty switch is not reported as a bad boolean.
TEST(EnvTest, EnvironmentOverridesEvenWhenEmpty) {
  testing::TempDir dir;
  ScopedEnv model("KESTRO_MODEL", "");
  ScopedEnv key("KESTRO_API_KEY", "from-env");
  ScopedEnv vision("KESTRO_VISION", "");
  auto [env, status] = loadText(dir, "MODEL=from-file\nAPI_KEY=file-key\nVISION=true\n");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(env.Model, "");
  EXPECT_EQ(env.APIKey, "from-env");
  EXPECT_FALSE(env.Caps.Vision);
}

// Unlike ParseDotenv, LoadEnv treats an absent file as no settings, so the environment alone is
// enough.
TEST(EnvTest, MissingFileUsesEnvironmentAlone) {
  testing::TempDir dir;
  ScopedEnv model("KESTRO_MODEL", "env-model");
  auto [env, status] = LoadEnv((dir.path() / ".env").string());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(env.Model, "env-model");
}

// A line that can't be parsed discards the whole file, including the valid MODEL before it,
// whereas a bad value loses only itself.
TEST(EnvTest, SyntaxErrorGivesEmptyEnv) {
  testing::TempDir dir;
  auto [env, status] = loadText(dir, "MODEL=m\nbroken\n");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(env.Model, "");
  EXPECT_NE(status.error().Message().find(":2: expected KEY=VALUE"), std::string::npos);
}

TEST(EnvTest, ValidateFor) {
  Config config = Defaults();
  Env env;
  env.Provider = "openai_compatible";
  env.BaseURL = "http://127.0.0.1:1234";
  env.Model = "m";
  env.APIKey = "k";
  EXPECT_TRUE(env.ValidateFor(config).empty());

  // Nothing else is set, so several rules fail at once. The list holds every problem in a fixed
  // order, and 200 against 100 breaks the rule that compaction must start within the window.
  Env broken;
  broken.Provider = "custom";
  broken.ContextLimit = 100;
  broken.CompactAt = 200;
  auto problems = broken.ValidateFor(config);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "provider custom needs API_FORMAT=gemini|openai|anthropic, got \"\"");
  EXPECT_EQ(problems[1], "MODEL is required");
  EXPECT_EQ(problems[2], "API_KEY is required (set provider.auth_style to \"none\" for unauthenticated local servers)");
  EXPECT_EQ(problems[3], "COMPACT_AT must not exceed CONTEXT_LIMIT");

  // Whether a key is required depends on the config: with this style the same settings pass
  // without one.
  config.Provider.AuthStyle = "none";
  env.APIKey.clear();
  EXPECT_TRUE(env.ValidateFor(config).empty());
}

TEST(EnvTest, ControlCharactersInKeyOrURLAreProblems) {
  // What the settings file or the environment carries must never end the
  // request's headers early or add headers of its own.
  struct Case {
    std::string name;
    std::string dotenv;
    const char* env_key;  // KESTRO_API_KEY, or null
    std::string problem;
  };
  const std::string base = "PROVIDER=openai_compatible\nBASE_URL=http://127.0.0.1:1\nMODEL=m\n";
  // The doubled backslashes leave \n and \t in the .env text, and the double quotes there make the
  // parser turn them into real control characters. The second case has a good key in the file, so
  // its problem can come only from the environment.
  const std::vector<Case> cases = {
      {"smuggled request in .env", base + "API_KEY=\"sk\\n\\nGET /smuggled HTTP/1.1\\nHost: x\"\n", nullptr,
       "API_KEY must not contain control characters"},
      {"header from the environment", base + "API_KEY=fine\n", "sk\r\nX-From-Env: 3",
       "API_KEY must not contain control characters"},
      {"tab in .env", base + "API_KEY=\"a\\tb\"\n", nullptr, "API_KEY must not contain control characters"},
      {"line break in the base URL", "PROVIDER=custom\nAPI_FORMAT=openai\nMODEL=m\nAPI_KEY=k\n"
                                     "BASE_URL=\"http://127.0.0.1:1/v1\\nX-A: b\"\n",
       nullptr, "BASE_URL must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A null here removes the variable, so a key set in the shell running the tests can't replace
    // the one from the file.
    ScopedEnv key("KESTRO_API_KEY", c.env_key);
    auto loaded = loadText(dir, c.dotenv);
    // Loading accepts such values; they are caught only by ValidateFor, so it has to be called
    // before the settings are used.
    ASSERT_TRUE(loaded.status.has_value()) << loaded.status.error().Message();
    auto problems = loaded.env.ValidateFor(Defaults());
    // Looks for the one expected problem and tolerates others beside it.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << ::testing::PrintToString(problems);
    // The first two keys begin with "sk", so this would notice a message that quotes the key.
    for (const auto& p : problems) EXPECT_EQ(p.find("sk"), std::string::npos) << "the key is a secret: " << p;
  }
}

TEST(EnvTest, ProviderSettingsCarryTheConfigSections) {
  Config config = Defaults();
  config.Provider.ExtraHeaders["X-Team"] = "a";
  config.Network.StallTimeoutSeconds = 45;
  Env env;
  env.Provider = "anthropic";
  env.Model = "claude";
  // The identity of the model comes from the env, while headers and timeouts come from the config.
  // No key is set, yet settings are still built, as checking is left to ValidateFor.
  auto s = env.ProviderSettings(config);
  EXPECT_EQ(s.Provider, "anthropic");
  EXPECT_EQ(s.Model, "claude");
  EXPECT_EQ(s.ExtraHeaders.at("X-Team"), "a");
  // The config holds a plain number of seconds, which must arrive as a duration of 45 seconds.
  EXPECT_EQ(s.StallTimeout, std::chrono::seconds(45));
  // This and the token limit below were not set by the test, so they show the config's defaults
  // being passed on.
  EXPECT_TRUE(s.PromptCache);
  EXPECT_EQ(s.AnthropicMaxTokens, 8192);
}

}  // namespace
}  // namespace kestro::config
