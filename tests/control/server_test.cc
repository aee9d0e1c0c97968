/*
 * Drives the control server over real loopback sockets and checks what a client sees: status
 * codes, headers, exact bodies, event streams and how connections end. The fixture builds a live
 * engine on a temporary home directory with a model the test can hold and release, and each test
 * then starts the server with the options it needs. Requests go mostly through raw-socket helpers,
 * so malformed heads and exact bytes can be sent; an httplib client serves where a long body or a
 * kept connection is wanted. Results are compared with the engine's store, which is shared with
 * the server in the same process. At the end the server is closed before the engine it uses.
 */
#include "control/server.h"

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "control/api.h"
#include "held_model.h"
#include "raw_http.h"
#include "session/lock.h"
#include "support/testutil.h"

namespace kestro::control {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using testing::Frame;
using testing::RawConnection;
using testing::RawResponse;
using testing::Request;
using testing::StreamClient;

using testing::HeldModel;
using namespace std::chrono_literals;

// The engine is started for each test, but the server is not: a test calls Serve() itself, so it
// can set Options first. Until then port_ is 0, token_ is empty and server_ is null. home_ is
// declared first and therefore destroyed last, after the engine and server that work inside it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace directory has to exist before the engine is given its path.
    fs::create_directories(home_.path() / "work");
    engine::Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    // UploadDir() repeats this id in its path, so the two have to change together.
    o.SessionID = "s1";
    o.Model = model_;
    o.Env.Model = "test-model";
    // An easily recognised value: the state test expects the same 1234 back as compact_at.
    o.Env.CompactAt = 1234;
    auto eng = engine::Engine::New(std::move(o));
    ASSERT_TRUE(eng.has_value()) << eng.error().Message();
    eng_ = *eng;
    eng_->Start();
  }

  // The server goes first because its handlers call into the engine. Both pointers are tested
  // because a failed SetUp leaves them null, and the shutdown test resets server_ itself. Some
  // tests have already closed the server or engine by now, so both must accept a second Close.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    if (eng_) (void)eng_->Close();
  }

  // Starts the server and keeps its port and token for Get and Post. A failed ASSERT here only
  // leaves this helper, with server_ still null; it marks the test as failed but does not return
  // from the test body.
  void Serve(Options opts = {}) {
    if (opts.Version.empty()) opts.Version = "9.9.9";
    auto server = Server::Serve(eng_, std::move(opts));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    port_ = server_->Port();
    token_ = server_->Token();
  }

  RawResponse Get(const std::string& target) { return Exchange(port_, Request("GET", target, port_, token_)); }
  RawResponse Post(const std::string& target, const std::string& body) {
    return Exchange(port_, Request("POST", target, port_, token_, body));
  }

  // A body that is not JSON is reported as a non-fatal failure and yields a default value, so the
  // caller can go on and report its own mismatches too.
  static json::Value Parsed(const RawResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value();
  }
  // Goes through Parsed, so a plain-text error body fails the test. JSON that does not decode as
  // an error response gives an empty string.
  static std::string ErrorOf(const RawResponse& r) {
    auto e = ErrorResponse::FromJSON(Parsed(r));
    return e ? e->Error : "";
  }

  // Appends straight to the session store, past the HTTP interface, so the text is kept exactly as
  // given. A note sent to /api/note is stored as "[info: ...]" instead.
  void AppendNote(const std::string& text) {
    session::Event e;
    e.Kind = session::kKindNote;
    e.Text = text;
    ASSERT_TRUE(eng_->Store()->Append(std::move(e)).has_value());
  }

  // The engine's home root plus the session id set in SetUp. Tests build expected upload paths
  // from it, and some check that a file is absent there.
  std::string UploadDir() const { return (home_.path() / "scratchpad" / "uploads" / "s1").string(); }

  kestro::testing::TempDir home_;
  // Shared with the engine, so a test can hold a model call open and let it go while the engine is
  // running.
  std::shared_ptr<HeldModel> model_ = std::make_shared<HeldModel>();
  std::shared_ptr<engine::Engine> eng_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ServerTest, StartPublishesAddressAndTokenInTheLock) {
  Serve();
  EXPECT_EQ(server_->Addr(), "127.0.0.1:" + std::to_string(port_));
  // 48 lower-case hex digits carry 24 bytes.
  EXPECT_EQ(token_.size(), 48u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Read back from the session directory, which is how another process can learn the address and
  // token.
  auto info = session::ReadLock(eng_->Store()->Dir());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Addr, server_->Addr());
  EXPECT_EQ(info->Token, token_);
  EXPECT_EQ(server_->Clients().first, 0);
}

