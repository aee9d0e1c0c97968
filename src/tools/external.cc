#include "tools/external.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/syserror.h"
#include "platform/sysinfo.h"
#include "platform/walk.h"
#include "tools/files.h"
#include "tools/json_output.h"
#include "tools/mime.h"
#include "tools/proc.h"

namespace kestro::tools {

namespace {

using namespace std::chrono_literals;
using Placeholders = std::map<std::string, std::string, std::less<>>;
using NoteFunc = std::function<void(const std::string&)>;

constexpr char kDefaultParameters[] = R"({"type":"object","properties":{}})";
// A manifest is a few kilobytes; anything near this is not one.
constexpr int64_t kMaxManifestBytes = 4 << 20;
constexpr size_t kMaxNameLength = 48;
constexpr size_t kMaxMedia = 16;
constexpr int64_t kMaxMediaBytes = 32 << 20;
constexpr size_t kMaxListedFiles = 200;
constexpr size_t kNotifyReadBytes = 64 << 10;
constexpr auto kNotifyPoll = 200ms;
constexpr int64_t kShownBadJSONBytes = 2000;
constexpr int64_t kExitNoteResultBytes = 400;
constexpr auto kBackgroundPause = 300ms;
constexpr auto kKillWait = 5s;
constexpr uint32_t kOutputDirMode = 0755;
constexpr uint32_t kNotifyFileMode = 0644;
// Far beyond any useful time limit; keeps the arithmetic in range.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;
constexpr char kNotifyName[] = ".notify";

bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The object with its own keys in lower case (nested values untouched), so
// that keys match ignoring letter case.
json::Value lowerKeys(const json::Value& v) {
  if (!v.IsObject()) return v;
  json::Value out = v;
  for (auto& member : out.MutableMembers()) member.key = ToLowerASCII(member.key);
  return out;
}

// The running system's name as manifests write it ("linux").
std::string systemName() {
  std::string name = platform::SystemName();
  return name.substr(0, name.find('/'));
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return value.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::string normalizedArgs(std::string_view args) {
  std::string_view trimmed = TrimSpace(args);
  if (trimmed.empty() || trimmed == "null") return "{}";
  return std::string(args);
}

// Output bytes as text for the model; valid text is moved, not copied.
std::string asText(std::string bytes) {
  if (ValidUTF8(bytes)) return bytes;
  return decode(bytes);
}

std::string trimTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The session id as one safe path element.
std::string safeElement(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (!isASCIIAlnum(c) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return out;
}

// --- Notes from the notify file ---

// Follows one call's notify file and hands each complete line to the note
// hooks. Owned through shared pointers by the call and by its task's note
// hook; whichever stops it first makes the final read, and the destructor
// stops it too. Start and Stop may be called from any thread.
class NotesTail {
 public:
  NotesTail(std::string path, NoteFunc notify, NoteFunc wake)
      : path_(std::move(path)), notify_(std::move(notify)), wake_(std::move(wake)) {}
  ~NotesTail() { Stop(); }
  NotesTail(const NotesTail&) = delete;
  NotesTail& operator=(const NotesTail&) = delete;

  void Start() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    worker_ = std::jthread([this, ctx] { loop(ctx); });
  }

  // Ends the worker after its final read; waits for it.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (!worker_.joinable()) return;
    cancel_();
    worker_.join();
  }

 private:
  void loop(const Context& ctx) {
    for (;;) {
      bool last = !ctx.Sleep(kNotifyPoll).has_value();
      poll();
      if (last) return;
    }
  }

  // Reads what was appended since the last poll, at most kNotifyReadBytes.
  void poll() {
    if (!opened_) {
      // The file is kept open from the first success on, so a tool that
      // swaps it for something else later is not followed there.
      auto file = platform::InputFile::Open(path_);
      if (!file) return;
      file_ = std::move(*file);
      opened_ = true;
    }
    std::string data(kNotifyReadBytes, '\0');
    auto n = file_.Read(data.data(), data.size());
    if (!n || *n == 0) return;
    data.resize(*n);
    std::string text = std::move(partial_) + data;
    partial_.clear();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(std::string_view(text).substr(start, nl - start));
    }
    if (start < text.size()) {
      // An incomplete line waits for its end, unless it is already too long
      // to be a note.
      if (text.size() - start <= kNotifyReadBytes) partial_ = text.substr(start);
    }
  }

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text(TrimSpace(line));
    if (text.empty()) return;
    bool wake = false;
    if (text.front() == '{') {
      if (auto v = json::Parse(text); v && v->IsObject()) {
        json::Value obj = lowerKeys(*v);
        const json::Value* t = obj.Find("text");
        const json::Value* w = obj.Find("wake");
        if (t && t->IsString() && !t->AsString().empty() && (!w || w->IsBool() || w->IsNull())) {
          text = t->AsString();
          wake = w && w->AsBool();
        }
      }
    }
    text = asText(std::move(text));
    if (wake && wake_ && wakes_ < kMaxWakeNotesPerCall) {
      ++wakes_;
      wake_(text);
    } else if (notify_) {
      notify_(text);
    }
  }

