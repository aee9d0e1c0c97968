#!/usr/bin/env bash
# Installs the MCP servers the tests run against from the committed lock
# file into BUILD_DIR/npm-mcp (never globally), once per change of the lock
# file. Exits 77 when node or npm is missing.
# Usage: install.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
command -v node >/dev/null || { echo "node is not installed (scripts/install-deps installs it)"; exit 77; }
command -v npm >/dev/null || { echo "npm is not installed (scripts/install-deps installs it)"; exit 77; }
npm_dir=$build/npm-mcp
if [ ! -d "$npm_dir/node_modules/@modelcontextprotocol/server-everything" ] ||
  ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json"; then
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  npm ci --prefix "$npm_dir" --no-audit --no-fund --loglevel=error >&2
fi
