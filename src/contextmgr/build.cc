/*
 * Turns a session's event log into the conversation a model is given, and estimates its token
 * cost. A raw view is gathered from the events in two passes and then repaired, with attachments
 * matched to the outcome by message position and part index. ViewCache keeps both views between
 * calls under one mutex: it brings the raw view up to date with the store, then repairs just the
 * messages added since, or starts over when earlier ones may have changed. Stamps on the repaired
 * messages let TokenTally reuse its running sums for an unchanged prefix.
 */
#include "contextmgr/build.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "contextmgr/repair.h"

namespace kestro::contextmgr {

namespace {

Attachment attachmentOf(const llm::Media& media, int64_t turn, int64_t position) {
  return Attachment{.Blob = media.Blob,
                    .Name = media.Name,
                    .Path = media.Path,
                    .Size = media.Size,
                    .Kind = media.Kind,
                    .TurnNo = turn,
                    .Position = position};
}

// Appends the inline media of message to attachments, and for each the index
// of the part that holds it to parts.
void collectAttachments(const llm::Message& message, int64_t turn, int64_t position,
                        std::vector<Attachment>& attachments, std::vector<size_t>& parts) {
  for (size_t j = 0; j < message.Parts.size(); ++j) {
    const llm::Part& part = message.Parts[j];
    // Media without bytes is not listed, so blobs that addMessage has just cleared as pruned do
    // not become attachments.
    if (part.Media && !part.Media->Blob.empty()) {
      attachments.push_back(attachmentOf(*part.Media, turn, position));
      parts.push_back(j);
    }
    if (!part.Result) continue;
    // Each file of a result is listed under the result's own part: a result at index 2 with two
    // images adds 2 twice, so parts stays parallel to attachments.
    for (const llm::Media& media : part.Result->Media) {
      if (media.Blob.empty()) continue;
      attachments.push_back(attachmentOf(media, turn, position));
      parts.push_back(j);
    }
  }
}

const session::Event& eventOf(const session::Event& e) { return e; }
const session::Event& eventOf(const session::EventPtr& e) { return *e; }

// Appends message to the view with the media of pruned blobs left without
// bytes, listing its attachments.
void addMessage(Context& view, const llm::Message& message, int64_t turn, const std::unordered_set<std::string>& pruned,
                std::vector<size_t>& parts) {
  // The logged event stays as it is; blobs are cleared only in this copy. Clearing must come
  // before collecting, and position is read before the push, so it is the index the message is
  // about to get.
  llm::Message copy = message;
  internal::ClearBlobs(copy, pruned);
  auto position = static_cast<int64_t>(view.Messages.size());
  collectAttachments(copy, turn, position, view.Attachments, parts);
  view.Messages.push_back(std::move(copy));
}

// BuildRaw; parts receives, for every attachment, the index of its part in
// the carrying message, and pruned the blobs the events prune.
template <typename Events>
Context buildRaw(const Events& events, std::vector<size_t>& parts, std::unordered_set<std::string>& pruned) {
  Context view;
  std::optional<size_t> compaction;
  // This pass covers the whole log before any message is copied, because a prune can follow the
  // message whose blob it removes. Events older than the last compaction still count for the
  // system text and turn: with turns 1 to 7 before it and none after, Turn is 7.
  for (size_t i = 0; i < events.size(); ++i) {
    const session::Event& event = eventOf(events[i]);
    if (event.Kind == session::kKindPrune) {
      pruned.insert(event.Blobs.begin(), event.Blobs.end());
    } else if (event.Kind == session::kKindSystem) {
      view.System = event.Text;
    } else if (event.Kind == session::kKindMessage) {
      view.Turn = std::max(view.Turn, event.TurnNo);
    } else if (event.Kind == session::kKindCompaction) {
      compaction = i;
    }
  }

  size_t start = 0;
  if (compaction) {
    // A compaction event that lost its record (a hand-edited log) still ends
    // the earlier conversation; the resume message then has no summary.
    const auto& record = eventOf(events[*compaction]).Compaction;
    view.Messages.push_back(ResumeMessage(record ? *record : session::Compaction{}));
    start = *compaction + 1;
  }
  size_t count = 0;
  for (size_t i = start; i < events.size(); ++i) {
    const session::Event& event = eventOf(events[i]);
    if (event.Kind == session::kKindMessage && event.Message) ++count;
  }
  view.Messages.reserve(view.Messages.size() + count);

  for (size_t i = start; i < events.size(); ++i) {
    const session::Event& event = eventOf(events[i]);
    if (event.Kind != session::kKindMessage || !event.Message) continue;
    addMessage(view, *event.Message, event.TurnNo, pruned, parts);
  }
  return view;
}

// Build's repair of a raw view whose attachments sit in the given parts.
Context repairView(Context view, const std::vector<size_t>& parts) {
  // kept[m][p] tells whether part p of message m came through. It is indexed as the raw view was,
  // which is what Position and parts refer to.
  std::vector<std::vector<bool>> kept;
  Repaired repaired = internal::RepairTracked(std::move(view.Messages), kept);
  view.Messages = std::move(repaired.Messages);
  view.Fixes = std::move(repaired.Fixes);

  // Repair drops whole parts only (orphaned results, messages of other
  // roles), so an attachment survives exactly when its part does.
  size_t out = 0;
  for (size_t i = 0; i < view.Attachments.size(); ++i) {
    if (!kept[static_cast<size_t>(view.Attachments[i].Position)][parts[i]]) continue;
    if (out != i) view.Attachments[out] = std::move(view.Attachments[i]);
    ++out;
  }
  view.Attachments.resize(out);
  return view;
}

template <typename Events>
Context build(const Events& events) {
  std::vector<size_t> parts;
  std::unordered_set<std::string> pruned;
  // repairView takes parts by reference, so it sees what buildRaw filled in, whatever order the
  // two arguments are evaluated in.
  return repairView(buildRaw(events, parts, pruned), parts);
}

template <typename Events>
Context buildRawOnly(const Events& events) {
  std::vector<size_t> parts;
  std::unordered_set<std::string> pruned;
  return buildRaw(events, parts, pruned);
}

int64_t length(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Characters of the text-like payloads a model reads back as its own output.
int64_t outputChars(const llm::Part& part) {
  int64_t n = length(part.Text);
  if (part.Call) n += length(part.Call->Name) + length(part.Call->Args);
  if (part.Thought) n += length(part.Thought->Text);
  return n;
}

// What a part costs when sent: outputChars plus the tool result, which the model did not write and
// which is therefore left out of its output count.
int64_t inputChars(const llm::Part& part) {
  int64_t n = outputChars(part);
  if (part.Result) n += length(part.Result->Name) + length(part.Result->Output);
  return n;
}

int64_t mediaTokens(const llm::Part& part) {
  int64_t n = part.Media ? EstimateMediaTokens(*part.Media) : 0;
  if (part.Result) {
    for (const llm::Media& media : part.Result->Media) n += EstimateMediaTokens(media);
  }
  return n;
}

}  // namespace

Context Build(const std::vector<session::Event>& events) { return build(events); }
Context Build(const std::vector<session::EventPtr>& events) { return build(events); }
Context BuildRaw(const std::vector<session::Event>& events) { return buildRawOnly(events); }
Context BuildRaw(const std::vector<session::EventPtr>& events) { return buildRawOnly(events); }

// --- ViewCache ---

std::shared_ptr<const Context> ViewCache::Build(const session::Store& store) {
  // One lock covers both steps, as extendView relies on the raw view that refresh has just
  // updated. Later calls do not alter the view returned here while the caller holds it:
  // writableView copies it first.
  std::lock_guard lock(mu_);
  refresh(store);
  extendView();
  return view_;
}

Context ViewCache::BuildRaw(const session::Store& store) {
  std::lock_guard lock(mu_);
  refresh(store);
  return raw_;
}

int64_t ViewCache::Turn(const session::Store& store) {
  std::lock_guard lock(mu_);
  refresh(store);
  return raw_.Turn;
}

// Starts over from the store's events. Dropping view_ makes extendView reset its counters, which
// refer to the old raw view. While last_ is null, each refresh comes back here.
void ViewCache::rebuild(const session::Store& store) {
  std::vector<session::EventPtr> events = store.SharedContextEvents();
  parts_.clear();
  pruned_.clear();
  raw_ = buildRaw(events, parts_, pruned_);
  view_.reset();
  // The events end with the log's last one, if the log has any; the ones
  // the store makes up for the view have no Seq.
  last_ = events.back()->Seq > 0 ? events.back() : nullptr;
}

void ViewCache::refresh(const session::Store& store) {
  if (!last_) return rebuild(store);
  // From the last event seen on: when that is no longer the store's event
  // at its place, this is another log.
  std::vector<session::EventPtr> added = store.SharedSince(last_->Seq - 1);
  // The request starts one below last_ so that last_ itself comes back first; its absence or a
  // different event there means the cached view cannot be extended.
  if (added.empty() || added.front() != last_) return rebuild(store);
  // A prune or compaction affects messages already taken in: one clears their bytes, the other
  // replaces them with a summary. Appending cannot express that, so the whole log is read again.
  // Index 0 is last_, already counted.
  for (size_t i = 1; i < added.size(); ++i) {
    const session::Kind& kind = added[i]->Kind;
    if (kind == session::kKindCompaction || kind == session::kKindPrune) return rebuild(store);
  }
  for (size_t i = 1; i < added.size(); ++i) {
    const session::Event& event = *added[i];
    if (event.Kind == session::kKindSystem) {
      raw_.System = event.Text;
    } else if (event.Kind == session::kKindMessage) {
      raw_.Turn = std::max(raw_.Turn, event.TurnNo);
      if (event.Message) addMessage(raw_, *event.Message, event.TurnNo, pruned_, parts_);
    }
  }
  last_ = added.back();
}

Context& ViewCache::writableView() {
  // Callers only ever drop their references, and a new one is taken only
  // here: a count of one stays one. The fence pairs with the release of the
  // last other holder, whose reads of the view then happen before the
  // writes that follow.
  if (view_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    auto copy = std::make_shared<Context>(*view_);
    copy->Stamps = view_->Stamps.Clone();
    view_ = std::move(copy);
  }
  return *view_;
}

void ViewCache::extendView() {
  if (!view_) {
    view_ = std::make_shared<Context>();
    repaired_ = 0;
    attached_ = 0;
    pending_.clear();
    answered_at_end_ = false;
  } else if (repaired_ == raw_.Messages.size() && view_->System == raw_.System && view_->Turn == raw_.Turn) {
    return;
  }
  Context& view = writableView();
  view.System = raw_.System;
  view.Turn = raw_.Turn;
  // Messages and fixes are moved out here and put back at the end. The view is incomplete in
  // between, which nobody sees: mu_ is held and writableView has made the view ours alone.
  Repaired repaired{.Messages = std::move(view.Messages), .Fixes = std::move(view.Fixes)};
  // The last extension closed open tool calls with one made-up message and its fix. Both are taken
  // back, since the real results may be among the messages now added; calls still pending are
  // answered again below.
  if (answered_at_end_) {
    repaired.Messages.pop_back();
    repaired.Fixes.pop_back();
    answered_at_end_ = false;
  }
  // Repair only appends: the messages so far stay as they are.
  const size_t unchanged = repaired.Messages.size();
  std::vector<llm::Message> added(raw_.Messages.begin() + static_cast<std::ptrdiff_t>(repaired_), raw_.Messages.end());
  std::vector<std::vector<bool>> kept;
  internal::RepairContinued(std::move(added), pending_, repaired, kept);
  // Repair drops whole parts only, so an attachment survives exactly when
  // its part does.
  for (; attached_ < raw_.Attachments.size(); ++attached_) {
    // kept starts at the first added message, while Position counts from the start of the raw
    // view: with 10 messages repaired before, Position 12 is kept[2]. This is why repaired_ moves
    // on only after the loop.
    const Attachment& attachment = raw_.Attachments[attached_];
    if (kept[static_cast<size_t>(attachment.Position) - repaired_][parts_[attached_]]) {
      view.Attachments.push_back(attachment);
    }
  }
  repaired_ = raw_.Messages.size();
  answered_at_end_ = !pending_.empty();
  internal::AnswerAtEnd(pending_, repaired);
  view.Messages = std::move(repaired.Messages);
  view.Fixes = std::move(repaired.Fixes);
  // Messages below unchanged keep their stamps; later ones, a made-up answer included, get new
  // numbers even if their text is the same as before.
  view.Stamps.Renew(unchanged, view.Messages.size(), stamps_);
}

MessageStamps MessageStamps::Clone() const {
  MessageStamps out;
  out.values_ = values_;
  out.source_ = source_;
  return out;
}

void MessageStamps::Renew(size_t kept, size_t size, StampSource& source) {
  if (source_ != source.token) {
    values_.clear();
    source_ = source.token;
  }
  // The min keeps resize from padding with zeros. With 4 stamps, kept 3, size 5 and next at 8,
  // three stay and the new ones are 8 and 9.
  values_.resize(std::min(kept, values_.size()));
  while (values_.size() < size) values_.push_back(source.next++);
}

llm::Message ResumeMessage(const session::Compaction& compaction) {
  std::string text =
      "[info: context compacted]\n"
      "The earlier conversation was compacted to stay within the context limit. Attachments and tool outputs "
      "from before this point are no longer in context; re-open files with view_file if you need the "
      "originals.\n\n"
      "## Summary of the earlier work\n";
  text += TrimSpace(compaction.Summary);
  text += "\n";
  if (!compaction.RemovedPaths.empty()) {
    text += "\n## Attachments you can re-open\n";
    for (const std::string& path : compaction.RemovedPaths) text += fmt::format("- {}\n", path);
  }
  if (!compaction.KeptPrompts.empty()) {
    text += "\n## Recent user requests (verbatim)\n";
    for (size_t i = 0; i < compaction.KeptPrompts.size(); ++i) {
      text += fmt::format("{}. {}\n", i + 1, TrimSpace(compaction.KeptPrompts[i]));
    }
  }
  text += "\nContinue the work from where it left off.";
  return llm::Message{.Role = llm::kRoleUser,
                      .Parts = {llm::Part{.Type = llm::kPartText, .Text = std::move(text)}},
                      .PartsPresent = true};
}

// Media without bytes, as after a prune, costs nothing. A PDF of Size 400000 counts 2000 and one
// of 20000 the floor of 500; audio or video of Size 2000000 counts 2000.
int64_t EstimateMediaTokens(const llm::Media& media) {
  if (media.Blob.empty()) return 0;
  if (media.Kind == llm::kMediaImage) return 1000;
  if (media.Kind == llm::kMediaPDF) return std::max<int64_t>(500, media.Size / 200);
  if (media.Kind == llm::kMediaAudio || media.Kind == llm::kMediaVideo) {
    return std::max<int64_t>(300, media.Size / 1000);
  }
  return 0;
}

namespace {

int64_t fixedChars(std::string_view system, const std::vector<llm::ToolSpec>& tools) {
  auto chars = static_cast<int64_t>(system.size());
  for (const llm::ToolSpec& tool : tools) {
    chars += length(tool.Name) + length(tool.Description) + length(tool.Schema);
  }
  return chars;
}

void countMessage(const llm::Message& message, int64_t& chars, int64_t& media) {
  for (const llm::Part& part : message.Parts) {
    chars += inputChars(part);
    media += mediaTokens(part);
  }
}

}  // namespace

int64_t EstimateTokens(std::string_view system, const std::vector<llm::Message>& messages,
                       const std::vector<llm::ToolSpec>& tools) {
  int64_t chars = fixedChars(system, tools);
  int64_t media = 0;
  for (const llm::Message& message : messages) countMessage(message, chars, media);
  // Characters are summed over everything before the division, so rounding happens once: two texts
  // of 3 characters give 6 / 4 = 1, not 0.
  return media + chars / 4;
}

int64_t TokenTally::Estimate(std::string_view system, const std::vector<llm::Message>& messages,
                             std::span<const uint64_t> stamps, const std::shared_ptr<const void>& source,
                             const std::vector<llm::ToolSpec>& tools) {
  // Stamps that do not line up with the messages are ignored: everything is counted again and
  // stored with stamp 0, which the loop below never matches.
  if (stamps.size() != messages.size()) stamps = {};
  std::lock_guard lock(mu_);
  // Stamps of another source may repeat the numbers of those counted.
  if (source != source_) {
    sums_.clear();
    source_ = source;
  }
  size_t same = 0;
  // Finds the longest prefix already counted; sums_[i] holds the totals of messages 0 to i. With 5
  // sums and only the first 3 stamps equal, counting resumes from sums_[2] at message 3. The first
  // mismatch ends the search, since each later sum includes that message.
  while (same < messages.size() && same < sums_.size() && !stamps.empty() && stamps[same] != 0 &&
         sums_[same].stamp == stamps[same]) {
    same++;
  }
  sums_.resize(same);
  Sums total = same == 0 ? Sums{} : sums_.back();
  for (size_t i = same; i < messages.size(); i++) {
    countMessage(messages[i], total.chars, total.media);
    total.stamp = stamps.empty() ? 0 : stamps[i];
    sums_.push_back(total);
  }
  // The system text and tools carry no stamp, so they are measured anew on each call and stay out
  // of the sums.
  return total.media + (fixedChars(system, tools) + total.chars) / 4;
}

llm::Usage TokenTally::Usage(std::string_view system, const std::vector<llm::Message>& messages,
                             std::span<const uint64_t> stamps, const std::shared_ptr<const void>& source,
                             const std::vector<llm::ToolSpec>& tools, const llm::Message& reply) {
  llm::Usage usage{.PromptTokens = Estimate(system, messages, stamps, source, tools),
                   .CompletionTokens = EstimateOutputTokens(reply.Parts),
                   .Estimated = true};
  usage.TotalTokens = usage.PromptTokens + usage.CompletionTokens;
  return usage;
}

int64_t EstimateOutputTokens(const std::vector<llm::Part>& parts) {
  int64_t chars = 0;
  for (const llm::Part& part : parts) chars += outputChars(part);
  return chars / 4;
}

llm::Usage EstimateUsage(std::string_view system, const std::vector<llm::Message>& messages,
                         const std::vector<llm::ToolSpec>& tools, const llm::Message& reply) {
  // Counts everything afresh, with no state or lock, by the same rules as TokenTally::Usage.
  llm::Usage usage{.PromptTokens = EstimateTokens(system, messages, tools),
                   .CompletionTokens = EstimateOutputTokens(reply.Parts),
                   .Estimated = true};
  usage.TotalTokens = usage.PromptTokens + usage.CompletionTokens;
  return usage;
}

}  // namespace kestro::contextmgr