  const std::string path_;
  const NoteFunc notify_;
  const NoteFunc wake_;

  std::mutex mu_;           // serialises Start and Stop
  bool stopped_ = false;    // guarded by mu_
  CancelFunc cancel_;       // guarded by mu_
  std::jthread worker_;     // guarded by mu_

  // Used by the worker only.
  platform::InputFile file_;
  bool opened_ = false;
  std::string partial_;  // an incomplete last line
  int wakes_ = 0;
};

// --- Results ---

struct OutputListing {
  std::vector<std::string> lines;  // "  <path>", sorted
  std::vector<llm::Media> media;
};

// The files the tool left in its output directory; with `attach`, the media
// among them too.
OutputListing outputFiles(const Env& env, const std::string& dir, bool attach) {
  OutputListing out;
  int64_t attached_bytes = 0;
  (void)platform::WalkTree(Context::Background(), dir, {}, [&](const platform::WalkEntry& entry) {
    if (entry.IsDir() || entry.Name() == kNotifyName) return platform::WalkAction::kContinue;
    if (out.lines.size() >= kMaxListedFiles) {
      out.lines.push_back("  … additional output files omitted (limit 200)");
      return platform::WalkAction::kStop;
    }
    out.lines.push_back("  " + entry.Path());
    if (attach && out.media.size() < kMaxMedia) {
      auto info = entry.Lstat();
      if (info && attached_bytes + info->size <= kMaxMediaBytes) {
        if (auto media = mediaFromFile(env, entry.Path(), ""); media) {
          attached_bytes += media->Size;
          out.media.push_back(std::move(*media));
        }
      }
    }
    return platform::WalkAction::kContinue;
  });
  std::sort(out.lines.begin(), out.lines.end());
  return out;
}

// The record a tool with output "json" prints.
struct ExternalResult {
  std::string output;
  bool is_error = false;
  struct MediaRef {
    std::string path;
    std::string mime;
  };
  std::vector<MediaRef> media;
};

Error wrongType(std::string_view key, std::string_view want, const json::Value& got) {
  return Errorf("{}: expected {}, got {}", key, want, json::TypeName(got));
}

// Keys match ignoring letter case; unknown keys are ignored.
kestro::Result<ExternalResult> decodeResult(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->IsObject()) return Failf("expected an object, got {}", json::TypeName(*parsed));
  json::Value obj = lowerKeys(*parsed);
  ExternalResult r;
  if (const json::Value* v = obj.Find("output"); v && !v->IsNull()) {
    if (!v->IsString()) return Fail(wrongType("output", "a string", *v));
    r.output = v->AsString();
  }
  if (const json::Value* v = obj.Find("is_error"); v && !v->IsNull()) {
    if (!v->IsBool()) return Fail(wrongType("is_error", "a boolean", *v));
    r.is_error = v->AsBool();
  }
  if (const json::Value* v = obj.Find("media"); v && !v->IsNull()) {
    if (!v->IsArray()) return Fail(wrongType("media", "an array", *v));
    for (const json::Value& item : v->Items()) {
      if (!item.IsObject()) return Fail(wrongType("media", "objects", item));
      json::Value m = lowerKeys(item);
      ExternalResult::MediaRef ref;
      for (auto [key, field] : {std::pair{"path", &ref.path}, std::pair{"mime", &ref.mime}}) {
        const json::Value* f = m.Find(key);
        if (!f || f->IsNull()) continue;
        if (!f->IsString()) return Fail(wrongType(fmt::format("media.{}", key), "a string", *f));
        *field = f->AsString();
      }
      r.media.push_back(std::move(ref));
    }
  }
  return r;
}

