/*
 * Turns the JSON text of the engine settings into a Config and checks the values. LoadConfig reads
 * the file and hands the text to DecodeConfig, which starts from the defaults and lets decodeInto
 * overwrite the fields whose keys are present. The decoding helpers append to one shared problems
 * list instead of stopping, so a single error can name several mistakes. Validate is a separate
 * step that decoding does not run: a Config that decoded without error can still hold values
 * Validate rejects.
 */
#include "config/config.h"

#include "base/text.h"
#include "config/values.h"
#include "platform/files.h"
#include "provider/headers.h"

namespace kestro::config {

namespace {

// The three bytes that encode U+FEFF in UTF-8.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A switch from any JSON value: true/false, 1/0, or a string parseBool takes.
void getFlag(json::StrictObject& obj, std::string_view key, Flag& out, std::vector<std::string>& problems) {
  const json::Value* v = obj.Take(key);
  // An absent key leaves out as it was, which is how the default survives.
  if (v == nullptr) return;
  std::string raw = json::Compact(*v);
  std::optional<bool> parsed;
  // A JSON null matches neither branch and is reported as a problem, unlike in getOptionalDouble
  // and getStringMap, where null counts as absent.
  if (v->IsBool()) {
    parsed = v->AsBool();
  } else if (v->IsNumber() || v->IsString()) {
    // A number is passed on as text, so one parser decides about both 1 and "1".
    auto b = parseBool(v->IsString() ? v->AsString() : v->NumberText());
    if (b) parsed = *b;
  }
  if (!parsed) {
    problems.push_back(fmt::format("{}: expected true/false or 1/0, got {}", obj.PathOf(key), raw));
    return;
  }
  out = *parsed;
}

// Absent and null both leave out untouched, so an optional setting can be written as null and
// still count as not set.
void getOptionalDouble(json::StrictObject& obj, std::string_view key, std::optional<double>& out,
                       std::vector<std::string>& problems) {
  const json::Value* v = obj.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsNumber()) {
    problems.push_back(fmt::format("{}: expected a number, got {}", obj.PathOf(key), json::Compact(*v)));
    return;
  }
  out = v->AsDouble();
}

void getStringMap(json::StrictObject& obj, std::string_view key, std::map<std::string, std::string>& out,
                  std::vector<std::string>& problems) {
  const json::Value* v = obj.Take(key);
  if (v == nullptr || v->IsNull()) return;
  if (!v->IsObject()) {
    problems.push_back(fmt::format("{}: expected an object of strings", obj.PathOf(key)));
    return;
  }
  // Collected apart from out, so that the map from the file replaces the earlier one as a whole
  // and is not merged into it.
  std::map<std::string, std::string> result;
  for (const auto& m : v->Members()) {
    if (!m.value.IsString()) {
      problems.push_back(fmt::format("{}.{}: expected a string, got {}", obj.PathOf(key), m.key, json::Compact(m.value)));
      // Goes on after a bad member so that the remaining ones are checked in the same pass. The
      // map then lacks this member, but the recorded problem makes DecodeConfig drop the whole
      // Config.
      continue;
    }
    result[m.key] = m.value.AsString();
  }
  out = std::move(result);
}

// Runs fn on the nested object at key, if the file has it.
template <class Fn>
void section(json::StrictObject& top, std::string_view key, std::vector<std::string>& problems, Fn fn) {
  // The section's key becomes the path prefix of the nested object, so problems found in it can be
  // told apart from those of other sections. Finish has to come after fn: only when fn has asked
  // for its keys is it known which ones are left over.
  const json::Value* v = top.TakeObject(key);
  if (v == nullptr) return;
  json::StrictObject obj(*v, std::string(key), problems);
  fn(obj);
  obj.Finish();
}

// Writes straight into c, which must already hold the defaults because absent keys are not
// touched. When problems is not empty afterwards, c may be a mix of defaults and file values and
// must not be used. A new setting needs its line here as well as its field; without one its key is
// not taken.
void decodeInto(const json::Value& root, Config& c, std::vector<std::string>& problems) {
  json::StrictObject top(root, "", problems);
  section(top, "agent", problems, [&](json::StrictObject& o) {
    o.Get("max_tool_call_turn", c.Agent.MaxToolCallTurn);
    o.Get("max_output_tokens", c.Agent.MaxOutputTokens);
    getOptionalDouble(o, "temperature", c.Agent.Temperature, problems);
    o.Get("max_background_wait_minutes", c.Agent.MaxBackgroundWaitMinutes);
  });
  section(top, "tools", problems, [&](json::StrictObject& o) {
    o.Get("disabled", c.Tools.Disabled);
    o.Get("enabled", c.Tools.Enabled);
    o.Get("default_timeout_seconds", c.Tools.DefaultTimeoutSeconds);
    o.Get("max_output_bytes", c.Tools.MaxOutputBytes);
    o.Get("max_view_bytes", c.Tools.MaxViewBytes);
    o.Get("max_attach_mb", c.Tools.MaxAttachMB);
  });
  section(top, "context", problems, [&](json::StrictObject& o) {
    o.Get("max_turn_to_keep_attachment", c.Context.MaxTurnToKeepAttachment);
    o.Get("attachment_prune_batch_mb", c.Context.AttachmentPruneBatchMB);
    o.Get("request_body_limit_mb", c.Context.RequestBodyLimitMB);
    getFlag(o, "autocompact_on_request_body_limit_exceed", c.Context.AutocompactOnRequestBodyLimitExceed, problems);
    getFlag(o, "remove_old_attachment_on_request_body_limit", c.Context.RemoveOldAttachmentOnRequestBodyLimit, problems);
    o.Get("compact_keep_last_turns", c.Context.CompactKeepLastTurns);
  });
  section(top, "network", problems, [&](json::StrictObject& o) {
    o.Get("max_retries", c.Network.MaxRetries);
    o.Get("retry_initial_ms", c.Network.RetryInitialMS);
    o.Get("retry_max_ms", c.Network.RetryMaxMS);
    o.Get("stall_timeout_seconds", c.Network.StallTimeoutSeconds);
    getFlag(o, "auto_pause", c.Network.AutoPause, problems);
    o.Get("pause_retry_minutes", c.Network.PauseRetryMinutes);
    o.Get("max_pauses", c.Network.MaxPauses);
    o.Get("empty_response_retries", c.Network.EmptyResponseRetries);
  });
  section(top, "permissions", problems, [&](json::StrictObject& o) {
    o.Get("run_command", c.Permissions.RunCommand);
    getFlag(o, "write_outside_workspace", c.Permissions.WriteOutsideWorkspace, problems);
    getFlag(o, "read_outside_workspace", c.Permissions.ReadOutsideWorkspace, problems);
    o.Get("sandbox", c.Permissions.Sandbox);
    o.Get("sandbox_network", c.Permissions.SandboxNetwork);
    o.Get("sandbox_fallback", c.Permissions.SandboxFallback);
  });
  section(top, "provider", problems, [&](json::StrictObject& o) {
    o.Get("auth_style", c.Provider.AuthStyle);
    getStringMap(o, "extra_headers", c.Provider.ExtraHeaders, problems);
    // extra_body is free-form: any member, any value.
    if (const json::Value* body = o.Take("extra_body"); body != nullptr && !body->IsNull()) {
      // Null was filtered out above and leaves the empty object in place. Since only an object is
      // copied, ExtraBody is an object whatever the file holds; a value such as 3 gives
      // "provider.extra_body: expected an object, got 3".
      if (body->IsObject()) {
        c.Provider.ExtraBody = *body;
      } else {
        problems.push_back(fmt::format("provider.extra_body: expected an object, got {}", json::Compact(*body)));
      }
    }
    o.Get("gemini_tool_media", c.Provider.GeminiToolMedia);
    getFlag(o, "openai_stream_usage", c.Provider.OpenAIStreamUsage, problems);
    getFlag(o, "openai_replay_reasoning", c.Provider.OpenAIReplayReasoning, problems);
    getFlag(o, "prompt_cache", c.Provider.PromptCache, problems);
    o.Get("anthropic_version", c.Provider.AnthropicVersion);
    o.Get("anthropic_max_tokens", c.Provider.AnthropicMaxTokens);
  });
  section(top, "service", problems, [&](json::StrictObject& o) { o.Get("idle_exit_minutes", c.Service.IdleExitMinutes); });
  top.Finish();
}

}  // namespace

