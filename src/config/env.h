// Model settings: the eleven keys of .env, each of which the process
// environment can override as KESTRO_<KEY>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "llm/types.h"
#include "provider/settings.h"

namespace kestro::config {

struct Env {
  std::string Provider;   // gemini, openai_compatible, anthropic or custom (lower case)
  std::string APIFormat;  // wire format for provider custom (lower case)
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  int64_t ContextLimit = 0;  // tokens; 0 = unknown
  int64_t CompactAt = 0;     // tokens; 0 = never by size
  llm::Capabilities Caps;

  // The problems that keep these settings from reaching a model, in a fixed
  // order; empty when usable. BASE_URL and API_KEY must hold no control
  // character (they end up in the request line and a header).
  std::vector<std::string> ValidateFor(const Config& config) const;
  // The provider settings for these model settings and the config's
  // provider and network sections.
  provider::Settings ProviderSettings(const Config& config) const;
};

// The keys read from .env, in the order they are applied.
inline constexpr std::string_view kEnvKeys[] = {"PROVIDER", "API_FORMAT", "BASE_URL",  "API_KEY", "MODEL", "CONTEXT_LIMIT",
                                                "COMPACT_AT", "VISION",  "AUDIO", "PDF", "VIDEO"};

// Reads .env (a missing file counts as empty) and applies the environment
// overrides. Value problems of the numeric and switch keys are all gathered
// into one error, joined by "; ", while the Env still carries the good values.
// A syntax or read error gives an all-zero Env.
struct LoadedEnv {
  Env env;
  Status status;
};
[[nodiscard]] LoadedEnv LoadEnv(std::string_view path);

}  // namespace kestro::config