// A media file named in a tool's result. A relative path is the tool's: it
// is taken from the tool's working directory. The path policy and the
// credential checks apply as to every read, and a declared image type must
// be what the file's bytes are.
kestro::Result<llm::Media> attachNamed(const Env& env, const std::string& cwd, const std::string& path,
                                       const std::string& mime) {
  std::string full = IsAbsolutePath(path) ? path : JoinPath({cwd, path});
  auto resolved = env.ResolvePath(full, false);
  if (!resolved) return Fail(resolved.error());
  if (llm::KindForMIME(mime) == llm::kMediaImage) {
    auto file = platform::InputFile::Open(*resolved);
    if (!file) return Fail(file.error());
    std::string head(512, '\0');
    auto n = file->ReadFull(head.data(), head.size());
    if (!n) return Fail(n.error());
    head.resize(*n);
    std::string sniffed = SniffContentType(head);
    if (sniffed != mime) return Failf("declared type {} does not match the file's content ({})", mime, sniffed);
  }
  return mediaFromFile(env, *resolved, mime);
}

// The size of a file, if it can be read.
std::optional<int64_t> fileSize(const Env& env, const std::string& cwd, const std::string& path) {
  auto info = platform::Stat(IsAbsolutePath(path) ? path : JoinPath({cwd, path}));
  if (!info) return std::nullopt;
  return info->size;
}

// The result of a tool with output "json" from what it printed.
Result parseJSON(const Env& env, const std::string& name, const std::string& cwd, const std::string& stdout_bytes,
                 const std::string& buffer, int exit_code) {
  std::string printed = asText(std::string(TrimSpace(stdout_bytes)));
  if (printed.empty()) {
    if (exit_code != 0) {
      return ErrorResult(
          std::string(TrimSpace(fmt::format("{}\n[tool {} exited with code {}]", buffer, name, exit_code))));
    }
    return ErrorResult(fmt::format(
        "Tool {} exited normally but printed nothing on stdout, although its manifest says the output is JSON.\n{}",
        name, buffer));
  }
  auto decoded = decodeResult(printed);
  if (!decoded) {
    return ErrorResult(fmt::format("Tool {} did not print valid JSON on stdout ({}). It printed:\n{}", name,
                                   decoded.error(), truncateMiddle(printed, kShownBadJSONBytes)));
  }
  Result r;
  r.Output = std::move(decoded->output);
  r.IsError = decoded->is_error || exit_code != 0;
  int64_t total = 0;
  for (size_t i = 0; i < decoded->media.size(); ++i) {
    const auto& ref = decoded->media[i];
    if (i == kMaxMedia) {
      r.Output += "\n(additional media omitted: maximum 16 attachments per tool result)";
      break;
    }
    if (auto size = fileSize(env, cwd, ref.path); size && total + *size > kMaxMediaBytes) {
      r.Output += "\n(media omitted: total attachment size exceeds 32 MiB)";
      continue;
    }
    auto media = attachNamed(env, cwd, ref.path, ref.mime);
    if (!media) {
      r.Output += "\n(could not attach " + ref.path + ": " + media.error().Message() + ")";
      continue;
    }
    total += media->Size;
    r.Media.push_back(std::move(*media));
  }
  return r;
}

// What one call needs once its task has ended, shared with the task's note
// hook.
struct CallState {
  std::string name;
  bool json = false;
  bool attach = false;
  std::string cwd;
  std::string output_dir;
  std::shared_ptr<JSONOutput> stdout_sink;  // output "json" only
};

