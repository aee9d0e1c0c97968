/*
 * Provides the two ends of a compaction: the message list that asks the model for its summary, and
 * the record built from the reply. SummaryRequest copies the conversation and appends the
 * instruction. NewCompaction combines the returned text and the caller's figures with what it
 * derives from the view, so that view must still list the attachments about to be lost. Both only
 * return values; storing the record is left to the caller.
 */
#include "contextmgr/compact.h"

#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "contextmgr/policy.h"

namespace kestro::contextmgr {

// Descriptions of attachments have to come from the summary, because the record NewCompaction
// makes holds just a count of blobs and their paths, none of their content.
const char kCompactionInstruction[] =
    "[info: context compaction]\n"
    "This conversation has reached its context limit and is about to be compacted. Write a continuation "
    "summary that lets you resume the work in a fresh context. There the conversation history, all "
    "attachments (images, PDFs, audio, video) and tool outputs will no longer be available; only your "
    "summary survives.\n"
    "\n"
    "Cover, concisely but completely:\n"
    "1. Goal and constraints: what the user asked for, their preferences and the decisions already made.\n"
    "2. Progress: what is done (files created or changed, with their paths; commands run and what they "
    "showed) and what remains.\n"
    "3. Key findings: facts, values, errors and conclusions you will need again, quoted exactly where "
    "precision matters (ids, paths, numbers, code, error text).\n"
    "4. Attachments: for every image, PDF, audio or video shown, a description detailed enough to keep "
    "working without it, with its file path when known so that it can be re-opened with view_file.\n"
    "5. Next steps: the immediate next action or actions.\n"
    "\n"
    "Do not call tools. Output only the summary text.";

namespace {

// An attachment with neither path nor name is left out, and two blobs under one path give one
// entry, so this list can be shorter than the RemovedBlobs count.
std::vector<std::string> removedPaths(const std::vector<Attachment>& attachments) {
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;
  for (const Attachment& attachment : attachments) {
    // Both arms are strings inside the attachment, so this binds without a copy and the views in
    // seen stay valid for the whole loop.
    const std::string& path = attachment.Path.empty() ? attachment.Name : attachment.Path;
    if (path.empty() || !seen.insert(path).second) continue;
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

std::vector<llm::Message> SummaryRequest(const std::vector<llm::Message>& messages) {
  std::vector<llm::Message> request;
  request.reserve(messages.size() + 1);
  request.insert(request.end(), messages.begin(), messages.end());
  request.push_back(llm::Message{.Role = llm::kRoleUser,
                                 .Parts = {llm::Part{.Type = llm::kPartText, .Text = kCompactionInstruction}},
                                 .PartsPresent = true});
  return request;
}

session::Compaction NewCompaction(std::string_view summary, std::string reason, int keep_turns,
                                  int64_t tokens_before, int64_t bytes_before, const Context& view) {
  // With keep_turns of 0 or less KeptPrompts returns nothing, and the summary alone carries the
  // conversation on.
  return session::Compaction{.Summary = std::string(TrimSpace(summary)),
                             .KeptPrompts = KeptPrompts(view.Messages, keep_turns),
                             .Reason = std::move(reason),
                             .TokensBefore = tokens_before,
                             .BytesBefore = bytes_before,
                             .RemovedBlobs = static_cast<int64_t>(BlobIDs(view.Attachments).size()),
                             .RemovedPaths = removedPaths(view.Attachments)};
}

}  // namespace kestro::contextmgr