// The order of the checks shows in requests that fail two of them. A foreign host without a token
// gets 403 and not 401, and so does a null origin without a token.
TEST_F(ServerTest, GateChecksHostThenOriginThenToken) {
  Serve();
  const std::string port = std::to_string(port_);
  const std::string bearer = "Authorization: Bearer " + token_;
  // An empty error means the request should pass, and the checks on the JSON error body are
  // skipped.
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  };
  // Builds the head by hand, so a case can leave out or distort any header. A POST states a zero
  // length so the server does not wait for a body, and "Connection: close" makes the end of the
  // answer visible.
  auto req = [&](const std::string& method, const std::string& target, const std::vector<std::string>& headers) {
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (method == "POST") r += "Content-Length: 0\r\n";
    return r + "Connection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"loopback host", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, bearer}), 200, ""},
      {"localhost in upper case", req("GET", "/api/state", {"Host: LOCALHOST:" + port, bearer}), 200, ""},
      {"ipv6 loopback", req("GET", "/api/state", {"Host: [::1]:" + port, bearer}), 200, ""},
      {"host without port", req("GET", "/api/state", {"Host: 127.0.0.1", bearer}), 403, "forbidden host"},
      {"other machine", req("GET", "/api/state", {"Host: example.com:" + port, bearer}), 403, "forbidden host"},
      {"other port", req("GET", "/api/state", {"Host: 127.0.0.1:" + std::to_string(port_ + 1), bearer}), 403,
       "forbidden host"},
      {"no host", "GET /api/state HTTP/1.0\r\n" + bearer + "\r\n\r\n", 403, "forbidden host"},
      {"host before token", req("GET", "/api/state", {"Host: example.com"}), 403, "forbidden host"},
      {"null origin", req("POST", "/api/stop", {"Host: 127.0.0.1:" + port, "Origin: null", bearer}), 403,
       "forbidden origin"},
      {"foreign origin", req("POST", "/api/stop", {"Host: 127.0.0.1:" + port, "Origin: http://example.com", bearer}),
       403, "forbidden origin"},
      {"unparsable origin", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Origin: ::%%", bearer}), 403,
       "forbidden origin"},
      {"origin before token", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Origin: null"}), 403,
       "forbidden origin"},
      {"own origin", req("POST", "/api/stop", {"Host: 127.0.0.1:" + port, "Origin: http://localhost:" + port, bearer}),
       200, ""},
      {"empty origin", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Origin: ", bearer}), 200, ""},
      {"no token", req("GET", "/api/state", {"Host: 127.0.0.1:" + port}), 401, "missing or wrong token"},
      {"wrong token", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Authorization: Bearer " +
                                                std::string(48, 'a')}), 401, "missing or wrong token"},
      {"short token", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Authorization: Bearer " +
                                                token_.substr(1)}), 401, "missing or wrong token"},
      {"lower-case scheme", req("GET", "/api/state", {"Host: 127.0.0.1:" + port, "Authorization: bearer " + token_}),
       401, "missing or wrong token"},
      {"query token on state", req("GET", "/api/state?token=" + token_, {"Host: 127.0.0.1:" + port}), 401,
       "missing or wrong token"},
      {"query token on stop", req("POST", "/api/stop?token=" + token_, {"Host: 127.0.0.1:" + port}), 401,
       "missing or wrong token"},
      {"query token on blob", req("GET", "/api/blob/" + std::string(64, '0') + "?token=" + token_,
                                  {"Host: 127.0.0.1:" + port}), 404, "no such attachment"},
      {"lower-case scheme falls back to the query", req("HEAD", "/api/stream?token=" + token_,
                                                        {"Host: 127.0.0.1:" + port, "Authorization: bearer x"}),
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    // A refusal by the gate has the same form as other API errors: JSON with a final newline, not
    // cacheable, and with type sniffing off.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
      EXPECT_EQ(r.Header("content-type"), "application/json");
      EXPECT_EQ(r.Header("cache-control"), "no-store");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
      EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    }
  }
}

TEST_F(ServerTest, OtherPathsGoToThePageBehindTheHostGuard) {
  // Atomic because the page handler runs on a server thread while the test thread reads the count.
  std::atomic<int> page_calls{0};
  Options opts;
  opts.UI = [&](const httplib::Request& req, httplib::Response& res) {
    page_calls++;
    res.set_content("page " + req.method + " " + req.path, "text/plain");
  };
  Serve(std::move(opts));
  // Sent with an empty token: the page is reachable without one, and only the host is checked.
  RawResponse page = Exchange(port_, Request("GET", "/", port_, ""));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page GET /");
  // An API path with another method is the page's too.
  EXPECT_EQ(Exchange(port_, Request("POST", "/api/state", port_, "", "{}")).body, "page POST /api/state");
  // Prompt is served for POST only, so a GET of the same path falls through to the page rather
  // than giving an API error.
  EXPECT_EQ(Exchange(port_, Request("GET", "/api/prompt", port_, "")).body, "page GET /api/prompt");
  EXPECT_EQ(Exchange(port_, Request("DELETE", "/x", port_, "")).body, "page DELETE /x");

  // Outside the API the refusal is plain text, not the JSON form the gate test expects.
  RawResponse foreign = Exchange(port_, "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "forbidden host");
  EXPECT_TRUE(foreign.Header("content-type").starts_with("text/plain")) << foreign.Header("content-type");
  // The four requests above reached the page; the foreign host was turned away before the handler
  // ran.
  EXPECT_EQ(page_calls.load(), 4);
}

// With no UI handler set, an unknown API path answers like any other unknown path: 404 without a
// token, not 401.
TEST_F(ServerTest, WithoutAPageOtherPathsAreNotFound) {
  Serve();
  for (std::string target : {"/", "/index.html", "/api/nothing"}) {
    RawResponse r = Exchange(port_, Request("GET", target, port_, ""));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "not found") << target;
  }
}

