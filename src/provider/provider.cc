#include "provider/provider.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "provider/http.h"

namespace kestro::provider {
namespace {

// Error bodies are read up to this size; the rest is left unread.
constexpr size_t kMaxErrorBody = 1 << 20;

// Cancels a request whose stream delivers no byte for the time-out. Touch
// re-arms it; its thread sleeps until the latest possible expiry and checks
// again, so re-arming costs one atomic store.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(CancelFunc cancel, std::chrono::nanoseconds timeout) : last_(now()) {
    if (timeout.count() <= 0) return;
    thread_ = std::jthread([this, cancel = std::move(cancel), timeout](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!stop.stop_requested()) {
        auto expiry = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + timeout;
        if (Clock::now() >= expiry) {
          cancel(StallCause());
          return;
        }
        cv_.wait_until(lock, stop, expiry, [] { return false; });
      }
    });
  }
  ~Watchdog() { Stop(); }

  void Touch() { last_.store(now(), std::memory_order_relaxed); }

  // After Stop returns the watchdog never fires.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }

  std::atomic<Clock::rep> last_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped before the members it uses go away
};

// The response body as the adapter sees it: every read that returns bytes
// re-arms the watchdog.
class WatchedSource : public sseutil::ByteSource {
 public:
  WatchedSource(sseutil::ByteSource& body, Watchdog& dog) : body_(body), dog_(dog) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = body_.Read(buf, n);
    if (got && *got > 0) dog_.Touch();
    return got;
  }

 private:
  sseutil::ByteSource& body_;
  Watchdog& dog_;
};

struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const Settings& settings) {
  auto format = settings.Format();
  if (!format) return Fail(format.error());
  auto endpoint = Endpoint(settings);
  if (!endpoint) return Fail(endpoint.error());
  auto adapter = NewAdapter(*format, settings, *endpoint);
  if (!adapter) return Fail(adapter.error());
  return std::make_unique<Client>(std::move(*adapter), settings.StallTimeout);
}

Client::Client(std::unique_ptr<Adapter> adapter, std::chrono::nanoseconds stall_timeout)
    : http_(std::make_unique<Transport>()), adapter_(std::move(adapter)), stall_timeout_(stall_timeout) {}

Client::~Client() = default;

Result<Response> Client::Send(const Context& ctx, const Built& built, const DeltaCallback& on_delta) const {
  auto [request_ctx, cancel] = Context::WithCancel(ctx);
  CancelOnExit cancel_on_exit{cancel};

  auto response = http_->Do(request_ctx, built);
  if (!response) return Fail(wrapTransportErr(request_ctx, response.error(), stall_timeout_));

  // The watchdog also guards error bodies: a gateway that sends its status
  // and then nothing must not hang the call.
  Watchdog dog(cancel, stall_timeout_);
  WatchedSource body(**response, dog);

  int status = (*response)->Status();
  if (status < 200 || status > 299) {
    std::string text;
    char buf[16 * 1024];
    while (text.size() < kMaxErrorBody) {
      auto got = body.Read(buf, std::min(sizeof buf, kMaxErrorBody - text.size()));
      if (!got) {
        // The status already says what went wrong: a body that stalls or
        // breaks must not turn a refused key into a retried "stalled". Only
        // the caller's own cancellation wins over the status.
        dog.Stop();
        if (ctx.Done()) return Fail(wrapTransportErr(ctx, got.error(), stall_timeout_));
        break;
      }
      if (*got == 0) break;
      text.append(buf, *got);
    }
    return Fail(classifyHTTP(status, &(*response)->Header(), text));
  }

  static const DeltaCallback kIgnore = [](const Delta&) {};
  auto parsed = adapter_->ParseStream(body, on_delta ? on_delta : kIgnore);
  dog.Stop();
  if (!parsed) return Fail(wrapTransportErr(request_ctx, parsed.error(), stall_timeout_));
  return parsed;
}

}  // namespace kestro::provider
