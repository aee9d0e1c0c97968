// A client of one MCP server (protocol revision 2025-06-18; servers that
// answer 2025-03-26 or later are used too). A
// local server runs over standard input and output: it is started without
// a shell in its own process group through a process manager of its own,
// and its standard error is appended to a log file. A remote server is
// reached over Streamable HTTP: a POST per message, answered with JSON or
// an event stream, the session id header, and a GET stream of the
// server's own messages where it offers one, and a stream closed before its
// answer resumed with Last-Event-ID. The client initialises the
// session, lists the server's tools and calls them.
//
// Threads. Every public method may be called from any thread, several
// calls at once. Messages from the server are read on the server task's
// reader thread, which answers the server's own requests (ping) and hands
// responses to the waiting callers. The destructor stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/sandbox.h"
#include "tools/mcp_config.h"
#include "tools/proc_fwd.h"

namespace kestro::tools {

// One tool as the server lists it.
struct MCPToolInfo {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // compact JSON text, as the server sent it
};

// The answer of tools/call, or why there is none.
struct MCPCallOutcome {
  std::optional<json::Value> Result;  // the result object
  std::string Failure;  // a sentence for the model when Result is empty
};

class MCPClient {
 public:
  // log_path receives the server's standard error; empty: it is dropped.
  // A local server runs in `sandbox` when one is given.
  MCPClient(MCPServerConfig config, std::string home_root, std::string log_path, std::string client_version,
            std::shared_ptr<const platform::SandboxPolicy> sandbox = nullptr);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Starts the server and initialises the session within the startup time
  // limit; an error says what went wrong.
  [[nodiscard]] Status Start(const Context& ctx);

  // Every tool of the server, following the pages of tools/list.
  [[nodiscard]] kestro::Result<std::vector<MCPToolInfo>> ListTools(const Context& ctx);

  // Calls a tool with arguments (JSON object text) until ctx is done; then
  // the server is told the request was cancelled. A server that is no
  // longer running is started again first, one attempt per call.
  MCPCallOutcome CallTool(const Context& ctx, std::string_view tool, std::string_view args);

  // Sends ping and waits for its answer.
  [[nodiscard]] Status Ping(const Context& ctx);

  // Whether the server announced a change of its tool list since the last
  // ListTools.
  bool ToolsChanged() const;
  // Lists the tools again when the server announced a change; a failure
  // keeps the last list.
  void RefreshTools(const Context& ctx);
  // The tool as the last ListTools found it; nullopt when it is gone.
  std::optional<MCPToolInfo> Current(std::string_view tool) const;

  const MCPServerConfig& config() const { return config_; }
  const std::string& log_path() const { return log_path_; }

 private:
  struct Connection;

  std::shared_ptr<Connection> connection() const;
  [[nodiscard]] Status startLocked(const Context& ctx);  // REQUIRES: start_mu_ held
  [[nodiscard]] Status initialize(const Context& ctx, const std::shared_ptr<Connection>& conn);
  // Sends a request and waits for its response until ctx is done or the
  // server goes; the result object or the error.
  [[nodiscard]] kestro::Result<json::Value> request(const Context& ctx, const std::shared_ptr<Connection>& conn,
                                                    std::string_view method, std::string_view params_json);

  const MCPServerConfig config_;
  const std::string home_root_;
  const std::string log_path_;
  const std::string client_version_;
  const std::shared_ptr<const platform::SandboxPolicy> sandbox_;
  std::shared_ptr<Manager> procs_;

  std::mutex start_mu_;  // serialises starts
  mutable std::mutex mu_;
  std::shared_ptr<Connection> conn_;  // guarded by mu_
  std::optional<std::vector<MCPToolInfo>> listed_;  // guarded by mu_
};

}  // namespace kestro::tools
