// One model call of a turn and what can go wrong on the way. The Engine
// methods of a call (callModel, sendWithRetry, pause) live in call.cc, the
// request preparation and the recovery steps after a rejected request in
// prepare.cc; this header holds the pieces they are built from, which need
// no engine.
//
// Transient trouble (rate limits, server errors, broken connections,
// stalls) is retried with exponential backoff and jitter; when the retries
// run out the engine pauses for minutes and tries again, and the user can
// end a pause early. A request the provider calls invalid is tried once
// more in a portable text-only form, and an empty answer is asked for again
// a bounded number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "contextmgr/build.h"
#include "llm/types.h"
#include "provider/provider.h"

namespace kestro::engine {

// What preparation hands to a call: the neutral request, the wire request
// made from it and the view of the conversation it was made from, whose
// messages the request shares.
struct Prepared {
  provider::Request req{};
  provider::Built built{};
  std::shared_ptr<const contextmgr::Context> view{};
};

// The most shrinks after "too large" and compactions after "context limit"
// in one call; the next such rejection is returned.
inline constexpr int64_t kMaxTooLargeShrinks = 4;
inline constexpr int64_t kMaxContextLimitCompactions = 3;

// The reason given to a compaction after a context-window rejection.
inline constexpr char kContextLimitReason[] = "the provider reported the prompt exceeds the model's context window";
// The warning written when an answer came from the text-only request.
inline constexpr char kDegradedUsedDetail[] =
    "the provider rejected the normal request; this response used a degraded text-only request";
// The detail of the status event that ends a pause.
inline constexpr char kResumedDetail[] = "resumed after pause";

// The error text on one line: runs of white space become one space; beyond
// 200 bytes the text is cut and "…" added.
std::string oneLineErr(std::string_view text);

// True when the message has no text (white space aside) and no tool calls;
// thoughts alone count as empty.
bool isEmpty(const llm::Message& message);

// Gives every tool call of the reply an object for arguments: blank
// arguments become {}, and arguments that are not JSON become {} with the
// trimmed text kept in ArgsError (unless that is set already). Arguments
// longer than max_args_bytes (0: any length) would push every later request
// over its limit: they become {} with ArgsError starting with
// kArgsLeftOut, and the reply's native copy, which holds them too, is
// dropped.
void sanitizeToolCalls(provider::Response& response, int64_t max_args_bytes);
inline constexpr std::string_view kArgsLeftOut = "[arguments left out: ";
// The most a tool call's arguments may take: half the request limit.
int64_t maxArgsBytes(const config::Config& cfg);

// The wait before retry number attempt+1: retry_initial_ms doubled per
// attempt (at most 2^10 times), capped at retry_max_ms, at least
// retry_after, then moved by up to ±20 % according to u in [0, 1), and
// never below retry_after nor below zero. Saturates for any settings.
std::chrono::nanoseconds retryDelay(const config::NetworkConfig& net, int64_t attempt,
                                    std::chrono::nanoseconds retry_after, double u);

// A uniform draw from [0, 1) with 53 random bits, for retryDelay.
double jitterUnit();

// The view for a request: unchanged unless degraded; degraded, it has no
// media bytes and no provider-native copies, so every message is written
// from its parts in the portable form.
std::shared_ptr<const contextmgr::Context> maybeDegrade(bool degraded, std::shared_ptr<const contextmgr::Context> view);

}  // namespace kestro::engine