// The answer of a call whose task has ended.
Result collect(const Env& env, const CallState& call, Proc& task) {
  ProcInfo info = task.Info();
  std::string buffer = asText(std::move(task.Unread().Bytes));
  if (info.TimedOut) return ErrorResult(fmt::format("tool {} timed out and was stopped.\n{}", call.name, buffer));
  if (info.Killed) return ErrorResult(fmt::format("tool {} was stopped.\n{}", call.name, buffer));
  Result r;
  if (!call.json) {
    r.Output = trimTrailingNewlines(std::move(buffer));
    if (info.ExitCode != 0) {
      r = ErrorResult(std::string(TrimSpace(fmt::format("{}\n[tool exited with code {}]", r.Output, info.ExitCode))));
    }
  } else if (call.stdout_sink->Overflowed()) {
    r = ErrorResult(fmt::format(
        "tool {} produced more than the 8 MiB JSON output limit; reduce its output or write large results to files",
        call.name));
  } else {
    r = parseJSON(env, call.name, call.cwd, call.stdout_sink->Bytes(), buffer, info.ExitCode);
  }
  if (!r.IsError && r.Output.empty()) r.Output = fmt::format("Tool {} finished with no output.", call.name);
  OutputListing files = outputFiles(env, call.output_dir, call.attach);
  if (!files.lines.empty()) {
    r.Output += "\nFiles written by the tool:\n" + Join(files.lines, "\n");
    for (auto& m : files.media) r.Media.push_back(std::move(m));
  }
  return r;
}

// The note that announces the end of a background call.
std::string exitNote(const CallState& call, const ProcInfo& info) {
  std::string outcome;
  if (info.TimedOut) {
    outcome = "was stopped at its timeout";
  } else if (info.Killed) {
    outcome = "was stopped";
  } else {
    outcome = fmt::format("finished (exit code {})", info.ExitCode);
  }
  auto ran = std::chrono::duration_cast<std::chrono::seconds>(
      std::max(info.Ended - info.Started, std::chrono::system_clock::duration::zero()) + 500ms);
  std::string note = fmt::format("[info: background tool {} (task #{}) {} after {}.", call.name, info.ID, outcome,
                                 FormatDuration(ran));
  if (call.json) {
    if (call.stdout_sink->Overflowed()) {
      note += " Result: JSON output exceeded the 8 MiB limit; result rejected";
    } else if (auto r = decodeResult(TrimSpace(call.stdout_sink->Bytes())); r && !r->output.empty()) {
      note += " Result: " + oneLine(r->output, kExitNoteResultBytes);
    }
  }
  OutputListing files = outputFiles(Env{}, call.output_dir, false);  // listing only: no environment needed
  if (!files.lines.empty()) note += fmt::format(" Files: {}", TrimSpace(Join(files.lines, ", ")));
  note += fmt::format(" Read its full output with terminal(action=\"output\", id={}).]", info.ID);
  return note;
}

// A top-level argument as the text of its variable.
std::string argValue(const json::Value& v) {
  if (v.IsString()) return v.AsString();
  if (v.IsNumber()) {
    if (auto n = v.AsInt64()) return std::to_string(*n);
    return fmt::format("{}", v.AsDouble());  // the shortest form that reads back
  }
  return json::CompactSorted(v);
}

}  // namespace

// --- Manifests ---

kestro::Result<Manifest> DecodeManifest(std::string_view text) {
  auto parsed = json::ParseFirst(text);
  if (!parsed) return Fail(parsed.error());
  json::Value object = lowerKeys(parsed->first);
  std::vector<std::string> problems;
  json::StrictObject o(object, "", problems);
  Manifest m;
  o.Get("name", m.Name);
  o.Get("description", m.Description);
  if (const json::Value* p = o.Take("parameters"); p && !p->IsNull()) m.Parameters = json::Compact(*p);
  o.Get("command", m.Command);
  o.Get("input", m.Input);
  o.Get("output", m.Output);
  o.Get("cwd", m.Cwd);
  if (const json::Value* env = o.TakeObject("env")) {
    for (const auto& [key, value] : env->Members()) {
      if (value.IsString()) {
        m.Env[key] = value.AsString();
      } else {
        problems.push_back(fmt::format("env.{}: expected a string, got {}", key, json::TypeName(value)));
      }
    }
  }
  o.Get("timeout_seconds", m.TimeoutSeconds);
  o.Get("background", m.Background);
  o.Get("permission", m.Permission);
  o.Get("attach_outputs", m.AttachOutputs);
  o.Get("platforms", m.Platforms);
  o.Finish();
  if (!problems.empty()) return Fail(Error(Join(problems, "; ")));
  return m;
}

