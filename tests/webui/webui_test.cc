// The web page as the control server serves it: real loopback HTTP against
// a control server whose UI is webui::Handler, with an engine that never
// needs its model.
#include "webui/webui.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/raw_http.h"
#include "control/server.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "support/testutil.h"
#include "webui/assets.h"

namespace kestro::webui {
namespace {

namespace fs = std::filesystem;
using control::testing::Exchange;
using control::testing::RawResponse;
using control::testing::Request;

// The page's tests send no prompt; a call would be a fault of the test.
class UnusedModel final : public engine::Model {
 public:
  Result<provider::Built> Build(const provider::Request&) override { return Failf("no model in webui tests"); }
  std::string Format() const override { return "none"; }
  Result<provider::Response> Send(const Context&, const provider::Built&, const provider::DeltaCallback&) override {
    return Failf("no model in webui tests");
  }
};

class WebUITest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later members null or zero. The
  // engine has to exist and be started first, because the server is built around it.
  void SetUp() override {
    fs::create_directories(home_.path() / "work");
    engine::Options o;
    // Home and workspace both lie inside the temporary directory, so each test starts with an
    // empty state of its own.
    o.Home.Root = home_.str();
    o.Workspace = (home_.path() / "work").string();
    o.SessionID = "web";
    o.Model = std::make_shared<UnusedModel>();
    auto eng = engine::Engine::New(std::move(o));
    ASSERT_TRUE(eng.has_value()) << eng.error().Message();
    eng_ = *eng;
    eng_->Start();
    control::Options opts;
    opts.Version = "9.9.9";
    opts.UI = Handler();
    auto server = control::Server::Serve(eng_, std::move(opts));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    // The options name no port, so the requests must use the one the server reports.
    port_ = server_->Port();
  }

  // Runs even when SetUp stopped at a failed ASSERT, hence the null checks. The server goes first
  // because it was given the engine and could still be answering requests with it.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    if (eng_) (void)eng_->Close();
  }

  RawResponse Send(const std::string& method, const std::string& target, std::vector<std::string> headers = {}) {
    return Exchange(port_, Request(method, target, port_, "", "", headers));
  }

  // Reads the file from the source tree at run time, so comparing it with a response also shows a
  // binary built from older assets.
  static std::string Asset(const std::string& name) {
    return kestro::testing::ReadFile(kestro::testing::SourceDir() / "src/webui/assets" / name);
  }

  // The policy is compared as a whole string, so adding, dropping or reordering a directive in the
  // handler fails here and must be repeated in this text.
  static void ExpectPageHeaders(const RawResponse& r) {
    EXPECT_EQ(r.Header("cache-control"), "no-cache");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.Header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the engine
  // and server that work inside it.
  kestro::testing::TempDir home_;
  std::shared_ptr<engine::Engine> eng_;
  std::unique_ptr<control::Server> server_;
  int port_ = 0;
};

TEST_F(WebUITest, ServesTheEmbeddedFilesWithTheirTypesAndPolicy) {
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  // "/" and "/index.html" give the same file, and a query such as "?v=2" plays no part in choosing
  // it.
  const std::vector<Case> cases = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
      {"/app.js?v=2", "app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawResponse r = Send("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.type);
    // The binary carries the files as they are in the source tree.
    EXPECT_EQ(r.body, Asset(c.file));
    ExpectPageHeaders(r);
    EXPECT_FALSE(r.Header("etag").empty());
  }
}

// The length must be that of the full file even though no body follows, as HTTP allows for HEAD.
TEST_F(WebUITest, HeadAnswersLikeGetWithoutTheBody) {
  RawResponse r = Send("HEAD", "/app.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.Header("content-length"), std::to_string(Asset("app.css").size()));
  EXPECT_TRUE(r.body.empty());
  ExpectPageHeaders(r);
}

TEST_F(WebUITest, OtherPathsAndMethodsAreRefusedWithTheSameHeaders) {
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // The path is judged before the method: POST to "/" is 405 because the page exists, while POST
  // to "/api/state" is 404. Paths must match exactly, so a trailing slash or a missing letter is
  // also 404.
  const std::vector<Case> cases = {
      {"GET", "/favicon.ico", 404},
      {"GET", "/assets/app.js", 404},
      {"GET", "/app.js/", 404},
      {"GET", "/../app.js", 404},
      {"GET", "/%2e%2e/src/webui/webui.cc", 404},
      {"GET", "/index.htm", 404},
      {"GET", "/api/prompt", 404},   // an API path with another method is the page's, and not found
      {"POST", "/api/state", 404},
      {"DELETE", "/api/blob/abc", 404},
      {"POST", "/", 405},
      {"PUT", "/app.js", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawResponse r = Send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.status == 404 ? "not found\n" : "method not allowed\n");
    // HTTP requires a 405 to list the methods that do work.
    if (c.status == 405) {
      EXPECT_EQ(r.Header("allow"), "GET, HEAD");
    }
    ExpectPageHeaders(r);
  }
}

// The tag from the first answer is sent back in If-None-Match, and a match gives 304. The page
// headers are expected on that answer too, although it has no body.
TEST_F(WebUITest, AnUnchangedFileIsRevalidatedWithoutItsBody) {
  RawResponse first = Send("GET", "/app.js");
  ASSERT_EQ(first.status, 200);
  std::string tag = first.Header("etag");
  RawResponse again = Send("GET", "/app.js", {"If-None-Match: " + tag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  ExpectPageHeaders(again);
  // Each file has its own tag: a stale one gets the whole file.
  RawResponse other = Send("GET", "/app.css", {"If-None-Match: " + tag});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, Asset("app.css"));
}

TEST_F(WebUITest, AForeignHostGetsNoPage) {
  // Written by hand so that Host names another machine while the connection still goes to the
  // loopback port. The port in Host is the right one, so only the name can cause the 403.
  RawResponse r = Exchange(port_, "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("<html"), std::string::npos);
}

// What the page relies on to keep the policy strict and the token private.
TEST(WebUIAssets, ThePageNeedsNoInlineCodeNoOutsideResourcesAndNoMarkupFromText) {
  std::string html, js, css;
  for (const Asset& a : Assets()) {
    if (a.Name == "index.html") html = a.Body;
    if (a.Name == "app.js") js = a.Body;
    if (a.Name == "app.css") css = a.Body;
  }
  // Searching an empty string finds nothing, so a renamed or absent asset would let the "not
  // found" checks below pass without testing anything. These stop the test first.
  ASSERT_FALSE(html.empty());
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  for (const std::string* text : {&html, &js, &css}) {
    EXPECT_EQ(text->find("http://"), std::string::npos);
    EXPECT_EQ(text->find("//cdn"), std::string::npos);
  }
  // The policy's style-src has no 'unsafe-inline', so a browser would ignore inline styles; they
  // belong in app.css.
  EXPECT_EQ(html.find("style="), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // This is a plain text search, so visible wording fails too: a space followed by "on" or "only"
  // is enough.
  EXPECT_EQ(html.find(" on"), std::string::npos);  // no inline event handlers
  EXPECT_NE(html.find("<script src=\"app.js\""), std::string::npos);
  // Also plain text, so even a comment in app.js must not contain these words. The first four turn
  // strings into markup, EventSource cannot set request headers, and the policy blocks style
  // attributes set as text as well as eval.
  for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "EventSource",
                             "setAttribute(\"style\"", "eval("}) {
    EXPECT_EQ(js.find(banned), std::string::npos) << banned;
  }
}

}  // namespace
}  // namespace kestro::webui
