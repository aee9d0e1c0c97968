/*
 * Checks how settings get from JSON text into a Config, and which values are refused at which
 * stage. Decoding starts from the defaults, replaces the keys that are given and fails on wrong
 * types or unknown keys. Validate then looks at the meaning of the decoded values and returns a
 * list of problems, empty when there are none. LoadConfig adds the file handling around the
 * decoder, and Load reads the config together with the .env file of a home folder.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/home.h"
#include "config/load.h"
#include "support/testutil.h"

namespace kestro::config {
namespace {

// A missing file and one holding only white space are both successes that yield the defaults, so a
// user needs no config file at all. The view limit of 2097152 bytes is 2 MiB.
TEST(ConfigTest, BlankOrMissingFileGivesDefaults) {
  testing::TempDir dir;
  auto missing = LoadConfig((dir.path() / "config.json").string());
  EXPECT_TRUE(missing.status.has_value());
  EXPECT_EQ(missing.config.Agent.MaxToolCallTurn, 200);
  auto blank = LoadConfig(dir.Write("config.json", " \n\t ").string());
  EXPECT_TRUE(blank.status.has_value());
  EXPECT_EQ(blank.config.Tools.MaxViewBytes, 2097152);
  EXPECT_TRUE(blank.config.Validate().empty());
}

TEST(ConfigTest, GivenKeysReplaceDefaults) {
  // Mixes the accepted spellings on purpose: "no" and 0 switch a flag off, and "TRUE" switches one
  // on whatever its case. Decoding stops after the first JSON value, so the words behind the
  // closing brace cause no error.
  auto c = DecodeConfig(R"({"network":{"max_retries":0},
      "agent":{"temperature":0.2},
      "tools":{"disabled":["run_command"],"max_attach_mb":1.5},
      "context":{"autocompact_on_request_body_limit_exceed":"no","remove_old_attachment_on_request_body_limit":0},
      "provider":{"extra_headers":{"X-A":"b"},"extra_body":{"generationConfig":{"topK":3}},"prompt_cache":"TRUE"}}
      trailing text is not examined)",
                        "config.json");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Network.MaxRetries, 0);
  // This key was not given, so the default must survive although its neighbour in the same section
  // was replaced.
  EXPECT_EQ(c->Network.RetryMaxMS, 30000);
  EXPECT_EQ(c->Agent.Temperature, 0.2);
  EXPECT_EQ(c->Tools.Disabled, std::vector<std::string>{"run_command"});
  EXPECT_EQ(c->Tools.MaxAttachMB, 1.5);
  EXPECT_FALSE(c->Context.AutocompactOnRequestBodyLimitExceed);
  EXPECT_FALSE(c->Context.RemoveOldAttachmentOnRequestBodyLimit);
  EXPECT_TRUE(c->Provider.PromptCache);
  EXPECT_EQ(c->Provider.ExtraHeaders.at("X-A"), "b");
  // The free-form body is kept as JSON, nested objects included, and is compared in its compact
  // form.
  EXPECT_EQ(json::Compact(c->Provider.ExtraBody), R"({"generationConfig":{"topK":3}})");
  EXPECT_TRUE(c->Validate().empty());
}

TEST(ConfigTest, SwitchForms) {
  // These are pieces of raw JSON: the first two are a number and a literal, and those with inner
  // quotes are strings.
  const char* yes[] = {"1", "true", "\"1\"", "\"true\"", "\"Yes\"", "\"on\""};
  for (const char* v : yes) {
    // Doubled braces are how fmt writes a literal brace; the single pair in the middle takes the
    // value.
    auto c = DecodeConfig(fmt::format(R"({{"permissions":{{"read_outside_workspace":{}}}}})", v), "c.json");
    ASSERT_TRUE(c.has_value()) << v << ": " << c.error().Message();
    EXPECT_TRUE(c->Permissions.ReadOutsideWorkspace) << v;
  }
  // null does not mean "use the default" for a switch. It is an error that names the file, the
  // section and the key.
  auto null_flag = DecodeConfig(R"({"network":{"auto_pause":null}})", "c.json");
  ASSERT_FALSE(null_flag.has_value());
  EXPECT_EQ(null_flag.error().Message(), "c.json: network.auto_pause: expected true/false or 1/0, got null");
}

TEST(ConfigTest, DecodingErrorsNameTheFileAndKeepNothing) {
  testing::TempDir dir;
  // The first text sets a valid 10 before the unknown key, which proves that a failed load
  // discards values already read. The numbers show that a turn count must be whole, in range and
  // not quoted, although switches do accept quoted forms.
  const char* bad[] = {
      R"({"agent":{"max_tool_call_turn":10,"bogus":1}})",
      R"({"nosuchsection":{}})",
      R"({"agent":{"max_tool_call_turn":1.5}})",
      R"({"agent":{"max_tool_call_turn":1e30}})",
      R"({"agent":{"max_tool_call_turn":"10"}})",
      R"({"agent":)",
      R"([1,2])",
  };
  for (const char* text : bad) {
    auto path = dir.Write("config.json", text).string();
    auto loaded = LoadConfig(path);
    ASSERT_FALSE(loaded.status.has_value()) << text;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path.
    EXPECT_EQ(loaded.status.error().Message().rfind(path + ": ", 0), 0u) << loaded.status.error().Message();
    // After a failure the caller still gets a config with the default of 200, not the 10 from the
    // first text.
    EXPECT_EQ(loaded.config.Agent.MaxToolCallTurn, 200) << text;
  }
  // Unknown members inside the free-form maps are fine.
  EXPECT_TRUE(DecodeConfig(R"({"provider":{"extra_body":{"anything":[1,{"x":null}]}}})", "c").has_value());
}

TEST(ConfigTest, Validate) {
  // Starts from valid defaults and spoils one setting for each expected message. The comparison
  // covers the whole list, so Validate must carry on after the first problem and keep this order.
  Config c = Defaults();
  c.Agent.MaxToolCallTurn = 0;
  c.Tools.DefaultTimeoutSeconds = 0;
  c.Context.RequestBodyLimitMB = 0;
  c.Context.MaxTurnToKeepAttachment = -1;
  c.Context.CompactKeepLastTurns = -1;
  // The choice is case-sensitive: "Ask" is refused where "ask" is allowed.
  c.Permissions.RunCommand = "Ask";
  c.Permissions.Sandbox = "strict";
  c.Permissions.SandboxNetwork = "none";
  c.Permissions.SandboxFallback = "off";
  c.Provider.GeminiToolMedia = "";
  c.Provider.AuthStyle = "basic";
  // Only the upper bound is lowered, to 500. The complaint therefore comes from the default
  // initial delay being greater than that.
  c.Network.RetryMaxMS = 500;
  std::vector<std::string> want = {
      "agent.max_tool_call_turn must be >= 1",
      "tools.default_timeout_seconds must be >= 1",
      "context.request_body_limit_mb must be > 0",
      "context.max_turn_to_keep_attachment must be >= 0 (0 = keep until compaction)",
      "context.compact_keep_last_turns must be >= 0",
      "permissions.run_command must be \"ask\", \"allow\" or \"deny\"",
      "permissions.sandbox must be \"off\", \"workspace-write\" or \"read-only\"",
      "permissions.sandbox_network must be \"allow\" or \"deny\"",
      "permissions.sandbox_fallback must be \"refuse\" or \"unconfined\"",
      "provider.gemini_tool_media must be \"inline\" or \"sibling\"",
      "provider.auth_style must be one of bearer, x-api-key, x-goog-api-key, none",
      "network retry settings are inconsistent (max_retries>=0, retry_initial_ms>=1, retry_max_ms>=retry_initial_ms)",
  };
  EXPECT_EQ(c.Validate(), want);
}

TEST(ConfigTest, HeaderSettingsMustBeSendable) {
  // Each of these would reach the wire as a header line of its own.
  struct Case {
    std::string name;
    std::string json;
    std::string problem;
  };
  // The \r, \n and \t in these raw strings are JSON escapes, which the decoder turns into real
  // control characters. The expected text for a bad name shows them escaped again, so a message
  // stays on one line.
  const std::vector<Case> cases = {
      {"line break in a value", R"({"provider":{"extra_headers":{"X-A":"v\r\nX-B: 1"}}})",
       "provider.extra_headers: the value of \"X-A\" must not contain control characters"},
      {"bare line feed in a value", R"({"provider":{"extra_headers":{"X-A":"v\nGET / HTTP/1.1"}}})",
       "provider.extra_headers: the value of \"X-A\" must not contain control characters"},
      {"tab in a value", R"({"provider":{"extra_headers":{"X-A":"a\tb"}}})",
       "provider.extra_headers: the value of \"X-A\" must not contain control characters"},
      {"line break in a name", R"({"provider":{"extra_headers":{"X-A\r\nX-C":"v"}}})",
       "provider.extra_headers: \"X-A\\r\\nX-C\" is not a valid header name"},
      {"colon in a name", R"({"provider":{"extra_headers":{"X-A: b":"v"}}})",
       "provider.extra_headers: \"X-A: b\" is not a valid header name"},
      {"empty name", R"({"provider":{"extra_headers":{"":"v"}}})",
       "provider.extra_headers: \"\" is not a valid header name"},
      {"anthropic version", R"({"provider":{"anthropic_version":"2023-06-01\r\nX-B: 1"}})",
       "provider.anthropic_version must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeConfig(c.json, "config.json");
    // Decoding must succeed here, because the contents of headers are judged only by Validate.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    EXPECT_EQ(decoded->Validate(), std::vector<std::string>{c.problem});
  }
  // Spaces, quotes and semicolons are allowed in a value, and so is an empty value, though an
  // empty name is not.
  auto fine = DecodeConfig(R"({"provider":{"extra_headers":{"X-Trace_1":"a b; c=\"d\"","X-Empty":""}}})", "c.json");
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->Validate().empty());
}

TEST(ConfigTest, ByteOrderMarkIsSkipped) {
  testing::TempDir dir;
  auto loaded = LoadConfig(dir.Write("config.json", "\xEF\xBB\xBF{\"network\":{\"max_retries\":2}}\n").string());
  ASSERT_TRUE(loaded.status.has_value()) << loaded.status.error().Message();
  EXPECT_EQ(loaded.config.Network.MaxRetries, 2);
  // A file holding nothing but the mark and a newline counts as blank and gives no error.
  auto only_mark = LoadConfig(dir.Write("config.json", "\xEF\xBB\xBF\n").string());
  ASSERT_TRUE(only_mark.status.has_value()) << only_mark.status.error().Message();
  // Only at the very start: a mark inside the text is still an error.
  EXPECT_FALSE(DecodeConfig(" \xEF\xBB\xBF{}", "c.json").has_value());
}

// The setting is in units of 1048576 bytes and may be a fraction: the default 28 gives 29360128,
// and 0.5 gives 524288.
TEST(ConfigTest, BodyLimitBytes) {
  Config c = Defaults();
  EXPECT_EQ(c.BodyLimitBytes(), 29360128);
  c.Context.RequestBodyLimitMB = 0.5;
  EXPECT_EQ(c.BodyLimitBytes(), 524288);
}

// Init writes a config file with explicit values. Loading it must give the same settings as having
// no file, so a changed default has to be changed in the template as well.
TEST(ConfigTest, TemplateOfInitIsTheDefaults) {
  testing::TempDir dir;
  Home home{dir.str()};
  ASSERT_TRUE(home.Init().status.has_value());
  auto loaded = LoadConfig(home.ConfigFile());
  ASSERT_TRUE(loaded.status.has_value()) << loaded.status.error().Message();
  EXPECT_EQ(loaded.config.Agent.MaxToolCallTurn, 200);
  EXPECT_EQ(loaded.config.Permissions.RunCommand, "ask");
  EXPECT_TRUE(loaded.config.Context.AutocompactOnRequestBodyLimitExceed);
}

TEST(ConfigTest, LoadReadsBothFiles) {
  testing::TempDir dir;
  Home home{dir.str()};
  dir.Write(".env", "MODEL=m\n");
  dir.Write("config.json", R"({"service":{"idle_exit_minutes":5}})");
  auto loaded = Load(home);
  ASSERT_TRUE(loaded.status.has_value());
  EXPECT_EQ(loaded.env.Model, "m");
  EXPECT_EQ(loaded.config.Service.IdleExitMinutes, 5);

  dir.Write(".env", "broken\n");
  auto bad = Load(home);
  ASSERT_FALSE(bad.status.has_value());
  // The path appears twice because Load puts the file name before a parser message that already
  // starts with the path and line number.
  EXPECT_EQ(bad.status.error().Message().rfind(home.EnvFile() + ": " + home.EnvFile() + ":1:", 0), 0u)
      << bad.status.error().Message();
}

}  // namespace
}  // namespace kestro::config
