// Size planning: which attachments have aged out of the view, which to drop
// to bring a request body under its byte limit, or whether to compact
// instead; and which user messages count as the user's own prompts. Pure
// decisions; the engine records them in the session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contextmgr/build.h"
#include "llm/types.h"

namespace kestro::contextmgr {

// The engine's sizing settings, taken from the "context" section of the
// engine settings for each request.
struct SizePolicy {
  int KeepTurns = 0;         // turns an attachment stays inline; 0 = until compaction
  int64_t BatchBytes = 0;    // aged attachments are pruned once their wire size reaches this
  int64_t LimitBytes = 0;    // request body limit; 0 or less = none
  bool Autocompact = false;  // compact when the body is over the limit
  bool RemoveOld = false;    // drop old attachments when the body is over the limit
};

// What PlanForLimit decided.
struct Plan {
  std::vector<Attachment> Drop{};  // one attachment per blob to drop, oldest first
  bool Compact = false;            // compact instead
  int64_t Remaining = 0;           // estimated body size after the drops
};

// The bytes that size bytes take in a request body: their base64 text with
// padding, 4 * ceil(size / 3).
int64_t WireSize(int64_t size);

// The attachments from turn - KeepTurns or older, once together their wire
// size reaches BatchBytes (old attachments go in batches); otherwise none.
std::vector<Attachment> ExpiredByAge(const std::vector<Attachment>& attachments, int64_t turn,
                                     const SizePolicy& policy);

// The distinct blob ids, in order of first appearance.
std::vector<std::string> BlobIDs(const std::vector<Attachment>& attachments);

// For a body of size bytes over LimitBytes: the oldest blobs (each counted
// with every occurrence) whose removal brings the estimate under the limit.
// When that is not allowed or not enough, nothing is dropped and Compact is
// Autocompact.
Plan PlanForLimit(int64_t size, const SizePolicy& policy, const Context& view);

// A user message with non-blank text of the user's own: no tool results,
// not a resume message; notes and media alone do not count.
bool IsUserPrompt(const llm::Message& message);

// The texts of the last n user prompts, oldest first (text parts joined by
// line feeds, not trimmed).
std::vector<std::string> KeptPrompts(const std::vector<llm::Message>& messages, int n);

}  // namespace kestro::contextmgr
