// The Gemini wire format (streamGenerateContent with alt=sse): requests with
// "contents" of user and model turns, tool results as functionResponse parts
// with their media inline or as sibling parts, and streamed answers whose
// parts are kept as a native copy so thought signatures replay exactly.
#pragma once

#include <string>

#include "provider/provider.h"
#include "provider/settings.h"
#include "provider/wire.h"

namespace kestro::provider {

// Immutable after construction; safe for concurrent use.
class GeminiAdapter : public Adapter {
 public:
  // endpoint is the request URL (the model travels in it, not in the body).
  GeminiAdapter(Settings settings, std::string endpoint);

  // Errors: "encode gemini request: ..." or, when the media of a tool result
  // cannot be sent as they are, "validate gemini request: ...".
  [[nodiscard]] Result<Built> Build(const Request& request) const override;
  std::string Format() const override { return "gemini"; }
  // A stream without a finishReason (or a blocked prompt) was cut and fails.
  [[nodiscard]] Result<Response> ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const override;
  void Recycle(std::string body) const override { body_pool_.Give(std::move(body)); }

 private:
  const Settings settings_;
  const std::string endpoint_;
  mutable BodyPool body_pool_;
};

}  // namespace kestro::provider
