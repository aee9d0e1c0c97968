#include "tools/tool.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/schema.h"

namespace kestro::tools {

namespace {

// Far beyond any sensible setting, and small enough that now + limit cannot
// overflow the clock.
constexpr std::chrono::nanoseconds kMaxLimit = std::chrono::hours(24 * 365 * 100);

// How long a registry being destroyed waits for its abandoned calls to
// return once they are cancelled.
constexpr auto kAbandonedGrace = std::chrono::seconds(2);

// Where a worker delivers its result. Shared by the caller and the worker;
// the worker may outlive the caller.
struct CallSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result> result;  // guarded by mu
  bool late = false;             // guarded by mu: result came after the context ended
  bool finished = false;         // guarded by mu: the worker is about to exit
};

std::string crashMessage(std::string_view tool, std::string_view what) {
  return fmt::format("tool {} crashed: {}", tool, what);
}

// Runs the tool and delivers its result, or the crash it caused. It may be
// abandoned and, once its registry is gone, let go (detached), so it owns
// everything it uses: the tool, the environment and the slot through shared
// pointers, its own copies of the arguments and the name, and a context
// handle (which shares the context's state). Whatever the tool reaches
// through the environment (its callbacks' captures) must be owned the same
// way.
void runWorker(std::shared_ptr<Tool> tool, std::shared_ptr<const Env> env, std::string args, Context ctx,
               std::string name, std::shared_ptr<CallSlot> slot) {
  Result result;
  try {
    result = tool->Run(ctx, *env, args);
  } catch (const std::exception& e) {
    result = ErrorResult(crashMessage(name, e.what()));
  } catch (...) {
    result = ErrorResult(crashMessage(name, "unknown exception"));
  }
  // A tool that stops because its time is up returns after its context
  // ended; that result is dropped like any other late one.
  bool late = ctx.Done();
  {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->late = late;
    slot->finished = true;
  }
  slot->cv.notify_all();
}

// Waits until the worker delivers a result in time or the context ends;
// nullopt for the latter.
std::optional<Result> awaitResult(const Context& ctx, CallSlot& slot) {
  // The registration must end while the slot is unlocked: ending it waits
  // for a running callback, which takes the lock.
  auto wake = ctx.OnCancel([&slot] {
    std::lock_guard lock(slot.mu);
    slot.cv.notify_all();
  });
  std::unique_lock lock(slot.mu);
  slot.cv.wait(lock, [&] { return (slot.result && !slot.late) || ctx.Done(); });
  std::optional<Result> result;
  if (slot.result && !slot.late) result = std::move(slot.result);
  slot.result.reset();
  lock.unlock();
  return result;
}

// The time limit of one call; nullopt for none.
std::optional<std::chrono::nanoseconds> timeLimit(const Tool& tool, const config::Config& cfg) {
  std::optional<std::chrono::nanoseconds> limit;
  int64_t seconds = cfg.Tools.DefaultTimeoutSeconds;
  if (seconds > 0) {
    int64_t max_seconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxLimit).count();
    limit = std::chrono::seconds(std::min(seconds, max_seconds));
  }
  if (const auto* own = dynamic_cast<const TimeoutTool*>(&tool)) {
    auto d = own->Timeout();
    if (d > std::chrono::nanoseconds::zero()) {
      limit = std::min(d, kMaxLimit);
    } else if (d < std::chrono::nanoseconds::zero()) {
      limit.reset();
    }
  }
  return limit;
}

std::string availableTools(const Registry& registry) { return Join(registry.Names(), ", "); }

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// unicode.IsSpace: ASCII white space, NEL, NBSP and the Unicode space separators.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The number of bytes of the sequence a lead byte starts; 0 when the byte
// cannot start one.
int sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether c may follow the lead byte b as the second byte of a sequence
// (excluding overlong forms, surrogates and code points past U+10FFFF).
bool validSecond(unsigned char b, unsigned char c) {
  switch (b) {
    case 0xE0: return c >= 0xA0 && c <= 0xBF;
    case 0xED: return c >= 0x80 && c <= 0x9F;
    case 0xF0: return c >= 0x90 && c <= 0xBF;
    case 0xF4: return c >= 0x80 && c <= 0x8F;
    default: return isContinuation(c);
  }
}

}  // namespace

