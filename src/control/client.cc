/*
 * Drives an engine hosted by another process over HTTP on the loopback interface. Attach turns the
 * session lock into a base address, a bearer token and a process id, and WaitReady repeats that
 * until a state request succeeds. The request methods encode a record, hand it to call, and decode
 * the JSON that comes back where they need it. Stream sends its own request instead, because its
 * answer is an open run of events read frame by frame. Transport failures come back as
 * kErrNoEngine, so a caller can tell a missing owner from a request the owner refused.
 */
#include "control/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "provider/http.h"
#include "provider/provider.h"
#include "session/lock.h"
#include "sseutil/sse.h"

namespace kestro::control {
namespace {

// The stream carries the session's own records: a prompt read from a file
// may be 64 MiB, and more once encoded, so the limits are wider than a model
// stream's. They still bound what a broken peer can make a viewer hold.
constexpr sseutil::ReaderLimits kStreamLimits{.line_bytes = size_t{512} << 20, .event_bytes = size_t{512} << 20};

constexpr size_t kErrorBodyLimit = 1 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kReadyProbeTimeout = std::chrono::seconds(2);

Error noEngine() { return Error(std::string(kErrNoEngine.name), &kErrNoEngine); }

// "no engine is running for this session: <cause>", keeping the cause.
Error noEngine(Error cause) {
  // The text is built first because the next line moves cause away.
  std::string message = fmt::format("{}: {}", kErrNoEngine.name, cause.Message());
  return Error::Wrapping(std::move(message), std::move(cause)).WithKind(kErrNoEngine);
}

bool isIPv4Loopback(std::string_view host) {
  auto parts = Split(host, ".");
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    int n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return false;
  }
  return parts[0] == "127";
}

// Whether "host:port" names this machine's loopback interface.
bool onLoopback(std::string_view addr) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]" and the port "8080". An address with no port or an empty one is
  // refused.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  std::string_view host = addr.substr(0, colon);
  if (host == "[::1]") return true;
  if (ToLowerASCII(host) == "localhost") return true;
  return isIPv4Loopback(host);
}

