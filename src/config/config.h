// Engine settings: config.json in the agent home. Every key has a default;
// the file may set any subset of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestro::config {

// A switch. Written as true or false; read from true/false, 1/0 or a string
// such as "yes", "off" or "1".
struct Flag {
  bool value = false;
  Flag() = default;
  Flag(bool v) : value(v) {}  // NOLINT: a Flag stands in for a bool
  operator bool() const { return value; }  // NOLINT
};

struct AgentConfig {
  int64_t MaxToolCallTurn = 200;
  int64_t MaxOutputTokens = 0;
  std::optional<double> Temperature;
  int64_t MaxBackgroundWaitMinutes = 60;
};

struct ToolsConfig {
  std::vector<std::string> Disabled;
  std::vector<std::string> Enabled;
  int64_t DefaultTimeoutSeconds = 120;
  int64_t MaxOutputBytes = 65536;
  int64_t MaxViewBytes = 2097152;
  double MaxAttachMB = 20;
};

struct ContextConfig {
  int64_t MaxTurnToKeepAttachment = 0;
  double AttachmentPruneBatchMB = 4;
  double RequestBodyLimitMB = 28;
  Flag AutocompactOnRequestBodyLimitExceed = true;
  Flag RemoveOldAttachmentOnRequestBodyLimit = true;
  int64_t CompactKeepLastTurns = 1;
};

struct NetworkConfig {
  int64_t MaxRetries = 6;
  int64_t RetryInitialMS = 1000;
  int64_t RetryMaxMS = 30000;
  int64_t StallTimeoutSeconds = 120;
  Flag AutoPause = true;
  int64_t PauseRetryMinutes = 5;
  int64_t MaxPauses = 12;
  int64_t EmptyResponseRetries = 2;
};

struct PermissionsConfig {
  std::string RunCommand = "ask";
  Flag WriteOutsideWorkspace = false;
  Flag ReadOutsideWorkspace = false;
  // The kernel sandbox of the commands the agent runs: "off",
  // "workspace-write" or "read-only".
  std::string Sandbox = "off";
  // "allow", or "deny" for no sockets but Unix ones.
  std::string SandboxNetwork = "allow";
  // When the kernel cannot enforce the sandbox: "refuse" to run commands,
  // or run them "unconfined".
  std::string SandboxFallback = "refuse";
};

struct ProviderTuning {
  std::string AuthStyle;
  std::map<std::string, std::string> ExtraHeaders;
  json::Value ExtraBody = json::Value::Object();  // always an object
  std::string GeminiToolMedia = "inline";
  Flag OpenAIStreamUsage = true;
  Flag OpenAIReplayReasoning = false;
  Flag PromptCache = true;
  std::string AnthropicVersion;
  int64_t AnthropicMaxTokens = 8192;
};

struct ServiceConfig {
  int64_t IdleExitMinutes = 30;
};

struct Config {
  AgentConfig Agent;
  ToolsConfig Tools;
  ContextConfig Context;
  NetworkConfig Network;
  PermissionsConfig Permissions;
  ProviderTuning Provider;
  ServiceConfig Service;

  // The problems that make the settings unusable, in a fixed order; empty
  // when valid. Settings that become request headers must be sendable: no
  // control character in a value, a valid name.
  std::vector<std::string> Validate() const;
  // RequestBodyLimitMB in bytes, truncated (28 -> 29360128).
  int64_t BodyLimitBytes() const;
};

// The built-in defaults; the single source of every default value.
Config Defaults();

// The config read from path over the defaults, and how it went. A missing or
// blank file gives the defaults and no error; a UTF-8 byte-order mark at the
// start is skipped. A file that does not decode
// (bad JSON, an unknown key, a wrong type, a non-integer where an integer
// belongs) gives the defaults, untouched by the partial read, and an error
// "<path>: <problems>".
struct LoadedConfig {
  Config config;
  Status status;
};
[[nodiscard]] LoadedConfig LoadConfig(std::string_view path);

// The same on text already read; `path` only names the file in errors.
[[nodiscard]] Result<Config> DecodeConfig(std::string_view text, std::string_view path);

}  // namespace kestro::config
