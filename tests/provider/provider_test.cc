#include "provider/provider.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "provider/test_server.h"
#include "sseutil/sse.h"

namespace kestro::provider {
namespace {

using std::chrono::milliseconds;
using testing::TestServer;

Settings keyed() {
  Settings s;
  s.APIKey = "k";
  return s;
}

Settings withProvider(std::string provider) {
  Settings s;
  s.Provider = std::move(provider);
  return s;
}

Request bodyRequest() {
  Request r;
  r.Model = "body";
  return r;
}

// A wire format for tests: every event's data is answer text, "[DONE]" ends
// the answer, an event named "error" is an error reported by the server.
class LineAdapter : public Adapter {
 public:
  explicit LineAdapter(std::string url) : url_(std::move(url)) {}

  Result<Built> Build(const Request& request) const override {
    Built b;
    b.URL = url_;
    b.Header = authHeaders("openai", keyed());
    b.Body = request.Model;
    b.Format = "test";
    return b;
  }
  std::string Format() const override { return "test"; }

  Result<Response> ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const override {
    sseutil::Reader reader(body);
    std::string text;
    for (;;) {
      auto ev = reader.Next();
      if (!ev) return Fail(ev.error());
      if (!*ev || (*ev)->Data == "[DONE]") break;
      if ((*ev)->Name == "error") return Fail(classifyHTTP(0, nullptr, (*ev)->Data));
      on_delta(Delta{kDeltaText, (*ev)->Data});
      text += (*ev)->Data;
    }
    Response r;
    r.Message.Role = llm::kRoleAssistant;
    llm::Part part;
    part.Type = llm::kPartText;
    part.Text = text;
    r.Message.Parts.push_back(part);
    r.Message.PartsPresent = true;
    return r;
  }

 private:
  std::string url_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Sends a request to path with the given stall time-out.
  Result<Response> Send(const std::string& path, milliseconds stall, std::vector<std::string>* deltas = nullptr,
                        const Context& ctx = Context::Background()) {
    Client client(std::make_unique<LineAdapter>(server_.URL(path)), stall);
    auto built = client.adapter().Build(bodyRequest());
    EXPECT_TRUE(built.has_value());
    return client.Send(ctx, *built, [deltas](const Delta& d) {
      if (deltas != nullptr) deltas->push_back(d.Text);
    });
  }

  static ErrorInfo Info(const Result<Response>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return ErrorInfo{};
    const auto* info = As<ErrorInfo>(r.error());
    EXPECT_NE(info, nullptr) << r.error().Message();
    return info != nullptr ? *info : ErrorInfo{};
  }