TEST_F(ServerTest, StateDescribesTheEngine) {
  Serve();
  RawResponse r = Get("/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_TRUE(r.body.ends_with("}\n"));
  json::Value v = Parsed(r);
  std::vector<std::string> keys;
  for (const auto& m : v.Members()) keys.push_back(m.key);
  // Compared as a list, so the order of the keys is checked as well as their names. A new field
  // has to be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "title", "workspace", "model", "state", "detail", "counters",
                                            "compact_at", "tasks", "last_seq", "pid", "role", "version"}));
  auto s = StateResponse::FromJSON(v);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Session, "s1");
  EXPECT_EQ(s->Workspace, (home_.path() / "work").string());
  EXPECT_EQ(s->Model, "test-model");
  EXPECT_EQ(s->State, "idle");
  EXPECT_EQ(s->CompactAt, 1234);
  EXPECT_EQ(s->Tasks, 0);
  EXPECT_EQ(s->LastSeq, eng_->Store()->Len());
  // The server runs inside the test process, so its pid is the test's own.
  EXPECT_EQ(s->PID, static_cast<int64_t>(getpid()));
  EXPECT_EQ(s->Role, engine::kDefaultRole);
  EXPECT_EQ(s->Version, "9.9.9");
  EXPECT_EQ(s->Counters, eng_->Counters());
}

TEST_F(ServerTest, EventsAfterSince) {
  Serve();
  for (int i = 0; i < 4; ++i) AppendNote("note " + std::to_string(i));
  // Taken from the store rather than assumed to be 4, as the engine may have stored events of its
  // own.
  const int64_t total = eng_->Store()->Len();
  auto seqs = [&](const std::string& target) {
    RawResponse r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with("\n"));
    std::vector<int64_t> out;
    json::Value v = Parsed(r);
    EXPECT_TRUE(v.IsArray()) << r.body;
    for (const auto& item : v.Items()) {
      auto e = session::Event::FromJSON(item);
      // An event that does not decode becomes -1, which matches no sequence number, so the
      // comparison fails instead of the test crashing.
      out.push_back(e ? e->Seq : -1);
    }
    return out;
  };
  std::vector<int64_t> all;
  // Sequence numbers start at 1 and have no gaps, so the full list is 1 up to the store's length.
  for (int64_t i = 1; i <= total; ++i) all.push_back(i);
  EXPECT_EQ(seqs("/api/events"), all);
  // A since value that is not a number, or is negative, counts as the start and does not give an
  // error.
  EXPECT_EQ(seqs("/api/events?since=abc"), all);
  EXPECT_EQ(seqs("/api/events?since=-3"), all);
  // since is exclusive: with a total of 6, since=4 gives events 5 and 6.
  EXPECT_EQ(seqs("/api/events?since=" + std::to_string(total - 2)),
            (std::vector<int64_t>{total - 1, total}));
  RawResponse none = Get("/api/events?since=" + std::to_string(total));
  // Nothing newer is an empty array, not null and not an error.
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(ServerTest, InvalidTextInAnEventKeepsTheAnswersValid) {
  Serve();
  // \xff and \xfe can never occur in UTF-8, and \xc3 is a lead byte without its second byte. Each
  // of the three becomes one replacement character.
  AppendNote("bad \xff\xfe bytes \xc3");
  RawResponse r = Get("/api/events");
  ASSERT_EQ(r.status, 200);
  json::Value v = Parsed(r);
  ASSERT_TRUE(v.IsArray());
  // The doubled backslashes look for the escaped form in the raw body, since after parsing the
  // escapes would be gone.
  EXPECT_NE(r.body.find("bad \\ufffd\\ufffd bytes \\ufffd"), std::string::npos) << r.body;

  // Starting one before the end makes the bad note the first event replayed.
  StreamClient stream(port_, "/api/stream?since=" + std::to_string(eng_->Store()->Len() - 1) + "&token=" + token_);
  auto frame = stream.NextData();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(json::Valid(frame->data)) << frame->data;
}

