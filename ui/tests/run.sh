#!/bin/sh
# Runs the page's browser tests: installs the locked npm packages into <work folder> (once per lock
# file) and runs page.test.js against Debian's chromium.
#   run.sh <work folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$1
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/installed.lock"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed.lock"
fi
NODE_PATH="$work/node_modules" QUELLMAR_UI_TEST_OUT="$work" exec node "$here/page.test.js"