  TestServer server_;
};

TEST_F(ClientTest, StreamGoesThroughAdapter) {
  server_.PostStream("/s", TestServer::Chunks({"data: Hel", "lo\n\n", ": keep-alive\n\ndata: world\r\n\r\n",
                                               "data: [DONE]\n\n"},
                                              milliseconds(20)));
  server_.Start();
  std::vector<std::string> deltas;
  auto r = Send("/s", milliseconds(5000), &deltas);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Message.Text(), "Helloworld");
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", "world"}));
}

TEST_F(ClientTest, RequestCarriesHeadersAndBody) {
  std::string seen;
  server_.server().Post("/echo", [&seen](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Authorization") + "|" + req.get_header_value("Content-Type") + "|" +
           req.get_header_value("Accept") + "|" + req.get_header_value("Expect") + "|" + req.body;
    res.set_content("data: ok\n\n", "text/event-stream");
  });
  server_.Start();
  auto r = Send("/echo", milliseconds(5000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(seen, "Bearer k|application/json|text/event-stream||body");
}

TEST_F(ClientTest, ErrorInsideStreamPassesUnchanged) {
  server_.PostStream("/s", TestServer::Chunks({"data: a\n\n", "event: error\ndata: Rate limit exceeded\n\n"}));
  server_.Start();
  auto info = Info(Send("/s", milliseconds(5000)));
  EXPECT_EQ(info.Kind, ErrKind::kRateLimit);
  EXPECT_EQ(info.Message, "Rate limit exceeded");
}

TEST_F(ClientTest, ErrorStatusesAreClassified) {
  struct Case {
    std::string path;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    ErrKind want;
    std::chrono::seconds retry_after{0};
    std::string message = "";  // "" = the body
  };
  const std::vector<Case> cases = {
      {"/ctx", 400, {}, "{\"error\":{\"message\":\"prompt is too long\"}}", ErrKind::kContextLimit},
      {"/big", 413, {}, "prompt is too long", ErrKind::kTooLarge},
      {"/rate", 429, {{"Retry-After", "7"}}, "slow down", ErrKind::kRateLimit, std::chrono::seconds(7)},
      {"/date", 429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "slow down", ErrKind::kRateLimit},
      // Saturates instead of overflowing: the engine turns it into a pause.
      {"/forever", 429, {{"Retry-After", "99999999999999999999"}}, "slow down", ErrKind::kRateLimit,
       std::chrono::seconds(1'000'000'000)},
      {"/rl500", 500, {}, "upstream rate limit", ErrKind::kRateLimit},
      {"/auth", 403, {}, "the context window is not yours", ErrKind::kAuth},
      {"/redirect", 302, {{"Location", "/target"}}, "moved", ErrKind::kOther, {},
       "redirects are not followed; the server pointed to \"/target\""},
      {"/moved", 301, {{"Location", "https://user:pw@elsewhere.example/v1/chat?key=secret"}}, "gone", ErrKind::kOther, {},
       "redirects are not followed; the server pointed to \"https://elsewhere.example/v1/chat\""},
      {"/nowhere", 307, {}, "over there", ErrKind::kOther, {}, "redirects are not followed; the answer named no location"},
      {"/unavailable", 503, {}, "unavailable", ErrKind::kServer},
      {"/missing", 404, {}, "no such model", ErrKind::kBadRequest},
  };
  for (const auto& c : cases) {
    auto script = TestServer::Chunks({c.body}, {}, {}, c.status);
    script.headers = c.headers;
    server_.PostStream(c.path, script);
  }
  std::atomic<int> target_hits = 0;
  server_.server().Post("/target", [&](const httplib::Request&, httplib::Response& res) {
    target_hits++;
    res.set_content("data: followed\n\n", "text/event-stream");
  });
  server_.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send(c.path, milliseconds(5000));
    auto info = Info(r);
    EXPECT_EQ(KindName(info.Kind), KindName(c.want));
    EXPECT_EQ(info.Status, c.status);
    EXPECT_EQ(info.Message, c.message.empty() ? c.body : c.message);
    EXPECT_EQ(info.RetryAfter, c.retry_after);
    if (!r) {
      EXPECT_EQ(r.error().Message(), info.Text());
    }
  }
  EXPECT_EQ(target_hits.load(), 0);
}

TEST_F(ClientTest, HugeErrorBodyIsCut) {
  server_.PostStream("/huge", TestServer::Chunks({std::string(3 << 20, 'e')}, {}, {}, 500));
  server_.Start();
  auto info = Info(Send("/huge", milliseconds(5000)));
  EXPECT_EQ(info.Kind, ErrKind::kServer);
  EXPECT_EQ(info.Message, std::string(2000, 'e') + "…");
}

TEST_F(ClientTest, SilenceAfterHeadersStalls) {
  server_.PostStream("/quiet", TestServer::Chunks({"data: partial\n"}, {}, milliseconds(10000)));
  server_.Start();
  auto r = Send("/quiet", milliseconds(300));
  auto info = Info(r);
  EXPECT_EQ(info.Kind, ErrKind::kStalled);
  EXPECT_EQ(r.error().Message(), "provider error (stalled): no data received for 300ms");
  EXPECT_FALSE(IsCancellation(r.error()));
}

TEST_F(ClientTest, CommentsKeepTheStreamAlive) {
  std::vector<std::string> chunks(8, ": ping\n");
  chunks.push_back("data: alive\n\n");
  server_.PostStream("/pings", TestServer::Chunks(chunks, milliseconds(100)));
  server_.Start();
  auto r = Send("/pings", milliseconds(300));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Message.Text(), "alive");
}

TEST_F(ClientTest, StalledErrorBodyClassifiesByStatus) {
  // The status already tells what went wrong; a body that then stalls must
  // not turn a refused key into a retried "stalled".
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> chunks;
    ErrKind want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/auth", 401, {"{\"error\":", "\"bad key\"}"}, ErrKind::kAuth, "{\"error\":\"bad key\"}"},
      {"/bad", 400, {"unknown field"}, ErrKind::kBadRequest, "unknown field"},
      {"/ctx", 400, {"prompt is too long"}, ErrKind::kContextLimit, "prompt is too long"},
      {"/gateway", 502, {}, ErrKind::kServer, ""},
  };
  for (const auto& c : cases) {
    server_.PostStream(c.path, TestServer::Chunks(c.chunks, {}, milliseconds(20000), c.status));
  }
  server_.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = Info(Send(c.path, milliseconds(300)));
    EXPECT_EQ(KindName(info.Kind), KindName(c.want));
    EXPECT_EQ(info.Status, c.status);
    EXPECT_EQ(info.Message, c.message);
  }
}

