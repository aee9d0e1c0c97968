#include "provider/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "provider/provider.h"
#include "provider/test_server.h"

namespace kestro::provider {
namespace {

using std::chrono::milliseconds;
using testing::TestServer;

TEST(ScrubURLsTest, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://h.example/v1", "http://h.example/v1"},
      {"https://user:secret@h.example:8443/v1?key=secret", "https://h.example:8443/v1"},
      {"post \"http://h.example/p?key=secret#frag\": refused", "post \"http://h.example/p\": refused"},
      {"a https://u@h/x b http://h2/y?q=1 c", "a https://h/x b http://h2/y c"},
      {"http://u:p@ss@h/", "http://h/"},
      {"http://h?x=1", "http://h"},
      {"no url here: ://weird", "no url here: ://weird"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubURLs(c.in), c.want) << c.in;
}

Built post(const std::string& url) {
  Built b;
  b.URL = url;
  b.Header.Set("Content-Type", "application/json");
  b.Body = "{}";
  return b;
}

TEST(TransportTest, ResponseHeaderTimeout) {
  TestServer server;
  server.PostDelayed("/slow", milliseconds(10000), 200, "late");
  server.Start();
  Transport::Options options;
  options.response_header_timeout = milliseconds(300);
  Transport transport(options);
  auto built = post(server.URL("/slow"));
  auto r = transport.Do(Context::Background(), built);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "post " + server.URL("/slow") + ": timeout awaiting response headers");
  EXPECT_EQ(AsError(wrapTransportErr(Context::Background(), r.error(), milliseconds(0))).Kind, ErrKind::kNetwork);
}

TEST(TransportTest, CancelWhileWaitingForHeaders) {
  TestServer server;
  server.PostDelayed("/slow", milliseconds(10000), 200, "late");
  server.Start();
  Transport transport;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto built = post(server.URL("/slow"));
  auto r = transport.Do(ctx, built);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCancellation(r.error())) << r.error().Message();
}

TEST(TransportTest, BodyAndHeaders) {
  TestServer server;
  auto script = TestServer::Chunks({"abc", "def"}, {}, {}, 201);
  script.headers = {{"X-Thing", "value"}};
  server.PostStream("/s", script);
  server.Start();
  Transport transport;
  auto built = post(server.URL("/s"));
  auto r = transport.Do(Context::Background(), built);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Status(), 201);
  ASSERT_NE((*r)->Header().Get("x-thing"), nullptr);
  EXPECT_EQ(*(*r)->Header().Get("x-thing"), "value");
  std::string body;
  char buf[2];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "abcdef");
}

TEST(TransportTest, HeadersWithControlCharactersAreNeverSent) {
  // The settings check refuses these when they load; the transport is the
  // second line, for a header that reaches it some other way.
  struct Case {
    std::string name, value, message;
  };
  const std::vector<Case> cases = {
      {"Authorization", "Bearer sk\n\nGET /smuggled HTTP/1.1\nHost: x",
       "refusing to send header \"Authorization\": its value holds a control character"},
      {"X-Api-Key", "sk\r\nX-From-Env: 3", "refusing to send header \"X-Api-Key\": its value holds a control character"},
      {"X-A\r\nX-B", "v", "refusing to send header \"X-A\\r\\nX-B\": not a valid header name"},
      {"X-Nul", std::string("a\0b", 3), "refusing to send header \"X-Nul\": its value holds a control character"},
  };
  std::atomic<int> requests = 0;
  TestServer server;
  server.server().Post("/s", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content("ok", "text/plain");
  });
  server.server().Get("/smuggled", [&](const httplib::Request&, httplib::Response& res) {
    requests++;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  Transport transport;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Built built = post(server.URL("/s"));
    built.Header.Add(c.name, c.value);
    auto r = transport.Do(Context::Background(), built);
    ASSERT_FALSE(r.has_value());
    ErrorInfo info = AsError(r.error());
    EXPECT_EQ(info.Kind, ErrKind::kOther);
    EXPECT_EQ(info.Message, "post " + server.URL("/s") + ": " + c.message);
  }
  EXPECT_EQ(requests.load(), 0);
  // The same transport still sends a clean request.
  Built clean = post(server.URL("/s"));
  ASSERT_TRUE(transport.Do(Context::Background(), clean).has_value());
  EXPECT_EQ(requests.load(), 1);
}

// Open sockets that would leak into child processes: Unix sockets (libcurl's
// wake-up pair) and TCP connections to the given port (the client side).
std::vector<int> inheritableClientSockets(int server_port) {
  std::vector<int> leaks;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    struct stat st;
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    bool client = addr.ss_family == AF_UNIX;
    len = sizeof addr;
    if (addr.ss_family == AF_INET && getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      client = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == server_port;
    }
    if (client) leaks.push_back(fd);
  }
  closedir(dir);
  return leaks;
}

TEST(TransportTest, SocketsAreCloseOnExec) {
  TestServer server;
  server.PostStream("/s", TestServer::Chunks({"a"}, {}, milliseconds(5000)));
  server.Start();
  Transport transport;
  auto built = post(server.URL("/s"));
  auto r = transport.Do(Context::Background(), built);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(inheritableClientSockets(server.port()), std::vector<int>{});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransportTest, ProxyFromEnvironmentButNeverForLoopback) {
  TestServer proxy;
  std::string proxied_target;
  proxy.server().Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    proxied_target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  TestServer direct;
  direct.PostStream("/d", TestServer::Chunks({"direct"}));
  direct.Start();

  ScopedEnv http_proxy("http_proxy", proxy.URL());
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  Transport transport;

  auto remote = post("http://kestro-test.invalid/v1/chat/completions");
  auto r = transport.Do(Context::Background(), remote);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(proxied_target, "http://kestro-test.invalid/v1/chat/completions");

  proxied_target.clear();
  auto local = post(direct.URL("/d"));
  auto d = transport.Do(Context::Background(), local);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  char buf[16];
  auto n = (*d)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "direct");
  EXPECT_EQ(proxied_target, "");
}

TEST(TransportTest, UserNoProxyIsKept) {
  TestServer proxy;
  int hits = 0;
  proxy.server().Post(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    hits++;
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  ScopedEnv http_proxy("http_proxy", proxy.URL());
  ScopedEnv no_proxy("no_proxy", "kestro-test.invalid");
  Transport transport;
  auto remote = post("http://kestro-test.invalid/v1");
  auto r = transport.Do(Context::Background(), remote);
  EXPECT_FALSE(r.has_value());  // went direct, and the name does not resolve
  EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace kestro::provider
