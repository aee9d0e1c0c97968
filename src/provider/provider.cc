#include "provider/provider.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/text.h"
#include "provider/http.h"

namespace kestro::provider {
namespace {

// Error bodies, and documents in place of a stream, are read up to this
// size after decompression; the rest is left unread.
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

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(const Headers& headers) {
  const std::string* value = headers.Get("Content-Type");
  if (value == nullptr) return "";
  std::string_view type = *value;
  type = type.substr(0, type.find(';'));
  return ToLowerASCII(TrimSpace(type));
}

// Whether a successful answer of this media type is a document rather than
// an event stream: JSON (a refusal, or a whole answer from a server that
// does not stream) or HTML (a portal or a web page at the base URL). Other
// types, and none, are read as the stream they most likely are.
bool isDocument(std::string_view media_type) {
  return media_type == "application/json" || media_type.ends_with("+json") || media_type == "text/html" ||
         media_type == "application/xhtml+xml";
}

// The body up to its first byte that is not white space, or all of it when
// it has none (at most kMaxErrorBody bytes).
Result<std::string> readToFirstByte(sseutil::ByteSource& body) {
  std::string text;
  char buf[16 * 1024];
  while (text.size() < kMaxErrorBody) {
    auto got = body.Read(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    text.append(buf, *got);
    if (!TrimSpace(text).empty()) break;
  }
  return text;
}

// Whether a body that starts so is a document: an object, a list or markup,
// or nothing at all. An event stream starts with a field or a comment.
bool startsDocument(std::string_view start) {
  std::string_view text = TrimSpace(start);
  return text.empty() || text.front() == '{' || text.front() == '[' || text.front() == '<';
}

// Bytes already read, then the rest of the body.
class PrefixedSource : public sseutil::ByteSource {
 public:
  PrefixedSource(std::string prefix, sseutil::ByteSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == prefix_.size()) return rest_.Read(buf, n);
    size_t take = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  sseutil::ByteSource& rest_;
};

// The start of a body that is not the stream (text holds what was read of
// it already): at most kMaxErrorBody bytes, counted after decompression. A
// read failure ends it early, since the status and type already say what
// went wrong (a body that stalls must not turn a refused key into a retried
// "stalled"); only the caller's own cancellation wins, as that error.
Result<std::string> readDocument(sseutil::ByteSource& body, Watchdog& dog, const Context& ctx,
                                 std::chrono::nanoseconds stall_timeout, std::string text = "") {
  char buf[16 * 1024];
  while (text.size() < kMaxErrorBody) {
    auto got = body.Read(buf, std::min(sizeof buf, kMaxErrorBody - text.size()));
    if (!got) {
      dog.Stop();
      if (ctx.Done()) return Fail(wrapTransportErr(ctx, got.error(), stall_timeout));
      break;
    }
    if (*got == 0) break;
    text.append(buf, *got);
  }
  return text;
}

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
  const Headers& headers = (*response)->Header();
  if (status < 200 || status > 299) {
    auto text = readDocument(body, dog, ctx, stall_timeout_);
    if (!text) return Fail(text.error());
    return Fail(classifyHTTP(status, &headers, *text));
  }
  auto parse = [&](sseutil::ByteSource& stream) -> Result<Response> {
    static const DeltaCallback kIgnore = [](const Delta&) {};
    auto parsed = adapter_->ParseStream(stream, on_delta ? on_delta : kIgnore);
    dog.Stop();
    if (!parsed) return Fail(wrapTransportErr(request_ctx, parsed.error(), stall_timeout_));
    return parsed;
  };
  std::string type = mediaType(headers);
  if (!isDocument(type)) return parse(body);
  // Some servers label their event stream as JSON: the first byte decides.
  auto start = readToFirstByte(body);
  if (!start) return Fail(wrapTransportErr(request_ctx, start.error(), stall_timeout_));
  if (!startsDocument(*start)) {
    PrefixedSource stream(std::move(*start), body);
    return parse(stream);
  }
  auto text = readDocument(body, dog, ctx, stall_timeout_, std::move(*start));
  if (!text) return Fail(text.error());
  return Fail(classifyNotStream(status, &headers, type, *text));
}

}  // namespace kestro::provider