TEST_F(ServerTest, PromptIsQueuedAndRun) {
  Serve();
  RawResponse r = Post("/api/prompt", R"({"text":" hello "})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"status\":\"queued\"}\n");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The 202 only says the prompt was queued. The run has to finish before the store is searched
  // for the message.
  ASSERT_TRUE(eng_->WaitIdle(Context::Background()).has_value());
  bool found = false;
  for (const auto& e : eng_->Store()->Events()) {
    if (e.Kind == session::kKindMessage && e.Message && e.Message->Role == llm::kRoleUser) {
      // Each user message overwrites the flag, so the last one in the session decides.
      found = e.Message->Text() == " hello ";  // as sent, untrimmed
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerTest, PromptErrors) {
  Serve();
  struct Case {
    std::string body;
    int status;
    // For malformed bodies the rest of the text comes from the parser, so only the start is
    // compared.
    std::string error;  // a prefix
  };
  // Text made only of white space counts as empty, although a prompt with content keeps its
  // blanks. A second JSON value after the first is refused rather than ignored. The last body is
  // 4194305 bytes, one over 4 MiB, and is reported as too large before its content matters.
  const std::vector<Case> cases = {
      {R"({"text":"  \n "})", 400, "the prompt is empty"},
      {R"({})", 400, "the prompt is empty"},
      {R"({"text":5})", 400, "bad request body: "},
      {R"({"text":"a"} {"text":"b"})", 400, "bad request body: "},
      {"not json", 400, "bad request body: "},
      {"", 400, "bad request body: "},
      {R"({"text":"x","attachments":"a"})", 400, "bad request body: "},
      {std::string(4 * 1024 * 1024 + 1, ' '), 400, "bad request body: request body too large"},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print the body of more than 4 MiB.
    SCOPED_TRACE(c.body.substr(0, 40));
    RawResponse r = Post("/api/prompt", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << ErrorOf(r);
  }
}

TEST_F(ServerTest, PromptRefusedWhenTheQueueIsFullOrTheEngineClosed) {
  Serve();
  // Must come before the first prompt, so that its run stays inside the model call and nothing
  // drains the queue meanwhile.
  model_->Hold();
  ASSERT_EQ(Post("/api/prompt", R"({"text":"first"})").status, 202);
  // Once the model has been called, the first prompt has left the queue. Without this wait it
  // could still hold a place, and one of the prompts in the loop below would be refused too early.
  model_->WaitSends(1);
  // Fills the queue exactly; the first prompt is running and does not count.
  for (size_t i = 0; i < engine::kQueueCapacity; ++i) {
    ASSERT_EQ(Post("/api/prompt", R"({"text":"more"})").status, 202) << i;
  }
  RawResponse full = Post("/api/prompt", R"({"text":"one too many"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(ErrorOf(full), "too many queued prompts");

  RawResponse stopped = Post("/api/stop", "");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"status\":\"stopping\"}\n");
  // Lets the held model call return before the engine is closed.
  model_->Release();
  ASSERT_TRUE(eng_->Close().has_value());
  // The server is still up here: it turns the closed engine into a 409 with its own text, the same
  // status as for a full queue.
  RawResponse closed = Post("/api/prompt", R"({"text":"late"})");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(ErrorOf(closed), "engine is closed");
}

// Blank text is an error only when there are no attachments either. The attached file really
// exists in the workspace.
TEST_F(ServerTest, PromptWithOnlyAttachmentsIsNotEmpty) {
  Serve();
  auto file = home_.Write("work/a.txt", "text");
  RawResponse r = Post("/api/prompt", R"({"text":"","attachments":[")" + file.string() + R"("]})");
  EXPECT_EQ(r.status, 202) << r.body;
}

TEST_F(ServerTest, NoteIsStored) {
  Serve();
  RawResponse empty = Post("/api/note", R"({"text":"   "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(ErrorOf(empty), "the note is empty");
  EXPECT_EQ(Post("/api/note", R"({"text":5})").status, 400);

  RawResponse r = Post("/api/note", R"({"text":"look at b.txt"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"status\":\"noted\"}\n");
  // Read right after the answer with no waiting, so the note has to be in the store before the 202
  // is sent.
  auto events = eng_->Store()->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Kind, session::kKindNote);
  EXPECT_EQ(events.back().Text, "[info: look at b.txt]");
  EXPECT_TRUE(events.back().State.empty());  // no wake-up
}

TEST_F(ServerTest, CommandRunsASlashCommand) {
  Serve();
  RawResponse help = Post("/api/command", R"({"line":"/help"})");
  ASSERT_EQ(help.status, 200);
  auto result = engine::CommandResult::FromJSON(Parsed(help));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Handled);
  EXPECT_FALSE(result->Reply.empty());

  // Text that is not a slash command is not an error here: the answer is 200 with Handled false,
  // which leaves the caller to decide what to do with it.
  RawResponse plain = Post("/api/command", R"({"line":"hello"})");
  ASSERT_EQ(plain.status, 200);
  result = engine::CommandResult::FromJSON(Parsed(plain));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->Handled);

  EXPECT_EQ(Post("/api/command", R"({"line":["x"]})").status, 400);
}

TEST_F(ServerTest, ResumeIsAcknowledged) {
  Serve();
  RawResponse r = Post("/api/resume", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"resuming\"}\n");
}

// The hosting process closes the server from its shutdown action, as the
// background service does.
TEST_F(ServerTest, ShutdownAnswersFirstThenRunsTheAction) {
  std::promise<void> ran;
  std::atomic<int> runs{0};
  Options opts;
  // Runs on a thread of the server and closes that same server, so Close must not wait for the
  // action that called it. The promise is set last, so the waiting test knows that Close has
  // returned.
  opts.OnShutdown = [&] {
    runs++;
    server_->Close();
    ran.set_value();
  };
  Serve(std::move(opts));
  RawResponse r = Post("/api/shutdown", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  ran.get_future().wait();
  EXPECT_EQ(runs.load(), 1);
  server_.reset();  // joins the action
  // Checked again after the join, when a second run of the action would have shown.
  EXPECT_EQ(runs.load(), 1);
}

// /quit reaches the same action as /api/shutdown, and the command's result also carries the
// Shutdown flag for the client.
TEST_F(ServerTest, QuitCommandRunsTheShutdownAction) {
  std::promise<void> ran;
  Options opts;
  opts.OnShutdown = [&] { ran.set_value(); };
  Serve(std::move(opts));
  RawResponse r = Post("/api/command", R"({"line":"/quit"})");
  ASSERT_EQ(r.status, 200);
  auto result = engine::CommandResult::FromJSON(Parsed(r));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Shutdown);
  ran.get_future().wait();
}

TEST_F(ServerTest, UploadStoresUnderTheLastNameElement) {
  Serve();
  struct Case {
    std::string query;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"../../etc/passwd.txt", "1-passwd.txt"},
      {"my%20file%26x.txt", "2-my_file_x.txt"},
      {"dir%5Cwin.txt", "3-win.txt"},
      {"caf%C3%A9.png", "4-caf_.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    RawResponse r = Post("/api/upload?name=" + c.query, "content of " + c.file);
    ASSERT_EQ(r.status, 200) << r.body;
    auto up = UploadResponse::FromJSON(Parsed(r));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->Path, UploadDir() + "/" + c.file);
    EXPECT_EQ(up->Size, static_cast<int64_t>(("content of " + c.file).size()));
    EXPECT_EQ(kestro::testing::ReadFile(up->Path), "content of " + c.file);
    struct stat st {};
    ASSERT_EQ(::stat(up->Path.c_str(), &st), 0);
    // Uploads are readable and writable by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ServerTest, UploadNeverOverwrites) {
  Serve();
  fs::create_directories(UploadDir());
  // Takes the name that the first upload of a new server would get, so the number has to move on
  // to 2.
  home_.Write("scratchpad/uploads/s1/1-a.txt", "older");
  RawResponse r = Post("/api/upload?name=a.txt", "newer");
  ASSERT_EQ(r.status, 200) << r.body;
  auto up = UploadResponse::FromJSON(Parsed(r));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->Path, UploadDir() + "/2-a.txt");
  EXPECT_EQ(kestro::testing::ReadFile(UploadDir() + "/1-a.txt"), "older");
  EXPECT_EQ(kestro::testing::ReadFile(up->Path), "newer");
}

