/*
 * Runs the install script with bash on the folder that holds the kestro binary, then turns its
 * exit code into either the entry script's path or a skip message with the script's output.
 */
#include "support/mcp_servers.h"

#include <filesystem>

#include "support/testutil.h"

namespace kestro::testing {

MCPTestServers InstallMCPTestServers() {
  namespace fs = std::filesystem;
  const fs::path build = fs::path(KestroBinary()).parent_path();
  RunResult installed = Run({"bash", (SourceDir() / "tests/mcp/install.sh").string(), build.string()});
  MCPTestServers servers;
  if (installed.exit_code != 0) {
    servers.skip = "MCP test servers not installed: " + installed.out + installed.err;
  } else {
    servers.everything = (build / "npm-mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
  }
  return servers;
}

}  // namespace kestro::testing