// The reason phrases of the answers a client is likely to meet.
std::string_view reasonPhrase(int code) {
  static constexpr std::array<std::pair<int, std::string_view>, 24> kPhrases{{
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  for (const auto& [n, phrase] : kPhrases) {
    if (n == code) return phrase;
  }
  return "";
}

// "404 Not Found".
std::string statusLine(int code) {
  std::string_view phrase = reasonPhrase(code);
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

// The body up to `limit` bytes.
Result<std::string> readBody(sseutil::ByteSource& body, size_t limit) {
  std::string out;
  std::array<char, 16 * 1024> buf{};
  while (out.size() < limit) {
    // Asking for no more than what is left of the limit keeps the result from passing it; a longer
    // body is cut there without an error.
    auto n = body.Read(buf.data(), std::min(buf.size(), limit - out.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// The error a non-2xx answer stands for: the server's own text when it sent
// one, else the status line.
Error answerError(int code, sseutil::ByteSource& body) {
  // Each step may fail without harm: a body that cannot be read, is not JSON or has an empty error
  // text falls through to the status line, such as "404 Not Found".
  if (auto text = readBody(body, kErrorBodyLimit)) {
    if (auto v = json::Parse(*text)) {
      if (auto answer = ErrorResponse::FromJSON(*v); answer && !answer->Error.empty()) {
        return Error(answer->Error);
      }
    }
  }
  return Error(statusLine(code));
}

template <class Record>
std::string encode(const Record& record) {
  std::string out;
  json::Writer w(out);
  record.ToJSON(w);
  return out;
}

provider::Built newRequest(std::string_view method, std::string url, std::string_view token) {
  provider::Built request;
  request.Method = std::string(method);
  request.URL = std::move(url);
  request.Header.Set("Authorization", fmt::format("Bearer {}", token));
  return request;
}

}  // namespace

Client::Client(std::string base, std::string token, int64_t pid)
    : base_(std::move(base)),
      token_(std::move(token)),
      pid_(pid),
      hc_(std::make_shared<provider::Transport>()) {}

Result<Client> Client::Attach(std::string_view dir) {
  std::optional<session::LockInfo> info = session::ReadLock(dir);
  if (!info || info->Addr.empty()) return Fail(noEngine());
  if (!onLoopback(info->Addr)) {
    return Fail(noEngine(Errorf("address {} is not on the loopback interface", Quote(info->Addr))));
  }
  return Client(fmt::format("http://{}", info->Addr), info->Token, info->PID);
}

// Attach runs again on each round, so an address or token published meanwhile is picked up. The
// deadline is looked at after a try, which means that even a limit of zero makes one attempt.
Result<Client> Client::WaitReady(const Context& ctx, std::string_view dir, std::chrono::nanoseconds limit) {
  const auto deadline = Context::Clock::now() + limit;
  for (;;) {
    if (auto client = Attach(dir)) {
      // The probe has its own short timeout under ctx, so that one owner that accepts but does not
      // answer cannot use up the whole wait.
      auto [probe, cancel] = Context::WithTimeout(ctx, kReadyProbeTimeout);
      bool ready = client->State(probe).has_value();
      cancel();
      if (ready) return client;
    }
    if (Context::Clock::now() >= deadline) {
      return Failf("the engine did not become ready within {}", FormatDuration(limit));
    }
    // Sleeping through ctx lets a cancelled caller leave the loop with the context's error instead
    // of waiting for the deadline.
    if (auto slept = ctx.Sleep(kPollInterval); !slept) return Fail(slept.error());
  }
}

Status Client::call(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                    json::Value* answer) const {
  provider::Built request = newRequest(method, base_ + std::string(path), token_);
  if (body != nullptr) {
    request.Header.Set("Content-Type", "application/json");
    request.Body = *body;
  } else if (method == "POST") {
    // libcurl would label an empty POST as a form; an empty value keeps
    // the request unlabelled.
    request.Header.Set("Content-Type", "");
  }
  auto response = hc_->Do(ctx, request);
  // No answer at all counts as no engine, unlike the status errors below, which show that
  // something did answer.
  if (!response) return Fail(noEngine(response.error()));
  provider::HttpResponse& r = **response;

  const int code = r.Status();
  if (code < 200 || code > 299) return Fail(answerError(code, r));
  if (answer == nullptr) {
    // The owner has acted; what it adds is of no interest.
    (void)readBody(r, kErrorBodyLimit);
    return Ok();
  }
  // A wanted answer is read whole, without the cap used for errors, because an event list can be
  // as long as the session.
  auto text = readBody(r, SIZE_MAX);
  if (!text) return Fail(noEngine(text.error()));
  auto v = json::Parse(*text);
  if (!v) return Fail(v.error());
  *answer = std::move(*v);
  return Ok();
}

Result<StateResponse> Client::State(const Context& ctx) const {
  json::Value v;
  if (auto st = call(ctx, "GET", "/api/state", nullptr, &v); !st) return Fail(st.error());
  return StateResponse::FromJSON(v);
}

Result<std::vector<session::Event>> Client::Events(const Context& ctx, int64_t since) const {
  json::Value v;
  if (auto st = call(ctx, "GET", fmt::format("/api/events?since={}", since), nullptr, &v); !st) {
    return Fail(st.error());
  }
  // An answer that is valid JSON but not an array is an error, and so is a single event that does
  // not decode: the caller gets the full list or none of it.
  if (!v.IsArray()) return Failf("events: expected array");
  std::vector<session::Event> events;
  events.reserve(v.Items().size());
  for (const auto& item : v.Items()) {
    auto event = session::Event::FromJSON(item);
    if (!event) return Fail(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

Status Client::Prompt(const Context& ctx, std::string_view text, const std::vector<std::string>& attachments) const {
  std::string body = encode(PromptRequest{.Text = std::string(text), .Attachments = attachments});
  return call(ctx, "POST", "/api/prompt", &body, nullptr);
}

Status Client::Note(const Context& ctx, std::string_view text) const {
  std::string body = encode(TextRequest{.Text = std::string(text)});
  return call(ctx, "POST", "/api/note", &body, nullptr);
}

Result<engine::CommandResult> Client::Command(const Context& ctx, std::string_view line) const {
  std::string body = encode(CommandRequest{.Line = std::string(line)});
  json::Value v;
  if (auto st = call(ctx, "POST", "/api/command", &body, &v); !st) return Fail(st.error());
  return engine::CommandResult::FromJSON(v);
}

Status Client::Stop(const Context& ctx) const { return call(ctx, "POST", "/api/stop", nullptr, nullptr); }

Status Client::Resume(const Context& ctx) const { return call(ctx, "POST", "/api/resume", nullptr, nullptr); }

Status Client::Shutdown(const Context& ctx) const { return call(ctx, "POST", "/api/shutdown", nullptr, nullptr); }

// Returns success in one case, when ctx has ended; hence ctx.Done() is tested before each failure
// is reported, as cancelling may itself surface as a failed request or read.
Status Client::Stream(const Context& ctx, int64_t since, const EventCallback& on_event,
                      const LiveCallback& on_live) const {
  provider::Built request = newRequest("GET", fmt::format("{}/api/stream?since={}", base_, since), token_);
  request.Header.Set("Accept", "text/event-stream");
  auto response = hc_->Do(ctx, request);
  if (!response) {
    if (ctx.Done()) return Ok();
    return Fail(noEngine(response.error()));
  }
  // Here 200 alone will do, where call takes the whole 2xx range, because the reader below needs a
  // body of events.
  if ((*response)->Status() != 200) return Failf("stream refused: {}", statusLine((*response)->Status()));

  sseutil::Reader reader(**response, kStreamLimits);
  for (;;) {
    if (ctx.Done()) return Ok();
    auto frame = reader.Next();
    if (!frame) {
      if (ctx.Done()) return Ok();
      // A frame over kStreamLimits is kept apart from kErrNoEngine: the owner is still there, and
      // attaching again would not make the frame smaller.
      if (Is(frame.error(), sseutil::kErrTooLong)) return Fail(Wrap(frame.error(), "read the event stream"));
      return Fail(noEngine(frame.error()));
    }
    // A successful read without a frame is the end of the stream.
    if (!*frame) {
      if (ctx.Done()) return Ok();
      return Fail(noEngine(Errorf("the engine closed the stream")));
    }
    const sseutil::Event& f = **frame;
    if (f.Name == "live") {
      auto v = json::Parse(f.Data);
      // A live update that does not parse is skipped and the stream goes on. The same holds for an
      // event line that does not decode, and for frames with other names. Either callback may be
      // empty.
      if (!v) continue;
      auto live = engine::Live::FromJSON(*v);
      if (live && on_live) on_live(*live);
    } else if (f.Name == "event") {
      auto event = session::DecodeEventLine(f.Data);
      if (event && on_event) on_event(*event);
    }
  }
}

// Browsers do not send a URL's fragment to the server, so the token stays out of the page request
// itself.
std::string Client::WebURL() const { return fmt::format("{}/#token={}", base_, token_); }

}  // namespace kestro::control
