/*
 * Builds the next model request and shrinks the conversation until it fits the byte limit and
 * stays below the compaction point. prepare works in rounds: it takes a view of the session log,
 * and if that is too large it prunes or compacts by appending events, then starts again from a
 * fresh view. compact gets its summary through summarize, which cuts down a working copy and
 * leaves the log alone. Pruning and compaction both clear last_usage_, so that predictedTokens
 * stops relying on figures from before the change. mu_ guards last_usage_ and the counters, and is
 * held here only for short reads and updates.
 */
#include "engine/prepare.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "contextmgr/compact.h"
#include "contextmgr/policy.h"
#include "contextmgr/repair.h"
#include "engine/engine.h"
#include "platform/files.h"

namespace kestro::engine {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Shared by prepare and shrinkForSummary: below three messages, neither token-based compaction nor
// dropping the oldest messages is tried.
constexpr int kMinMessagesToCompact = 3;

// The oldest quarter (at least one) of the messages replaced by a notice
// that they were left out.
void dropOldestQuarter(std::vector<llm::Message>& messages) {
  // messages must not be empty, as at least one is erased. With 40 messages, 10 go and the notice
  // comes in, leaving 31. A notice from an earlier pass sits at the front and is erased with the
  // rest, so notices do not pile up.
  size_t n = std::max<size_t>(1, messages.size() / 4);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(n));
  llm::Message notice{.Role = llm::kRoleUser};
  notice.Parts.push_back(llm::Part{.Type = llm::kPartInfo, .Text = kLeftOutNotice});
  messages.insert(messages.begin(), std::move(notice));
}

// What a cut text keeps of its start and of its end.
constexpr size_t kCutKeepBytes = 2048;

// Replaces the middle of text with a notice so that it loses about `cut`
// bytes, keeping whole characters; false when it is too short to lose any.
bool cutMiddle(std::string& text, int64_t cut) {
  // With 2048 bytes kept at each end, texts of up to 4160 bytes are left alone. This also keeps
  // the unsigned subtraction below from wrapping.
  if (text.size() <= 2 * kCutKeepBytes + 64) return false;
  const size_t room = text.size() - 2 * kCutKeepBytes;
  // For 10000 ASCII bytes and a cut of 1000, room is 5904 and take is 1000, so the head keeps 6952
  // bytes and the tail 2048. A cut of 50000 is capped at 5904, which leaves 2048 at each end.
  const size_t take = std::min(room, static_cast<size_t>(std::max<int64_t>(cut, 1)));
  const size_t head = TruncateUTF8(text, text.size() - take - kCutKeepBytes).size();
  const size_t tail_start = text.size() - kCutKeepBytes;
  // The tail may start inside a multi-byte character, so its leading continuation bytes (10xxxxxx)
  // are skipped. They count as left out in the notice.
  std::string_view tail = std::string_view(text).substr(tail_start);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  // The head and tail are views into text itself. This works because format builds a complete new
  // string before the assignment replaces the old one.
  text = fmt::format("{}\n[… {} left out so that the request fits its limit …]\n{}", std::string_view(text).substr(0, head),
                     HumanBytes(static_cast<int64_t>(text.size() - head - tail.size())), tail);
  return true;
}

// Shortens the longest texts of the messages (text, notes, thoughts, tool
// output; arguments are dropped whole, as a cut would break their JSON)
// until about `excess` bytes are gone, touching only texts longer than
// min_len. The native copies of changed messages, which hold the full
// texts, are dropped. False when nothing could be cut.
bool cutLongestTexts(std::vector<llm::Message>& messages, int64_t excess, size_t min_len) {
  // These pointers reach into messages and its parts, so neither vector may grow or shrink until
  // the loop below is done.
  struct Text {
    std::string* text;
    bool is_args;
    llm::Message* owner;
  };
  std::vector<Text> texts;
  for (auto& m : messages) {
    for (auto& part : m.Parts) {
      if (part.Type == llm::kPartText || part.Type == llm::kPartInfo) texts.push_back({&part.Text, false, &m});
      if (part.Thought) texts.push_back({&part.Thought->Text, false, &m});
      if (part.Result) texts.push_back({&part.Result->Output, false, &m});
      if (part.Call) texts.push_back({&part.Call->Args, true, &m});
    }
  }
  std::erase_if(texts, [&](const Text& t) { return t.text->size() <= min_len; });
  // Longest first, so that the goal is reached by changing as few texts as possible.
  std::sort(texts.begin(), texts.end(), [](const Text& a, const Text& b) { return a.text->size() > b.text->size(); });
  // Escaping can make a text longer on the wire than in memory.
  int64_t left = excess + excess / 8 + 1024;
  bool cut_any = false;
  for (const Text& t : texts) {
    if (left <= 0) break;
    const auto before = static_cast<int64_t>(t.text->size());
    if (t.is_args) {
      *t.text = "{}";
    } else if (!cutMiddle(*t.text, left)) {
      continue;
    }
    left -= before - static_cast<int64_t>(t.text->size());
    // The native copy still holds the uncut text, and leaving it would let the old content back
    // into the request.
    t.owner->Native.reset();
    cut_any = true;
  }
  return cut_any;
}

