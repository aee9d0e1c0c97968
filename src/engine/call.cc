/*
 * Turns the conversation into one usable model reply. callModel builds a request and hands it to
 * sendWithRetry, which sends that same request again after transient errors and calls pause
 * between rounds of retries. Errors that call for a different request come back to callModel,
 * which shrinks, compacts or degrades and then prepares anew; a reply it accepts has its tool
 * arguments repaired and its usage recorded before it is returned. pause reads and clears
 * resume_now_ under signal_mu_, the flag through which a pause is ended early.
 */
#include "engine/call.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "contextmgr/repair.h"
#include "engine/engine.h"
#include "engine/turn.h"
#include "platform/fd_io.h"
#include "provider/errors.h"
#include "tools/tool.h"

namespace kestro::engine {
namespace {

constexpr int64_t kOneLineLimit = 200;
constexpr int64_t kMaxBackoffDoublings = 10;
constexpr int64_t kNanosPerMilli = 1'000'000;

std::mt19937_64 seededGenerator() {
  uint64_t seed = 0;
  try {
    seed = std::stoull(platform::RandomHex(8), nullptr, 16);
  } catch (...) {
    // An empty or odd random source still leaves the clock and the thread.
  }
  seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  return std::mt19937_64(seed);
}

// "HH:MM:SS" of a local time.
std::string clockTime(SystemTime t) {
  std::string stamp = FormatLocal(t);  // 2026-12-15T03:48:27.5+01:00
  // Characters 11 to 18 hold the time, 03:48:27 in the example; a stamp too short to contain them
  // is returned whole.
  return stamp.size() >= 19 ? stamp.substr(11, 8) : stamp;
}

// d rounded to whole milliseconds, halves away from zero, without leaving
// the range of nanoseconds.
std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  // Division truncates toward zero and the remainder keeps the sign of d: 1,500,000 ns gives 1 and
  // 500,000 and becomes 2 ms, while -1,500,000 ns gives -1 and -500,000 and becomes -2 ms.
  int64_t ms = d.count() / kNanosPerMilli;
  int64_t rest = d.count() % kNanosPerMilli;
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
  constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min() / kNanosPerMilli;
  // At the outermost whole millisecond the step is skipped, because one more would overflow the
  // multiplication below.
  if (rest >= kNanosPerMilli / 2 && ms < kMaxMillis) ms++;
  if (rest <= -kNanosPerMilli / 2 && ms > kMinMillis) ms--;
  return std::chrono::nanoseconds(ms * kNanosPerMilli);
}

// Adds in nanoseconds since the epoch, so that a very long pause setting ends at the limit of that
// range instead of wrapping into the past.
SystemTime addSaturating(SystemTime t, std::chrono::nanoseconds d) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto sum = std::chrono::nanoseconds(SaturatingAdd(since, d.count()));
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(sum));
}

}  // namespace

std::string oneLineErr(std::string_view text) { return tools::oneLine(text, kOneLineLimit); }

bool isEmpty(const llm::Message& message) {
  return TrimSpace(message.Text()).empty() && message.ToolCalls().empty();
}

// A body limit of 0 gives 0 here, which sanitizeToolCalls takes as no limit on the length.
int64_t maxArgsBytes(const config::Config& cfg) { return cfg.BodyLimitBytes() / 2; }

void sanitizeToolCalls(provider::Response& response, int64_t max_args_bytes) {
  for (auto& part : response.Message.Parts) {
    if (part.Type != llm::kPartToolCall || !part.Call) continue;
    llm::ToolCall& call = *part.Call;
    // Taken before Args is replaced, because the message below still needs the original size.
    const auto size = static_cast<int64_t>(call.Args.size());
    if (max_args_bytes > 0 && size > max_args_bytes) {
      call.Args = "{}";
      call.ArgsError = fmt::format("{}{}, more than the {} a tool call may carry]", kArgsLeftOut, HumanBytes(size),
                                   HumanBytes(max_args_bytes));
      response.Message.Native.reset();
      continue;
    }
    // Valid arguments stay in the call exactly as they came, white space included; the trimmed
    // copy serves the checks and the error text.
    std::string trimmed(TrimSpace(call.Args));
    if (trimmed.empty()) {
      call.Args = "{}";
    } else if (!json::Valid(trimmed)) {
      if (call.ArgsError.empty()) call.ArgsError = trimmed;
      call.Args = "{}";
    }
  }
}