kestro::Result<std::shared_ptr<ExternalTool>> NewExternal(std::string dir, Manifest m) {
  if (!validName(m.Name)) {
    return Failf("name {} is invalid (lowercase letters, digits and '_', starting with a letter, max 48)",
                 Quote(m.Name));
  }
  if (IsBuiltinName(m.Name)) return Failf("name {} is reserved for a built-in tool", Quote(m.Name));
  if (TrimSpace(m.Description).empty()) {
    return Failf("description is required: it is what tells the model when to use the tool");
  }
  if (m.Command.empty() || TrimSpace(m.Command[0]).empty()) return Failf("command is required");
  if (!m.Platforms.empty() && std::find(m.Platforms.begin(), m.Platforms.end(), systemName()) == m.Platforms.end()) {
    return std::shared_ptr<ExternalTool>();
  }
  if (!oneOf(m.Input, {"stdin_json", "args_json", "env"})) {
    return Failf("input must be \"stdin_json\", \"args_json\" or \"env\", got {}", Quote(m.Input));
  }
  if (!oneOf(m.Output, {"text", "json"})) return Failf("output must be \"text\" or \"json\", got {}", Quote(m.Output));
  if (!oneOf(m.Cwd, {"workspace", "tool_dir"})) {
    return Failf("cwd must be \"workspace\" or \"tool_dir\", got {}", Quote(m.Cwd));
  }
  if (!oneOf(m.Permission, {"allow", "ask"})) {
    return Failf("permission must be \"allow\" or \"ask\", got {}", Quote(m.Permission));
  }
  if (m.Parameters.empty()) m.Parameters = kDefaultParameters;
  auto schema = json::Parse(m.Parameters);
  if (schema && !schema->IsObject()) {
    schema = Failf("expected an object, got {}", json::TypeName(*schema));
  }
  if (!schema) return Failf("parameters is not a valid JSON Schema object: {}", schema.error());
  const json::Value* type = schema->Find("type");
  if (!type || !type->IsString() || type->AsString() != "object") {
    return Failf("parameters must be a JSON Schema with \"type\": \"object\"");
  }
  return std::make_shared<ExternalTool>(std::move(m), std::move(dir));
}

ExternalTools LoadExternal(std::string_view tools_dir) {
  ExternalTools out;
  auto entries = platform::ReadDir(tools_dir);
  if (!entries) return out;
  std::set<std::string, std::less<>> names;
  for (const auto& entry : *entries) {  // in name order
    if (!entry.is_dir) continue;
    std::string dir = JoinPath({tools_dir, entry.name});
    auto text = platform::ReadFile(JoinPath({dir, entry.name + ".json"}), kMaxManifestBytes);
    if (!text) {
      if (!Is(text.error(), platform::kErrNotExist)) {
        out.warnings.push_back(fmt::format("tool {}: {}", entry.name, text.error()));
      }
      continue;
    }
    auto manifest = DecodeManifest(*text);
    if (!manifest) {
      out.warnings.push_back(fmt::format("tool {}: bad manifest: {}", entry.name, manifest.error()));
      continue;
    }
    if (manifest->Name.empty()) manifest->Name = entry.name;
    auto tool = NewExternal(dir, std::move(*manifest));
    if (!tool) {
      out.warnings.push_back(fmt::format("tool {}: {}", entry.name, tool.error()));
      continue;
    }
    if (!*tool) continue;  // not for this system
    const std::string& name = (*tool)->manifest().Name;
    if (names.contains(name)) {
      out.warnings.push_back(fmt::format("tool {}: duplicate name {}", entry.name, Quote(name)));
      continue;
    }
    names.insert(name);
    out.tools.push_back(std::move(*tool));
  }
  std::sort(out.tools.begin(), out.tools.end(),
            [](const auto& a, const auto& b) { return a->manifest().Name < b->manifest().Name; });
  return out;
}