TEST_F(ServerTest, UploadNeedsAName) {
  Serve();
  // None of these names has a usable last element: it is missing, empty, "." or only slashes,
  // where %2F%2F decodes to "//".
  for (std::string target : {"/api/upload", "/api/upload?name=", "/api/upload?name=.", "/api/upload?name=/",
                                    "/api/upload?name=%2F%2F"}) {
    RawResponse r = Post(target, "data");
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(ErrorOf(r), "?name= is required") << target;
  }
  // Passes when the directory was never made as well as when it is there but empty.
  EXPECT_FALSE(fs::exists(UploadDir()) && !fs::is_empty(UploadDir()));
}

TEST_F(ServerTest, UploadOverTheLimitIsRefusedAndRemoved) {
  Serve();
  httplib::Client client("127.0.0.1", port_);
  client.set_default_headers({{"Authorization", "Bearer " + token_}});
  // Long limits, as more than 200 MiB has to pass through before the answer comes.
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  // 209715201 bytes, one more than the limit of 200 MiB that the message calls 200 MB.
  const size_t total = (size_t{200} << 20) + 1;
  const std::string block(1 << 20, 'x');
  auto res = client.Post(
      "/api/upload?name=big.bin", total,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Sends the same 1 MiB block again and again. The last term trims the end: at offset
        // 209715200 only 1 byte is left.
        size_t n = std::min({length, block.size(), total - offset});
        return sink.write(block.data(), n);
      },
      "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v.has_value());
  auto e = ErrorResponse::FromJSON(*v);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error, "upload exceeds 200 MB");
  // The part already written is deleted; a refused upload leaves no truncated file behind.
  EXPECT_FALSE(fs::exists(UploadDir() + "/1-big.bin"));
}