TEST_F(ClientTest, CancelWhileReadingErrorBody) {
  server_.PostStream("/auth", TestServer::Chunks({"bad key"}, {}, milliseconds(20000), 401));
  server_.Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto r = Send("/auth", milliseconds(0), nullptr, ctx);
  EXPECT_EQ(Info(r).Kind, ErrKind::kCanceled);
  EXPECT_TRUE(IsCancellation(r.error()));
}

TEST_F(ClientTest, EndlessLineFailsAsNetworkError) {
  // A server that sends bytes without ever ending a line keeps the stall
  // watchdog quiet; the reader's line limit ends the call instead.
  auto piece = std::make_shared<const std::string>(1 << 20, 'x');
  const size_t pieces = (sseutil::ReaderLimits{}.line_bytes >> 20) + 16;  // ends a run without the limit
  server_.server().Post("/endless", [piece, pieces](const httplib::Request&, httplib::Response& res) {
    auto count = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream", [piece, pieces, count](size_t, httplib::DataSink& sink) {
      size_t n = (*count)++;
      if (n == 0) return sink.write("data: ", 6);
      if (n > pieces) {
        sink.done();
        return true;
      }
      return sink.write(piece->data(), piece->size());
    });
  });
  server_.Start();
  auto r = Send("/endless", milliseconds(30000));
  ASSERT_FALSE(r.has_value()) << "an answer of " << r->Message.Text().size() << " bytes";
  auto info = Info(r);
  EXPECT_EQ(info.Kind, ErrKind::kNetwork);
  EXPECT_TRUE(info.IsRetryable());
  EXPECT_EQ(info.Message, "event stream line longer than 64 MiB");
  EXPECT_TRUE(Is(r.error(), sseutil::kErrTooLong));
}

// The gzip form of "data: " and then n MiB of 'x' without a line feed: an
// error body or a stream line that inflates a hundredfold.
const std::string& gzippedLine(size_t mib) {
  static std::map<size_t, std::string> made;
  auto& out = made[mib];
  if (!out.empty()) return out;
  httplib::detail::gzip_compressor gz;
  auto sink = [&out](const char* data, size_t n) {
    out.append(data, n);
    return true;
  };
  gz.compress("data: ", 6, false, sink);
  const std::string block(1 << 20, 'x');
  for (size_t i = 0; i < mib; i++) gz.compress(block.data(), block.size(), i + 1 == mib, sink);
  return out;
}

// How far the process's peak resident size grew while fn ran, in MiB.
template <class Fn>
long peakGrowthMiB(Fn fn) {
  auto peak = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB
  };
  long before = peak();
  fn();
  return (peak() - before) / 1024;
}

