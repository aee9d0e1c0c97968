// MCP servers as a source of tools beside the built-in and external ones.
// Each configured server (mcp.json) is started and asked for its tools when
// the registry is built; each tool reaches the model as SERVER__TOOL and is
// called through the server's client. A server that cannot be started or
// initialised is a warning, never a failure of the run.
//
// A tool holds its server's client through a shared pointer, so the server
// runs as long as the registry (or an abandoned call) holds one of its
// tools, and stops with the last of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/mcp_client.h"
#include "tools/tool.h"

namespace kestro::tools {

// The providers' limit on the length of a tool name.
inline constexpr size_t kMaxToolNameLength = 64;

// SERVER__TOOL with every character but ASCII letters, digits, '_' and '-'
// made '_'; a name beyond kMaxToolNameLength is cut and ends in '_' and
// eight hex digits of a hash of the server's and the tool's names, so it
// stays the same from run to run.
std::string MCPToolName(std::string_view server, std::string_view tool);

class MCPTool : public Tool {
 public:
  MCPTool(std::shared_ptr<MCPClient> client, MCPToolInfo info, std::string name);

  Result Run(const Context& ctx, const Env& env, std::string_view args) const override;
  llm::ToolSpec Spec() const override;

  const std::string& server() const { return client_->config().Name; }
  const MCPToolInfo& info() const { return info_; }
  const std::shared_ptr<MCPClient>& client() const { return client_; }

 private:
  const std::shared_ptr<MCPClient> client_;
  const MCPToolInfo info_;
  const std::string name_;
  std::string schema_;  // set once by the constructor
};

// One configured server as loading found it.
struct MCPServerState {
  std::string Name;
  bool Disabled = false;
  std::string Error;  // why it offers no tools; empty when it runs
  int Tools = 0;      // tools registered
};

struct MCPTools {
  std::vector<std::shared_ptr<MCPTool>> tools;  // by name, ascending
  std::vector<MCPServerState> servers;          // by name
  std::vector<std::string> warnings;            // one per problem, "mcp server NAME: …"
};

// Starts every enabled server of the home's mcp.json and lists its tools.
// log_dir receives one log of standard error per server (mcp-NAME.log);
// empty: the home's scratch folder. Local servers run in the sandbox of
// `permissions` (the folder they may write as a workspace is their working
// directory) unless their entry opts out; a sandbox that cannot be
// enforced keeps them from starting.
MCPTools LoadMCP(const Context& ctx, std::string_view home_root, std::string_view log_dir,
                 const config::PermissionsConfig& permissions = {});

// Registers the tools of LoadMCP, leaving out names already taken; returns
// the warnings.
std::vector<std::string> RegisterMCP(Registry& registry, std::string_view home_root, std::string_view log_dir,
                                     const config::PermissionsConfig& permissions = {});

// Whether a load warning is one of RegisterMCP's.
bool IsMCPWarning(std::string_view warning);

// --- Parts of a call, exposed for their tests ---

// The input schema as passed to the model: an object schema with "type"
// "object" (added when missing); an error for anything else.
[[nodiscard]] kestro::Result<std::string> mcpSchema(std::string_view input_schema);

// The text, media and error flag of a tools/call result.
Result mcpResult(const Env& env, std::string_view tool, const json::Value& result);

}  // namespace kestro::tools
