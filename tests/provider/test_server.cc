/*
 * Serves scripted POST answers over a real local socket. Start binds before the serving thread
 * begins, so the port is known and requests are accepted once it returns. Handlers wait through
 * WaitStopping, whose flag under mu_ lets the destructor wake them before it stops the server and
 * joins the thread.
 */
#include "provider/test_server.h"

#include <memory>

namespace kestro::testing {

TestServer::TestServer() = default;

TestServer::~TestServer() {
  {
    // Set under the lock, so a handler between testing the flag and going to sleep cannot miss the
    // wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool TestServer::WaitStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestServer::PostStream(const std::string& path, Script script) {
  auto shared = std::make_shared<const Script>(std::move(script));
  server_.Post(path, [this, shared](const httplib::Request&, httplib::Response& res) {
    res.status = shared->status;
    for (const auto& [name, value] : shared->headers) res.set_header(name, value);
    // Counts the chunks sent for this request alone, so each request replays the script from its
    // first chunk.
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream", [this, shared, next](size_t, httplib::DataSink& sink) {
      if (*next < shared->chunks.size()) {
        // Returning false aborts the response instead of ending its body properly.
        if (*next > 0 && WaitStopping(shared->gap)) return false;
        const std::string& chunk = shared->chunks[(*next)++];
        return sink.write(chunk.data(), chunk.size());
      }
      if (shared->hold_after.count() > 0 && WaitStopping(shared->hold_after)) return false;
      sink.done();
      return true;
    });
  });
}

void TestServer::PostDelayed(const std::string& path, std::chrono::milliseconds delay, int status, std::string body) {
  server_.Post(path, [this, delay, status, body](const httplib::Request&, httplib::Response& res) {
    WaitStopping(delay);
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

}  // namespace kestro::testing