TEST_F(ClientTest, CompressedBodiesAreLimitedAfterInflating) {
  // The limits count inflated bytes, and the transfer inflates no further
  // than the reader has asked for: a small gzip body must not grow into
  // hundreds of MiB held at once.
  constexpr size_t kInflatedMiB = 96;
  struct Case {
    std::string path;
    int status;
    ErrKind want;
    std::string message;
    // The most the peak memory may grow (a stream holds its line up to the
    // 64 MiB limit, so only the error body shows what the transfer holds).
    std::optional<long> max_growth_mib;
  };
  const std::vector<Case> cases = {
      {"/error", 500, ErrKind::kServer, "data: " + std::string(1994, 'x') + "…", 48},
      {"/stream", 200, ErrKind::kNetwork, "event stream line longer than 64 MiB", std::nullopt},
  };
  auto gz = std::make_shared<const std::string>(gzippedLine(kInflatedMiB));
  for (const auto& c : cases) {
    server_.server().Post(c.path, [gz, status = c.status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Content-Encoding", "gzip");
      auto offset = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("application/octet-stream", [gz, offset](size_t, httplib::DataSink& sink) {
        if (*offset == gz->size()) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(64 << 10, gz->size() - *offset);
        *offset += n;
        return sink.write(gz->data() + *offset - n, n);
      });
    });
  }
  server_.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Response> r = Failf("not sent");
    long growth = peakGrowthMiB([&] { r = Send(c.path, milliseconds(30000)); });
    auto info = Info(r);
    EXPECT_EQ(KindName(info.Kind), KindName(c.want));
    EXPECT_EQ(info.Message, c.message);
    if (c.max_growth_mib) {
      EXPECT_LT(growth, *c.max_growth_mib) << "MiB held while reading a " << gz->size() << "-byte body";
    }
  }
}

TEST_F(ClientTest, DocumentInPlaceOfStream) {
  // A successful status with a JSON or HTML body is not an answer. A JSON
  // error object is the server refusing, classified like its code; any
  // other document will come back the same when asked again.
  struct Case {
    std::string path;
    std::string type;
    std::string body;
    ErrKind want;
  };
  const std::string long_json = "{\"choices\":[{\"message\":{\"content\":\"" + std::string(400, 'a') + "\"}}]}";
  const std::vector<Case> cases = {
      {"/quota", "application/json", R"({"error":{"code":429,"message":"quota exhausted","status":"RESOURCE_EXHAUSTED"}})",
       ErrKind::kRateLimit},
      {"/key", "application/json; charset=utf-8", R"({"error":{"code":401,"message":"bad key"}})", ErrKind::kAuth},
      {"/busy", "application/json", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ErrKind::kServer},
      {"/refused", "application/json", R"({"error":{"message":"unknown parameter","code":"bad_param"}})",
       ErrKind::kBadRequest},
      {"/whole", "application/json", long_json, ErrKind::kOther},
      {"/portal", "text/html", "<!DOCTYPE html><html><body>Sign in to the network</body></html>", ErrKind::kOther},
  };
  for (const auto& c : cases) {
    server_.server().Post(c.path, [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, c.type.c_str());
    });
  }
  // A stream under the wrong label is still read as the stream it is.
  server_.server().Post("/mislabelled", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\n\ndata: hel\n\ndata: lo\n\n", "application/json");
  });
  server_.Start();
  auto mislabelled = Send("/mislabelled", milliseconds(5000));
  ASSERT_TRUE(mislabelled.has_value()) << mislabelled.error().Message();
  EXPECT_EQ(mislabelled->Message.Text(), "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = Info(Send(c.path, milliseconds(5000)));
    EXPECT_EQ(KindName(info.Kind), KindName(c.want));
    EXPECT_EQ(info.Status, 200);
    std::string type = c.type.substr(0, c.type.find(';'));
    std::string shown = c.body.size() > 300 ? c.body.substr(0, 300) + "…" : c.body;
    EXPECT_EQ(info.Message, "expected an event stream, got " + type + ": " + shown);
  }
}

