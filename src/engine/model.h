// The model an engine talks to: a provider client in normal use, or any
// other implementation (a scripted model in tests) given in the options.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace kestro::engine {

// Implementations may be called from the engine's worker while interface
// threads read the engine; Send's callback runs on whatever thread reads
// the answer.
class Model {
 public:
  virtual ~Model() = default;
  // Turns a neutral request into a ready HTTP request.
  [[nodiscard]] virtual Result<provider::Built> Build(const provider::Request& request) = 0;
  // The wire-format name.
  virtual std::string Format() const = 0;
  // Sends a built request and parses the streamed answer, reporting deltas
  // to on_delta (which may be empty).
  [[nodiscard]] virtual Result<provider::Response> Send(const Context& ctx, const provider::Built& built,
                                                        const provider::DeltaCallback& on_delta) = 0;
  // Takes back a built request once its send has ended, for its memory.
  virtual void Recycle(provider::Built&& /*built*/) {}
};

// The Model over a provider client: Build and Format go to its adapter,
// Send to the client.
std::shared_ptr<Model> NewClientModel(std::shared_ptr<provider::Client> client);

}  // namespace kestro::engine
