// Request preparation and compaction. Before every model call the engine
// brings the view up to date with the session log (contextmgr::ViewCache:
// new messages are appended, anything else rebuilds it), prunes attachments
// that have aged out, drops old attachments or compacts when the body is
// over the byte limit, and compacts when the predicted token count reaches
// the compaction point. Pruning and compaction are recorded as session
// events and the view is rebuilt from the log afterwards, never patched in
// memory.
//
// The Engine methods (prepare, request, predictedTokens, prune, compact)
// live in prepare.cc; this header holds the pieces that need no engine.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "contextmgr/policy.h"

namespace kestro::engine {

// Preparation attempts before giving up, and summary request shrinks.
inline constexpr int kMaxPrepareAttempts = 8;
inline constexpr int kMaxSummaryShrinks = 12;

inline constexpr char kPrepareGaveUp[] =
    "could not fit the conversation into a valid request after repeated pruning and compaction";
inline constexpr char kSummaryCutOff[] =
    "compaction summary was cut off; increase agent.max_output_tokens and retry compaction";
inline constexpr char kSummaryIncomplete[] = "compaction failed: the provider did not return a complete text summary";
inline constexpr char kSummaryEmpty[] = "compaction failed: the model returned an empty summary";
inline constexpr char kLeftOutNotice[] =
    "[info: the oldest part of the conversation was left out of this summary request because it was too large]";

// The sizing settings of the "context" section.
contextmgr::SizePolicy sizePolicy(const config::Config& cfg);

// The error when the body is over the limit and neither pruning nor
// compaction is allowed to help.
std::string overLimitMessage(int64_t size, int64_t limit);

}  // namespace kestro::engine