// Makes the conversation to summarise smaller: attachments go first, then
// texts too long for any request, then the oldest messages, then whatever
// text is left to shorten. False when nothing is left to take.
bool shrinkForSummary(contextmgr::Context& working, int64_t size, const contextmgr::SizePolicy& policy) {
  // Takes one step per call and returns, because only a rebuilt body shows how much that step
  // saved. The caller passes a size above the limit, so excess is positive.
  const int64_t excess = size - policy.LimitBytes;
  contextmgr::Plan plan = contextmgr::PlanForLimit(size, policy, working);
  if (!plan.Drop.empty()) {
    working = contextmgr::WithPruned(working, contextmgr::BlobIDs(plan.Drop));
    return true;
  }
  // First pass: only texts longer than a quarter of the limit. With a 32 MiB limit that means
  // texts over 8 MiB, so ordinary messages stay whole while other means remain.
  if (cutLongestTexts(working.Messages, excess, static_cast<size_t>(policy.LimitBytes / 4))) return true;
  if (working.Messages.size() >= kMinMessagesToCompact) {
    dropOldestQuarter(working.Messages);
    return true;
  }
  return cutLongestTexts(working.Messages, excess, 0);
}

// The summary is going to stand in for the conversation, so a partial one must be refused. Running
// out of output tokens is tested first because its message tells the user which setting to raise.
// Text made only of white space counts as empty.
Status checkSummary(const provider::Response& response) {
  const llm::Message& m = response.Message;
  if (m.FinishReason == llm::kFinishLength) return Fail(Error(kSummaryCutOff));
  if (m.FinishReason == llm::kFinishFiltered || !m.ToolCalls().empty()) return Fail(Error(kSummaryIncomplete));
  if (TrimSpace(m.Text()).empty()) return Fail(Error(kSummaryEmpty));
  return Ok();
}

}  // namespace

contextmgr::SizePolicy sizePolicy(const config::Config& cfg) {
  const config::ContextConfig& c = cfg.Context;
  contextmgr::SizePolicy p;
  p.KeepTurns = static_cast<int>(c.MaxTurnToKeepAttachment);
  // The setting is in MiB and may be fractional: 1.5 becomes 1572864 bytes.
  p.BatchBytes = static_cast<int64_t>(c.AttachmentPruneBatchMB * kMiB);
  p.LimitBytes = cfg.BodyLimitBytes();
  p.Autocompact = c.AutocompactOnRequestBodyLimitExceed;
  p.RemoveOld = c.RemoveOldAttachmentOnRequestBodyLimit;
  return p;
}

std::string overLimitMessage(int64_t size, int64_t limit) {
  return fmt::format(
      "the next request is {}, over the {} limit, and both autocompact_on_request_body_limit_exceed and "
      "remove_old_attachment_on_request_body_limit are off. Enable one of them or start a new session",
      HumanBytes(size), HumanBytes(limit));
}

// --- Engine ---

provider::Request Engine::request(std::string system, std::vector<llm::Message> messages, bool forbid) const {
  provider::Request r;
  r.System = std::move(system);
  r.Messages = std::move(messages);
  r.Tools = registry_->Specs();
  r.Model = env_.Model;
  r.MaxOutputTokens = cfg_.Agent.MaxOutputTokens;
  r.Temperature = cfg_.Agent.Temperature;
  r.Caps = env_.Caps;
  // A plain pointer with no ownership, so the store must outlive the request.
  r.Blobs = store_.get();
  r.ForbidToolCalls = forbid;
  return r;
}