// Example: 500 ms at attempt 3 gives a base of 4000 ms, a cap of 3000 ms makes d 3000 ms, and u =
// 0.75 adds 0.25 * 600 * 2 = 300 ms. The jitter comes after the cap, so a wait may exceed
// retry_max_ms by up to a fifth.
std::chrono::nanoseconds retryDelay(const config::NetworkConfig& net, int64_t attempt,
                                    std::chrono::nanoseconds retry_after, double u) {
  // A negative attempt counts as 0, and the upper bound keeps the shifted factor at 1024 or less.
  int64_t doublings = std::clamp<int64_t>(attempt, 0, kMaxBackoffDoublings);
  int64_t base = SaturatingMul(SaturatingMul(net.RetryInitialMS, kNanosPerMilli), int64_t{1} << doublings);
  int64_t cap = SaturatingMul(net.RetryMaxMS, kNanosPerMilli);
  int64_t d = std::max(std::min(base, cap), retry_after.count());
  // At most a fifth of d either way, so the conversion back cannot overflow.
  double jitter = (u - 0.5) * (0.2 * static_cast<double>(d)) * 2;
  d = SaturatingAdd(d, static_cast<int64_t>(std::trunc(jitter)));
  // Jitter can pull d under the wait the server asked for: 3000 ms with u = 0 becomes 2400 ms. The
  // floor is therefore applied a second time.
  d = std::max({d, retry_after.count(), int64_t{0}});
  return std::chrono::nanoseconds(d);
}

