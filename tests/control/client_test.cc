/*
 * Tests the client that finds a running engine through the lock file of a session directory and
 * talks to it over HTTP. The first tests write lock files by hand and check which addresses are
 * accepted and how a missing or dead owner is reported. The next group runs against a scripted
 * HTTP server, which gives odd answers and ends streams in chosen ways. The last group starts a
 * real engine and control server in this process, with a model the test can hold back. Streams run
 * on a thread of their own through StreamRun and deliver into a Collector, on which the test
 * thread waits instead of sleeping.
 */
#include "control/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "control/server.h"
#include "held_model.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "session/lock.h"
#include "support/testutil.h"

namespace kestro::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes lock.json as an owner would have left it.
void WriteLock(const fs::path& dir, const std::string& addr, std::string token = "tok",
               std::chrono::system_clock::duration heartbeat_age = {}) {
  // The values are made up, apart from the address, the token and the age of the heartbeat, which
  // the caller picks. With the default age the owner looks alive, whether or not a process is
  // behind it.
  session::LockInfo info;
  info.PID = 4242;
  info.Started = std::chrono::system_clock::now() - 1h;
  info.Heartbeat = std::chrono::system_clock::now() - heartbeat_age;
  info.Role = session::kRoleService;
  info.Addr = addr;
  info.Token = std::move(token);
  std::string text;
  json::Writer w(text);
  info.ToJSON(w);
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a reader that comes next sees the whole text.
  std::ofstream(dir / "lock.json") << text;
}

