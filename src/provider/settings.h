// The resolved provider settings and what follows from them alone: the wire
// format, the request URL and the request headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "provider/headers.h"

namespace kestro::provider {

// The public API hosts used when BASE_URL is empty (scheme and host, no
// path). They are the defaults of Settings::GeminiDefaultURL and
// Settings::AnthropicDefaultURL, which tests point elsewhere.
inline constexpr char kDefaultGeminiURL[] = "https://generativelanguage.googleapis.com";
inline constexpr char kDefaultAnthropicURL[] = "https://api.anthropic.com";

// The most an adapter gathers from one streamed answer: answer and reasoning
// text, tool names and arguments, signatures and kept parts together. The
// event reader bounds a single event; this bounds their sum, which an
// endless stream of small events would otherwise grow without end.
inline constexpr size_t kMaxAnswerBytes = 64 << 20;

// Built by the configuration from the model settings (.env) and the
// provider section of config.json; immutable once a Client is made.
struct Settings {
  std::string Provider;   // gemini, openai_compatible, anthropic or custom
  std::string APIFormat;  // for custom: gemini, openai or anthropic
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::string AuthStyle;  // "" (by format), bearer, x-api-key, x-goog-api-key, none
  std::map<std::string, std::string> ExtraHeaders;
  json::Value ExtraBody;  // an object merged into every request body; null = none
  std::string GeminiToolMedia = "inline";
  bool OpenAIStreamUsage = true;
  bool OpenAIReplayReasoning = false;
  std::string AnthropicVersion;
  bool PromptCache = false;
  int64_t AnthropicMaxTokens = 8192;
  std::chrono::nanoseconds StallTimeout = std::chrono::seconds(120);  // 0 or less: no watchdog
  std::string GeminiDefaultURL = kDefaultGeminiURL;
  std::string AnthropicDefaultURL = kDefaultAnthropicURL;
  size_t MaxAnswerBytes = kMaxAnswerBytes;  // no setting changes it; tests lower it

  // The wire-format name ("gemini", "openai" or "anthropic") or the
  // configuration error that prevents choosing one.
  [[nodiscard]] Result<std::string> Format() const;
};

// The request URL for the settings, or the configuration error.
[[nodiscard]] Result<std::string> Endpoint(const Settings& settings);

// Fresh request headers for the format: content type and accept, the auth
// header of the auth style, "anthropic-version" for anthropic, then every
// ExtraHeaders entry (which may replace any of those).
Headers authHeaders(const std::string& format, const Settings& settings);

}  // namespace kestro::provider
