// The control server: a small HTTP server on the loopback interface through
// which other processes and the web page drive an engine hosted in this
// process. Its address and a random access token are published in the
// session lock, so a client that can read the session directory can attach.
//
// Every connection is served on its own thread, so open event streams never
// hold up other requests, up to a cap on connections; a request head must
// arrive whole within one deadline and idle connections are closed, so that
// clients without the token cannot wear the owner down (http_server.h). Close
// lets the open streams deliver the events the session holds, then ends
// them, and finishes within about two seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "engine/engine.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kestro::control {

// Serves a request that is not an API route (the web page).
using UIHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Options {
  std::string Version{};      // reported in the state
  UIHandler UI{};             // absent: no page; other paths answer 404
  std::function<void()> OnShutdown{};  // run on a new thread after a client asked to shut down
  // Between the comment frames of a quiet event stream (tests shorten it).
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(15);
  // Connections served at once; more are closed as soon as they arrive. The
  // cap is lowered when the process may not open that many descriptors.
  size_t MaxConnections = 2048;
  // For the whole head of a request, and for the next request on an idle
  // kept-alive connection (tests shorten them).
  std::chrono::nanoseconds HeadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(5);
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port the system picks, draws the token,
  // starts serving and publishes address and token in the engine's session
  // lock. Errors: "start control server: ..." or the random source's error.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Serve(std::shared_ptr<engine::Engine> eng, Options opts);

  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  int Port() const;
  const std::string& Token() const;
  // Open event streams, and the time since the last authorised request or
  // stream ping.
  std::pair<int64_t, std::chrono::nanoseconds> Clients() const;
  // Stops serving: the listener is closed, each open stream writes every
  // event the session holds at that moment and ends, requests in progress
  // get what is left of two seconds, then every connection is cut and its
  // thread joined. Any thread but a request's own may call it, also from
  // OnShutdown and several at once; later calls wait for the first.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::control
