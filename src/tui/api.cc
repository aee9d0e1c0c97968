/*
 * Adapts the control client to the API interface: each call goes straight to the held client with
 * the caller's context and arguments, and its result comes back unchanged.
 */
#include "tui/api.h"

namespace kestro::tui {

namespace {

class ClientBacked final : public API {
 public:
  explicit ClientBacked(control::Client client) : c_(std::move(client)) {}

  Result<engine::CommandResult> Command(const Context& ctx, std::string_view line) override {
    return c_.Command(ctx, line);
  }
  Result<std::vector<session::Event>> Events(const Context& ctx, int64_t since) override {
    return c_.Events(ctx, since);
  }
  Status Note(const Context& ctx, std::string_view text) override { return c_.Note(ctx, text); }
  Status Prompt(const Context& ctx, std::string_view text, const std::vector<std::string>& attachments) override {
    return c_.Prompt(ctx, text, attachments);
  }
  Status Resume(const Context& ctx) override { return c_.Resume(ctx); }
  Result<control::StateResponse> State(const Context& ctx) override { return c_.State(ctx); }
  Status Stop(const Context& ctx) override { return c_.Stop(ctx); }
  Status Stream(const Context& ctx, int64_t since, const control::EventCallback& on_event,
                const control::LiveCallback& on_live) override {
    return c_.Stream(ctx, since, on_event, on_live);
  }

 private:
  // Const, so the calls can reach only the client's const methods. The interface may call from
  // several threads at once, and this class adds no lock of its own: concurrent calls rely on the
  // client.
  const control::Client c_;
};

}  // namespace

// Takes the client by value and moves it in, so the returned object owns it.
std::unique_ptr<API> ClientAPI(control::Client client) { return std::make_unique<ClientBacked>(std::move(client)); }

}  // namespace kestro::tui
