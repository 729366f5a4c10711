#!/usr/bin/env bash
# The main job: builds the agent and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
./build/bin/quellmar-agent help