// Threads of calls that were abandoned while their tool still ran.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Cancels the abandoned calls and gives them a moment to return. A tool
  // stuck where cancellation cannot reach it is let go: its worker is
  // detached and finishes on its own (see runWorker for what it owns).
  ~WorkerPool() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& e : all) e.cancel();
    const auto deadline = std::chrono::steady_clock::now() + kAbandonedGrace;
    for (auto& e : all) {
      std::unique_lock lock(e.slot->mu);
      bool finished = e.slot->cv.wait_until(lock, deadline, [&] { return e.slot->finished; });
      lock.unlock();
      if (finished) {
        e.thread.join();
      } else {
        e.thread.detach();
      }
    }
  }

  void Abandon(std::jthread thread, CancelFunc cancel, std::shared_ptr<CallSlot> slot) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{std::move(thread), std::move(cancel), std::move(slot)});
  }

  // Joins the workers that have finished since they were abandoned.
  void Reap() {
    std::vector<Entry> done;
    {
      std::lock_guard lock(mu_);
      auto finished = [](const Entry& e) {
        std::lock_guard slot_lock(e.slot->mu);
        return e.slot->finished;
      };
      auto it = std::stable_partition(entries_.begin(), entries_.end(), [&](const Entry& e) { return !finished(e); });
      std::move(it, entries_.end(), std::back_inserter(done));
      entries_.erase(it, entries_.end());
    }
    // A finished worker only has to return: joining is quick.
    for (auto& e : done) e.thread.join();
  }

 private:
  struct Entry {
    std::jthread thread;
    CancelFunc cancel;
    std::shared_ptr<CallSlot> slot;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

Result ErrorResult(std::string output) {
  Result r;
  r.Output = std::move(output);
  r.IsError = true;
  return r;
}

std::optional<Result> askToRun(const Context& ctx, const Env& env, std::string_view name, std::string_view args) {
  constexpr int64_t kApprovalSummaryBytes = 300;
  if (!env.Approve) {
    return ErrorResult(fmt::format("tool {} needs approval, but no one is available to approve it in this mode.", name));
  }
  const std::string tool(name);
  Approval answer = env.Approve(ctx, ApprovalRequest{tool, "run tool " + tool, oneLine(args, kApprovalSummaryBytes)});
  if (answer.Approved) return std::nullopt;
  return ErrorResult(
      fmt::format("tool {} was not run: {}.", name, answer.Reason.empty() ? "the user declined" : answer.Reason));
}

bool IsBuiltinName(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

Registry::Registry(const config::ToolsConfig& settings) : workers_(std::make_unique<WorkerPool>()) {
  for (const auto& name : settings.Disabled) disabled_.emplace(TrimSpace(name));
  for (const auto& name : settings.Enabled) enabled_.emplace(TrimSpace(name));
}

Registry::~Registry() = default;
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;

Registry NewRegistry(const config::ToolsConfig& settings) { return Registry(settings); }

void Registry::Register(std::shared_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Spec().Name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

bool Registry::active(std::string_view name) const {
  if (disabled_.contains(name)) return false;
  return enabled_.empty() || enabled_.contains(name);
}

bool Registry::Has(std::string_view name) const { return tools_.contains(name) && active(name); }

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::AllNames() const {
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools_) names.push_back(name);
  return names;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools_) {
    if (active(name)) names.push_back(name);
  }
  return names;
}

std::vector<llm::ToolSpec> Registry::Specs() const {
  std::vector<llm::ToolSpec> specs;
  for (const auto& name : Names()) specs.push_back(tools_.find(name)->second->Spec());
  return specs;
}

Result Registry::Invoke(const Context& ctx, std::shared_ptr<const Env> env, const llm::ToolCall& call) {
  if (!workers_) workers_ = std::make_unique<WorkerPool>();  // a moved-from registry
  workers_->Reap();
  if (!env) env = std::make_shared<const Env>();
  if (auto refusal = refuse(call)) return std::move(*refusal);
  return run(ctx, tools_.find(call.Name)->second, std::move(env), call);
}

std::optional<Result> Registry::refuse(const llm::ToolCall& call) const {
  auto it = tools_.find(call.Name);
  if (it == tools_.end()) {
    return ErrorResult(fmt::format("unknown tool {}. Available tools: {}", Quote(call.Name), availableTools(*this)));
  }
  if (!active(call.Name)) {
    return ErrorResult(fmt::format("tool {} is disabled by configuration. Available tools: {}", Quote(call.Name),
                                   availableTools(*this)));
  }
  llm::ToolSpec spec = it->second->Spec();
  if (!call.ArgsError.empty()) {
    return ErrorResult(fmt::format(
        "invalid arguments for {}: they were not valid JSON, most likely because your response was cut off. You "
        "sent: {}\nCall the tool again with complete, valid JSON arguments (for large content, write it in several "
        "smaller steps).",
        call.Name, truncateMiddle(call.ArgsError, 300)));
  }
  if (auto problems = llm::ValidateArgs(call.Args, spec.Schema); !problems.empty()) {
    return ErrorResult(fmt::format("invalid arguments for {}:\n- {}\nExpected schema: {}", call.Name,
                                   Join(problems, "\n- "), compactJSON(spec.Schema)));
  }
  return std::nullopt;
}

Result Registry::run(const Context& ctx, std::shared_ptr<Tool> tool, std::shared_ptr<const Env> env,
                     const llm::ToolCall& call) {
  auto limit = timeLimit(*tool, env->Cfg);
  auto [child, cancel] = limit ? Context::WithTimeout(ctx, *limit) : Context::WithCancel(ctx);
  auto slot = std::make_shared<CallSlot>();
  int64_t max_output = env->Cfg.Tools.MaxOutputBytes;

  std::jthread worker;
  try {
    worker = std::jthread(runWorker, std::move(tool), std::move(env), call.Args, child, call.Name, slot);
  } catch (const std::exception& e) {
    cancel();
    return ErrorResult(crashMessage(call.Name, e.what()));
  }

  std::optional<Result> result = awaitResult(child, *slot);
  cancel();
  if (result) {
    worker.join();
    result->Output = truncateMiddle(result->Output, max_output);
    return std::move(*result);
  }
  workers_->Abandon(std::move(worker), cancel, slot);
  if (ctx.Done() || !limit) return ErrorResult(fmt::format("tool {} was cancelled", call.Name));
  return ErrorResult(fmt::format(
      "tool {} timed out after {}. If it legitimately needs longer, run it in the background or raise "
      "tools.default_timeout_seconds.",
      call.Name, FormatDuration(*limit)));
}

// --- Text helpers ---

std::string schema(const std::map<std::string, Property>& properties, const std::vector<std::string>& required) {
  json::Value props = json::Value::Object();
  for (const auto& [name, p] : properties) {
    json::Value prop = json::Value::Object();
    prop.Set("type", json::Value::String(p.Type));
    prop.Set("description", json::Value::String(p.Description));
    if (!p.Enum.empty()) {
      json::Value values = json::Value::Array();
      for (const auto& v : p.Enum) values.Append(json::Value::String(v));
      prop.Set("enum", std::move(values));
    }
    props.Set(name, std::move(prop));
  }
  json::Value root = json::Value::Object();
  root.Set("type", json::Value::String("object"));
  root.Set("properties", std::move(props));
  root.Set("additionalProperties", json::Value::Bool(false));
  if (!required.empty()) {
    json::Value names = json::Value::Array();
    for (const auto& r : required) names.Append(json::Value::String(r));
    root.Set("required", std::move(names));
  }
  return json::CompactSorted(root);
}

std::string truncateMiddle(std::string_view text, int64_t limit) {
  if (limit <= 0 || text.size() <= static_cast<uint64_t>(limit)) return std::string(text);
  size_t n = text.size();
  size_t lim = static_cast<size_t>(limit);
  size_t head = TruncateUTF8(text, 2 * lim / 3).size();
  size_t tail = 2 * lim / 3 + (n - lim);
  while (tail < n && isContinuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string out(text.substr(0, head));
  out += fmt::format("\n… [{} bytes omitted; narrow the request to see them] …\n", n - lim);
  out += text.substr(tail);
  return out;
}

std::string compactJSON(std::string_view raw) {
  auto value = json::Parse(raw);
  if (!value) return std::string(raw);
  return json::CompactSorted(*value);
}

std::string decode(std::string_view bytes) {
  if (ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  bool in_invalid_run = false;
  for (size_t i = 0; i < bytes.size();) {
    size_t size = 1;
    char32_t r = DecodeRune(bytes, i, size);
    bool invalid = r == 0xFFFD && size == 1;
    if (!invalid) {
      out.append(bytes.substr(i, size));
    } else if (!in_invalid_run) {
      out += "\xEF\xBF\xBD";
    }
    in_invalid_run = invalid;
    i += size;
  }
  return out;
}

std::string oneLine(std::string_view text, int64_t limit) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    char32_t r = DecodeRune(text, i, size);
    bool valid = !(r == 0xFFFD && size == 1);
    if (valid && isSpaceRune(r)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  int64_t cut_at = std::max<int64_t>(limit, 0);
  if (static_cast<int64_t>(out.size()) <= cut_at) return out;
  out.resize(TruncateUTF8(out, static_cast<size_t>(cut_at)).size());
  out += "…";
  return out;
}

bool looksBinary(std::string_view sample) {
  if (sample.find('\0') != std::string_view::npos) return true;
  std::string_view head = sample.substr(0, 8192);
  if (ValidUTF8(head)) return false;
  return !ValidUTF8(trimPartialRune(head));
}

std::string_view trimPartialRune(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto lead = static_cast<unsigned char>(bytes[n - back]);
    if (isContinuation(lead)) continue;
    int need = sequenceLength(lead);
    if (need <= static_cast<int>(back)) return bytes;  // ASCII, invalid lead, or complete
    if (back >= 2 && !validSecond(lead, static_cast<unsigned char>(bytes[n - back + 1]))) return bytes;
    if (back >= 3 && !isContinuation(static_cast<unsigned char>(bytes[n - back + 2]))) return bytes;
    return bytes.substr(0, n - back);
  }
  return bytes;
}

}  // namespace kestro::tools