// An address on 127.0.0.1 where nothing listens.
std::string ClosedAddress() {
  // The zeroed sockaddr_in leaves the port at 0, which lets the kernel pick a free one;
  // getsockname then tells which. As listen is never called and the socket is closed at the end, a
  // connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// What a stream delivered, for a test thread to wait on.
class Collector {
 public:
  // The callback keeps a pointer to this object and runs on the thread of the stream, so the
  // collector has to outlive the stream that uses it.
  EventCallback OnEvent() {
    return [this](const session::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  LiveCallback OnLive() {
    return [this](const engine::Live& l) {
      std::lock_guard lock(mu_);
      lives_.push_back(l);
      cv_.notify_all();
    };
  }
  // Waits until the predicate holds for the collected frames.
  void Until(const std::function<bool(const std::vector<session::Event>&, const std::vector<engine::Live>&)>& pred) {
    // The predicate runs with mu_ held and gets the lists as arguments; calling Events() or
    // Lives() from inside it would lock the mutex a second time and hang. There is no time limit,
    // so wait only for something the stream is bound to deliver.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pred(events_, lives_); });
  }
  // Returns a copy made under the lock, so the caller can go through it while the stream keeps
  // adding.
  std::vector<session::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<engine::Live> Lives() {
    std::lock_guard lock(mu_);
    return lives_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<session::Event> events_;
  std::vector<engine::Live> lives_;
};

// Runs Client::Stream on its own thread until the test cancels it or the
// stream ends.
class StreamRun {
 public:
  // The context is set before the thread starts, because the thread reads ctx_. The client is
  // copied into the thread, but the collector is held by reference and must be declared before the
  // run, so that it is destroyed after it.
  StreamRun(const Client& client, int64_t since, Collector& collector) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    thread_ = std::thread([this, client, since, &collector] {
      result_ = client.Stream(ctx_, since, collector.OnEvent(), collector.OnLive());
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that leaves early
  // through a failed ASSERT still has its stream cancelled and joined here.
  ~StreamRun() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Ends the stream from the caller's side, which the client reports as success; Join alone waits
  // for the stream to end for some other reason.
  Status Cancel() {
    cancel_();
    return Join();
  }
  // The check allows a second call, such as the one from the destructor after Cancel.
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  // Written by the stream's thread and read only after the join, which is why it needs no lock.
  Status result_;
  std::thread thread_;
};

// ---- records

TEST(LiveJSON, RoundTrip) {
  engine::Live live;
  live.Kind = engine::kLiveRetry;
  live.Text = engine::kResetStream;
  live.Name = "run_command";
  live.State = engine::kStatePaused;
  live.Detail = "retrying in 2s";
  live.Tokens = engine::Counters{.Context = 5, .Prompt = 9, .Completion = 3, .Thought = 2, .Cached = 1,
                                 .Requests = 2, .Estimated = true};
  // The time has digits down to the nanosecond, so a form that keeps only milli- or microseconds
  // would fail the comparison of At below.
  live.At = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'780'000'000'123'456'789));
  std::string text;
  json::Writer w(text);
  live.ToJSON(w);

  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  auto back = engine::Live::FromJSON(*v);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Kind, live.Kind);
  EXPECT_EQ(back->Text, live.Text);
  EXPECT_EQ(back->Name, live.Name);
  EXPECT_EQ(back->State, live.State);
  EXPECT_EQ(back->Detail, live.Detail);
  EXPECT_EQ(back->Tokens, live.Tokens);
  EXPECT_EQ(back->At, live.At);

  struct Case {
    std::string json;
    std::string want;  // "" = decodes
  };
  // The second row shows that null stands for an absent value and that unknown keys are ignored.
  // The others show how the path to the bad field leads the message.
  const std::vector<Case> cases = {
      {R"({"kind":"text","text":"hi"})", ""},
      {R"({"kind":"text","tokens":null,"at":null,"extra":[1]})", ""},
      {R"({"kind":7})", "kind: expected string, got number"},
      {R"({"kind":"usage","tokens":{"prompt":"9"}})", "tokens: prompt: expected integer, got string"},
      {R"({"kind":"usage","tokens":{"estimated":1}})", "tokens: estimated: expected boolean, got number"},
      {R"({"kind":"usage","tokens":{"context":1.5}})", "tokens: context: "},
      {R"({"kind":"text","at":"yesterday"})", "at: "},
      {R"([1])", "expected object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = json::Parse(c.json);
    ASSERT_TRUE(parsed);
    auto got = engine::Live::FromJSON(*parsed);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // Compares only as many characters as the row gives, so rows ending in "context: " or "at: "
      // leave the rest of the message open.
      EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    }
  }
}

// ---- attaching

TEST(ClientAttach, RefusesWhatIsNotALiveLoopbackOwner) {
  struct Case {
    std::string name;
    std::optional<std::string> addr;  // nullopt: no lock at all
    std::chrono::seconds age{0};
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no lock", std::nullopt, 0s, "no engine is running for this session"},
      {"no address", "", 0s, "no engine is running for this session"},
      {"stale heartbeat", "127.0.0.1:1", 60s, "no engine is running for this session"},
      {"other machine", "192.0.2.7:8080", 0s,
       "no engine is running for this session: address \"192.0.2.7:8080\" is not on the loopback interface"},
      {"name", "example.com:80", 0s,
       "no engine is running for this session: address \"example.com:80\" is not on the loopback interface"},
      {"all interfaces", "0.0.0.0:80", 0s,
       "no engine is running for this session: address \"0.0.0.0:80\" is not on the loopback interface"},
      {"no port", "127.0.0.1", 0s,
       "no engine is running for this session: address \"127.0.0.1\" is not on the loopback interface"},
      {"lookalike", "127.0.0.1.example.com:80", 0s,
       "no engine is running for this session: address \"127.0.0.1.example.com:80\" is not on the loopback "
       "interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestro::testing::TempDir dir;
    // Without an address no file is written at all, which is a different case from a lock whose
    // address is empty.
    if (c.addr) WriteLock(dir.path(), *c.addr, "tok", c.age);
    auto client = Client::Attach(dir.str());
    ASSERT_FALSE(client);
    EXPECT_TRUE(Is(client.error(), kErrNoEngine));
    EXPECT_EQ(client.error().Message(), c.want);
  }
}

TEST(ClientAttach, AcceptsLoopbackAddresses) {
  for (std::string addr : {"127.0.0.1:4000", "127.8.9.10:1", "localhost:4000", "LocalHost:4000", "[::1]:4000"}) {
    SCOPED_TRACE(addr);
    kestro::testing::TempDir dir;
    WriteLock(dir.path(), addr, "secret");
    auto client = Client::Attach(dir.str());
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(client->Base(), "http://" + addr);
    EXPECT_EQ(client->PID(), 4242);
    // The token goes after the "#", and browsers do not send that part of a URL to the server.
    EXPECT_EQ(client->WebURL(), "http://" + addr + "/#token=secret");
  }
}

TEST(ClientAttach, DeadOwnerWithinTheHeartbeatWindow) {
  kestro::testing::TempDir dir;
  // The heartbeat is fresh, so the lock still looks like that of a living owner and Attach
  // succeeds without connecting. That the owner is gone comes out with the first request.
  WriteLock(dir.path(), ClosedAddress());
  auto client = Client::Attach(dir.str());
  ASSERT_TRUE(client) << client.error().Message();

  auto state = client->State(Context::Background());
  ASSERT_FALSE(state);
  EXPECT_TRUE(Is(state.error(), kErrNoEngine));
  EXPECT_TRUE(state.error().Message().starts_with("no engine is running for this session: "))
      << state.error().Message();
  auto stop = client->Stop(Context::Background());
  ASSERT_FALSE(stop);
  EXPECT_TRUE(Is(stop.error(), kErrNoEngine));

  auto stream = client->Stream(Context::Background(), 0, nullptr, nullptr);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(Is(stream.error(), kErrNoEngine));

  // A stream whose context has ended does not report the failure.
  auto [done, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the same dead address that gave an error above now gives
  // success.
  cancel();
  EXPECT_TRUE(client->Stream(done, 0, nullptr, nullptr));
}

TEST(ClientWaitReady, GivesUpAtTheLimitOrWithTheContext) {
  kestro::testing::TempDir dir;
  // There is no lock file at all here, while the next call finds one whose address refuses
  // connections. Both are retried until the limit and end with the same message.
  auto none = Client::WaitReady(Context::Background(), dir.str(), 250ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the engine did not become ready within 250ms");

  WriteLock(dir.path(), ClosedAddress());
  auto dead = Client::WaitReady(Context::Background(), dir.str(), 300ms);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Message(), "the engine did not become ready within 300ms");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // With a limit of one hour, only the cancelled context can end this call soon.
  auto cancelled = Client::WaitReady(ctx, dir.str(), 1h);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCancellation(cancelled.error())) << cancelled.error().Message();
}

// ---- answers of a scripted HTTP server

class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding comes before the thread starts, so the port is known here and can go into the lock
    // file.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // Written only once the server runs, so a client that attaches can connect at once.
    WriteLock(dir_.path(), "127.0.0.1:" + std::to_string(port_), "tok");
    auto client = Client::Attach(dir_.str());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(*client);
  }
  void TearDown() override {
    client_.reset();  // closes its kept-alive connections, so stop() need not wait for them
    {
      // Set under mu_, the mutex that a held stream waits with, so the change cannot slip in
      // between its check and its wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Records the request and answers with the status and body.
  void Answer(const std::string& method, const std::string& path, int status, std::string body,
              std::string content_type) {
    // Everything is captured by value, because the handler is kept by the server and runs long
    // after this call has returned.
    auto handler = [=, this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on threads of the server while the test reads the list, hence the lock.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      res.status = status;
      res.set_content(body, content_type);
    };
    if (method == "GET") server_.Get(path, handler);
    else server_.Post(path, handler);
  }

  // How a scripted stream ends after its frames.
  enum class End { kDone, kHold, kCut };

  // Streams the frames, then ends the body, waits until the server stops,
  // or drops the connection without the final chunk.
  void StreamFrames(std::vector<std::string> frames, End end) {
    server_.Get("/api/stream", [=, this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // The provider is called again and again and stored as a copyable function, so its position
      // lives in shared memory, not in a local variable.
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [=, this](size_t, httplib::DataSink& sink) {
        // Hands out one frame per call, each as a chunk of its own.
        if (*next < frames.size()) {
          const std::string& frame = frames[(*next)++];
          return sink.write(frame.data(), frame.size());
        }
        // Returning false makes httplib give up the response without the final chunk, so the
        // client sees a body that was cut off.
        if (end == End::kCut) return false;
        // Returning true without writing makes httplib ask again, so the stream stays open and
        // silent. Once stopping_ is set the wait returns false and the response ends.
        if (end == End::kHold) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, 50ms, [this] { return stopping_; });
          return !stopping_;
        }
        // Writes the final chunk, which makes this a regular end of the body.
        sink.done();
        return true;
      });
    });
  }

  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  kestro::testing::TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<Client> client_;
  // Guards requests_ and stopping_, which both the test thread and the server's threads use.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<httplib::Request> requests_;
};

TEST_F(ScriptedServerTest, ErrorAnswersBecomeTheirTextOrTheStatusLine) {
  // The message in the "error" field is used as it is; the newline after the JSON must not get in
  // the way.
  Answer("POST", "/api/prompt", 409, R"({"error":"too many queued prompts"})" "\n", "application/json");
  Answer("POST", "/api/note", 502, "<html>bad gateway</html>", "text/html");
  Answer("POST", "/api/stop", 500, R"({"error":""})", "application/json");
  // The client has no phrase for this code and reports the bare number, and the plain text of the
  // body is not used.
  Answer("POST", "/api/resume", 418, "short and stout", "text/plain");
  Answer("POST", "/api/shutdown", 404, R"({"message":"elsewhere"})", "application/json");
  Answer("GET", "/api/state", 200, "not json", "text/plain");
  const Context ctx;

  auto prompt = client_->Prompt(ctx, "hi", {"/tmp/a.png"});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().Message(), "too many queued prompts");
  EXPECT_FALSE(Is(prompt.error(), kErrNoEngine));

  struct Case {
    std::string name;
    Status got;
    std::string want;
  };
  // The calls are made while the list is being built, and a braced list is evaluated from left to
  // right. The checks on the recorded requests below rely on that order.
  const std::vector<Case> cases = {
      {"html", client_->Note(ctx, "n"), "502 Bad Gateway"},
      {"empty error", client_->Stop(ctx), "500 Internal Server Error"},
      {"unknown code", client_->Resume(ctx), "418"},
      {"other JSON", client_->Shutdown(ctx), "404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
    EXPECT_FALSE(Is(c.got.error(), kErrNoEngine));
  }

  // A 2xx answer that is not JSON is the decoder's error.
  auto state = client_->State(ctx);
  ASSERT_FALSE(state);
  EXPECT_FALSE(Is(state.error(), kErrNoEngine));

  // Every request carried the token; a body is JSON and says so.
  auto requests = Requests();
  // One prompt, four calls from the table and one state request.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& req : requests) {
    SCOPED_TRACE(req.path);
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok");
    bool has_body = req.path == "/api/prompt" || req.path == "/api/note";
    EXPECT_EQ(req.get_header_value("Content-Type"), has_body ? "application/json" : "");
  }
  EXPECT_EQ(requests[0].body, R"({"text":"hi","attachments":["/tmp/a.png"]})");
  EXPECT_EQ(requests[1].body, R"({"text":"n"})");
}