TEST_F(ServerTest, BlobsOnlyRasterImagesInline) {
  Serve();
  // Only the eight signature bytes followed by zeros, not a picture that could be decoded. The
  // type is therefore taken from the first bytes of the content.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  const std::string html = "<!DOCTYPE html><html><script>alert(1)</script></html>";
  struct Case {
    std::string data;
    std::string type;
    bool attachment;
  };
  // SVG is an image but can carry script, so it is sent as a download of unknown type, like HTML
  // and plain text. Otherwise a browser would run it with the server's own origin.
  const std::vector<Case> cases = {
      {png, "image/png", false},
      {svg, "application/octet-stream", true},
      {html, "application/octet-stream", true},
      {"plain words", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data.substr(0, 10));
    auto id = eng_->Store()->PutBlob(c.data);
    ASSERT_TRUE(id.has_value());
    RawResponse r = Exchange(port_, Request("GET", "/api/blob/" + *id + "?token=" + token_, port_, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    // The address holds the token: no cache may keep it.
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    EXPECT_EQ(r.Header("content-disposition"), c.attachment ? "attachment" : "");
    EXPECT_EQ(r.body, c.data);
  }
  auto id = eng_->Store()->PutBlob(png);
  // The token is in the header this time, so the address holds no secret and the browser may keep
  // the image for an hour. HEAD gives the same headers without the body.
  RawResponse head = Exchange(port_, Request("HEAD", "/api/blob/" + *id, port_, token_));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "image/png");
  EXPECT_EQ(head.Header("cache-control"), "private, max-age=3600");
  EXPECT_TRUE(head.body.empty());

  // A well-formed but unknown id, a malformed one and a path element all get the same 404.
  for (const std::string& missing : {std::string(64, 'a'), std::string("nothing"), std::string("..")}) {
    RawResponse r = Get("/api/blob/" + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(ErrorOf(r), "no such attachment") << missing;
  }
}

TEST_F(ServerTest, StreamReplaysFromTheLaterOfSinceAndLastEventID) {
  Serve();
  while (eng_->Store()->Len() < 12) AppendNote("filler");
  // The later of the two is 9 in both pairs, so replay starts at 10. If one source simply took
  // precedence over the other, one of the pairs would start at 6.
  for (const auto& [since, last] : std::vector<std::pair<int, int>>{{5, 9}, {9, 5}}) {
    SCOPED_TRACE(std::to_string(since) + "/" + std::to_string(last));
    StreamClient stream(port_, "/api/stream?since=" + std::to_string(since),
                        {"Authorization: Bearer " + token_, "Last-Event-ID: " + std::to_string(last)});
    ASSERT_EQ(stream.Status(), 200);
    EXPECT_EQ(stream.Head().Header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.Head().Header("cache-control"), "no-store");
    // Tells a proxy such as nginx to pass events on at once instead of collecting them.
    EXPECT_EQ(stream.Head().Header("x-accel-buffering"), "no");
    auto first = stream.NextData();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "10");
    EXPECT_EQ(first->event, "event");
    auto e = session::Event::FromJSON(*json::Parse(first->data));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Seq, 10);
  }
}

TEST_F(ServerTest, StreamFollowsNewEventsAndLiveNotifications) {
  Options opts;
  // Short, so that the ping the test waits for comes quickly.
  opts.PingInterval = std::chrono::milliseconds(50);
  Serve(std::move(opts));
  AppendNote("before");
  const int64_t n = eng_->Store()->Len();
  StreamClient stream(port_, "/api/stream?since=" + std::to_string(n) + "&token=" + token_);
  ASSERT_EQ(stream.Status(), 200);

  // A ping shows the stream is open; the stream is counted from then on.
  auto ping = stream.Next();
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->comment);
  EXPECT_EQ(server_->Clients().first, 1);

  // Published before the note is appended, and the stream has to deliver the two in that order.
  eng_->PublishLive(engine::Live{.Kind = engine::kLiveText, .Text = "piece"});
  AppendNote("after");
  auto live = stream.NextData();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->event, "live");
  // Live pieces are not stored and have no sequence number. Without an id they leave the client's
  // Last-Event-ID at the last stored event, so a reconnect resumes at the right place.
  EXPECT_TRUE(live->id.empty());
  auto l = engine::Live::FromJSON(*json::Parse(live->data));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Text, "piece");
  auto event = stream.NextData();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event, "event");
  EXPECT_EQ(event->id, std::to_string(n + 1));
  EXPECT_NE(event->data.find("\"after\""), std::string::npos);

  stream.Disconnect();
  // The server notices the client is gone.
  for (int i = 0; i < 2000 && server_->Clients().first != 0; ++i) {
    // Up to 2000 rounds of 10 ms, so about 20 seconds before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->Clients().first, 0);
}

TEST_F(ServerTest, StreamTextNeverFollowsItsMessage) {
  Serve();
  StreamClient stream(port_, "/api/stream?since=" + std::to_string(eng_->Store()->Len()) + "&token=" + token_);
  ASSERT_EQ(stream.Status(), 200);
  // A live piece is not replayed, so the stream has to be following before the prompt is sent.
  // Receiving this note proves that it is.
  ASSERT_TRUE(eng_->Note("warm up").has_value());
  ASSERT_TRUE(stream.NextData().has_value());  // the stream is following now
  ASSERT_EQ(Post("/api/prompt", R"({"text":"go"})").status, 202);
  bool saw_text = false;
  // Ends at the first assistant message. If the stream stops before that, the ASSERT below leaves
  // the test.
  while (true) {
    auto f = stream.NextData();
    ASSERT_TRUE(f.has_value());
    if (f->event == "live" && f->data.find("\"kind\":\"text\"") != std::string::npos) saw_text = true;
    if (f->event == "event") {
      auto e = session::Event::FromJSON(*json::Parse(f->data));
      ASSERT_TRUE(e.has_value());
      if (e->Message && e->Message->Role == llm::kRoleAssistant) {
        EXPECT_TRUE(saw_text) << "the answer's text came after its message";
        break;
      }
    }
  }
}

