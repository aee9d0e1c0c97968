// The Anthropic Messages wire format: strictly alternating user and
// assistant turns of content blocks, earlier answers replayed from their
// native copy (so thinking blocks keep their signatures), optional prompt
// cache breakpoints, and a typed event stream of content blocks.
#pragma once

#include <string>

#include "provider/provider.h"
#include "provider/settings.h"
#include "provider/wire.h"

namespace kestro::provider {

// Immutable after construction but for the cache of encoded messages;
// safe for concurrent use.
class AnthropicAdapter : public Adapter {
 public:
  AnthropicAdapter(Settings settings, std::string endpoint);

  // Errors: "encode anthropic request: ...".
  [[nodiscard]] Result<Built> Build(const Request& request) const override;
  std::string Format() const override { return "anthropic"; }
  // Event names are ignored: the "type" inside each event's data decides,
  // and types it does not know (ping, future ones) are skipped. A stream
  // with neither message_stop nor a stop reason was cut and fails.
  [[nodiscard]] Result<Response> ParseStream(sseutil::ByteSource& body, const DeltaCallback& on_delta) const override;
  void Recycle(std::string body) const override { body_pool_.Give(std::move(body)); }

 private:
  const Settings settings_;
  const std::string endpoint_;
  mutable MessageCache cache_;
  mutable BodyPool body_pool_;
};

}  // namespace kestro::provider