TEST_F(ScriptedServerTest, StreamDeliversFramesInOrderUntilTheEnd) {
  // Just three of these frames count. The ping is a comment, "other" is an unknown event name, two
  // carry data that does not decode, and the last has no event name; all of them are skipped
  // without ending the stream. The frame with CRLF line ends spreads its JSON over two data lines,
  // which are joined before parsing.
  StreamFrames(
      {
          ": ping\n\n",
          "event: live\ndata: {\"kind\":\"text\",\"text\":\"Hel\",\"tokens\":{},\"at\":\"2026-01-02T03:04:05.5+01:00\"}\n\n",
          "id: 3\nevent: event\ndata: {\"seq\":3,\"time\":\"2026-01-02T02:04:05Z\",\"kind\":\"note\",\"text\":\"x\"}\n\n",
          "event: other\ndata: {}\n\n",
          "event: live\ndata: not json\n\n",
          "event: event\ndata: {\"seq\":\"four\"}\n\n",
          "event: live\r\ndata: {\"kind\":\"text\",\r\ndata: \"text\":\"lo\"}\r\n\r\n",
          "data: {\"kind\":\"text\"}\n\n",
      },
      End::kDone);
  Collector got;
  auto st = client_->Stream(Context::Background(), 2, got.OnEvent(), got.OnLive());
  // Even a regular end of the body is an error, because the caller did not ask for it.
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoEngine));
  EXPECT_EQ(st.error().Message(), "no engine is running for this session: the engine closed the stream");

  auto lives = got.Lives();
  ASSERT_EQ(lives.size(), 2u);
  EXPECT_EQ(lives[0].Text, "Hel");
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC, which is 1767319445 seconds after the epoch and the
  // half second added here.
  EXPECT_EQ(lives[0].At, std::chrono::system_clock::time_point(std::chrono::seconds(1767319445)) + 500ms);
  EXPECT_EQ(lives[1].Text, "lo");
  auto events = got.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Seq, 3);
  EXPECT_EQ(events[0].Text, "x");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The position given to Stream goes out as the "since" parameter.
  EXPECT_EQ(requests[0].get_param_value("since"), "2");
  EXPECT_EQ(requests[0].get_header_value("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer tok");

  // Absent callbacks are allowed.
  EXPECT_TRUE(Is(client_->Stream(Context::Background(), 0, nullptr, nullptr).error(), kErrNoEngine));
}