Status Engine::checkPromptSize(std::string_view text, const std::vector<std::string>& attachments) const {
  const int64_t limit = cfg_.BodyLimitBytes();
  // A limit below 1 means no limit. Only the prompt and its attachments are counted here, not the
  // conversation they join, which prepare deals with later.
  if (limit < 1) return Ok();
  auto size = static_cast<int64_t>(text.size());
  auto env = toolEnv();
  for (const auto& path : attachments) {
    // Files that cannot be found are reported when the prompt runs.
    auto resolved = env->ResolvePath(path, false);
    if (!resolved) continue;
    auto info = platform::Stat(*resolved);
    // Attachments count at their wire size rather than their size on disk, and the sum saturates
    // so that huge files cannot overflow it into a small number.
    if (info && info->IsRegular()) size = SaturatingAdd(size, contextmgr::WireSize(info->size));
  }
  if (size <= limit) return Ok();
  return Failf(
      "the prompt is {} with its attachments, more than the {} a request may carry "
      "(context.request_body_limit_mb); it was not sent",
      HumanBytes(size), HumanBytes(limit));
}

Result<Prepared> Engine::prepare(const Context& ctx, bool degraded) {
  const contextmgr::SizePolicy policy = sizePolicy(cfg_);
  const int64_t compact_at = CompactAtTokens();
  // Each round either returns or changes the log and continues. Changes made in the eighth round
  // are not built again, so the call then fails with kPrepareGaveUp.
  for (int attempt = 0; attempt < kMaxPrepareAttempts; attempt++) {
    if (auto err = ctx.Err()) return Fail(*err);
    Prepared p;
    p.view = maybeDegrade(degraded, view_cache_.Build(*store_));
    // The request shares the view's messages, so that a long conversation
    // is held once, not copied for every round.
    p.req = request(p.view->System, {}, false);
    // An aliasing pointer: it points at the messages but shares ownership of the whole view, so
    // they stay valid even if the request outlives p.view.
    p.req.SharedMessages = std::shared_ptr<const std::vector<llm::Message>>(p.view, &p.view->Messages);
    // A degraded view is a changed copy, which has no stamps.
    p.req.MessageStamps = std::shared_ptr<const std::vector<uint64_t>>(p.view, &p.view->Stamps.values());
    p.req.StampSource = p.view->Stamps.source();

    auto aged = contextmgr::ExpiredByAge(p.view->Attachments, p.view->Turn, policy);
    // Done before Build, as a body that still held expired attachments would be thrown away at
    // once.
    if (!aged.empty()) {
      if (auto ok = prune(contextmgr::BlobIDs(aged), fmt::format("older than {} turn(s)", policy.KeepTurns)); !ok) {
        return Fail(ok.error());
      }
      continue;
    }

    auto built = model_->Build(p.req);
    if (!built) return Fail(built.error());
    p.built = std::move(*built);
    const auto size = static_cast<int64_t>(p.built.Body.size());

    contextmgr::Plan plan = contextmgr::PlanForLimit(size, policy, *p.view);
    // Dropping attachments comes before compaction because it needs no model call and keeps the
    // text of the conversation.
    if (!plan.Drop.empty()) {
      std::string reason =
          fmt::format("request {} exceeds the {} limit", HumanBytes(size), HumanBytes(policy.LimitBytes));
      if (auto ok = prune(contextmgr::BlobIDs(plan.Drop), reason); !ok) return Fail(ok.error());
      continue;
    }
    if (plan.Compact) {
      std::string reason =
          fmt::format("request size {} over the {} limit", HumanBytes(size), HumanBytes(policy.LimitBytes));
      if (auto ok = autoCompact(ctx, reason); !ok) return Fail(ok.error());
      continue;
    }
    // Reached when the plan offers neither step, so another round would produce the same oversized
    // body.
    if (policy.LimitBytes > 0 && size > policy.LimitBytes) return Fail(Error(overLimitMessage(size, policy.LimitBytes)));

    // A compaction point of 0 turns the token check off. Very short conversations are returned
    // too, whatever their token count.
    if (compact_at == 0 || p.view->Messages.size() < kMinMessagesToCompact) return p;
    int64_t tokens = predictedTokens(*p.view);
    if (tokens < compact_at) return p;
    if (auto ok = autoCompact(ctx, fmt::format("context at ~{} tokens (limit {})", tokens, compact_at)); !ok) {
      return Fail(ok.error());
    }
  }
  return Fail(Error(kPrepareGaveUp));
}

