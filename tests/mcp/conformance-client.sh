#!/usr/bin/env bash
# The client under test for the MCP conformance suite: runs the kestro named
# by KESTRO against the scenario server whose address is the last argument,
# through a scratch home whose mcp.json names that server "conf". Lists the
# tools, then calls the scenario's tool (MCP_CONFORMANCE_SCENARIO).
set -uo pipefail
url=${!#}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf '{"mcpServers": {"conf": {"url": "%s"}}}\n' "$url" >"$home/mcp.json"
"$KESTRO" tools list --home "$home"
case "${MCP_CONFORMANCE_SCENARIO:-}" in
  tools_call) "$KESTRO" tools run conf__add_numbers --args '{"a": 2, "b": 3}' --home "$home" ;;
  sse-retry) "$KESTRO" tools run conf__test_reconnection --home "$home" ;;
esac
exit 0