TEST_F(ScriptedServerTest, CancellingAWaitingStreamIsSuccess) {
  StreamFrames({"event: live\ndata: {\"kind\":\"state\",\"state\":\"idle\"}\n\n"}, End::kHold);
  Collector got;
  StreamRun run(*client_, 0, got);
  // Waiting for the first frame makes sure that the cancel hits an open stream and not one still
  // connecting.
  got.Until([](const auto&, const auto& lives) { return !lives.empty(); });
  EXPECT_TRUE(run.Cancel());
  EXPECT_EQ(got.Lives()[0].State, engine::kStateIdle);
}

TEST_F(ScriptedServerTest, CutStreamIsAnEngineFailure) {
  StreamFrames({"event: live\ndata: {\"kind\":\"text\",\"text\":\"a\"}\n\n"}, End::kCut);
  Collector got;
  auto st = client_->Stream(Context::Background(), 0, got.OnEvent(), got.OnLive());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoEngine));
  // The error is of the same kind as after a regular end, but the text must differ, so that a
  // broken connection can be told from a closed one.
  EXPECT_NE(st.error().Message(), "no engine is running for this session: the engine closed the stream");
  EXPECT_EQ(got.Lives().size(), 1u);
}

TEST_F(ScriptedServerTest, RefusedStreamNamesTheStatus) {
  // The body has an error text, yet a refused stream is reported by its status line, unlike the
  // other requests, which show that text.
  Answer("GET", "/api/stream", 401, R"({"error":"missing or wrong token"})", "application/json");
  auto st = client_->Stream(Context::Background(), 0, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stream refused: 401 Unauthorized");
}

// ---- against the control server

class ClientServerTest : public ::testing::Test {
 protected:
  // The order matters: the engine has to exist before it can be served, and WaitReady succeeds
  // only once the lock in dir_ leads to a server that answers.
  void SetUp() override {
    fs::create_directories(home_.path() / "work");
    engine::Options o;
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = "s1";
    o.Role = session::kRoleService;
    o.Model = model_;
    auto eng = engine::Engine::New(o);
    ASSERT_TRUE(eng) << eng.error().Message();
    engine_ = *eng;
    engine_->Start();
    auto server = Server::Serve(engine_, Options{.Version = "0.1.1"});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    dir_ = engine_->Store()->Dir();
    auto client = Client::WaitReady(Context::Background(), dir_, 10s);
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(*client);
  }
  void TearDown() override {
    // Comes first because a test may end with the model still held. The checks below are needed
    // because TearDown also runs after a SetUp that failed halfway.
    model_->Release();
    if (server_) server_->Close();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  static bool HasEvent(const std::vector<session::Event>& events, std::string_view kind, std::string_view state) {
    for (const auto& e : events) {
      if (e.Kind == kind && e.State == state) return true;
    }
    return false;
  }

  kestro::testing::TempDir home_;
  std::shared_ptr<testing::HeldModel> model_ = std::make_shared<testing::HeldModel>(
      "answer", true, llm::Usage{.PromptTokens = 100, .CompletionTokens = 7, .TotalTokens = 107});
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Server> server_;
  std::string dir_;
  std::optional<Client> client_;
};

TEST_F(ClientServerTest, DrivesTheEngine) {
  const Context ctx;
  EXPECT_EQ(client_->Base(), "http://" + server_->Addr());
  // The server runs inside the test program, so the owner named in the lock is this process.
  EXPECT_EQ(client_->PID(), static_cast<int64_t>(::getpid()));
  EXPECT_EQ(client_->WebURL(), client_->Base() + "/#token=" + server_->Token());

  auto state = client_->State(ctx);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Session, "s1");
  EXPECT_EQ(state->State, engine::kStateIdle);
  EXPECT_EQ(state->Version, "0.1.1");
  EXPECT_EQ(state->Role, session::kRoleService);
  // The session starts with one event already in its log, the system one that the stream delivers
  // first below.
  EXPECT_EQ(state->LastSeq, 1);

  // Follow the stream, then prompt once it is open.
  Collector got;
  // Starting from 0 also brings the events that were logged before the stream was opened.
  StreamRun run(*client_, 0, got);
  got.Until([](const auto& events, const auto&) { return !events.empty(); });
  EXPECT_EQ(got.Events()[0].Kind, session::kKindSystem);

  ASSERT_TRUE(client_->Prompt(ctx, "hello"));
  // The logged event and the live text arrive through different callbacks, so each gets a wait of
  // its own. A predicate looks at all that was collected so far, so it does not matter which came
  // first.
  got.Until([](const auto& events, const auto&) { return HasEvent(events, session::kKindTurn, "end"); });
  got.Until([](const auto&, const auto& lives) {
    for (const auto& l : lives) {
      if (l.Kind == engine::kLiveText && l.Text == "answer 1") return true;
    }
    return false;
  });
  std::optional<session::Event> answer;
  for (const auto& e : got.Events()) {
    if (e.Kind == session::kKindMessage && e.Message && e.Message->Role == llm::kRoleAssistant) answer = e;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Message->Text(), "answer 1");
  // Events arrive in order, each once.
  auto streamed = got.Events();
  // Sequence numbers start at 1, so a gap, a repeat or a swap shows at the first index where it
  // happens.
  for (size_t i = 0; i < streamed.size(); ++i) EXPECT_EQ(streamed[i].Seq, static_cast<int64_t>(i + 1));

  // The number is the last event already known, so asking from 1 starts with 2. A position past
  // the end gives an empty list and no error.
  auto events = client_->Events(ctx, 1);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().Seq, 2);
  auto none = client_->Events(ctx, 1000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto help = client_->Command(ctx, "/help");
  ASSERT_TRUE(help) << help.error().Message();
  EXPECT_TRUE(help->Handled);
  EXPECT_FALSE(help->Reply.empty());
  // Text that is not a command is no failure; the answer just says that it was not handled.
  auto plain = client_->Command(ctx, "not a command");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Handled);

  ASSERT_TRUE(client_->Note(ctx, "the build is green"));
  // The first note in the list decides, and the text is expected in the bracketed form in which it
  // is logged.
  got.Until([](const auto& events, const auto&) {
    for (const auto& e : events) {
      if (e.Kind == session::kKindNote) return e.Text == "[info: the build is green]";
    }
    return false;
  });

  // Blanks alone count as empty, and the server's own message reaches the caller.
  auto empty = client_->Prompt(ctx, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the prompt is empty");
  auto empty_note = client_->Note(ctx, "");
  ASSERT_FALSE(empty_note);
  EXPECT_EQ(empty_note.error().Message(), "the note is empty");

  EXPECT_TRUE(client_->Stop(ctx));
  EXPECT_TRUE(client_->Resume(ctx));
  EXPECT_TRUE(run.Cancel());
}

TEST_F(ClientServerTest, QueueRefusalAndStopReachTheClient) {
  const Context ctx;
  model_->Hold();
  ASSERT_TRUE(client_->Prompt(ctx, "first"));
  // Waits until the first prompt has reached the model, so that the ones sent next have to queue
  // behind it.
  model_->WaitSends(1);
  Status last = Ok();
  // Stops at the first refusal. The bound of 100 keeps the loop finite and only has to exceed the
  // length of the queue, whose exact size is not checked.
  for (int i = 0; i < 100 && last; ++i) last = client_->Prompt(ctx, "more " + std::to_string(i));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "too many queued prompts");

  // The model has not been released at this point, so the engine can become idle only because Stop
  // breaks off the running turn and the queue does not start another. WaitIdle is needed as the
  // answer to Stop may come before the turn has ended.
  ASSERT_TRUE(client_->Stop(ctx));
  ASSERT_TRUE(engine_->WaitIdle(ctx));
  auto state = client_->State(ctx);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, engine::kStateIdle);
}

