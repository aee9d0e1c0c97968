/*
 * Checks how provider errors are built, classified and reported. Errors made from a kind, from an
 * HTTP answer or from a failed transfer end up as one ErrorInfo record, which As and AsError read
 * back out of a generic Error. The tests start with that record and its text, go on to
 * classifyHTTP with its tables of status, body and headers, and end with wrapTransportErr, where
 * the state of the Context decides what a failure means. The tests share no state, so they can run
 * in any order.
 */
#include "provider/errors.h"

#include <gtest/gtest.h>

#include "provider/headers.h"

namespace kestro::provider {
namespace {

using std::chrono::seconds;

TEST(ErrorsTest, KindNamesAndRetryable) {
  // The last two rows, 10 and -1, read just like 0: the name "other" and not retryable. Retryable
  // covers rate limits, server, network and stall errors; a new kind needs a row here with its
  // name and its answer.
  const std::vector<std::tuple<int, std::string, bool>> cases = {
      {0, "other", false},       {1, "rate_limit", true},     {2, "server", true},
      {3, "network", true},      {4, "stalled", true},        {5, "too_large", false},
      {6, "context_limit", false}, {7, "auth", false},        {8, "bad_request", false},
      {9, "canceled", false},    {10, "other", false},        {-1, "other", false},
  };
  for (const auto& [value, name, retryable] : cases) {
    auto kind = static_cast<ErrKind>(value);
    EXPECT_EQ(KindName(kind), name) << value;
    EXPECT_EQ(Retryable(kind), retryable) << value;
  }
}

TEST(ErrorsTest, TextAndWrapping) {
  // A nonzero status shows up in the text as "HTTP 503". The error below passes 0, and the text
  // then leaves out the HTTP part altogether. Its cause is kept apart and does not appear in the
  // message.
  auto with_status = NewError(ErrKind::kServer, 503, "overloaded");
  EXPECT_EQ(with_status.Message(), "provider error (server, HTTP 503): overloaded");
  auto plain = NewError(ErrKind::kNetwork, 0, "connection reset", Error("read: connection reset"));
  EXPECT_EQ(plain.Message(), "provider error (network): connection reset");
  ASSERT_NE(plain.Cause(), nullptr);
  EXPECT_EQ(plain.Cause()->Message(), "read: connection reset");

  // The record is found through any number of wrappings.
  auto wrapped = Wrap(Wrap(with_status, "model call"), "turn 3");
  const auto* info = As<ErrorInfo>(wrapped);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Kind, ErrKind::kServer);
  EXPECT_EQ(info->Status, 503);
  EXPECT_TRUE(info->IsRetryable());
  // AsError gives back the record's own message, without the "model call" and "turn 3" prefixes
  // and without the "provider error" text.
  EXPECT_EQ(AsError(wrapped).Message, "overloaded");
}

TEST(ErrorsTest, AsErrorOfPlainErrors) {
  // An error that carries no record still gives one: kOther, the original text, and the original
  // error kept as the cause.
  auto other = AsError(Error("boom"));
  EXPECT_EQ(other.Kind, ErrKind::kOther);
  EXPECT_EQ(other.Message, "boom");
  ASSERT_TRUE(other.Cause.has_value());
  EXPECT_EQ(other.Cause->Message(), "boom");

  // The kErrCanceled mark is recognised beneath the wrapping. The message becomes the fixed
  // "cancelled", and turning the record back into an Error must keep IsCancellation true, or
  // callers would take a user's stop for a failure.
  auto canceled = AsError(Wrap(Error("context canceled", &kErrCanceled), "read"));
  EXPECT_EQ(canceled.Kind, ErrKind::kCanceled);
  EXPECT_EQ(canceled.Message, "cancelled");
  EXPECT_TRUE(IsCancellation(ToError(canceled)));
}

TEST(ErrorsTest, ClassifyHTTP) {
  struct Case {
    int status;
    std::string body;
    std::string retry_after;  // "" = no header
    ErrKind want;
    seconds want_retry;
  };
  // The rows pin which rule wins. 413 beats the "prompt is too long" text and 403 beats "context
  // window", while a 400 or 422 with such text is a context limit. Rate limit wording turns even a
  // 500 into kRateLimit. Retry-After counts as whole seconds with blanks trimmed; a date or "1.5"
  // gives 0, and a number too long for an integer is held at 1'000'000'000.
  const std::vector<Case> cases = {
      {400, "{\"error\":\"prompt is too long: 210000 tokens\"}", "", ErrKind::kContextLimit, seconds(0)},
      {413, "prompt is too long", "", ErrKind::kTooLarge, seconds(0)},
      {400, "Request Entity Too Large", "", ErrKind::kTooLarge, seconds(0)},
      {400, "request body is too large", "", ErrKind::kTooLarge, seconds(0)},
      {429, "slow down", "7", ErrKind::kRateLimit, seconds(7)},
      {429, "slow down", " 12 ", ErrKind::kRateLimit, seconds(12)},
      {429, "slow down", "Wed, 21 Oct 2015 07:28:00 GMT", ErrKind::kRateLimit, seconds(0)},
      {429, "slow down", "1.5", ErrKind::kRateLimit, seconds(0)},
      {500, "Rate limit reached", "", ErrKind::kRateLimit, seconds(0)},
      {400, "RESOURCE_EXHAUSTED", "", ErrKind::kRateLimit, seconds(0)},
      {403, "exceeds the context window", "", ErrKind::kAuth, seconds(0)},
      {401, "bad key", "", ErrKind::kAuth, seconds(0)},
      {408, "", "", ErrKind::kServer, seconds(0)},
      {529, "overloaded", "", ErrKind::kServer, seconds(0)},
      {503, "unavailable", "3", ErrKind::kServer, seconds(3)},
      {404, "no such model", "", ErrKind::kBadRequest, seconds(0)},
      {422, "input token count exceeds", "", ErrKind::kContextLimit, seconds(0)},
      {302, "moved", "", ErrKind::kOther, seconds(0)},
      {429, "slow down", "99999999999999999999", ErrKind::kRateLimit, seconds(1'000'000'000)},
      {0, "context length exceeded", "", ErrKind::kOther, seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Headers h;
    if (!c.retry_after.empty()) h.Set("retry-after", c.retry_after);
    auto err = classifyHTTP(c.status, &h, c.body);
    const auto* info = As<ErrorInfo>(err);
    ASSERT_NE(info, nullptr);
    // Comparing names instead of enum values makes a failure print a word such as "rate_limit".
    EXPECT_EQ(KindName(info->Kind), KindName(c.want));
    EXPECT_EQ(info->Status, c.status);
    EXPECT_EQ(info->RetryAfter, c.want_retry);
  }
  // The headers may be null, and blanks and line breaks around the body do not reach the message.
  EXPECT_EQ(classifyHTTP(503, nullptr, "  down \n").Message(), "provider error (server, HTTP 503): down");
}

TEST(ErrorsTest, RedirectsSayWhereTheyPointed) {
  struct Case {
    std::string location;  // "" = no header
    std::string message;
  };
  // What is shown of a Location leaves out user info, query and fragment, since these can hold
  // credentials. Control bytes come out as visible escapes such as \x1b, so they cannot drive a
  // terminal. The address is cut at 200 characters: "/" plus 300 p becomes "/" plus 199 p and an
  // ellipsis.
  const std::vector<Case> cases = {
      {"https://other.example/v1/chat", "redirects are not followed; the server pointed to \"https://other.example/v1/chat\""},
      {"https://u:p@other.example/v1?key=secret#x",
       "redirects are not followed; the server pointed to \"https://other.example/v1\""},
      {"/login?next=/v1&token=secret", "redirects are not followed; the server pointed to \"/login\""},
      {"/a\x1b[2J\x7f", "redirects are not followed; the server pointed to \"/a\\x1b[2J\\x7f\""},
      {"/" + std::string(300, 'p'), "redirects are not followed; the server pointed to \"/" + std::string(199, 'p') + "…\""},
      {"", "redirects are not followed; the answer named no location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Headers h;
    if (!c.location.empty()) h.Set("Location", c.location);
    ErrorInfo info = AsError(classifyHTTP(302, &h, "<html>Found</html>"));
    EXPECT_EQ(info.Kind, ErrKind::kOther);
    EXPECT_EQ(info.Message, c.message);
  }
}

TEST(ErrorsTest, LongMessagesAreCutAtCharacterBoundary) {
  // The two bytes of é sit at offsets 1999 and 2000, so a plain cut after 2000 bytes would leave
  // half a character and invalid UTF-8. The cut steps back to 1999 bytes instead.
  std::string body = std::string(1999, 'a') + "é" + std::string(5000, 'b');  // é straddles byte 2000
  EXPECT_EQ(AsError(classifyHTTP(500, nullptr, body)).Message, std::string(1999, 'a') + "…");
  // A body of exactly 2000 bytes is within the limit and gets no ellipsis.
  std::string exact(2000, 'x');
  EXPECT_EQ(AsError(classifyHTTP(500, nullptr, exact)).Message, exact);
}

TEST(ErrorsTest, ContextOverflowMarkers) {
  // Text on both sides of the marker shows that it is found anywhere in a message, not just as the
  // whole of it.
  for (const char* text : {"context length", "context window", "maximum context", "too many tokens",
                           "prompt is too long", "input token count", "exceeds the maximum number of tokens",
                           "token limit", "tokens exceed"}) {
    EXPECT_TRUE(isContextOverflow(std::string("x ") + text + " y")) << text;
  }
  EXPECT_FALSE(isContextOverflow("invalid json"));
}

TEST(ErrorsTest, WrapTransportErr) {
  auto stall = std::chrono::seconds(120);
  {
    // An error that already has a kind passes through unchanged; relabelling it as a network error
    // would lose the 429.
    auto classified = NewError(ErrKind::kRateLimit, 429, "quota");
    EXPECT_EQ(wrapTransportErr(Context::Background(), classified, stall).Message(), classified.Message());
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // A stall also arrives as a cancelled context, and the cause alone tells it from a user's
    // stop. It must not count as a cancellation; the 120 second limit prints as 2m0s.
    cancel(StallCause());
    auto err = wrapTransportErr(ctx, *ctx.Cause(), stall);
    EXPECT_EQ(err.Message(), "provider error (stalled): no data received for 2m0s");
    EXPECT_FALSE(IsCancellation(err));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelling without a cause means the caller stopped the call. The context outranks the error
    // passed in, so "recv failure" is not reported.
    cancel();
    auto err = wrapTransportErr(ctx, Error("recv failure"), stall);
    EXPECT_EQ(err.Message(), "provider error (canceled): cancelled");
    EXPECT_TRUE(IsCancellation(err));
  }
  {
    // With a live context, an unclassified error is taken as a network failure.
    auto err = wrapTransportErr(Context::Background(), Error("connection reset by peer"), stall);
    EXPECT_EQ(err.Message(), "provider error (network): connection reset by peer");
    EXPECT_EQ(AsError(err).Kind, ErrKind::kNetwork);
  }
}

}  // namespace
}  // namespace kestro::provider
