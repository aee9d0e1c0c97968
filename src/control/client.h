// The control client: how one kestro process drives an engine that another
// process hosts. It finds the owner through the session lock, speaks the
// JSON routes with the lock's bearer token and reads the event stream into
// callbacks. A Client holds no mutable state after Attach and may be used
// from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "engine/commands.h"
#include "engine/live.h"
#include "session/event.h"

namespace kestro::provider {
class Transport;
}  // namespace kestro::provider

namespace kestro::control {

// Every failure to reach the owner wraps this kind.
inline constexpr ErrorKind kErrNoEngine{"no engine is running for this session"};

using EventCallback = std::function<void(const session::Event&)>;
using LiveCallback = std::function<void(const engine::Live&)>;

class Client {
 public:
  // Reads the session lock of `dir`: a live owner with a published address
  // gives a client (nothing is contacted yet); otherwise kErrNoEngine. An
  // address that is not on the loopback interface is refused.
  [[nodiscard]] static Result<Client> Attach(std::string_view dir);
  // Attaches and asks for the state until the owner answers, polling every
  // 100 ms up to `limit`: "the engine did not become ready within <limit>".
  [[nodiscard]] static Result<Client> WaitReady(const Context& ctx, std::string_view dir,
                                                std::chrono::nanoseconds limit);

  [[nodiscard]] Result<StateResponse> State(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<session::Event>> Events(const Context& ctx, int64_t since) const;
  [[nodiscard]] Status Prompt(const Context& ctx, std::string_view text,
                              const std::vector<std::string>& attachments = {}) const;
  [[nodiscard]] Status Note(const Context& ctx, std::string_view text) const;
  [[nodiscard]] Result<engine::CommandResult> Command(const Context& ctx, std::string_view line) const;
  [[nodiscard]] Status Stop(const Context& ctx) const;
  [[nodiscard]] Status Resume(const Context& ctx) const;
  [[nodiscard]] Status Shutdown(const Context& ctx) const;
  // Follows the event stream after sequence number `since` until ctx ends
  // (success) or the stream ends ("...: the engine closed the stream", of
  // kind kErrNoEngine). Callbacks run on the caller's thread, in order.
  [[nodiscard]] Status Stream(const Context& ctx, int64_t since, const EventCallback& on_event,
                              const LiveCallback& on_live) const;
  // The web page's address with the token in its fragment.
  std::string WebURL() const;

  int64_t PID() const { return pid_; }
  const std::string& Base() const { return base_; }

 private:
  Client(std::string base, std::string token, int64_t pid);

  // One JSON round trip: sends `body` (JSON text, when given) and decodes a
  // 2xx answer into `answer` (when given); other answers become the
  // server's error text or the status line.
  [[nodiscard]] Status call(const Context& ctx, std::string_view method, std::string_view path,
                            const std::string* body, json::Value* answer) const;

  std::string base_;   // "http://127.0.0.1:<port>"
  std::string token_;
  int64_t pid_ = 0;
  std::shared_ptr<provider::Transport> hc_;  // shared by copies; thread-safe
};

}  // namespace kestro::control