TEST_F(ClientServerTest, ServerCloseEndsTheStream) {
  Collector got;
  StreamRun run(*client_, 0, got);
  // Makes sure the stream is open before the server closes, so that the error comes from its end
  // and not from a failed connection.
  got.Until([](const auto& events, const auto&) { return !events.empty(); });
  server_->Close();
  // Joins without cancelling: the stream has to end by itself, and since the caller did not end
  // it, it counts as a failure.
  auto st = run.Join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoEngine)) << st.error().Message();

  auto state = client_->State(Context::Background());
  ASSERT_FALSE(state);
  EXPECT_TRUE(Is(state.error(), kErrNoEngine));
}

TEST_F(ClientServerTest, WrongTokenIsRefused) {
  kestro::testing::TempDir other;
  // The lock leads to the running server but holds a token of its own. Attach takes it as it is,
  // and only the requests are refused.
  WriteLock(other.path(), server_->Addr(), std::string(48, '0'));
  auto client = Client::Attach(other.str());
  ASSERT_TRUE(client);
  auto state = client->State(Context::Background());
  ASSERT_FALSE(state);
  // A plain request shows the error text from the server's answer, while the stream below shows
  // the status line.
  EXPECT_EQ(state.error().Message(), "missing or wrong token");
  auto st = client->Stream(Context::Background(), 0, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stream refused: 401 Unauthorized");
}

}  // namespace
}  // namespace kestro::control
