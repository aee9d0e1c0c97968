// Cancellation contexts: a tree of cancellable scopes with causes, deadlines
// and callbacks, shared by the engine, providers, tools, servers and clients.
//
// A Context is a cheap handle; copies share one state. Cancelling a context
// cancels all its descendants. Every method is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kestro {

inline constexpr ErrorKind kErrCanceled{"canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"deadline exceeded"};

// Either of the two cancellation kinds.
bool IsCancellation(const Error& err);

class Context;

// Cancels the context it was made with. Copies cancel the same context;
// calling it again after the first time does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<struct ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<struct ContextState> state_;
};

// Unregisters an OnCancel callback when destroyed or reset. After Reset
// returns the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<struct ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<struct ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done; nullopt before.
  std::optional<Error> Err() const;
  // The cause given to CancelFunc, else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or the time has passed; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;
  void Wait() const;

  // Sleeps for d unless cancelled first; then returns the cancellation error.
  Status Sleep(Clock::duration d) const;

  // Runs fn once when the context is cancelled (at once, on this thread, if it
  // already is). fn must not block; it typically wakes a blocked operation.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<ContextState> state_;
};

}  // namespace kestro
