// The MCP servers that tests run against, installed from npm into the build
// folder by tests/mcp/install.sh.
#pragma once

#include <string>

namespace kestro::testing {

struct MCPTestServers {
  std::string everything;  // server-everything's entry script; empty when skipped
  std::string skip;        // why the servers are missing, if they are
};

// Installs the servers when needed (a no-op once they are there).
MCPTestServers InstallMCPTestServers();

}  // namespace kestro::testing
