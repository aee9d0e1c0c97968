/*
 * Builds the model connection settings from a .env file and the process environment. LoadEnv
 * parses the file into a map, lays the KESTRO_ overrides over it and converts the entries into an
 * Env, collecting conversion problems on the way. ValidateFor checks what conversion alone cannot,
 * such as required values, and needs the Config for it. ProviderSettings merges both sources into
 * the one structure the provider code takes.
 */
#include "config/env.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "config/dotenv.h"
#include "config/values.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "provider/headers.h"

namespace kestro::config {

namespace {

// Applies the KESTRO_<KEY> overrides: an override replaces the file's value
// even when it is empty.
void applyOverrides(DotenvMap& values) {
  for (std::string_view key : kEnvKeys) {
    if (auto v = platform::GetEnv(fmt::format("KESTRO_{}", key))) values.insert_or_assign(std::string(key), *v);
  }
}

// A missing key and a blank value both come back as an empty string, so callers cannot tell them
// apart and treat both as not set.
std::string valueOf(const DotenvMap& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : std::string(TrimSpace(it->second));
}

// Reads env.ContextLimit, so LoadEnv must have handled CONTEXT_LIMIT first. For "80%" percentOf
// gets "80" and that limit; text without the sign is a token count of its own.
void readCompactAt(const std::string& text, Env& env, std::vector<std::string>& problems) {
  if (HasSuffix(text, "%")) {
    auto value = percentOf(text.substr(0, text.size() - 1), env.ContextLimit);
    // A malformed percentage is reported as such even when the limit is missing too; CompactAt
    // changes only if both are fine.
    if (!value) {
      problems.push_back(fmt::format("COMPACT_AT: {} is not a valid percentage", Quote(text)));
    } else if (env.ContextLimit == 0) {
      problems.emplace_back("COMPACT_AT as a percentage needs CONTEXT_LIMIT");
    } else {
      env.CompactAt = *value;
    }
    return;
  }
  auto tokens = parseTokens(text);
  if (tokens) env.CompactAt = *tokens;
  else problems.push_back("COMPACT_AT: " + tokens.error().Message());
}

}  // namespace

LoadedEnv LoadEnv(std::string_view path) {
  auto parsed = ParseDotenv(path);
  // A missing file is no error here, since the overrides can supply the settings by themselves.
  // Any other failure returns before the overrides are applied.
  if (!parsed && !Is(parsed.error(), platform::kErrNotExist)) return {Env{}, Fail(parsed.error())};
  DotenvMap values = parsed ? std::move(*parsed) : DotenvMap{};
  applyOverrides(values);

  Env env;
  std::vector<std::string> problems;
  env.Provider = ToLowerASCII(valueOf(values, "PROVIDER"));
  env.APIFormat = ToLowerASCII(valueOf(values, "API_FORMAT"));
  env.BaseURL = valueOf(values, "BASE_URL");
  env.APIKey = valueOf(values, "API_KEY");
  env.Model = valueOf(values, "MODEL");
  if (std::string limit = valueOf(values, "CONTEXT_LIMIT"); !limit.empty()) {
    auto tokens = parseTokens(limit);
    if (tokens) env.ContextLimit = *tokens;
    else problems.push_back("CONTEXT_LIMIT: " + tokens.error().Message());
  }
  if (std::string at = valueOf(values, "COMPACT_AT"); !at.empty()) readCompactAt(at, env, problems);
  // The pointers refer to the local env, so it must stay in place until the loop is done.
  const std::pair<std::string_view, bool*> switches[] = {
      {"VISION", &env.Caps.Vision}, {"AUDIO", &env.Caps.Audio}, {"PDF", &env.Caps.PDF}, {"VIDEO", &env.Caps.Video}};
  for (const auto& [key, field] : switches) {
    auto it = values.find(key);
    // An absent key keeps the field's initial value. A key that is present goes to parseBool even
    // when its value is empty, because valueOf is not used here.
    if (it == values.end()) continue;
    auto b = parseBool(it->second);
    if (b) *field = *b;
    else problems.push_back(fmt::format("{}: {}", key, b.error().Message()));
  }
  // Unlike LoadConfig, hands back what was converted along with the error, so a caller can go on
  // with the parts that were readable.
  if (!problems.empty()) return {std::move(env), Fail(Error(Join(problems, "; ")))};
  return {std::move(env), Ok()};
}

provider::Settings Env::ProviderSettings(const Config& config) const {
  provider::Settings s;
  s.Provider = Provider;
  s.APIFormat = APIFormat;
  s.BaseURL = BaseURL;
  s.APIKey = APIKey;
  s.Model = Model;
  const ProviderTuning& p = config.Provider;
  s.AuthStyle = p.AuthStyle;
  s.ExtraHeaders = p.ExtraHeaders;
  s.ExtraBody = p.ExtraBody;
  s.GeminiToolMedia = p.GeminiToolMedia;
  s.OpenAIStreamUsage = p.OpenAIStreamUsage;
  s.OpenAIReplayReasoning = p.OpenAIReplayReasoning;
  s.AnthropicVersion = p.AnthropicVersion;
  s.PromptCache = p.PromptCache;
  s.AnthropicMaxTokens = p.AnthropicMaxTokens;
  // Negative values become 0. The upper bound of 2^32 seconds is about 4.29e18 nanoseconds, which
  // still fits in 64 bits, so a huge setting cannot overflow when converted to a finer unit.
  int64_t stall = std::clamp<int64_t>(config.Network.StallTimeoutSeconds, 0, int64_t{1} << 32);
  s.StallTimeout = std::chrono::seconds(stall);
  return s;
}

std::vector<std::string> Env::ValidateFor(const Config& config) const {
  std::vector<std::string> problems;
  // Builds the full settings only to learn whether an endpoint can be derived from them; its
  // message joins the list and the other checks still run.
  if (auto endpoint = provider::Endpoint(ProviderSettings(config)); !endpoint) {
    problems.push_back(endpoint.error().Message());
  }
  // The key goes into a request header and the base URL names the host: a
  // line break in either would end the header early and smuggle the rest
  // onto the wire. The value itself is not shown: it is a secret.
  if (provider::HasControlChar(BaseURL)) problems.emplace_back("BASE_URL must not contain control characters");
  if (provider::HasControlChar(APIKey)) problems.emplace_back("API_KEY must not contain control characters");
  if (Model.empty()) problems.emplace_back("MODEL is required");
  if (APIKey.empty() && config.Provider.AuthStyle != "none") {
    problems.emplace_back("API_KEY is required (set provider.auth_style to \"none\" for unauthenticated local servers)");
  }
  // Compared only when both are above 0: COMPACT_AT 150000 with CONTEXT_LIMIT 100000 is a problem,
  // while equal values pass.
  if (CompactAt > 0 && ContextLimit > 0 && CompactAt > ContextLimit) {
    problems.emplace_back("COMPACT_AT must not exceed CONTEXT_LIMIT");
  }
  return problems;
}

}  // namespace kestro::config
