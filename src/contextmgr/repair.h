// Making a message list that every provider accepts: each tool call answered
// exactly once in the next message, no results without a call, no empty
// messages; and views with pruned attachments.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "contextmgr/build.h"
#include "llm/types.h"

namespace kestro::contextmgr {

// The Output of an interrupted result.
inline constexpr char kInterruptedOutput[] =
    "This tool call was interrupted before it completed (the session was stopped or restarted). "
    "Its effects are unknown: check the current state before repeating it.";

struct Repaired {
  std::vector<llm::Message> Messages{};
  std::vector<std::string> Fixes{};  // one line per change
};

// The repaired list and what was changed:
//  - messages with no parts and no native form are dropped;
//  - a user message after an assistant's tool calls keeps one result per
//    call, and gets an interrupted result, placed first, for each call it
//    does not answer;
//  - results that answer no pending call are dropped (a user message left
//    empty by that goes too);
//  - an assistant message, or the end of the list, while calls are pending
//    brings a user message of interrupted results for them;
//  - messages of any other role are dropped.
Repaired Repair(std::vector<llm::Message> messages);

// The view with the media of the given blobs left without bytes and their
// attachments removed. System, Turn and Fixes are kept.
Context WithPruned(const Context& context, const std::vector<std::string>& blobs);

// The tool calls of the last message when it is an assistant message.
std::vector<llm::ToolCall> DanglingCalls(const std::vector<llm::Message>& messages);

// A user message of one interrupted result per call, in order.
llm::Message InterruptedResults(const std::vector<llm::ToolCall>& calls);

namespace internal {

// Repair that also tells, for every input message, which of its parts are
// in the output (kept[i][j] for part j of message i).
Repaired RepairTracked(std::vector<llm::Message> messages, std::vector<std::vector<bool>>& kept);

// The scan of RepairTracked over messages that follow others whose scan
// left the calls in pending unanswered: the repaired messages and the fixes
// are appended to out, kept is set for the given messages, and pending is
// left holding the calls still unanswered at the end, for which nothing is
// added yet. Repairing a list in pieces this way, then AnswerAtEnd, gives
// what RepairTracked gives for the whole list.
void RepairContinued(std::vector<llm::Message> messages, std::vector<llm::ToolCall>& pending, Repaired& out,
                     std::vector<std::vector<bool>>& kept);

// Appends the user message of interrupted results for pending calls, and
// its fix, as the end of a repaired list.
void AnswerAtEnd(const std::vector<llm::ToolCall>& pending, Repaired& out);

// Clears the blob id of every part media and result media of the message
// whose id is in blobs.
void ClearBlobs(llm::Message& message, const std::unordered_set<std::string>& blobs);

}  // namespace internal

}  // namespace kestro::contextmgr
