/*
 * Decides what to take out of a view when attachments age or a request body grows too large, and
 * picks out the prompts a compaction keeps. Sizes are compared as base64 wire bytes, with
 * saturating sums so that huge values stick at the maximum instead of wrapping. The functions
 * share no state and only return decisions.
 */
#include "contextmgr/policy.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace kestro::contextmgr {

namespace {

// IsUserPrompt turns away a message with a text part that starts with this, so it has to agree
// with how resume messages begin.
constexpr std::string_view kResumeMarker = "[info: context compacted]";

// One blob of the view: its first attachment and the wire size of all its
// occurrences.
struct Group {
  // Points into the vector given to groupByBlob, which must outlive the group and stay unmodified.
  const Attachment* first;
  int64_t bytes;
};

std::vector<Group> groupByBlob(const std::vector<Attachment>& attachments) {
  std::vector<Group> groups;
  std::unordered_map<std::string_view, size_t> index;
  for (const Attachment& attachment : attachments) {
    // The size before the push is the index the new group will get. Positions are stored rather
    // than pointers because groups may reallocate as it grows.
    auto [it, added] = index.try_emplace(attachment.Blob, groups.size());
    if (added) groups.push_back(Group{&attachment, 0});
    Group& group = groups[it->second];
    group.bytes = SaturatingAdd(group.bytes, WireSize(attachment.Size));
  }
  return groups;
}

}  // namespace

int64_t WireSize(int64_t size) {
  if (size <= 0) return 0;
  // For 10 bytes, 10 / 3 is 3 with a remainder, so 4 blocks of 4 make 16. Dividing before rounding
  // up avoids the overflow that adding 2 first could cause.
  return SaturatingMul(size / 3 + (size % 3 != 0 ? 1 : 0), 4);
}

std::vector<Attachment> ExpiredByAge(const std::vector<Attachment>& attachments, int64_t turn,
                                     const SizePolicy& policy) {
  if (policy.KeepTurns < 1) return {};
  // With turn 10 and KeepTurns 3 this is 7: attachments of turn 7 and older are selected, those of
  // turns 8 to 10 stay.
  const int64_t newest = turn - policy.KeepTurns;
  std::vector<Attachment> selected;
  int64_t bytes = 0;
  for (const Attachment& attachment : attachments) {
    if (attachment.TurnNo > newest) continue;
    selected.push_back(attachment);
    bytes = SaturatingAdd(bytes, WireSize(attachment.Size));
  }
  // All or nothing: below the batch size the aged attachments stay inline and are looked at again
  // on a later call.
  if (selected.empty() || bytes < policy.BatchBytes) return {};
  return selected;
}

std::vector<std::string> BlobIDs(const std::vector<Attachment>& attachments) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const Attachment& attachment : attachments) {
    if (seen.insert(attachment.Blob).second) ids.push_back(attachment.Blob);
  }
  return ids;
}

Plan PlanForLimit(int64_t size, const SizePolicy& policy, const Context& view) {
  if (policy.LimitBytes <= 0 || size <= policy.LimitBytes) return Plan{.Remaining = size};
  if (!policy.RemoveOld) return Plan{.Compact = policy.Autocompact, .Remaining = size};

  Plan plan{.Remaining = size};
  for (const Group& group : groupByBlob(view.Attachments)) {
    // Checked before each drop, so no more goes than needed. With size 1000, limit 700 and groups
    // of 200, 200 and 400, the estimate falls to 800, then 600, and the third group stays.
    if (plan.Remaining <= policy.LimitBytes) break;
    plan.Drop.push_back(*group.first);
    plan.Remaining -= group.bytes;
  }
  // Even without every attachment the body would be too large: dropping
  // some would lose them for nothing.
  if (plan.Remaining > policy.LimitBytes) return Plan{.Compact = policy.Autocompact, .Remaining = size};
  return plan;
}

bool IsUserPrompt(const llm::Message& message) {
  if (message.Role != llm::kRoleUser) return false;
  bool counted = false;
  for (const llm::Part& part : message.Parts) {
    // One tool result rules out the whole message, even when text before it was already counted.
    if (part.Type == llm::kPartToolResult) return false;
    if (part.Type != llm::kPartText || TrimSpace(part.Text).empty()) continue;
    if (HasPrefix(part.Text, kResumeMarker)) return false;
    counted = true;
  }
  return counted;
}

std::vector<std::string> KeptPrompts(const std::vector<llm::Message>& messages, int n) {
  if (n <= 0) return {};
  std::vector<std::string> prompts;
  for (const llm::Message& message : messages) {
    if (!IsUserPrompt(message)) continue;
    std::string text;
    for (const llm::Part& part : message.Parts) {
      if (part.Type != llm::kPartText) continue;
      if (!text.empty()) text += '\n';
      text += part.Text;
    }
    prompts.push_back(std::move(text));
  }
  // n is at least 1 here, so the cast is sound. Five prompts with n = 2 lose their first three.
  if (prompts.size() > static_cast<size_t>(n)) prompts.erase(prompts.begin(), prompts.end() - n);
  return prompts;
}

}  // namespace kestro::contextmgr