// Starts from the provider's own figures when there are any and estimates only what came later.
// With 9000 prompt and 500 completion tokens reported and about 300 estimated in newer messages,
// the result is 9800. Without reported usage, or when that was itself an estimate, the whole view
// is estimated.
int64_t Engine::predictedTokens(const contextmgr::Context& view) const {
  std::optional<llm::Usage> last;
  {
    std::lock_guard lock(mu_);
    last = last_usage_;
  }
  if (!last || last->Estimated) {
    return tally_.Estimate(view.System, view.Messages, view.Stamps.values(), view.Stamps.source(), registry_->Specs());
  }
  auto after = std::find_if(view.Messages.rbegin(), view.Messages.rend(),
                            [](const llm::Message& m) { return m.Role == llm::kRoleAssistant; });
  // base() of the reverse iterator is the position just after the last assistant message, whose
  // own tokens are already in CompletionTokens. With no assistant message it is the beginning, so
  // every message is added.
  std::vector<llm::Message> added(after.base(), view.Messages.end());
  return contextmgr::EstimateTokens("", added, {}) + last->PromptTokens + last->CompletionTokens;
}

Status Engine::prune(const std::vector<std::string>& blobs, std::string_view reason) {
  if (blobs.empty()) return Ok();
  session::Event e;
  e.Kind = session::kKindPrune;
  e.Blobs = blobs;
  e.Detail = std::string(reason);
  if (auto ok = append(std::move(e)); !ok) return Fail(ok.error());
  std::lock_guard lock(mu_);
  // The last usage counted the attachments just removed. It is cleared only after the event is
  // stored, so a failed append leaves it as it was.
  last_usage_.reset();
  return Ok();
}

Status Engine::autoCompact(const Context& ctx, std::string_view reason) {
  Status result = compact(ctx, reason);
  // The turn goes on with the smaller conversation.
  setState(kStateWorking, "");
  return result;
}

// req and body_size are outputs: compact needs the request that was sent and its size for its
// records. body_size is the size of the last body built, also when the call fails because nothing
// fits.
Result<provider::Response> Engine::summarize(const Context& ctx, const contextmgr::Context& first,
                                             provider::Request& req, int64_t& body_size) {
  const int64_t limit = cfg_.BodyLimitBytes();
  // RemoveOld is on whatever the configuration says, since attachments leave only the working
  // copy. Autocompact is off because this already is the compaction.
  contextmgr::SizePolicy shrink{.LimitBytes = limit, .Autocompact = false, .RemoveOld = true};
  contextmgr::Context working = first;
  provider::Built built;
  bool fits = false;
  for (int attempt = 0; attempt < kMaxSummaryShrinks && !fits; attempt++) {
    // Rebuilt from the shrunken messages on each pass. Tool calls are forbidden, as checkSummary
    // rejects an answer that has any.
    req = request(first.System, contextmgr::Repair(contextmgr::SummaryRequest(working.Messages)).Messages, true);
    auto b = model_->Build(req);
    if (!b) return Fail(b.error());
    built = std::move(*b);
    const auto size = static_cast<int64_t>(built.Body.size());
    fits = limit < 1 || size <= limit;
    if (fits) break;
    if (!shrinkForSummary(working, size, shrink)) break;
  }
  body_size = static_cast<int64_t>(built.Body.size());
  if (!fits) {
    return Failf("compaction failed: the summary request is {}, over the {} limit", HumanBytes(body_size),
                 HumanBytes(limit));
  }
  auto response = sendWithRetry(ctx, built, {});
  if (!response) return Fail(Wrap(response.error(), "compaction failed"));
  return response;
}

