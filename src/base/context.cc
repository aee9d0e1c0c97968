#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kestro {

bool IsCancellation(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

// Shared state of one context. The background context has a state that is
// never cancelled; derived contexts hold a registration in their parent so
// that the parent's cancellation reaches them.
struct ContextState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                  // guarded by mu
  std::optional<Error> err;           // guarded by mu
  std::optional<Error> cause;         // guarded by mu
  std::optional<Context::Clock::time_point> deadline;  // constant after construction
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;               // guarded by mu
  uint64_t running_id = 0;            // guarded by mu: callback being run by cancel
  std::thread::id running_thread;     // guarded by mu
  CancelRegistration parent_link;     // set once after construction
  std::jthread timer;                 // cancels at the deadline

  ~ContextState() {
    // The timer thread drops the last reference itself when everyone else
    // let go while it was cancelling: it must not join itself.
    if (timer.joinable() && timer.get_id() == std::this_thread::get_id()) timer.detach();
  }

  void cancel(Error err_value, std::optional<Error> cause_value) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = std::move(err_value);
    cause = std::move(cause_value);
    cv.notify_all();
    // Run callbacks one at a time without the lock, so that they may touch
    // this context; unregistering waits for a running callback to finish.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    if (running_thread == std::this_thread::get_id()) return;  // called from inside the callback
    cv.wait(lock, [&] { return running_id != id; });
  }
};

namespace {

Error canceledError() { return Error("context canceled", &kErrCanceled); }

// now + d without overflowing: waits longer than a century are a century.
Context::Clock::time_point after(Context::Clock::duration d) {
  constexpr auto kCentury = std::chrono::duration_cast<Context::Clock::duration>(std::chrono::hours(24 * 365 * 100));
  return Context::Clock::now() + std::min(d, kCentury);
}
Error deadlineError() { return Error("context deadline exceeded", &kErrDeadlineExceeded); }

}  // namespace

void CancelFunc::operator()() const {
  if (state_) state_->cancel(canceledError(), std::nullopt);
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->cancel(canceledError(), std::move(cause));
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<ContextState>()) {}

std::pair<Context, CancelFunc> Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<ContextState>();
  auto parent_deadline = parent.Deadline();
  bool own_timer = deadline && (!parent_deadline || *deadline < *parent_deadline);
  state->deadline = own_timer ? deadline : parent_deadline;

  std::weak_ptr<ContextState> weak = state;
  state->parent_link = parent.OnCancel([weak, parent_state = std::weak_ptr<ContextState>(parent.state_)] {
    auto child = weak.lock();
    auto from = parent_state.lock();
    if (!child || !from) return;
    std::optional<Error> err, cause;
    {
      std::lock_guard lock(from->mu);
      err = from->err;
      cause = from->cause;
    }
    child->cancel(err.value_or(canceledError()), std::move(cause));
  });

  if (own_timer) {
    // The thread holds no strong reference while it waits: the state's
    // destruction stops and joins it before the mutex and the condition
    // variable go away, so the raw pointer stays valid for the wait.
    ContextState* raw = state.get();
    state->timer = std::jthread([raw, weak, when = *deadline](std::stop_token stop) {
      {
        std::unique_lock lock(raw->mu);
        raw->cv.wait_until(lock, stop, when, [raw] { return raw->done; });
        if (stop.stop_requested() || raw->done) return;
      }
      if (auto alive = weak.lock()) alive->cancel(deadlineError(), std::nullopt);
    });
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) { return derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return derive(parent, after(timeout));
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(state_->mu);
  if (state_->cause) return state_->cause;
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, when, [this] { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(after(timeout)); }

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

Status Context::Sleep(Clock::duration d) const {
  if (WaitFor(d)) return Fail(*Err());
  return Ok();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return CancelRegistration();
}

}  // namespace kestro