std::vector<std::string> RegisterExternal(Registry& registry, std::string_view tools_dir) {
  ExternalTools loaded = LoadExternal(tools_dir);
  for (auto& tool : loaded.tools) registry.Register(tool);
  return std::move(loaded.warnings);
}

// --- Calls ---

std::string expandPlaceholders(std::string_view text, const Placeholders& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    auto it = values.find(text.substr(open + 1, close - open - 1));
    if (it != values.end()) {
      out += it->second;
      i = close + 1;
    } else {
      out += '{';
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string> argEnv(std::string_view args) {
  auto parsed = json::Parse(normalizedArgs(args));
  if (!parsed || !parsed->IsObject()) return {};
  std::map<std::string, const json::Value*> by_key;  // the last of repeated keys wins
  for (const auto& member : parsed->Members()) by_key[member.key] = &member.value;
  std::vector<std::string> out;
  for (const auto& [key, value] : by_key) {
    std::string name = "KESTRO_ARG_";
    for (char c : key) name += (isASCIIAlnum(c) || c == '_') ? static_cast<char>(std::toupper(c)) : '_';
    out.push_back(name + "=" + argValue(*value));
  }
  return out;
}

ExternalTool::ExternalTool(Manifest manifest, std::string dir) : m_(std::move(manifest)), dir_(std::move(dir)) {}

llm::ToolSpec ExternalTool::Spec() const {
  std::string description = m_.Description;
  if (m_.Background) {
    description +=
        " (Runs in the background: the call returns at once and you are notified with the result when it "
        "finishes.)";
  }
  auto schema = json::CompactText(m_.Parameters);
  return {m_.Name, std::move(description), schema ? *schema : m_.Parameters};
}

std::chrono::nanoseconds ExternalTool::Timeout() const {
  if (m_.Background || m_.TimeoutSeconds < 0) return std::chrono::nanoseconds(-1);
  return std::chrono::seconds(std::min(m_.TimeoutSeconds, kMaxTimeoutSeconds));
}

Result ExternalTool::Run(const Context& ctx, const Env& env, std::string_view args) const {
  const std::string& name = m_.Name;
  if (m_.Permission == "ask") {
    if (auto refused = askToRun(ctx, env, name, args)) return std::move(*refused);
  }

  // Without a home the output folder would land wherever kestro was started.
  if (env.Home.Root.empty()) return ErrorResult("cannot create the tool's output directory: no agent home is set");
  const uint64_t seq = ++seq_;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  CommandSandbox sandbox = commandSandbox(env);
  if (!sandbox.Refusal.empty()) return ErrorResult(sandbox.Refusal);
  std::string output_dir = JoinPath({env.Home.ScratchDir(), "tool-output", safeElement(env.SessionID),
                                     fmt::format("{}-{:x}-{}", name, now.count(), seq)});
  if (auto made = platform::MakeDirs(output_dir, kOutputDirMode); !made) {
    return ErrorResult(fmt::format("cannot create the tool's output directory: {}", made.error()));
  }
  std::string notify_file = JoinPath({output_dir, kNotifyName});
  if (auto made = platform::WriteFileExclusive(notify_file, "", kNotifyFileMode); !made) {
    return ErrorResult(fmt::format("cannot create the tool's notify file: {}", made.error()));
  }

  const std::string input = normalizedArgs(args);
  const Placeholders values = {{"dir", dir_},
                               {"workspace", env.Workspace},
                               {"home", env.Home.Root},
                               {"scratch", env.Home.ScratchDir()},
                               {"output_dir", output_dir}};
  StartOptions options;
  options.Sandbox = sandbox.Policy;
  for (const auto& element : m_.Command) {
    std::string arg = expandPlaceholders(element, values);
    if (!IsAbsolutePath(arg) && !HasPrefix(arg, "-")) {
      // A script shipped with the tool can be named by its file name.
      std::string shipped = JoinPath({dir_, arg});
      if (auto info = platform::Stat(shipped); info && !info->IsDir()) arg = std::move(shipped);
    }
    options.Argv.push_back(std::move(arg));
  }
  if (m_.Input == "args_json") options.Argv.push_back(input);

  auto call = std::make_shared<CallState>();
  call->name = name;
  call->json = m_.Output == "json";
  call->attach = m_.AttachOutputs;
  call->cwd = m_.Cwd == "tool_dir" ? dir_ : env.Workspace;
  call->output_dir = output_dir;
  if (call->json) call->stdout_sink = std::make_shared<JSONOutput>();

  options.Cwd = call->cwd;
  options.Env = {
      "KESTRO_WORKSPACE=" + env.Workspace,
      "KESTRO_HOME=" + env.Home.Root,
      "KESTRO_SCRATCH=" + env.Home.ScratchDir(),
      "KESTRO_SESSION=" + env.SessionID,
      "KESTRO_TOOL_NAME=" + name,
      "KESTRO_TOOL_DIR=" + dir_,
      "KESTRO_OUTPUT_DIR=" + output_dir,
      "KESTRO_NOTIFY_FILE=" + notify_file,
      fmt::format("KESTRO_CAPS=vision={},audio={},pdf={},video={}", env.Caps.Vision, env.Caps.Audio, env.Caps.PDF,
                  env.Caps.Video),
  };
  for (const auto& [key, value] : m_.Env) options.Env.push_back(key + "=" + expandPlaceholders(value, values));
  if (m_.Input == "env") {
    options.Env.push_back("KESTRO_ARGS_JSON=" + input);
    for (auto& entry : argEnv(input)) options.Env.push_back(std::move(entry));
  }
  // Arguments go to standard input only in that mode; otherwise it is
  // closed at once, so a tool that reads it sees its end.
  options.Stdin = (m_.Input.empty() || m_.Input == "stdin_json") ? input : std::string();
  if (call->json) options.Stdout = [sink = call->stdout_sink](std::string_view bytes) { sink->Write(bytes); };
  if (m_.Background && m_.TimeoutSeconds > 0) {
    options.Timeout = std::chrono::seconds(std::min(m_.TimeoutSeconds, kMaxTimeoutSeconds));
  }

  auto notes = std::make_shared<NotesTail>(notify_file, env.Notify, env.NotifyWake);
  // The note hook runs on the task's exit worker once the process has
  // ended: the notes worker makes its final read there, so every note comes
  // before the end is reported. It holds what it needs, never the
  // environment, which holds the manager that holds this hook.
  options.Note = [notes, call](const ProcInfo& info) {
    notes->Stop();
    return exitNote(*call, info);
  };
  notes->Start();
  auto started = procs(env)->Start(std::move(options));
  if (!started) {
    notes->Stop();
    return ErrorResult(fmt::format("could not start {}: {}", name, started.error()));
  }
  Proc& task = **started;

  if (m_.Background) {
    (void)ctx.Sleep(kBackgroundPause);
    // Detached only while it still runs: a tool that ended within the pause
    // is answered here, and its end is not announced a second time.
    if (task.Detach()) {
      return Result{fmt::format(
          "Started tool {} as background task #{}. Output files will be written to {}. You will be notified when "
          "it finishes; manage it with terminal(action=\"output\"|\"wait\"|\"kill\", id={}).",
          name, task.ID, output_dir, task.ID)};
    }
    task.Wait(Context::Background(), std::chrono::nanoseconds(0));
    return collect(env, *call, task);
  }
  if (!task.Wait(ctx, std::chrono::nanoseconds(0))) {
    task.Kill();
    task.Wait(Context::Background(), kKillWait);
    notes->Stop();
    auto err = ctx.Err();
    if (err && Is(*err, kErrDeadlineExceeded)) {
      return ErrorResult(fmt::format("tool {} timed out and was stopped.", name));
    }
    return ErrorResult(fmt::format("tool {} was cancelled.", name));
  }
  notes->Stop();
  return collect(env, *call, task);
}

}  // namespace kestro::tools
