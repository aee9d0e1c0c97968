// What the terminal interface needs of an engine: the calls of the control
// client. The interface is a pure client; every piece of state it shows
// comes through these. Implementations must allow calls from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "control/client.h"
#include "engine/commands.h"
#include "engine/live.h"
#include "session/event.h"

namespace kestro::tui {

class API {
 public:
  virtual ~API() = default;
  [[nodiscard]] virtual Result<engine::CommandResult> Command(const Context& ctx, std::string_view line) = 0;
  [[nodiscard]] virtual Result<std::vector<session::Event>> Events(const Context& ctx, int64_t since) = 0;
  [[nodiscard]] virtual Status Note(const Context& ctx, std::string_view text) = 0;
  [[nodiscard]] virtual Status Prompt(const Context& ctx, std::string_view text,
                                      const std::vector<std::string>& attachments) = 0;
  [[nodiscard]] virtual Status Resume(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<control::StateResponse> State(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Stop(const Context& ctx) = 0;
  // Follows the event stream after `since` until ctx ends or the stream
  // does; the callbacks run on the caller's thread.
  [[nodiscard]] virtual Status Stream(const Context& ctx, int64_t since, const control::EventCallback& on_event,
                                      const control::LiveCallback& on_live) = 0;
};

// The control client as the interface's API.
std::unique_ptr<API> ClientAPI(control::Client client);

}  // namespace kestro::tui