// Scales the top 53 of 64 bits by 2^-53, which a double holds exactly; the largest result is 1 -
// 2^-53, so 1 is never returned. Each thread has its own generator, so no lock is needed.
double jitterUnit() {
  thread_local std::mt19937_64 generator = seededGenerator();
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

namespace {

// Hands the body of a call back once the call is over, so that the next
// round's request is written into memory that is mapped already.
class BodyReturn {
 public:
  BodyReturn(Model& model, provider::Built& built) : model_(model), built_(built) {}
  BodyReturn(const BodyReturn&) = delete;
  BodyReturn& operator=(const BodyReturn&) = delete;
  ~BodyReturn() { model_.Recycle(std::move(built_)); }

 private:
  Model& model_;
  provider::Built& built_;
};

}  // namespace

std::shared_ptr<const contextmgr::Context> maybeDegrade(bool degraded, std::shared_ptr<const contextmgr::Context> view) {
  if (!degraded) return view;
  std::vector<std::string> blobs;
  std::set<std::string> seen;
  for (const auto& a : view->Attachments) {
    // Attachments that name the same blob add it only once, in order of first appearance.
    if (seen.insert(a.Blob).second) blobs.push_back(a.Blob);
  }
  // The view is shared and const, so the changes go into a copy.
  auto out = std::make_shared<contextmgr::Context>(blobs.empty() ? *view : contextmgr::WithPruned(*view, blobs));
  for (auto& m : out->Messages) m.Native.reset();
  return out;
}

// --- Engine ---

Result<provider::Response> Engine::callModel(const Context& ctx, int64_t turn) {
  const config::NetworkConfig& net = cfg_.Network;
  bool degraded = false;
  // Counts failed sends of every kind together: after three too-large errors a context-limit error
  // is failure four, over its limit of 3, and is returned. Empty replies have their own count.
  int64_t failures = 0;
  int64_t empties = 0;
  for (;;) {
    // A fresh request per round picks up what the last failure changed, be it the conversation or
    // the degraded flag.
    auto prepared = prepare(ctx, degraded);
    if (!prepared) return Fail(prepared.error());
    // Declared after prepared and so destroyed before it, on every continue and return of this
    // round. Whatever reads the body, such as recordUsage below, must run before the round ends.
    BodyReturn body_return(*model_, prepared->built);
    StreamReporter reporter(live_, Counters());
    auto response = sendWithRetry(ctx, prepared->built, [&reporter](const provider::Delta& d) { reporter(d); });
    if (!response) {
      if (auto err = ctx.Err()) return Fail(*err);
      provider::ErrorInfo info = provider::AsError(response.error());
      failures++;
      if (info.Kind == provider::ErrKind::kTooLarge && failures <= kMaxTooLargeShrinks) {
        if (auto ok = shrinkAfterTooLarge(ctx, *prepared, response.error()); !ok) return Fail(ok.error());
        continue;
      }
      if (info.Kind == provider::ErrKind::kContextLimit && failures <= kMaxContextLimitCompactions) {
        if (auto ok = compactAfterContextLimit(ctx, response.error()); !ok) return Fail(ok.error());
        continue;
      }
      // The flag stays set for the rest of the call, so a second bad-request error falls through
      // to the return below.
      if (info.Kind == provider::ErrKind::kBadRequest && !degraded) {
        (void)appendStatus("warning", fmt::format("request rejected as invalid ({}); retrying with a text-only "
                                                  "portable request",
                                                  oneLineErr(info.Message)));
        degraded = true;
        continue;
      }
      return Fail(response.error());
    }
    // An empty reply that was filtered is passed on as it is, not asked for again.
    if (isEmpty(response->Message) && response->Message.FinishReason != llm::kFinishFiltered) {
      empties++;
      // With a setting of 2, the first two empty replies are asked for again and the third fails
      // the call.
      if (empties > net.EmptyResponseRetries) return Failf("the model returned an empty response {} times in a row", empties);
      publish(Live{.Kind = kLiveRetry,
                   .Text = kResetStream,
                   .Detail = fmt::format("the model returned an empty response; retrying ({}/{})", empties,
                                         net.EmptyResponseRetries)});
      continue;
    }
    sanitizeToolCalls(*response, maxArgsBytes(cfg_));
    if (degraded) (void)appendStatus("warning", kDegradedUsedDetail);
    recordUsage(*response, static_cast<int64_t>(prepared->built.Body.size()), turn, prepared->req);
    return response;
  }
}

// Sends in rounds of up to MaxRetries + 1 attempts with a pause between rounds: MaxRetries 3 and
// MaxPauses 2 allow 3 * 4 = 12 sends. Each round starts at attempt 0 again, and with it the
// backoff.
Result<provider::Response> Engine::sendWithRetry(const Context& ctx, const provider::Built& built,
                                                 const provider::DeltaCallback& on_delta) {
  const config::NetworkConfig& net = cfg_.Network;
  const std::chrono::nanoseconds pause_length = SaturatingMinutes(net.PauseRetryMinutes);
  for (int64_t pauses = 0;;) {
    std::optional<Error> last;
    bool asked_to_wait_long = false;
    for (int64_t attempt = 0;;) {
      auto response = model_->Send(ctx, built, on_delta);
      if (response) return response;
      if (auto err = ctx.Err()) return Fail(*err);
      provider::ErrorInfo info = provider::AsError(response.error());
      if (!info.IsRetryable()) return Fail(response.error());
      last = response.error();
      // A server that asks for a longer wait than a pause gets a pause,
      // which the user sees and can end, never a silent sleep of days.
      asked_to_wait_long = info.RetryAfter > pause_length;
      if (asked_to_wait_long || attempt >= net.MaxRetries) break;
      // Computed before attempt is raised, so the first wait has no doubling while the notice
      // counts from 1.
      auto delay = retryDelay(net, attempt, info.RetryAfter, jitterUnit());
      attempt++;
      publish(Live{.Kind = kLiveRetry,
                   .Text = kResetStream,
                   .Detail = fmt::format("{}; retrying in {} (attempt {}/{})", oneLineErr(last->Message()),
                                         FormatDuration(roundToMillis(delay)), attempt, net.MaxRetries)});
      if (auto ok = sleep_(ctx, delay); !ok) return Fail(ok.error());
    }
    if (!net.AutoPause || pauses >= net.MaxPauses) {
      if (asked_to_wait_long) return Fail(Wrapf(*last, "giving up: the server asked to wait longer than a pause"));
      return Fail(Wrapf(*last, "giving up after {} retries", net.MaxRetries));
    }
    pauses++;
    if (auto ok = pause(ctx, *last, pauses); !ok) return Fail(ok.error());
  }
}

// Sleeps on a context of its own while a watcher thread waits for a resume, so a resume can cancel
// the sleep without touching ctx.
Status Engine::pause(const Context& ctx, const Error& last, int64_t n) {
  const config::NetworkConfig& net = cfg_.Network;
  const std::chrono::nanoseconds length = SaturatingMinutes(net.PauseRetryMinutes);
  SystemTime resume_at = addSaturating(std::chrono::system_clock::now(), length);
  std::string detail = fmt::format(
      "network trouble ({}). Paused; retrying at {} (pause {}/{}). Use resume to retry now.",
      oneLineErr(last.Message()), clockTime(resume_at), n, net.MaxPauses);
  setState(kStatePaused, detail);
  (void)appendStatus(kStatePaused, detail);

  auto [pause_ctx, cancel_pause] = Context::WithCancel(ctx);
  std::jthread watcher([this, pause_ctx = pause_ctx, cancel_pause = cancel_pause] {
    // The callback takes the mutex before it notifies, so a cancellation cannot slip in between
    // the watcher's check of the condition and its wait and be missed.
    auto wake = pause_ctx.OnCancel([this] {
      std::lock_guard lock(signal_mu_);
      signal_cv_.notify_all();
    });
    std::unique_lock lock(signal_mu_);
    // The condition is checked before waiting, so a resume flag that is already set ends the pause
    // at once.
    signal_cv_.wait(lock, [&] { return resume_now_ || pause_ctx.Done(); });
    if (!resume_now_) return;
    // Clears the request so that it does not end the next pause as well.
    resume_now_ = false;
    // Cancelling can run the callback above, which locks signal_mu_; with the lock still held this
    // thread could wait for itself.
    lock.unlock();
    cancel_pause();
  });
  Status slept = sleep_(pause_ctx, length);
  // After a sleep of full length the watcher is still waiting; without this cancel the join could
  // block until a resume or the end of ctx.
  cancel_pause();
  watcher.join();
  setState(kStateWorking, "");
  (void)appendStatus(kStateWorking, kResumedDetail);
  // A sleep cut short by a resume counts as success; only the end of ctx is an error.
  if (!slept) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return Ok();
}

}  // namespace kestro::engine