Status Engine::compact(const Context& ctx, std::string_view reason) {
  setState(kStateCompacting, reason);
  // view must stay in scope for the whole method, because first refers into it and is still read
  // after the model has answered.
  std::shared_ptr<const contextmgr::Context> view = view_cache_.Build(*store_);
  const contextmgr::Context& first = *view;
  // Nothing to summarise counts as success, with no event written and no model call made.
  if (first.Messages.empty()) return Ok();

  provider::Request req;
  int64_t body_size = 0;
  auto response = summarize(ctx, first, req, body_size);
  if (!response) return Fail(response.error());
  if (auto ok = checkSummary(*response); !ok) return ok;

  recordUsage(*response, body_size, first.Turn, req);
  int64_t tokens_before = predictedTokens(first);
  session::Compaction record =
      contextmgr::NewCompaction(response->Message.Text(), std::string(reason),
                                static_cast<int>(cfg_.Context.CompactKeepLastTurns), tokens_before, body_size, first);
  // Nothing reaches the log as a compaction until the summary has passed its check, so a failed or
  // refused answer leaves the conversation as it was. The system prompt is then built anew and
  // stored after it.
  session::Event compaction;
  compaction.Kind = session::kKindCompaction;
  compaction.Compaction = std::make_shared<const session::Compaction>(std::move(record));
  compaction.TurnNo = first.Turn;
  if (auto ok = append(std::move(compaction)); !ok) return Fail(ok.error());
  session::Event system;
  system.Kind = session::kKindSystem;
  system.Text = buildSystemPrompt();
  if (auto ok = append(std::move(system)); !ok) return Fail(ok.error());

  std::shared_ptr<const contextmgr::Context> after = view_cache_.Build(*store_);
  engine::Counters copy;
  {
    std::lock_guard lock(mu_);
    last_usage_.reset();
    // Until the next response the context size is only an estimate.
    counters_.Context = contextmgr::EstimateTokens(after->System, after->Messages, registry_->Specs());
    context_estimated_ = true;
    copy = counters_;
    // Only the published copy is marked. Counters::Add never clears Estimated, so setting it in
    // counters_ would make it permanent, while context_estimated_ holds the passing state.
    copy.Estimated = true;
  }
  publish(Live{.Kind = kLiveUsage, .Tokens = copy});
  publish(Live{.Kind = kLiveRetry, .Detail = fmt::format("context compacted: {}", reason)});
  return Ok();
}

Status Engine::Compact() {
  // Fails at once instead of waiting when the workspace is in use, and otherwise holds the lock
  // until the compaction has ended.
  std::unique_lock busy(workspace_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Failf("the agent is working; stop it or wait before compacting");
  if (life_.Done()) return Failf("engine is closed");
  auto [state, detail] = State();
  Status result = compact(life_, "requested by the user");
  // Puts back the state from before, on failure as well, but without its detail text.
  setState(state, "");
  return result;
}

Status Engine::shrinkAfterTooLarge(const Context& ctx, const Prepared& prepared, const Error&) {
  const auto size = static_cast<int64_t>(prepared.built.Body.size());
  (void)appendStatus("warning", fmt::format("the endpoint rejected a {} request as too large; shrinking it "
                                            "(request_body_limit_mb may be set too high)",
                                            HumanBytes(size)));
  // The configured limit proved too high here, so the goal is 80% of the rejected size: 1000000
  // bytes gives 800000. Both means are switched on regardless of the configuration.
  contextmgr::SizePolicy policy{.LimitBytes = size * 8 / 10, .Autocompact = true, .RemoveOld = true};
  contextmgr::Plan plan = contextmgr::PlanForLimit(size, policy, *prepared.view);
  if (!plan.Drop.empty()) {
    // prepared is const and keeps its oversized body. The smaller request comes from preparing
    // again after the log has changed.
    return prune(contextmgr::BlobIDs(plan.Drop), "the endpoint rejected the request as too large");
  }
  return autoCompact(ctx, "the endpoint rejected the request as too large and no attachments remain to drop");
}

// Goes straight to compaction without trying to drop attachments first, unlike
// shrinkAfterTooLarge.
Status Engine::compactAfterContextLimit(const Context& ctx, const Error&) {
  return autoCompact(ctx, kContextLimitReason);
}

}  // namespace kestro::engine