// If each stream kept one thread of a small pool busy, the state request would wait behind the 100
// streams.
TEST_F(ServerTest, OpenStreamsDoNotHoldUpOtherRequests) {
  Serve();
  constexpr int kStreams = 100;
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<StreamClient>(port_, "/api/stream?token=" + token_));
  }
  for (auto& s : streams) ASSERT_EQ(s->Status(), 200);
  // The status line can arrive before a stream is counted, so the count is polled.
  for (int i = 0; i < 2000 && server_->Clients().first != kStreams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->Clients().first, kStreams);
  RawResponse r = Get("/api/state");
  EXPECT_EQ(r.status, 200);
  AppendNote("to everyone");
  for (auto& s : streams) {
    std::optional<Frame> f;
    do {
      // These streams gave no since, so earlier events are replayed first and have to be skipped.
      // An ended stream gives no frame, which stops the loop and fails the check after it.
      f = s->NextData();
    } while (f && f->data.find("to everyone") == std::string::npos);
    EXPECT_TRUE(f.has_value());
  }

  // Closing ends every stream.
  server_->Close();
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnd());
  EXPECT_EQ(server_->Clients().first, 0);
}

// A viewer following a run sees its last events even when the server shuts
// down right after they were stored.
TEST_F(ServerTest, CloseDeliversWhatTheSessionHoldsThenEndsTheStream) {
  Serve();
  StreamClient stream(port_, "/api/stream?since=" + std::to_string(eng_->Store()->Len()) + "&token=" + token_);
  ASSERT_EQ(stream.Status(), 200);
  AppendNote("warm up");
  ASSERT_TRUE(stream.NextData().has_value());  // the stream is following now
  // Enough events in a row that some are likely still undelivered when Close is called straight
  // after.
  for (int i = 0; i < 300; ++i) AppendNote("note " + std::to_string(i));
  const int64_t last = eng_->Store()->Len();
  server_->Close();
  int64_t seen = 0;
  while (auto f = stream.NextData()) {
    // Only stored events have an id; converting the empty id of a live frame would throw. After
    // the loop this holds the last event delivered.
    if (f->event == "event") seen = std::stoll(f->id);
  }
  EXPECT_EQ(seen, last);
  EXPECT_TRUE(stream.WaitEnd());
}

TEST_F(ServerTest, CloseEndsIdleConnectionsAndIsIdempotent) {
  Serve();
  // A keep-alive connection that asked once and then stays quiet.
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  client.set_default_headers({{"Authorization", "Bearer " + token_}});
  auto res = client.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  StreamClient stream(port_, "/api/stream?token=" + token_);
  ASSERT_EQ(stream.Status(), 200);

  // Two threads close at the same time; both calls have to return, and TearDown adds a third.
  std::thread other([&] { server_->Close(); });
  server_->Close();
  other.join();
  EXPECT_TRUE(stream.WaitEnd());
  // Status 0 stands for no answer at all: nothing serves the port any more.
  EXPECT_EQ(Exchange(port_, Request("GET", "/api/state", port_, token_)).status, 0);
}

// An upload whose body stalls is cut once the grace period is over.
TEST_F(ServerTest, CloseCutsARequestThatDoesNotFinish) {
  Serve();
  // Announces 1000000 bytes and sends none, so the handler stays waiting for the body.
  StreamClient upload(port_, "/api/upload?name=slow.bin",
                      {"Authorization: Bearer " + token_, "Content-Length: 1000000"}, "POST");
  // The stream helper sent the head; nothing of the body follows. Wait until
  // the upload file exists, i.e. the handler is reading the body.
  for (int i = 0; i < 2000 && !fs::exists(UploadDir() + "/1-slow.bin"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(UploadDir() + "/1-slow.bin"));
  server_->Close();
  EXPECT_TRUE(upload.WaitEnd());
  // The file was there before Close, so the handler's own clean-up has to run even when its
  // connection is cut.
  EXPECT_FALSE(fs::exists(UploadDir() + "/1-slow.bin"));
}

TEST_F(ServerTest, ClientsReportsTheLastAuthorisedRequest) {
  Serve();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The second value is the time since the last authorised request. None has been made yet, and
  // the pause above makes it at least 300 ms.
  auto before = server_->Clients().second;
  EXPECT_GE(before, std::chrono::milliseconds(300));
  EXPECT_EQ(Exchange(port_, Request("GET", "/api/state", port_, "")).status, 401);  // not authorised: no touch
  // The refused request must not reset the time, which therefore can only have grown.
  EXPECT_GE(server_->Clients().second, before);
  EXPECT_EQ(Get("/api/state").status, 200);
  // The authorised request starts the time again, so it falls below the earlier 300 ms or more.
  EXPECT_LT(server_->Clients().second, before);
}

// The answers list and stream a large event whole, written in pieces.
TEST_F(ServerTest, LargeEventsReachListsAndStreamsWhole) {
  Serve();
  // 3 MiB, large enough that the answer is not written in one go.
  const std::string big(3 << 20, 'z');
  AppendNote(big);
  const int64_t seq = eng_->Store()->Len();

  RawResponse list = Get("/api/events?since=" + std::to_string(seq - 1));
  ASSERT_EQ(list.status, 200);
  // Chunked encoding shows that the list is sent in pieces without its length being known
  // beforehand.
  EXPECT_EQ(list.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(list.Header("content-type"), "application/json");
  json::Value v = Parsed(list);
  ASSERT_TRUE(v.IsArray());
  ASSERT_EQ(v.Items().size(), 1u);
  auto listed = session::Event::FromJSON(v.Items()[0]);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->Seq, seq);
  EXPECT_EQ(listed->Text, big);

  StreamClient stream(port_, "/api/stream?since=" + std::to_string(seq - 1) + "&token=" + token_);
  auto frame = stream.NextData();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->id, std::to_string(seq));
  auto streamed = session::DecodeEventLine(frame->data);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->Text, big);
}

