// The OpenAI chat-completions wire format, spoken by OpenAI-compatible
// servers: "messages" with system, user, assistant and tool roles, and
// streamed chunks whose choices carry text, reasoning and tool-call pieces.
#pragma once

#include <string>

#include "provider/provider.h"
#include "provider/settings.h"
#include "provider/wire.h"

namespace kestro::provider {

// Immutable after construction but for the cache of encoded messages;
// safe for concurrent use.
class OpenAIAdapter : public Adapter {
 public:
  OpenAIAdapter(Settings settings, std::string endpoint);

  // Errors: "encode openai request: ...".
  [[nodiscard]] Result<Built> Build(const Request& request) const override;
  std::string Format() const override { return "openai"; }
  // Reads the chunks up to "[DONE]" or the end of the stream. Only the first
  // choice (index 0) makes the answer; tool-call pieces without an index are
  // matched to their call by id, or else continue the latest call. A stream
  // with neither "[DONE]" nor a finish reason was cut and fails.
  [[nodiscard]] Result<Response> ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const override;
  void Recycle(std::string body) const override { body_pool_.Give(std::move(body)); }

 private:
  const Settings settings_;
  const std::string endpoint_;
  mutable MessageCache cache_;
  mutable BodyPool body_pool_;
};

}  // namespace kestro::provider
