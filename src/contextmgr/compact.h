// Compaction: the request that asks the model for a continuation summary of
// the conversation, and the record that is stored in the session and later
// becomes the resume message of the view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contextmgr/build.h"
#include "llm/types.h"
#include "session/event.h"

namespace kestro::contextmgr {

// The last message of a summary request: what the summary must cover.
extern const char kCompactionInstruction[];

// A copy of messages followed by a user message holding the compaction
// instruction. The caller repairs the list before sending it, so that an
// unanswered tool call is answered ahead of the instruction.
std::vector<llm::Message> SummaryRequest(const std::vector<llm::Message>& messages);

// The record of a compaction of view: the trimmed summary, the last
// keep_turns user prompts, and the distinct blobs and file paths (or names)
// of the attachments the compaction takes out of the conversation.
session::Compaction NewCompaction(std::string_view summary, std::string reason, int keep_turns,
                                  int64_t tokens_before, int64_t bytes_before, const Context& view);

}  // namespace kestro::contextmgr
