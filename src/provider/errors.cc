/*
 * Sorts failures of a model call into kinds and packs them into errors that carry the full record.
 * For answers from the server, the status and marker phrases in the body text decide the kind
 * together; for transport failures, the error and the state of the request context do. Both paths
 * end in ToError, which renders the message and attaches the record, and AsError gets that record
 * back from an error. The functions share no mutable state.
 */
#include "provider/errors.h"

#include <array>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "provider/headers.h"
#include "provider/http.h"

namespace kestro::provider {
namespace {

// Also bounds the text searched for marker phrases: one that starts beyond the first 2000 bytes of
// a body does not affect the kind.
constexpr size_t kMaxMessageBytes = 2000;
// How much of a Location header a redirect error shows.
constexpr size_t kMaxLocationBytes = 200;
// How much of a body that is not an event stream its error shows.
constexpr size_t kMaxNotStreamBytes = 300;
// Seconds beyond this in Retry-After are taken as this many (about 31 years).
constexpr int64_t kMaxRetryAfterSeconds = 1'000'000'000;

std::chrono::nanoseconds parseRetryAfter(const Headers* headers) {
  if (headers == nullptr) return std::chrono::nanoseconds(0);
  const std::string* value = headers->Get("Retry-After");
  if (value == nullptr) return std::chrono::nanoseconds(0);
  std::string_view text = TrimSpace(*value);
  if (text.empty()) return std::chrono::nanoseconds(0);
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::chrono::nanoseconds(0);  // an HTTP date, or junk
    // Capping at every digit keeps the product far from overflow however long the number is. The
    // cap also fits the result type: 1e9 seconds are 1e18 nanoseconds, below the int64 limit of
    // about 9.2e18.
    seconds = std::min(seconds * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  return std::chrono::seconds(seconds);
}

std::string cut(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(TruncateUTF8(text, max_bytes));
  out += "…";
  return out;
}

std::string limitMessage(std::string_view body) { return cut(TrimSpace(body), kMaxMessageBytes); }

// Where a redirect pointed, without user information, query or fragment
// (they may carry credentials), cut, and quoted so that control characters
// show.
std::string redirectMessage(const Headers* headers) {
  const std::string* location = headers != nullptr ? headers->Get("Location") : nullptr;
  if (location == nullptr || TrimSpace(*location).empty()) {
    return "redirects are not followed; the answer named no location";
  }
  std::string target = ScrubURLs(TrimSpace(*location));
  // Whichever of the two marks comes first ends the target, so /login?next=1#top becomes /login.
  // This precedes the length cut, so the 200 bytes are spent on the part that is shown.
  if (size_t end = target.find_first_of("?#"); end != std::string::npos) target.resize(end);
  return fmt::format("redirects are not followed; the server pointed to {}", Quote(cut(target, kMaxLocationBytes)));
}

// The HTTP status an error object in a JSON body stands for: its "code"
// when that is a 4xx or 5xx status, else the status of its "type", else
// 400 (the request was refused).
int refusalStatus(const json::Value& error) {
  if (!error.IsObject()) return 400;
  if (const json::Value* code = error.Find("code"); code != nullptr && code->IsNumber()) {
    // A code outside 400 to 599, such as 1000, is a service's own number and not a status, so the
    // type gets its turn.
    if (auto n = code->AsInt64(); n && *n >= 400 && *n <= 599) return static_cast<int>(*n);
  }
  if (const json::Value* type = error.Find("type"); type != nullptr && type->IsString()) {
    if (int status = statusForErrorType(type->AsString()); status != 0) return status;
  }
  return 400;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The order of the tests matters, and lower must already be lower case. The size and rate phrases
// outrank the status: a 403 whose text says "rate limit" is kRateLimit, not kAuth.
ErrKind classify(int status, std::string_view lower) {
  if (status == 413 || contains(lower, "request body is too large") || contains(lower, "request entity too large")) {
    return ErrKind::kTooLarge;
  }
  if (status == 429 || contains(lower, "resource_exhausted") || contains(lower, "rate limit")) return ErrKind::kRateLimit;
  if (status == 401 || status == 403) return ErrKind::kAuth;
  if (status == 408 || status == 529 || status >= 500) return ErrKind::kServer;
  // Overflow phrases count only for the client errors left at this point; a 500 mentioning
  // "context length" has already returned as kServer.
  if (status >= 400 && isContextOverflow(lower)) return ErrKind::kContextLimit;
  if (status >= 400) return ErrKind::kBadRequest;
  return ErrKind::kOther;
}

}  // namespace

std::string_view KindName(ErrKind kind) {
  // Indexed by the numeric value of ErrKind, so the order here must follow the enum.
  static constexpr std::array<std::string_view, 10> kNames = {
      "other", "rate_limit", "server", "network", "stalled", "too_large", "context_limit", "auth", "bad_request", "canceled",
  };
  auto i = static_cast<int>(kind);
  if (i < 1 || i >= static_cast<int>(kNames.size())) return kNames[0];
  return kNames[static_cast<size_t>(i)];
}

bool Retryable(ErrKind kind) {
  return kind == ErrKind::kRateLimit || kind == ErrKind::kServer || kind == ErrKind::kNetwork ||
         kind == ErrKind::kStalled;
}

std::string ErrorInfo::Text() const {
  if (Status != 0) return fmt::format("provider error ({}, HTTP {}): {}", KindName(Kind), Status, Message);
  return fmt::format("provider error ({}): {}", KindName(Kind), Message);
}

kestro::Error ToError(ErrorInfo info) {
  std::string text = info.Text();
  // The cause is copied, not moved, because info still has to carry it as the detail. Moving info
  // comes last, after its text, cause and kind have been read.
  kestro::Error err = info.Cause ? kestro::Error::Wrapping(std::move(text), *info.Cause) : kestro::Error(std::move(text));
  if (info.Kind == ErrKind::kCanceled) err = err.WithKind(kErrCanceled);
  return err.WithDetail(std::make_shared<const ErrorInfo>(std::move(info)));
}

kestro::Error NewError(ErrKind kind, int status, std::string message, std::optional<kestro::Error> cause) {
  ErrorInfo info;
  info.Kind = kind;
  info.Status = status;
  info.Message = std::move(message);
  info.Cause = std::move(cause);
  return ToError(std::move(info));
}

ErrorInfo AsError(const kestro::Error& err) {
  // A record already on the error wins over the cancellation test, so its kind, status and retry
  // delay survive.
  if (const auto* found = As<ErrorInfo>(err)) return *found;
  ErrorInfo info;
  if (IsCancellation(err)) {
    info.Kind = ErrKind::kCanceled;
    info.Message = "cancelled";
  } else {
    info.Message = err.Message();
  }
  info.Cause = err;
  return info;
}

kestro::Error classifyHTTP(int status, const Headers* headers, std::string_view body) {
  ErrorInfo info;
  info.Message = limitMessage(body);
  info.Status = status;
  info.RetryAfter = parseRetryAfter(headers);
  // The kind is taken from the body text before a redirect replaces the message on the next line.
  info.Kind = classify(status, ToLowerASCII(info.Message));
  if (status >= 300 && status <= 399) info.Message = redirectMessage(headers);
  return ToError(std::move(info));
}

kestro::Error classifyNotStream(int status, const Headers* headers, std::string_view media_type,
                                std::string_view body) {
  std::string_view text = TrimSpace(body);
  ErrorInfo info;
  info.Status = status;
  info.RetryAfter = parseRetryAfter(headers);
  info.Message = fmt::format("expected an event stream, got {}: {}", media_type, cut(text, kMaxNotStreamBytes));
  info.Kind = ErrKind::kOther;
  if (auto doc = json::Parse(text); doc && doc->IsObject()) {
    const json::Value* error = doc->Find("error");
    if (error != nullptr && !error->IsNull()) {
      // An error of type invalid_request_error saying "prompt is too long" maps to 400 and then to
      // kContextLimit. The derived status serves only to pick the kind; info.Status keeps the one
      // the server answered with.
      info.Kind = classify(refusalStatus(*error), ToLowerASCII(cut(text, kMaxMessageBytes)));
    }
  }
  return ToError(std::move(info));
}

int statusForErrorType(std::string_view type) {
  if (type == "overloaded_error") return 529;
  if (type == "rate_limit_error") return 429;
  // Sharing 401 loses nothing in the kind, since classify treats 401 and 403 alike.
  if (type == "authentication_error" || type == "permission_error") return 401;
  if (type == "invalid_request_error") return 400;
  if (type == "api_error" || type == "server_error") return 500;
  return 0;
}

bool isContextOverflow(std::string_view lower_text) {
  static constexpr std::array<std::string_view, 9> kMarkers = {
      "context length",  "context window",     "maximum context", "too many tokens",
      "prompt is too long", "input token count", "exceeds the maximum number of tokens", "token limit",
      "tokens exceed",
  };
  for (auto marker : kMarkers) {
    if (contains(lower_text, marker)) return true;
  }
  return false;
}

kestro::Error StallCause() { return kestro::Error("stream stalled", &kErrStreamStalled); }

kestro::Error wrapTransportErr(const Context& ctx, const kestro::Error& err, std::chrono::nanoseconds stall_timeout) {
  if (As<ErrorInfo>(err) != nullptr) return err;
  // Must precede the cancellation test: a stall also cancels ctx, and would otherwise come out as
  // kCanceled, which is not retryable.
  if (auto cause = ctx.Cause(); cause && Is(*cause, kErrStreamStalled)) {
    return NewError(ErrKind::kStalled, 0, fmt::format("no data received for {}", FormatDuration(stall_timeout)), err);
  }
  // Checking ctx as well catches a transfer that failed with an ordinary transport error after the
  // caller cancelled.
  if (IsCancellation(err) || ctx.Done()) return NewError(ErrKind::kCanceled, 0, "cancelled", err);
  return NewError(ErrKind::kNetwork, 0, err.Message(), err);
}

}  // namespace kestro::provider