Config Defaults() { return Config{}; }

// 0.5 MB gives 524288 bytes. The result is never negative.
int64_t Config::BodyLimitBytes() const {
  double bytes = Context.RequestBodyLimitMB * 1048576.0;
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0.
  if (!(bytes > 0)) return 0;
  // Converting a double beyond the range of int64_t is undefined, so large values stop here. The
  // bound lies a little under INT64_MAX (about 9.223e18); a limit of 1e13 MB is about 1.05e19
  // bytes and yields INT64_MAX.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

// Goes through all the checks and adds a text for each one that fails, without changing anything.
// The order of the checks is the order of the result.
std::vector<std::string> Config::Validate() const {
  std::vector<std::string> problems;
  if (Agent.MaxToolCallTurn < 1) problems.emplace_back("agent.max_tool_call_turn must be >= 1");
  if (Tools.DefaultTimeoutSeconds < 1) problems.emplace_back("tools.default_timeout_seconds must be >= 1");
  // The negated form also rejects NaN, which "<= 0" would let through.
  if (!(Context.RequestBodyLimitMB > 0)) problems.emplace_back("context.request_body_limit_mb must be > 0");
  if (Context.MaxTurnToKeepAttachment < 0) {
    problems.emplace_back("context.max_turn_to_keep_attachment must be >= 0 (0 = keep until compaction)");
  }
  if (Context.CompactKeepLastTurns < 0) problems.emplace_back("context.compact_keep_last_turns must be >= 0");
  const std::string& run = Permissions.RunCommand;
  // The comparison is exact and case-sensitive: "Ask" is refused. The same holds for the other
  // word settings below.
  if (run != "ask" && run != "allow" && run != "deny") {
    problems.emplace_back("permissions.run_command must be \"ask\", \"allow\" or \"deny\"");
  }
  const std::string& sandbox = Permissions.Sandbox;
  if (sandbox != "off" && sandbox != "workspace-write" && sandbox != "read-only") {
    problems.emplace_back("permissions.sandbox must be \"off\", \"workspace-write\" or \"read-only\"");
  }
  if (Permissions.SandboxNetwork != "allow" && Permissions.SandboxNetwork != "deny") {
    problems.emplace_back("permissions.sandbox_network must be \"allow\" or \"deny\"");
  }
  if (Permissions.SandboxFallback != "refuse" && Permissions.SandboxFallback != "unconfined") {
    problems.emplace_back("permissions.sandbox_fallback must be \"refuse\" or \"unconfined\"");
  }
  if (Provider.GeminiToolMedia != "inline" && Provider.GeminiToolMedia != "sibling") {
    problems.emplace_back("provider.gemini_tool_media must be \"inline\" or \"sibling\"");
  }
  const std::string& auth = Provider.AuthStyle;
  // Empty is the default and is accepted here, although the message does not list it.
  if (!auth.empty() && auth != "none" && auth != "bearer" && auth != "x-api-key" && auth != "x-goog-api-key") {
    problems.emplace_back("provider.auth_style must be one of bearer, x-api-key, x-goog-api-key, none");
  }
  // These become request headers: a line break in one would end the
  // header early and smuggle the rest onto the wire.
  for (const auto& [name, value] : Provider.ExtraHeaders) {
    // A bad name is reported alone, without looking at the value. The second message names the
    // header but leaves its value out.
    if (!provider::ValidHeaderName(name)) {
      problems.push_back(fmt::format("provider.extra_headers: {} is not a valid header name", Quote(name)));
    } else if (provider::HasControlChar(value)) {
      problems.push_back(
          fmt::format("provider.extra_headers: the value of {} must not contain control characters", Quote(name)));
    }
  }
  if (provider::HasControlChar(Provider.AnthropicVersion)) {
    problems.emplace_back("provider.anthropic_version must not contain control characters");
  }
  // Three conditions share one message. The values are compared after the defaults are filled in:
  // a file that sets only retry_initial_ms to 60000 fails, because retry_max_ms is still 30000.
  if (Network.MaxRetries < 0 || Network.RetryInitialMS < 1 || Network.RetryMaxMS < Network.RetryInitialMS) {
    problems.emplace_back(
        "network retry settings are inconsistent (max_retries>=0, retry_initial_ms>=1, retry_max_ms>=retry_initial_ms)");
  }
  return problems;
}

Result<Config> DecodeConfig(std::string_view text, std::string_view path) {
  // Editors on some systems start UTF-8 files with a byte-order mark.
  if (HasPrefix(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Comes after the byte-order mark is removed, so a file with nothing but the mark and white
  // space counts as blank and not as bad JSON.
  if (TrimSpace(text).empty()) return Defaults();
  auto first = json::ParseFirst(text);
  if (!first) return Fail(Wrapf(first.error(), "{}", path));
  const json::Value& root = first->first;
  if (!root.IsObject()) return Failf("{}: expected a JSON object, got {}", path, json::Compact(root));
  Config c = Defaults();
  std::vector<std::string> problems;
  decodeInto(root, c, problems);
  // Returning the error here discards c, so no caller gets to see a partly decoded Config.
  if (!problems.empty()) return Failf("{}: {}", path, Join(problems, "; "));
  return c;
}

// The config member can be used whatever the status says; the status tells whether the defaults
// stand in for a file that could not be used.
LoadedConfig LoadConfig(std::string_view path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a missing file is normal. Other read errors, such as a denied permission, also give the
    // defaults but are reported, so that the user's settings are not ignored silently.
    if (Is(text.error(), platform::kErrNotExist)) return {Defaults(), Ok()};
    return {Defaults(), Fail(text.error())};
  }
  auto decoded = DecodeConfig(*text, path);
  if (!decoded) return {Defaults(), Fail(decoded.error())};
  return {std::move(*decoded), Ok()};
}

}  // namespace kestro::config
