#!/usr/bin/env bash
# The browser tests as one ctest entry: installs playwright-core from the
# committed lock file into the build folder (never globally), then runs
# run.mjs against the build's kestro and fake-model. Exits 77, which ctest
# reports as skipped, when node 20+, npm or Chromium is missing.
# Usage: run-tests.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
chromium=${KESTRO_CHROMIUM:-/usr/bin/chromium}

skip() {
  echo "browser tests skipped: $1 (scripts/install-deps installs it)"
  exit 77
}
command -v node >/dev/null || skip "node is not installed"
command -v npm >/dev/null || skip "npm is not installed"
[ -x "$chromium" ] || skip "$chromium is not installed"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 20 ] || skip "playwright-core needs node 20 or later, this is $(node --version)"

npm_dir=$build/npm
if [ ! -d "$npm_dir/node_modules/playwright-core" ] || ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json"; then
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  npm ci --prefix "$npm_dir" --no-audit --no-fund --loglevel=error
fi

exec node "$here/run.mjs" --kestro "$build/kestro" --fake-model "$build/fake-model" --out "$build/browser-test" \
  --playwright "$npm_dir/node_modules/playwright-core" --chromium "$chromium"
