/*
 * Picks the adapter for a wire format by exact, case-sensitive name and passes it the settings and
 * endpoint. A name that matches none of the three, the empty string included, gives an error.
 */
#include "base/text.h"
#include "provider/anthropic.h"
#include "provider/gemini.h"
#include "provider/openai.h"
#include "provider/provider.h"

namespace kestro::provider {

Result<std::unique_ptr<Adapter>> NewAdapter(const std::string& format, const Settings& settings,
                                            const std::string& endpoint) {
  if (format == "gemini") return std::make_unique<GeminiAdapter>(settings, endpoint);
  if (format == "openai") return std::make_unique<OpenAIAdapter>(settings, endpoint);
  if (format == "anthropic") return std::make_unique<AnthropicAdapter>(settings, endpoint);
  return Failf("unknown wire format {}", Quote(format));
}

}  // namespace kestro::provider
