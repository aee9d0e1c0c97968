// A real HTTP server on 127.0.0.1 for the provider tests: cpp-httplib on a
// free port, serving from its own thread, plus handlers that stream chunks,
// fall silent, or hold a request before answering.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::testing {

class TestServer {
 public:
  // Register routes on server() before Start.
  TestServer();
  // Releases handlers that are holding a connection, then stops and joins.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds to a free port on 127.0.0.1 and serves until destroyed.
  void Start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;

  // Sleeps for d unless the server is shutting down; true when it is.
  bool WaitStopping(std::chrono::milliseconds d);

  // One scripted response: the status, extra headers, then each chunk in
  // turn with `gap` before every chunk after the first, then silence for
  // `hold_after` (cut short by shutdown) before the body ends.
  struct Script {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap{0};
    std::chrono::milliseconds hold_after{0};
  };
  static Script Chunks(std::vector<std::string> chunks, std::chrono::milliseconds gap = {},
                       std::chrono::milliseconds hold_after = {}, int status = 200) {
    Script s;
    s.status = status;
    s.chunks = std::move(chunks);
    s.gap = gap;
    s.hold_after = hold_after;
    return s;
  }
  // Answers POST path with the script, streamed with chunked encoding.
  void PostStream(const std::string& path, Script script);
  // Answers POST path only after `delay` (no headers before then).
  void PostDelayed(const std::string& path, std::chrono::milliseconds delay, int status, std::string body);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace kestro::testing