// A client that never completes a request head is cut when the head's
// deadline passes or its size is reached, without an answer, however it
// trickles its bytes.
TEST_F(ServerTest, HeadsThatDoNotCompleteAreCut) {
  Options opts;
  // Short enough to pass well within the 400 rounds below.
  opts.HeadTimeout = 1s;
  Serve(std::move(opts));
  // Ends after the Host line without the blank line that would complete the head.
  const std::string start = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name;
    std::string piece;  // sent again and again
  };
  const Case cases[] = {
      {"a byte of a header now and then", "X"},
      {"a header line that never ends", std::string(8 << 10, 'X')},
      {"header lines that never end", "X-Filler: " + std::string(4000, 'y') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(start));
    bool cut = false;
    // A failed send also means the server has closed. Waiting up to 50 ms a round gives a slow
    // sender about 20 seconds, far past the 1 s deadline. That deadline has to cover the whole
    // head: a limit on each read would start again with every byte. The 8 KiB pieces could add up
    // to 3276800 bytes, so there the size can end it first.
    for (int i = 0; i < 400 && !cut; ++i) cut = !conn.Send(c.piece) || conn.Closed(50ms);
    EXPECT_TRUE(cut);
    EXPECT_EQ(conn.Received(), "");
  }
  // Cutting those clients must leave the server able to serve others.
  EXPECT_EQ(Get("/api/state").status, 200);
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  Options opts;
  opts.IdleTimeout = 300ms;
  Serve(std::move(opts));
  // Never sends a byte, so it is closed without an answer.
  RawConnection silent(port_);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(silent.Received(), "");

  std::string keep_alive = Request("GET", "/api/state", port_, token_);
  // Without this line HTTP/1.1 keeps the connection open after the answer, so it is the idle limit
  // that ends it. The replace relies on Request writing the header exactly like this; if it were
  // not found, replace would throw.
  keep_alive.replace(keep_alive.find("Connection: close\r\n"), std::string("Connection: close\r\n").size(), "");
  RawConnection kept(port_);
  ASSERT_TRUE(kept.Send(keep_alive));
  EXPECT_TRUE(kept.WaitClosed());
  EXPECT_TRUE(kept.Received().starts_with("HTTP/1.1 200")) << kept.Received().substr(0, 80);
}

// Connections beyond the cap are closed as soon as they arrive, before any
// request is read; those within it are served as usual.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  constexpr int kCap = 4;
  Options opts;
  opts.MaxConnections = kCap;
  Serve(std::move(opts));
  // Lacks the final blank line, so each connection that sends it stays open in the middle of its
  // request and keeps its place under the cap.
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nAuthorization: Bearer " + token_ + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->Send(head));
  }
  for (int i = 0; i < 3; ++i) {
    RawConnection extra(port_);
    (void)extra.Send(Request("GET", "/api/state", port_, token_));  // may meet the closed connection already
    EXPECT_TRUE(extra.WaitClosed());
    // Even a complete request with the right token gets no answer, not even an error status.
    EXPECT_EQ(extra.Received(), "");
  }

  // Completes the head held back so far: a connection within the cap is still served after others
  // were turned away.
  ASSERT_TRUE(held[0]->Send("Connection: close\r\n\r\n"));
  EXPECT_TRUE(held[0]->WaitClosed());
  EXPECT_TRUE(held[0]->Received().starts_with("HTTP/1.1 200")) << held[0]->Received().substr(0, 80);
  // Its place is free once its thread is done, a moment after it closed.
  int status = 0;
  // Tries for at least 2 seconds, 200 times 10 ms. An attempt made too early is itself over the
  // cap and gets no 200.
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = Get("/api/state").status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace kestro::control
