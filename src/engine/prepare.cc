#include "engine/prepare.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "contextmgr/compact.h"
#include "contextmgr/repair.h"
#include "engine/engine.h"

namespace kestro::engine {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kMinMessagesToCompact = 3;

contextmgr::Context buildView(const session::Store& store) { return contextmgr::Build(store.ContextEvents()); }

// The oldest quarter (at least one) of the messages replaced by a notice
// that they were left out.
void dropOldestQuarter(std::vector<llm::Message>& messages) {
  size_t n = std::max<size_t>(1, messages.size() / 4);
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(n));
  llm::Message notice{.Role = llm::kRoleUser};
  notice.Parts.push_back(llm::Part{.Type = llm::kPartInfo, .Text = kLeftOutNotice});
  messages.insert(messages.begin(), std::move(notice));
}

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
  r.Blobs = store_.get();
  r.ForbidToolCalls = forbid;
  return r;
}

Result<Prepared> Engine::prepare(const Context& ctx, bool degraded) {
  const contextmgr::SizePolicy policy = sizePolicy(cfg_);
  const int64_t compact_at = CompactAtTokens();
  for (int attempt = 0; attempt < kMaxPrepareAttempts; attempt++) {
    if (auto err = ctx.Err()) return Fail(*err);
    Prepared p;
    p.view = maybeDegrade(degraded, buildView(*store_));
    // The request takes the view's messages, so that a long conversation is
    // held once; the estimate below borrows them back.
    p.req = request(p.view.System, std::move(p.view.Messages), false);

    auto aged = contextmgr::ExpiredByAge(p.view.Attachments, p.view.Turn, policy);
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

    contextmgr::Plan plan = contextmgr::PlanForLimit(size, policy, p.view);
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
    if (policy.LimitBytes > 0 && size > policy.LimitBytes) return Fail(Error(overLimitMessage(size, policy.LimitBytes)));

    if (compact_at == 0 || p.req.Messages.size() < kMinMessagesToCompact) return p;
    std::swap(p.view.Messages, p.req.Messages);
    int64_t tokens = predictedTokens(p.view);
    std::swap(p.view.Messages, p.req.Messages);
    if (tokens < compact_at) return p;
    if (auto ok = autoCompact(ctx, fmt::format("context at ~{} tokens (limit {})", tokens, compact_at)); !ok) {
      return Fail(ok.error());
    }
  }
  return Fail(Error(kPrepareGaveUp));
}

int64_t Engine::predictedTokens(const contextmgr::Context& view) const {
  std::optional<llm::Usage> last;
  {
    std::lock_guard lock(mu_);
    last = last_usage_;
  }
  if (!last || last->Estimated) return contextmgr::EstimateTokens(view.System, view.Messages, registry_->Specs());
  auto after = std::find_if(view.Messages.rbegin(), view.Messages.rend(),
                            [](const llm::Message& m) { return m.Role == llm::kRoleAssistant; });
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
  last_usage_.reset();
  return Ok();
}

Status Engine::autoCompact(const Context& ctx, std::string_view reason) {
  Status result = compact(ctx, reason);
  // The turn goes on with the smaller conversation.
  setState(kStateWorking, "");
  return result;
}

Result<provider::Response> Engine::summarize(const Context& ctx, const contextmgr::Context& first,
                                             provider::Request& req, int64_t& body_size) {
  const int64_t limit = cfg_.BodyLimitBytes();
  contextmgr::SizePolicy shrink{.LimitBytes = limit, .Autocompact = false, .RemoveOld = true};
  contextmgr::Context working = first;
  provider::Built built;
  for (int attempt = 0; attempt < kMaxSummaryShrinks; attempt++) {
    req = request(first.System, contextmgr::Repair(contextmgr::SummaryRequest(working.Messages)).Messages, true);
    auto b = model_->Build(req);
    if (!b) return Fail(b.error());
    built = std::move(*b);
    const auto size = static_cast<int64_t>(built.Body.size());
    if (limit < 1 || size <= limit) break;
    contextmgr::Plan plan = contextmgr::PlanForLimit(size, shrink, working);
    if (!plan.Drop.empty()) {
      working = contextmgr::WithPruned(working, contextmgr::BlobIDs(plan.Drop));
    } else if (working.Messages.size() < kMinMessagesToCompact) {
      break;
    } else {
      dropOldestQuarter(working.Messages);
    }
  }
  body_size = static_cast<int64_t>(built.Body.size());
  auto response = sendWithRetry(ctx, built, {});
  if (!response) return Fail(Wrap(response.error(), "compaction failed"));
  return response;
}

Status Engine::compact(const Context& ctx, std::string_view reason) {
  setState(kStateCompacting, reason);
  contextmgr::Context first = buildView(*store_);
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
  session::Event compaction;
  compaction.Kind = session::kKindCompaction;
  compaction.Compaction = std::make_shared<const session::Compaction>(std::move(record));
  compaction.TurnNo = first.Turn;
  if (auto ok = append(std::move(compaction)); !ok) return Fail(ok.error());
  session::Event system;
  system.Kind = session::kKindSystem;
  system.Text = buildSystemPrompt();
  if (auto ok = append(std::move(system)); !ok) return Fail(ok.error());

  contextmgr::Context after = buildView(*store_);
  engine::Counters copy;
  {
    std::lock_guard lock(mu_);
    last_usage_.reset();
    // Until the next response the context size is only an estimate.
    counters_.Context = contextmgr::EstimateTokens(after.System, after.Messages, registry_->Specs());
    context_estimated_ = true;
    copy = counters_;
    copy.Estimated = true;
  }
  publish(Live{.Kind = kLiveUsage, .Tokens = copy});
  publish(Live{.Kind = kLiveRetry, .Detail = fmt::format("context compacted: {}", reason)});
  return Ok();
}

Status Engine::Compact() {
  std::unique_lock busy(workspace_mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Failf("the agent is working; stop it or wait before compacting");
  if (life_.Done()) return Failf("engine is closed");
  auto [state, detail] = State();
  Status result = compact(life_, "requested by the user");
  setState(state, "");
  return result;
}

Status Engine::shrinkAfterTooLarge(const Context& ctx, const Prepared& prepared, const Error&) {
  const auto size = static_cast<int64_t>(prepared.built.Body.size());
  (void)appendStatus("warning", fmt::format("the endpoint rejected a {} request as too large; shrinking it "
                                            "(request_body_limit_mb may be set too high)",
                                            HumanBytes(size)));
  contextmgr::SizePolicy policy{.LimitBytes = size * 8 / 10, .Autocompact = true, .RemoveOld = true};
  contextmgr::Plan plan = contextmgr::PlanForLimit(size, policy, prepared.view);
  if (!plan.Drop.empty()) {
    return prune(contextmgr::BlobIDs(plan.Drop), "the endpoint rejected the request as too large");
  }
  return autoCompact(ctx, "the endpoint rejected the request as too large and no attachments remain to drop");
}

Status Engine::compactAfterContextLimit(const Context& ctx, const Error&) {
  return autoCompact(ctx, kContextLimitReason);
}

}  // namespace kestro::engine
