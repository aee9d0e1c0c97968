/*
 * Turns a message list into one where tool calls and results pair up, in a single forward scan.
 * The state carried from message to message is the list of pending calls: an assistant message
 * sets it, and the next user message, or an inserted one, settles it. RepairContinued does the
 * scan and may be run piece by piece with the same pending and output; AnswerAtEnd closes the
 * list. Alongside, kept records which input parts survived, so that attachments can be matched to
 * them. The remaining functions blank pruned media or report open calls.
 */
#include "contextmgr/repair.h"

#include <utility>

#include <fmt/format.h>

namespace kestro::contextmgr {

namespace {

constexpr char kFixEmptyMessage[] = "dropped an empty message";
constexpr char kFixOrphanedResult[] = "dropped an orphaned tool result";

// ID and the synthetic flag are copied from the call so that the result refers to it just as a
// real one would.
llm::Part syntheticResult(const llm::ToolCall& call) {
  return llm::Part{.Type = llm::kPartToolResult,
                   .Result = llm::ToolResult{.CallID = call.ID,
                                             .CallSynthetic = call.Synthetic,
                                             .Name = call.Name,
                                             .Output = kInterruptedOutput,
                                             .IsError = true}};
}

std::string addedResultsFix(size_t count) {
  return fmt::format("added interrupted results for {} unanswered tool call(s)", count);
}

bool isResult(const llm::Part& part) { return part.Type == llm::kPartToolResult; }

// Keeps one result per pending call in a user message and puts interrupted
// results for the unanswered calls in front. kept marks the parts that stay.
void answerPending(llm::Message& message, const std::vector<llm::ToolCall>& pending, std::vector<bool>& kept,
                   std::vector<std::string>& fixes) {
  // Runs parallel to pending. An entry turns true once, which is what limits each call to one
  // result.
  std::vector<bool> answered(pending.size(), false);
  std::vector<llm::Part> parts;
  for (size_t j = 0; j < message.Parts.size(); ++j) {
    llm::Part& part = message.Parts[j];
    if (isResult(part)) {
      size_t k = 0;
      // Calls already answered are skipped, so two pending calls sharing an ID can each take a
      // result. With pending a, b and results b, b, the first b settles index 1, the second runs
      // to the end and is dropped, and a gets an interrupted result in front.
      if (part.Result) {
        while (k < pending.size() && (answered[k] || pending[k].ID != part.Result->CallID)) ++k;
      } else {
        // A result part without its payload names no call, so it is handled as orphaned.
        k = pending.size();
      }
      if (k == pending.size()) {
        fixes.emplace_back(kFixOrphanedResult);
        continue;
      }
      answered[k] = true;
    }
    // Indexed by the part's place in the input, not in the output, where dropped and inserted
    // parts shift positions. Inserted results have no mark.
    kept[j] = true;
    parts.push_back(std::move(part));
  }

  std::vector<llm::Part> interrupted;
  for (size_t k = 0; k < pending.size(); ++k) {
    if (!answered[k]) interrupted.push_back(syntheticResult(pending[k]));
  }
  if (!interrupted.empty()) {
    fixes.push_back(addedResultsFix(interrupted.size()));
    interrupted.insert(interrupted.end(), std::make_move_iterator(parts.begin()),
                       std::make_move_iterator(parts.end()));
    parts = std::move(interrupted);
  }
  message.Parts = std::move(parts);
}

// Removes every tool result from a user message that answers nothing.
// Returns whether anything is left.
bool dropResults(llm::Message& message, std::vector<bool>& kept, std::vector<std::string>& fixes) {
  std::vector<llm::Part> parts;
  size_t dropped = 0;
  for (size_t j = 0; j < message.Parts.size(); ++j) {
    if (isResult(message.Parts[j])) {
      ++dropped;
      continue;
    }
    kept[j] = true;
    parts.push_back(std::move(message.Parts[j]));
  }
  if (dropped > 0) fixes.push_back(fmt::format("dropped {} orphaned tool result(s)", dropped));
  message.Parts = std::move(parts);
  return !message.Parts.empty();
}

llm::Message interruptedMessage(const std::vector<llm::ToolCall>& calls, std::vector<std::string>& fixes) {
  fixes.push_back(addedResultsFix(calls.size()));
  return InterruptedResults(calls);
}

}  // namespace

namespace internal {

void RepairContinued(std::vector<llm::Message> messages, std::vector<llm::ToolCall>& pending, Repaired& out,
                     std::vector<std::vector<bool>>& kept) {
  // Covers only the messages of this call; indices start again at 0 for each piece of a longer
  // list.
  kept.assign(messages.size(), {});
  for (size_t i = 0; i < messages.size(); ++i) {
    llm::Message& message = messages[i];
    kept[i].assign(message.Parts.size(), false);
    // Skipping leaves pending untouched, so the user message after an empty one can still answer
    // the calls.
    if (message.Parts.empty() && !message.Native) {
      out.Fixes.emplace_back(kFixEmptyMessage);
      continue;
    }
    if (message.Role == llm::kRoleUser) {
      if (!pending.empty()) {
        // The message cannot end up empty here: each pending call contributes either its own
        // result or an interrupted one. That is why it needs no emptiness check like the one after
        // dropResults.
        answerPending(message, pending, kept[i], out.Fixes);
        pending.clear();
      } else if (!dropResults(message, kept[i], out.Fixes)) {
        continue;
      }
      out.Messages.push_back(std::move(message));
    } else if (message.Role == llm::kRoleAssistant) {
      // The results go in before the new assistant message, directly after the one that made the
      // calls. An assistant calling x followed by another assistant message becomes assistant,
      // user with x interrupted, assistant.
      if (!pending.empty()) out.Messages.push_back(interruptedMessage(pending, out.Fixes));
      // Calls and part count must be read before the message is moved into the output below.
      pending = message.ToolCalls();
      kept[i].assign(message.Parts.size(), true);
      out.Messages.push_back(std::move(message));
    }
  }
}

// pending is left as it was, so a caller that goes on scanning has to take the added message off
// the output first, or the calls would be answered twice.
void AnswerAtEnd(const std::vector<llm::ToolCall>& pending, Repaired& out) {
  if (!pending.empty()) out.Messages.push_back(interruptedMessage(pending, out.Fixes));
}

Repaired RepairTracked(std::vector<llm::Message> messages, std::vector<std::vector<bool>>& kept) {
  Repaired out;
  out.Messages.reserve(messages.size() + 1);
  std::vector<llm::ToolCall> pending;
  RepairContinued(std::move(messages), pending, out, kept);
  AnswerAtEnd(pending, out);
  return out;
}

void ClearBlobs(llm::Message& message, const std::unordered_set<std::string>& blobs) {
  if (blobs.empty()) return;
  for (llm::Part& part : message.Parts) {
    // Only the blob id goes; the media part stays in its place, so part indices do not change.
    if (part.Media && blobs.contains(part.Media->Blob)) part.Media->Blob.clear();
    if (!part.Result) continue;
    for (llm::Media& media : part.Result->Media) {
      if (blobs.contains(media.Blob)) media.Blob.clear();
    }
  }
}

}  // namespace internal

Repaired Repair(std::vector<llm::Message> messages) {
  std::vector<std::vector<bool>> kept;
  return internal::RepairTracked(std::move(messages), kept);
}

Context WithPruned(const Context& context, const std::vector<std::string>& blobs) {
  const std::unordered_set<std::string> pruned(blobs.begin(), blobs.end());
  // Stamps are deliberately not carried over, since the messages are changed next and an old stamp
  // would pass them off as the earlier ones.
  Context view{.System = context.System, .Messages = context.Messages, .Turn = context.Turn, .Fixes = context.Fixes};
  for (llm::Message& message : view.Messages) internal::ClearBlobs(message, pruned);
  for (const Attachment& attachment : context.Attachments) {
    if (!pruned.contains(attachment.Blob)) view.Attachments.push_back(attachment);
  }
  return view;
}

// Looks no further back than the last message: any message after the calls, whatever its role,
// makes this return nothing.
std::vector<llm::ToolCall> DanglingCalls(const std::vector<llm::Message>& messages) {
  if (messages.empty() || messages.back().Role != llm::kRoleAssistant) return {};
  return messages.back().ToolCalls();
}

// An empty list gives a message without parts, which is why the scan and AnswerAtEnd check pending
// first.
llm::Message InterruptedResults(const std::vector<llm::ToolCall>& calls) {
  llm::Message message{.Role = llm::kRoleUser, .PartsPresent = true};
  message.Parts.reserve(calls.size());
  for (const llm::ToolCall& call : calls) message.Parts.push_back(syntheticResult(call));
  return message;
}

}  // namespace kestro::contextmgr
