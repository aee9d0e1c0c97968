#include "provider/errors.h"

#include <array>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"
#include "provider/headers.h"

namespace kestro::provider {
namespace {

constexpr size_t kMaxMessageBytes = 2000;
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
    seconds = std::min(seconds * 10 + (c - '0'), kMaxRetryAfterSeconds);
  }
  return std::chrono::seconds(seconds);
}

std::string limitMessage(std::string_view body) {
  std::string_view text = TrimSpace(body);
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  std::string out(TruncateUTF8(text, kMaxMessageBytes));
  out += "…";
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

ErrKind classify(int status, std::string_view lower) {
  if (status == 413 || contains(lower, "request body is too large") || contains(lower, "request entity too large")) {
    return ErrKind::kTooLarge;
  }
  if (status == 429 || contains(lower, "resource_exhausted") || contains(lower, "rate limit")) return ErrKind::kRateLimit;
  if (status == 401 || status == 403) return ErrKind::kAuth;
  if (status == 408 || status == 529 || status >= 500) return ErrKind::kServer;
  if (status >= 400 && isContextOverflow(lower)) return ErrKind::kContextLimit;
  if (status >= 400) return ErrKind::kBadRequest;
  return ErrKind::kOther;
}

}  // namespace

std::string_view KindName(ErrKind kind) {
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
  info.Kind = classify(status, ToLowerASCII(info.Message));
  return ToError(std::move(info));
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
  if (auto cause = ctx.Cause(); cause && Is(*cause, kErrStreamStalled)) {
    return NewError(ErrKind::kStalled, 0, fmt::format("no data received for {}", FormatDuration(stall_timeout)), err);
  }
  if (IsCancellation(err) || ctx.Done()) return NewError(ErrKind::kCanceled, 0, "cancelled", err);
  return NewError(ErrKind::kNetwork, 0, err.Message(), err);
}

}  // namespace kestro::provider
