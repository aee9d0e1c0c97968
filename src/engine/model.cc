/*
 * Adapts a provider client to the Model interface, so that the engine can build, send and recycle
 * requests without knowing about clients or adapters.
 */
#include "engine/model.h"

#include <utility>

namespace kestro::engine {
namespace {

class ClientModel final : public Model {
 public:
  explicit ClientModel(std::shared_ptr<provider::Client> client) : client_(std::move(client)) {}

  Result<provider::Built> Build(const provider::Request& request) override {
    return client_->adapter().Build(request);
  }
  std::string Format() const override { return client_->adapter().Format(); }
  Result<provider::Response> Send(const Context& ctx, const provider::Built& built,
                                  const provider::DeltaCallback& on_delta) override {
    return client_->Send(ctx, built, on_delta);
  }
  // Only the body goes back to the adapter, and it is moved from, so the caller must not read
  // built.Body after this.
  void Recycle(provider::Built&& built) override { client_->adapter().Recycle(std::move(built.Body)); }

 private:
  // Shared ownership keeps the client, and the adapter reached through it, usable for as long as
  // the model exists.
  std::shared_ptr<provider::Client> client_;
};

}  // namespace

std::shared_ptr<Model> NewClientModel(std::shared_ptr<provider::Client> client) {
  return std::make_shared<ClientModel>(std::move(client));
}

}  // namespace kestro::engine