TEST_F(ClientTest, CancelWhileWaitingForBytes) {
  server_.PostStream("/hang", TestServer::Chunks({"data: a\n\n"}, {}, milliseconds(20000)));
  server_.Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::string> deltas;
  std::jthread canceller([&deltas, cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Send("/hang", milliseconds(0), &deltas, ctx);
  auto info = Info(r);
  EXPECT_EQ(info.Kind, ErrKind::kCanceled);
  EXPECT_EQ(info.Message, "cancelled");
  EXPECT_TRUE(IsCancellation(r.error()));
  EXPECT_EQ(deltas, std::vector<std::string>{"a"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ClientTest, CancelledBeforeSending) {
  server_.PostStream("/s", TestServer::Chunks({"data: a\n\n"}));
  server_.Start();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Info(Send("/s", milliseconds(1000), nullptr, ctx)).Kind, ErrKind::kCanceled);
}

TEST_F(ClientTest, ConnectionRefusedIsNetwork) {
  std::string url;
  {
    TestServer gone;
    gone.Start();
    url = gone.URL("/v1");
  }
  Client client(std::make_unique<LineAdapter>(url), milliseconds(1000));
  auto r = client.Send(Context::Background(), *client.adapter().Build(Request{}));
  auto info = Info(r);
  EXPECT_EQ(info.Kind, ErrKind::kNetwork);
  EXPECT_TRUE(info.IsRetryable());
  EXPECT_NE(info.Message.find("127.0.0.1"), std::string::npos) << info.Message;
}

TEST_F(ClientTest, ErrorsNeverShowCredentialsOrQuery) {
  std::string port;
  {
    TestServer gone;
    gone.Start();
    port = std::to_string(gone.port());
  }
  Client client(std::make_unique<LineAdapter>("http://user:secret@127.0.0.1:" + port + "/v1?key=secret#secret"),
                milliseconds(1000));
  auto r = client.Send(Context::Background(), *client.adapter().Build(Request{}));
  ASSERT_FALSE(r.has_value());
  for (const Error* e = &r.error(); e != nullptr; e = e->Cause()) {
    EXPECT_EQ(e->Message().find("secret"), std::string::npos) << e->Message();
  }
  EXPECT_NE(r.error().Message().find("http://127.0.0.1:" + port + "/v1"), std::string::npos) << r.error().Message();
}

TEST_F(ClientTest, UnusableURLIsNotRetryable) {
  Client client(std::make_unique<LineAdapter>("ftp://127.0.0.1/x?key=secret"), milliseconds(1000));
  auto info = Info(client.Send(Context::Background(), *client.adapter().Build(Request{})));
  EXPECT_EQ(info.Kind, ErrKind::kOther);
  EXPECT_EQ(info.Message.find("secret"), std::string::npos) << info.Message;
}

TEST_F(ClientTest, SequentialRequestsReuseTheConnection) {
  std::mutex mu;
  std::vector<int> ports;
  server_.server().Post("/s", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("data: x\n\n", "text/event-stream");
  });
  server_.Start();
  Client client(std::make_unique<LineAdapter>(server_.URL("/s")), milliseconds(5000));
  auto built = *client.adapter().Build(Request{});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.Send(Context::Background(), built).has_value());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(ClientTest, ConcurrentSends) {
  server_.PostStream("/s", TestServer::Chunks({"data: one\n\n", "data: two\n\n"}, milliseconds(50)));
  server_.Start();
  Client client(std::make_unique<LineAdapter>(server_.URL("/s")), milliseconds(5000));
  auto built = *client.adapter().Build(Request{});
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        auto r = client.Send(Context::Background(), built);
        if (r && r->Message.Text() == "onetwo") ok++;
      });
    }
  }
  EXPECT_EQ(ok.load(), 4);
}

TEST(NewTest, ConfigurationErrorsAndMissingAdapters) {
  auto bad = Client::New(withProvider("openai"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown provider \"openai\" (use gemini, openai_compatible, anthropic or custom)");
  auto no_base = Client::New(withProvider("openai_compatible"));
  ASSERT_FALSE(no_base.has_value());
  EXPECT_EQ(no_base.error().Message(), "BASE_URL is required for provider openai_compatible");
}

}  // namespace
}  // namespace kestro::provider
