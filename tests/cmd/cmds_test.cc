// doctor against the scripted model server, sessions over real session
// folders (one of them owned by a live lock) and show over a session log
// written through the store.
#include "cmd/cmds.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "cmd/run.h"
#include "config/home.h"
#include "session/lock.h"
#include "session/store.h"
#include "support/model_server.h"
#include "support/testutil.h"

namespace kestro::cmd {
namespace {

namespace fs = std::filesystem;
using kestro::testing::ModelServer;
using kestro::testing::Step;
using kestro::testing::TempDir;
using Strings = std::vector<std::string>;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome run(const Strings& args) {
  std::ostringstream out;
  std::ostringstream err;
  int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

// --- Masks ---

TEST(Mask, Keys) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", "(not set)"},
      {"k", "****"},
      {"12345678", "****"},
      {"123456789", "1234…89"},
      {"sk-live-abcdefghijkl", "sk-l…kl"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskKey(c.key), c.want) << c.key;
}

TEST(Mask, URLs) {
  struct Case {
    std::string url;
    std::string key;
    std::string want;
  } cases[] = {
      {"https://api.example.com/v1/chat/completions", "sk-secret-1", "https://api.example.com/v1/chat/completions"},
      {"https://h.example/v1/models/m:streamGenerateContent?alt=sse", "",
       "https://h.example/v1/models/m:streamGenerateContent?alt=sse"},
      {"https://h.example/run?key=AIzaSyQWERTY123&api-version=2024-06-01", "",
       "https://h.example/run?key=AIza…23&api-version=2024-06-01"},
      {"https://h.example/run?code=short&flag#frag?x=1", "", "https://h.example/run?code=****&****#frag?x=1"},
      {"https://bob:hunter2-very-long@h.example:8443/v1?x=", "", "https://bob:hunt…ng@h.example:8443/v1?x="},
      {"https://tok-abcdefghij@h.example/v1", "", "https://tok-…ij@h.example/v1"},
      {"https://h.example/keys/sk-secret-12345/chat", "sk-secret-12345", "https://h.example/keys/sk-s…45/chat"},
      {"", "sk-secret-12345", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskURL(c.url, c.key), c.want) << c.url;
}

// --- doctor ---

class DoctorTest : public ::testing::Test {
 protected:
  // The sandbox lines are the same on every machine: the test-only
  // variables make the kernel look as if it had neither Landlock nor user
  // namespaces.
  DoctorTest() {
    EXPECT_TRUE(server_.Start().has_value());
    ::setenv("KESTRO_TEST_LANDLOCK_ABI", "0", 1);
    ::setenv("KESTRO_TEST_NO_USERNS", "1", 1);
  }
  ~DoctorTest() override {
    ::unsetenv("KESTRO_TEST_LANDLOCK_ABI");
    ::unsetenv("KESTRO_TEST_NO_USERNS");
  }

  // A home whose .env points at the server; config.json is left out (all
  // defaults) unless given.
  void Home(const std::string& env_extra, const std::string& key = "test-key-123",
            const std::string& config = "") {
    tmp_.Write("home/.env", "PROVIDER=openai_compatible\nBASE_URL=" + server_.URL() + "\nAPI_KEY=" + key +
                                "\nMODEL=fake-model\n" + env_extra);
    if (!config.empty()) tmp_.Write("home/config.json", config);
  }
  std::string home() const { return tmp_.str() + "/home"; }
  Outcome Doctor() { return run({"doctor", "--home", home()}); }

  // The settings block doctor prints before its request.
  std::string Settings(const std::string& key_shown, const std::string& endpoint,
                       const std::string& extra = "") const {
    return "Home:        " + home() + "\nProvider:    openai_compatible\nEndpoint:    " + endpoint +
           "\nModel:       fake-model\nAPI key:     " + key_shown +
           "\nMedia input: vision=yes audio=no pdf=no video=no\n"
           "Context:     limit 1000 tokens, compact at 800, request body limit 28 MB\n"
           "Tools:       edit_file, find_files, list_dir, memory, run_command, search_text, skill, terminal, "
           "view_file, write_file\n" +
           extra + "Commands:    run_command permission = ask\n" + kSandboxOff + "\n";
  }

  static constexpr char kSandboxOff[] =
      "Sandbox:     Landlock missing, user namespaces not allowed\n"
      "  mode off (permissions.sandbox = \"off\", sandbox_network = \"allow\", sandbox_fallback = \"refuse\")\n";

  TempDir tmp_;
  ModelServer server_;
};

constexpr char kEnvExtra[] = "CONTEXT_LIMIT=1000\nCOMPACT_AT=800\nVISION=true\n";

TEST_F(DoctorTest, ReportsTheSandboxAndWhyItCannotBeEnforced) {
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {R"({"permissions":{"sandbox":"read-only"}})",
       "Sandbox:     Landlock missing, user namespaces not allowed\n"
       "  mode refused (permissions.sandbox = \"read-only\", sandbox_network = \"allow\", sandbox_fallback = "
       "\"refuse\")\n"
       "  ! commands are refused: permissions.sandbox is \"read-only\", but this kernel offers no Landlock."},
      {R"({"permissions":{"sandbox":"workspace-write","sandbox_fallback":"unconfined"}})",
       "  mode unconfined (the fallback) (permissions.sandbox = \"workspace-write\", sandbox_network = \"allow\", sandbox_fallback = "
       "\"unconfined\")\n"
       "  ! the workspace-write sandbox cannot be enforced (this kernel offers no Landlock); "
       "permissions.sandbox_fallback is \"unconfined\", so commands run without it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Home(kEnvExtra, "test-key-123", c.config);
    server_.Push(Step::Text("ok"));
    Outcome r = Doctor();
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

TEST_F(DoctorTest, ReportsTheSettingsAndTheModelsAnswer) {
  Step with_usage = Step::Text(" ok \n");
  with_usage.usage = testing::ScriptedUsage{.prompt = 21, .completion = 1};
  struct Case {
    std::string name;
    Step step;
    std::string usage;
  } cases[] = {
      {"usage", with_usage, ", 21 prompt / 1 answer tokens"},
      {"no usage", Step::Text("Ok \"fine\""), ", no usage reported (token counts will be estimated as bytes/4)"},
  };
  Home(kEnvExtra);
  const std::string settings = Settings("test…23", server_.URL("/v1/chat/completions"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Push(c.step);
    Outcome r = Doctor();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(settings)) << r.out;
    const std::string rest = r.out.substr(settings.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m, std::regex("Connection:  OK in [0-9.]+m?s(.*)\nModel said:  (.*)\n")))
        << rest;
    EXPECT_EQ(m[1], c.usage);
    EXPECT_EQ(m[2], c.name == "usage" ? "\"ok\"" : R"("Ok \"fine\"")");
  }

  // One tiny request: the connectivity prompt, 64 output tokens, no tools.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = requests[0].Json();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->Find("model")->AsString(), "fake-model");
  EXPECT_EQ(body->Find("tools"), nullptr);
  EXPECT_EQ(body->Find("temperature"), nullptr);
  std::string raw = requests[0].body;
  EXPECT_NE(raw.find("\"You are a connectivity check.\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"Reply with the single word: ok\""), std::string::npos) << raw;
  EXPECT_NE(raw.find(":64"), std::string::npos) << raw;
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-key-123");
}

TEST_F(DoctorTest, FailuresNameTheirClassAndHint) {
  constexpr char kAuthHint[] =
      "  Hint: the API key was rejected. Check API_KEY, and provider.auth_style in config.json if your gateway "
      "expects a different header.\n";
  constexpr char kBadHint[] =
      "  Hint: check MODEL and BASE_URL. For custom providers BASE_URL must be the exact request URL.\n";
  constexpr char kSizeHint[] = "  Hint: unexpected for a tiny request; check BASE_URL.\n";
  auto error = [](int status, std::string body) {
    Step s = Step::HttpError(status);
    s.http_error->body = std::move(body);
    return s;
  };
  struct Case {
    Step step;
    std::string kind;
    std::string message;
    std::string hint;
  } cases[] = {
      {error(401, "bad key"), "auth", "provider error (auth, HTTP 401): bad key", kAuthHint},
      {error(400, "no such model"), "bad_request", "provider error (bad_request, HTTP 400): no such model", kBadHint},
      {error(413, "too big"), "too_large", "provider error (too_large, HTTP 413): too big", kSizeHint},
      {error(400, "prompt is too long: maximum context length exceeded"), "context_limit",
       "provider error (context_limit, HTTP 400): prompt is too long: maximum context length exceeded", kSizeHint},
      {error(429, "slow down"), "rate_limit", "provider error (rate_limit, HTTP 429): slow down", ""},
      {error(503, "busy"), "server", "provider error (server, HTTP 503): busy", ""},
  };
  Home(kEnvExtra, "12345678");
  const std::string settings = Settings("****", server_.URL("/v1/chat/completions"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    server_.Push(c.step);
    Outcome r = Doctor();
    EXPECT_EQ(r.code, 1);
    ASSERT_TRUE(r.out.starts_with(settings)) << r.out;
    std::string rest = r.out.substr(settings.size());
    std::string head = "Connection:  FAILED (" + c.kind + ") after ";
    ASSERT_TRUE(rest.starts_with(head)) << rest;
    size_t eol = rest.find('\n');
    EXPECT_TRUE(std::regex_match(rest.substr(head.size(), eol - head.size()), std::regex("[0-9.]+m?s")));
    EXPECT_EQ(rest.substr(eol + 1), "  " + c.message + "\n" + c.hint);
  }
}

TEST_F(DoctorTest, SecretsInACustomURLAreMasked) {
  const std::string key = "sk-custom-0123456789";
  tmp_.Write("home/.env", "PROVIDER=custom\nAPI_FORMAT=openai\nBASE_URL=" + server_.URL("/gw/chat/completions") +
                              "?key=" + key + "\nAPI_KEY=" + key + "\nMODEL=fake-model\n");
  tmp_.Write("home/config.json", R"({"tools": {"disabled": ["terminal", "memory"]}})");
  tmp_.Write("home/tools/broken/broken.json", "{");
  server_.Push(Step::Text("ok"));
  Outcome r = Doctor();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Endpoint:    " + server_.URL("/gw/chat/completions") + "?key=sk-c…89\n"), std::string::npos)
      << r.out;
  // Disabled tools are listed apart; a manifest that does not load is named.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("\nTools:       edit_file, find_files, list_dir, run_command, search_text, "
                                           "skill, view_file, write_file\n  ! external tool not loaded: (.*)\n"
                                           "Disabled:    terminal, memory\nCommands:")))
      << r.out;
  EXPECT_NE(m[1].str().find("broken"), std::string::npos) << m[1];
  // The key still reached the server where the user put it.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/gw/chat/completions?key=" + key);
}

TEST_F(DoctorTest, ConfigurationProblemsStopBeforeAnyRequest) {
  Outcome fresh = Doctor();  // no .env yet: the first run creates the home
  EXPECT_EQ(fresh.code, 2);
  EXPECT_TRUE(fresh.err.starts_with("kestro: first run: created the agent home at " + home())) << fresh.err;
  Home("", "");
  Outcome no_key = Doctor();
  EXPECT_EQ(no_key.code, 2);
  EXPECT_NE(no_key.err.find("API_KEY is required"), std::string::npos) << no_key.err;
  Outcome bad_flag = run({"doctor", "--frob"});
  EXPECT_EQ(bad_flag.code, 2);
  EXPECT_TRUE(bad_flag.err.starts_with("flag provided but not defined: -frob\n")) << bad_flag.err;
  EXPECT_TRUE(server_.Requests().empty());
}

// --- sessions ---

std::string localMinute(SystemTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

// A session folder with this summary and an empty log.
void writeSession(const fs::path& sessions, const session::Meta& meta) {
  fs::create_directories(sessions / meta.ID);
  testing::WriteFile(sessions / meta.ID / "meta.json", meta.ToFileText());
  testing::WriteFile(sessions / meta.ID / "events.jsonl", "");
}

TEST(Sessions, ListsMostRecentFirstWithTheRunningOwner) {
  TempDir tmp;
  const fs::path sessions = tmp.path() / "sessions";
  auto at = [](const char* text) { return *ParseRFC3339(text); };
  const session::Meta old{.ID = "old-one", .Title = "fix the tests", .Workspace = "/w/a",
                          .UpdatedAt = at("2026-01-02T03:04:05Z")};
  const session::Meta live{.ID = "20261215-101500-beef", .Title = "", .Workspace = "/w/b",
                           .UpdatedAt = at("2026-12-15T10:15:00Z")};
  const session::Meta mid{.ID = "mid", .Title = "write the docs", .Workspace = "/w/c",
                          .UpdatedAt = at("2026-06-30T23:59:00Z")};
  for (const auto& m : {old, live, mid}) writeSession(sessions, m);
  auto owner = session::Lock::Acquire((sessions / live.ID).string(), session::kRoleService);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();

  Outcome r = run({"sessions", "--home", tmp.str()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("20261215-101500-beef         {}  (no prompt yet) [running, pid {}]\n    /w/b\n"
                               "mid                          {}  write the docs\n    /w/c\n"
                               "old-one                      {}  fix the tests\n    /w/a\n",
                               localMinute(live.UpdatedAt), ::getpid(), localMinute(mid.UpdatedAt),
                               localMinute(old.UpdatedAt)));
  (*owner)->Release();
  Outcome after = run({"sessions", "--home", tmp.str()});
  EXPECT_EQ(after.out.find("[running"), std::string::npos) << after.out;
}

TEST(Sessions, EmptyOrMissingHome) {
  TempDir tmp;
  Outcome r = run({"sessions", "--home", tmp.str() + "/nothing"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No sessions in " + tmp.str() + "/nothing/sessions.\n");
  // Nothing is created by looking.
  EXPECT_FALSE(fs::exists(tmp.path() / "nothing"));

  testing::WriteFile(tmp.path() / "file", "x");
  Outcome broken = run({"sessions", "--home", tmp.str() + "/file"});
  EXPECT_NE(broken.code, 0);
  EXPECT_TRUE(broken.err.starts_with("kestro sessions: ")) << broken.err;
}

// --- show ---

session::Event messageEvent(int64_t turn, llm::Message m) {
  session::Event e;
  e.Kind = session::kKindMessage;
  e.TurnNo = turn;
  e.Message = std::make_shared<const llm::Message>(std::move(m));
  return e;
}

session::Event event(session::Kind kind, std::string state = "", std::string detail = "") {
  session::Event e;
  e.Kind = std::move(kind);
  e.State = std::move(state);
  e.Detail = std::move(detail);
  return e;
}

llm::Message text(const char* role, std::string t) {
  return llm::Message{.Role = role, .Parts = {llm::Part{.Type = llm::kPartText, .Text = std::move(t)}}};
}

// A session of two turns: a tool call with a long result, a compaction, a
// prune and a failed second turn.
class ShowTest : public ::testing::Test {
 protected:
  ShowTest() {
    session::Meta meta{.ID = "s1", .Workspace = "/w"};
    auto store = session::Store::Create(home_.SessionDir("s1"), meta);
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    session::Event system = event(session::kKindSystem);
    system.Text = "You are kestro.";
    append(system);
    append(event(session::kKindStatus, "working"));
    append(messageEvent(1, text(llm::kRoleUser, "look at a.txt")));
    llm::Message call{.Role = llm::kRoleAssistant};
    call.Parts.push_back(llm::Part{.Type = llm::kPartText, .Text = "Reading it."});
    call.Parts.push_back(
        llm::Part{.Type = llm::kPartToolCall, .Call = llm::ToolCall{.ID = "c1", .Name = "view_file", .Args = R"({"path":"a.txt"})"}});
    append(messageEvent(1, call));
    llm::Message result{.Role = llm::kRoleUser};
    result.Parts.push_back(llm::Part{
        .Type = llm::kPartToolResult,
        .Result = llm::ToolResult{.CallID = "c1", .Name = "view_file", .Output = std::string(700, 'x')}});
    append(messageEvent(1, result));
    session::Event usage = event(session::kKindUsage);
    usage.Usage = llm::Usage{.PromptTokens = 30, .CompletionTokens = 4, .TotalTokens = 34};
    append(usage);
    append(messageEvent(1, text(llm::kRoleAssistant, "It is all x.")));
    append(event(session::kKindStatus, "done"));
    session::Event compaction = event(session::kKindCompaction);
    compaction.TurnNo = 1;
    compaction.Compaction =
        std::make_shared<const session::Compaction>(session::Compaction{.Summary = "  We read a.txt.\nIt is x.\n",
                                                                        .Reason = "user request"});
    append(compaction);
    append(event(session::kKindStatus, "working"));
    append(messageEvent(2, text(llm::kRoleUser, "and now?")));
    session::Event prune = event(session::kKindPrune, "", "aged out");
    prune.Blobs = {std::string(64, 'a')};
    append(prune);
    append(event(session::kKindStatus, "error", "provider error (server, HTTP 500): boom"));
  }

  void append(session::Event e) { ASSERT_TRUE(store_->Append(std::move(e)).has_value()); }
  Outcome Show(Strings args) {
    args.insert(args.begin(), {"show", "--home", home_.Root});
    return run(args);
  }

  TempDir tmp_;
  config::Home home_{tmp_.str()};
  std::unique_ptr<session::Store> store_;
};

const Strings kTranscript = {
    "▌you",
    "look at a.txt",
    "▌agent",
    "Reading it.",
    R"(  ▸ view_file {"path":"a.txt"})",
    "  ◂ view_file: " + std::string(600, 'x') + "… (+100 chars)",
    "▌agent",
    "It is all x.",
    "── context compacted (user request) ──",
    "   We read a.txt.",
    "   It is x.",
    "▌you",
    "and now?",
    "── 1 attachment(s) removed from context: aged out ──",
    "── error: provider error (server, HTTP 500): boom ──",
};

std::string joinLines(const Strings& lines, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

TEST_F(ShowTest, PrintsTheTranscript) {
  Outcome r = Show({"s1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, joinLines(kTranscript));
}

TEST_F(ShowTest, FlagsAndNameInAnyOrder) {
  std::string full_line = "  ◂ view_file: " + std::string(700, 'x') + "\n";
  struct Case {
    Strings args;
    std::string want;
  } cases[] = {
      {{"s1", "--output", "3"}, joinLines(kTranscript, kTranscript.size() - 3)},
      {{"-o", "2", "s1"}, joinLines(kTranscript, kTranscript.size() - 2)},
      {{"--output=100", "s1"}, joinLines(kTranscript)},
      {{"--output", "0", "s1"}, joinLines(kTranscript)},
      {{"s1", "--full", "-o", "11"}, kTranscript[4] + "\n" + full_line + joinLines(kTranscript, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Show(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

TEST_F(ShowTest, DebugAddsUsageStatusSystemAndTheContext) {
  Outcome r = Show({"--debug", "s1"});
  EXPECT_EQ(r.code, 0) << r.err;
  Strings want = {
      "── system prompt snapshot (15 chars) ──",
      "── working ──",
      "▌you",
      "look at a.txt",
      "▌agent",
      "Reading it.",
      R"(  ▸ view_file {"path":"a.txt"})",
      "  ◂ view_file: " + std::string(600, 'x') + "… (+100 chars)",
      "   tokens: prompt 30, answer 4, thoughts 0",
      "▌agent",
      "It is all x.",
      "── done ──",
      "── context compacted (user request) ──",
      "   We read a.txt.",
      "   It is x.",
      "── working ──",
      "▌you",
      "and now?",
      "── 1 attachment(s) removed from context: aged out ──",
      "── error: provider error (server, HTTP 500): boom ──",
  };
  // The model's view: the summary in place of turn 1, then "and now?".
  EXPECT_EQ(r.out, joinLines(want) + "\n[context: 2 message(s), 0 inline attachment(s), turn 2]\n");
}

TEST_F(ShowTest, UsageAndOpenErrors) {
  const std::string usage = "usage: kestro show SESSION [--output N] [--full] [--debug]\n";
  struct Case {
    Strings args;
    int code;
    std::string err;  // the start of the error stream
  } cases[] = {
      {{}, 2, usage},
      {{"s1", "s2"}, 2, usage},
      {{"--output", "x", "s1"}, 2, "invalid value \"x\" for flag -output: parse error\n"},
      {{"--frob", "s1"}, 2, "flag provided but not defined: -frob\n"},
      {{"s1", "-h"}, 2,
       "Usage of show:\n  -debug\n    \tinclude usage, status and system events\n  -full\n    \tdo not truncate tool "
       "output\n  -home string\n    \tagent home directory\n  -o value\n    \tshorthand for --output\n  -output value\n"
       "    \tshow only the last N lines\n"},
      {{"nope"}, 1, "kestro show: session not found: nope"},
      {{"../s1"}, 1, "kestro show: "},
      {{"s1/../s1"}, 1, "kestro show: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Show(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST_F(ShowTest, AnEmptySessionShowsNothingButItsContext) {
  ASSERT_TRUE(session::Store::Create(home_.SessionDir("empty"), session::Meta{.ID = "empty"}).has_value());
  EXPECT_EQ(Show({"empty"}).out, "");
  EXPECT_EQ(Show({"empty", "--debug"}).out, "\n[context: 0 message(s), 0 inline attachment(s), turn 0]\n");
}

// Every file of a folder tree with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lock.json is the owner's heartbeat, rewritten by the owner itself.
    if (entry.is_regular_file() && entry.path().filename() != "lock.json") {
      files[entry.path().string()] = {testing::ReadFile(entry.path()), fs::last_write_time(entry.path())};
    }
  }
  return files;
}

TEST_F(ShowTest, ALiveSessionIsLeftAsItWas) {
  // The owner is mid-append: its last line has no line feed yet. A reader
  // that repaired the log would cut it.
  // Owned the way an engine owns it: the lock, then the log open for writing.
  ASSERT_TRUE(store_->Close().has_value());
  auto owner = session::Lock::Acquire(home_.SessionDir("s1"), session::kRoleService);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  auto writer = session::Store::Open(home_.SessionDir("s1"));
  ASSERT_TRUE(writer.has_value()) << writer.error().Message();
  const fs::path log = fs::path(home_.SessionDir("s1")) / "events.jsonl";
  {
    std::ofstream torn(log, std::ios::app | std::ios::binary);
    torn << R"({"seq":99,"kind":"mess)";
  }
  auto before = snapshot(home_.SessionDir("s1"));
  for (const Strings& args : {Strings{"s1"}, Strings{"s1", "--debug"}}) {
    Outcome r = Show(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("▌you\n") || r.out.starts_with("── system")) << r.out;
  }
  Outcome listed = run({"sessions", "--home", home_.Root});
  EXPECT_NE(listed.out.find(fmt::format("[running, pid {}]", ::getpid())), std::string::npos) << listed.out;
  EXPECT_EQ(snapshot(home_.SessionDir("s1")), before);
}

}  // namespace
}  // namespace kestro::cmd
