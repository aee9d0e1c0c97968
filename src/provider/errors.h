// The classified failure of a model call. Every failure of Client::Send —
// network, HTTP status, stream, cancellation — comes out as a kestro::Error
// carrying an ErrorInfo, whose kind tells the engine whether to retry,
// shrink the request, compact the conversation or give up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestro::provider {

class Headers;

enum class ErrKind : int {
  kOther = 0,
  kRateLimit = 1,     // rate limited or quota exhausted
  kServer = 2,        // server-side failure or time-out
  kNetwork = 3,       // transport failure, including an unreadable stream
  kStalled = 4,       // no data arrived for the stall time-out
  kTooLarge = 5,      // the request body was refused as too large
  kContextLimit = 6,  // the prompt exceeds the model's context window
  kAuth = 7,          // the key or its header was rejected
  kBadRequest = 8,    // any other client error
  kCanceled = 9,      // the caller cancelled
};

// "other", "rate_limit", "server", "network", "stalled", "too_large",
// "context_limit", "auth", "bad_request", "canceled"; "other" for values
// outside the list.
std::string_view KindName(ErrKind kind);

// True for rate_limit, server, network and stalled.
bool Retryable(ErrKind kind);

// The provider error record. It travels as the detail of a kestro::Error
// (see ToError); fetch it with As<ErrorInfo>(err) or AsError(err).
struct ErrorInfo : ErrorDetail {
  ErrKind Kind = ErrKind::kOther;
  int Status = 0;  // HTTP status or in-stream status; 0 when there is none
  std::string Message;
  std::chrono::nanoseconds RetryAfter{0};  // 0 when the server gave none
  std::optional<kestro::Error> Cause;

  // "provider error (%s, HTTP %d): %s" when Status is set, else
  // "provider error (%s): %s".
  std::string Text() const;
  bool IsRetryable() const { return Retryable(Kind); }
};

// The kestro::Error for info: its message is info.Text(), its cause
// info.Cause and its detail a copy of info. Kind canceled also carries
// kErrCanceled, so IsCancellation holds for it; a stalled error does not.
kestro::Error ToError(ErrorInfo info);
kestro::Error NewError(ErrKind kind, int status, std::string message,
                       std::optional<kestro::Error> cause = std::nullopt);

// The ErrorInfo found on err or its causes; else kind canceled with
// "cancelled" for a cancellation error, or kind other with err's message.
// The cause is err unless an ErrorInfo was found.
ErrorInfo AsError(const kestro::Error& err);

// Classifies an HTTP error response (or an error reported inside a stream)
// from its status, its headers (may be null) and its body text. A redirect
// (3xx) says that redirects are not followed and where the server pointed
// (its Location, cut and without query or user information) in place of
// the body.
kestro::Error classifyHTTP(int status, const Headers* headers, std::string_view body);

// The error for a successful status whose body is not an event stream but
// a document of media_type (JSON, HTML): "expected an event stream, got
// <type>: <start of the body>". A JSON body holding an "error" member is
// the server refusing the request: it is classified like an error response
// of the status in its "code" (any 4xx or 5xx), else like a 400, so its
// text markers (rate limit, context overflow) still count. Any other body
// is kind other: asking again gets the same document.
kestro::Error classifyNotStream(int status, const Headers* headers, std::string_view media_type,
                                std::string_view body);

// The HTTP status an error type of the services' JSON error objects stands
// for ("overloaded_error" 529, "rate_limit_error" 429, ...); 0 for a type
// not in the list.
int statusForErrorType(std::string_view type);

// Whether the lower-cased text says the prompt overflowed the context window.
bool isContextOverflow(std::string_view lower_text);

// Marks a context cancelled by the stall watchdog.
inline constexpr ErrorKind kErrStreamStalled{"stream stalled"};
// The cause the stall watchdog cancels a request context with.
kestro::Error StallCause();

// Turns a failure while sending or streaming into a provider error: an error
// already carrying ErrorInfo passes unchanged; a stall of ctx gives stalled
// ("no data received for %s" with stall_timeout); a cancellation gives
// canceled; anything else network.
kestro::Error wrapTransportErr(const Context& ctx, const kestro::Error& err,
                               std::chrono::nanoseconds stall_timeout);

}  // namespace kestro::provider
