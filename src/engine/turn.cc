/*
 * Carries a prompt from the job to its closing status. runPrompt wraps runTurn in state changes,
 * runTurn stores the opening user message, and modelRounds then alternates callModel and runTools
 * until the turn ends or fails. The session store links the steps: each answer is stored before
 * its tools run, and their results before the next model call. Pending notes join the user
 * messages on the way, named by sequence number in the same event. Counters shared with other
 * threads change under mu_ and are published as copies.
 */
#include "engine/turn.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "contextmgr/build.h"
#include "engine/call.h"
#include "engine/engine.h"
#include "tools/files.h"
#include "tools/tool.h"

namespace kestro::engine {
namespace {

constexpr auto kUsageThrottle = std::chrono::milliseconds(250);
constexpr int64_t kBriefArgsBytes = 160;
constexpr int64_t kTitleBytes = 80;
constexpr char kStoppedDetail[] = "interrupted by the user";

bool isBlank(std::string_view text) { return TrimSpace(text).empty(); }

// The call's ID and its synthetic mark are copied along so that the result can be matched to the
// call it answers.
llm::Part toolResultPart(const llm::ToolCall& call, tools::Result result) {
  llm::ToolResult out;
  out.CallID = call.ID;
  out.CallSynthetic = call.Synthetic;
  out.Name = call.Name;
  out.Output = std::move(result.Output);
  out.IsError = result.IsError;
  out.Media = std::move(result.Media);
  return llm::Part{.Type = llm::kPartToolResult, .Result = std::move(out)};
}

}  // namespace

session::Event statusEvent(std::string_view state, std::string_view detail) {
  session::Event e;
  e.Kind = session::kKindStatus;
  e.State = std::string(state);
  e.Detail = std::string(detail);
  return e;
}

// The message is shared as const, so it cannot be changed through the event. The consumed list
// names the notes whose text the message contains, so both are written as one record.
session::Event messageEvent(llm::Message message, int64_t turn, std::vector<int64_t> consumed) {
  session::Event e;
  e.Kind = session::kKindMessage;
  e.TurnNo = turn;
  e.Message = std::make_shared<const llm::Message>(std::move(message));
  e.Consumed = std::move(consumed);
  return e;
}

session::Event turnEvent(std::string_view state, int64_t turn, std::string_view detail) {
  session::Event e;
  e.Kind = session::kKindTurn;
  e.State = std::string(state);
  e.Detail = std::string(detail);
  e.TurnNo = turn;
  return e;
}

std::string briefArgs(std::string_view raw) { return tools::oneLine(raw, kBriefArgsBytes); }

// A delta of another kind sends no notification of its own, but its bytes still count towards the
// estimate.
void StreamReporter::sink(const provider::Delta& delta) {
  Live live;
  if (delta.Kind == provider::kDeltaText) {
    live.Kind = kLiveText;
    live.Text = delta.Text;
  } else if (delta.Kind == provider::kDeltaThought) {
    live.Kind = kLiveThought;
    live.Text = delta.Text;
  } else if (delta.Kind == provider::kDeltaToolCall) {
    live.Kind = kLiveToolCall;
    live.Name = delta.Text;
  }
  if (!live.Kind.empty()) bus_.Publish(std::move(live));
  // Counted before the throttle, so bytes from a skipped report appear in the next one.
  chars_ += static_cast<int64_t>(delta.Text.size());
  auto now = std::chrono::steady_clock::now();
  // The first delta reports at once because published_ is still false. With deltas at 0, 100 and
  // 260 ms, reports go out at 0 and 260.
  if (published_ && now - last_pub_ < kUsageThrottle) return;
  published_ = true;
  last_pub_ = now;
  Live usage;
  usage.Kind = kLiveUsage;
  usage.Tokens = base_;
  // Each report starts again from base_, so estimates do not add up on one another: 1030 bytes in
  // total give 257 tokens over the base.
  usage.Tokens.Completion += chars_ / 4;
  usage.Tokens.Estimated = true;
  bus_.Publish(std::move(usage));
}

// --- One prompt ---

void Engine::runPrompt(const Job& job) {
  // Held for the whole prompt: the workspace cannot change and no user
  // compaction can start under it.
  std::shared_lock workspace(workspace_mu_);
  // Set only once the lock is held, so a prompt waiting for a workspace change to finish does not
  // yet show as working.
  setState(kStateWorking, "");
  (void)appendStatus(kStateWorking);
  // An error that arrives once the context is done counts as stopped, even when the error itself
  // is not a cancellation.
  Status outcome = runTurn(job.ctx, job.prompt);
  if (outcome) {
    (void)appendStatus("done");
  } else if (IsCancellation(outcome.error()) || job.ctx.Done()) {
    (void)appendStatus("stopped", kStoppedDetail);
  } else {
    (void)appendStatus("error", outcome.error().Message());
  }
  // The closing status is appended first, so code that waits for idle can read it from the events,
  // as SubagentTool does.
  setState(kStateIdle, "");
  // Must come after the outcome was judged: on a cancelled context, a real error would be recorded
  // as stopped.
  job.cancel();
  std::lock_guard lock(mu_);
  cancel_turn_.reset();
}

// An automatic run carries only pending notes: it opens no new turn and sets no title. If the view
// is at turn 4, a user's prompt becomes turn 5 and an automatic run stays in 4.
Status Engine::runTurn(const Context& ctx, const Prompt& prompt) {
  // The view's turn, from the view kept between rounds: reading it off all
  // the events would cost a pass over the whole session every prompt.
  int64_t turn = view_cache_.Turn(*store_);
  std::vector<llm::Part> parts;
  if (!prompt.Auto) {
    if (!isBlank(prompt.Text)) parts.push_back(llm::Part{.Type = llm::kPartText, .Text = prompt.Text});
    auto env = toolEnv();
    for (const auto& path : prompt.Attachments) {
      auto media = tools::AttachFile(*env, path);
      // Nothing has been stored yet, so a bad attachment leaves the session unchanged and the
      // notes pending.
      if (!media) return Fail(media.error());
      parts.push_back(llm::Part{.Type = llm::kPartMedia, .Media = std::move(*media)});
    }
    // Tested before the notes are added, so that waiting notes cannot make an empty prompt pass.
    if (parts.empty()) return Failf("the prompt is empty");
    turn++;
  }
  auto [note_parts, consumed] = takeNotes();
  parts.insert(parts.end(), note_parts.begin(), note_parts.end());
  if (parts.empty()) return Ok();  // an automatic run that found no notes
  // The turn's start and its prompt are written and flushed together.
  std::vector<session::Event> opening;
  if (!prompt.Auto) opening.push_back(turnEvent("start", turn));
  llm::Message user{.Role = llm::kRoleUser, .Parts = std::move(parts)};
  opening.push_back(messageEvent(std::move(user), turn, std::move(consumed)));
  if (auto ok = store_->AppendAll(std::move(opening)); !ok) return Fail(ok.error());
  if (!prompt.Auto) autoTitle(prompt.Text);
  // modelRounds writes the turn's end with the final answer.
  return modelRounds(ctx, turn);
}

// Each pass is one model call, whether it leads to tools, to a continuation or to the end. The
// limit therefore counts cut-off answers too, not just rounds with tools.
Status Engine::modelRounds(const Context& ctx, int64_t turn) {
  const int64_t limit = cfg_.Agent.MaxToolCallTurn;
  int64_t calls = 0;
  int cut_offs = 0;
  for (;;) {
    // With a limit of 40, the fortieth call still runs and its tool results are stored; the turn
    // stops before call 41.
    if (calls >= limit) {
      // The turn is closed in the session even though the prompt fails, so the next prompt begins
      // a new one.
      if (auto ok = append(turnEvent("end", turn, kToolCallLimitDetail)); !ok) return Fail(ok.error());
      return Failf("stopped after {} tool-call rounds (agent.max_tool_call_turn). Send another prompt to continue",
                   limit);
    }
    if (auto err = ctx.Err()) return Fail(*err);
    auto reply = callModel(ctx, turn);
    calls++;
    if (!reply) return Fail(reply.error());
    // The calls and the finish reason are read here because the message is moved into its event
    // below.
    std::vector<llm::ToolCall> tool_calls = reply->Message.ToolCalls();
    llm::FinishReason finish = reply->Message.FinishReason;
    // An answer that ends the turn is written and flushed with the turn's end.
    std::vector<session::Event> events;
    events.push_back(messageEvent(std::move(reply->Message), turn));
    // A filtered or cut-off answer is stored without an end event: the first fails below, the
    // second may be continued in the same turn.
    const bool ends_turn = tool_calls.empty() && finish != llm::kFinishFiltered && finish != llm::kFinishLength;
    if (ends_turn) events.push_back(turnEvent("end", turn));
    if (auto ok = store_->AppendAll(std::move(events)); !ok) return Fail(ok.error());

    if (!tool_calls.empty()) {
      std::vector<llm::Part> parts = runTools(ctx, tool_calls, finish == llm::kFinishLength);
      // Notes are taken after the tools ran, so one added during a long tool call still goes out
      // with these results.
      auto [note_parts, consumed] = takeNotes();
      parts.insert(parts.end(), note_parts.begin(), note_parts.end());
      llm::Message results{.Role = llm::kRoleUser, .Parts = std::move(parts)};
      if (auto ok = append(messageEvent(std::move(results), turn, std::move(consumed))); !ok) {
        return Fail(ok.error());
      }
      continue;
    }
    if (finish == llm::kFinishFiltered) return Failf("the provider's safety filter blocked the response");
    if (finish != llm::kFinishLength) return Ok();
    // Only cut-off answers without tool calls are counted, and rounds with tools in between do not
    // reset the count. The first three are each followed by a request to continue; the fourth
    // fails the turn.
    if (++cut_offs >= kMaxCutOffs) {
      return Failf(
          "the model keeps hitting its output limit; raise agent.max_output_tokens or ask for a shorter answer");
    }
    llm::Message go_on{.Role = llm::kRoleUser, .Parts = {llm::Part{.Type = llm::kPartInfo, .Text = kCutOffContinue}}};
    if (auto ok = append(messageEvent(std::move(go_on), turn)); !ok) return Fail(ok.error());
  }
}

namespace {

// A call whose arguments were too large to keep is not run.
tools::Result leftOutArgsResult(const llm::ToolCall& call) {
  // The text must begin with kArgsLeftOut, which runTools checks before calling; remove_prefix
  // beyond the end would be undefined. What follows the prefix, less a closing bracket, becomes
  // the reason in the message.
  std::string_view why = call.ArgsError;
  why.remove_prefix(kArgsLeftOut.size());
  if (!why.empty() && why.back() == ']') why.remove_suffix(1);
  return tools::ErrorResult(fmt::format(
      "{} was not run: its arguments were {}, which would not fit in the next requests. Send large content in "
      "several smaller steps.",
      call.Name, why));
}

}  // namespace

// Runs the calls one after another and returns one result for each, in the same order, even after
// a stop. If the stop comes during the second of three calls, the second keeps what Invoke
// returned and the third gets kNotRunOutput.
std::vector<llm::Part> Engine::runTools(const Context& ctx, const std::vector<llm::ToolCall>& calls, bool cut_off) {
  std::vector<llm::Part> parts;
  parts.reserve(calls.size());
  for (const auto& call : calls) {
    if (ctx.Done()) {
      parts.push_back(toolResultPart(call, tools::ErrorResult(kNotRunOutput)));
      continue;
    }
    publish(Live{.Kind = kLiveToolRun, .Name = call.Name, .Detail = briefArgs(call.Args)});
    tools::Result result = HasPrefix(call.ArgsError, kArgsLeftOut) ? leftOutArgsResult(call)
                                                                     : registry_->Invoke(ctx, toolEnv(), call);
    // The hint needs an argument error as well as a cut-off answer, so a complete call that failed
    // for its own reasons does not get it.
    if (result.IsError && cut_off && !call.ArgsError.empty()) result.Output += kCutOffArgsHint;
    publish(Live{.Kind = kLiveToolDone, .Name = call.Name, .Detail = result.IsError ? "error" : "ok"});
    parts.push_back(toolResultPart(call, std::move(result)));
  }
  return parts;
}

// Writes the usage into both the response and its message, adds it to the running counters, then
// stores and publishes it.
void Engine::recordUsage(provider::Response& response, int64_t body_size, int64_t turn,
                         const provider::Request& request) {
  llm::Usage usage;
  // A report with a total of zero is treated like a missing one, and the usage is estimated from
  // what was sent and answered.
  if (response.Usage && response.Usage->TotalTokens != 0) {
    usage = *response.Usage;
  } else {
    usage = tally_.Usage(request.System, request.MessagesToSend(), request.StampsToSend(), request.StampSource,
                         request.Tools, response.Message);
  }
  response.Message.Usage = usage;
  response.Usage = usage;
  engine::Counters copy;
  {
    std::lock_guard lock(mu_);
    counters_.Add(usage);
    last_usage_ = usage;
    // Only usage reported by the provider clears the mark; an estimate leaves it as it was.
    if (!usage.Estimated) context_estimated_ = false;
    copy = counters_;
    // The mark is set on the published copy alone, so an estimated context does not permanently
    // turn the totals into estimates.
    if (context_estimated_) copy.Estimated = true;
  }
  session::Event e;
  e.Kind = session::kKindUsage;
  e.Usage = usage;
  e.RequestSize = body_size;
  e.TurnNo = turn;
  (void)append(std::move(e));
  publish(Live{.Kind = kLiveUsage, .Tokens = copy});
}

// Nothing is removed here. The caller stores the sequence numbers with the message that carries
// the texts, so a failure before that write loses no note.
std::pair<std::vector<llm::Part>, std::vector<int64_t>> Engine::takeNotes() const {
  std::vector<llm::Part> parts;
  std::vector<int64_t> seqs;
  for (const auto& note : store_->PendingNotes()) {
    parts.push_back(llm::Part{.Type = llm::kPartInfo, .Text = note.Text});
    seqs.push_back(note.Seq);
  }
  return {std::move(parts), std::move(seqs)};
}

// An existing title is never replaced. A prompt of attachments alone gives no title, which leaves
// it to a later prompt with text; a failed write does not fail the turn.
void Engine::autoTitle(std::string_view text) {
  if (!store_->Meta().Title.empty()) return;
  std::string title = tools::oneLine(text, kTitleBytes);
  if (title.empty()) return;
  (void)store_->UpdateMeta([&](session::Meta& m) { m.Title = title; });
}

}  // namespace kestro::engine
