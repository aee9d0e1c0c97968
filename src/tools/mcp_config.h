// The MCP servers of a home, read from its mcp.json in the shape users copy
// between programs:
//
//   {"mcpServers": {"NAME": {"command": "…", "args": […], "env": {…}, "cwd": "…"}}}
//
// for a local server over standard input and output, and
// {"url": "https://…", "headers": {…}} for a remote one over Streamable
// HTTP. Next to the common
// keys a server may carry kestro's own: "disabled", "tools" (the only tools
// offered), "permission" ("allow" or "ask") with "toolPermissions" per
// tool, "startupTimeoutSeconds", and "sandbox": false for a local server
// that must run outside the sandbox of permissions.sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestro::tools {

struct MCPServerConfig {
  std::string Name;
  std::string Command;  // a program, found through PATH when it has no '/'
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to kestro's (credentials left out)
  std::string Cwd;                         // relative: to the home; empty: kestro's
  std::string URL;                         // a remote server
  std::map<std::string, std::string> Headers;
  bool Disabled = false;
  std::vector<std::string> Tools;  // the server's tools offered to the model; empty: all
  std::string Permission;          // "allow" (default) or "ask"
  std::map<std::string, std::string> ToolPermissions;  // per tool, over Permission
  int64_t StartupTimeoutSeconds = 0;                   // 0: the default, 30s
  bool Sandbox = true;  // false: runs unconfined whatever permissions.sandbox says

  // The permission of one of the server's tools.
  bool Asks(std::string_view tool) const;
};

struct MCPConfig {
  std::vector<MCPServerConfig> Servers;  // by name, ascending
};

// Decodes the text of an mcp.json strictly: unknown keys, values of the
// wrong type and invalid settings are problems, all reported at once, each
// with its key ("mcpServers.web.args: expected an array of strings, got
// number").
[[nodiscard]] kestro::Result<MCPConfig> DecodeMCPConfig(std::string_view text);

// The home's mcp.json; a missing file is an empty configuration. Errors
// name the file.
[[nodiscard]] kestro::Result<MCPConfig> LoadMCPConfig(std::string_view home_root);

// The path of the home's mcp.json.
std::string MCPConfigPath(std::string_view home_root);

}  // namespace kestro::tools
