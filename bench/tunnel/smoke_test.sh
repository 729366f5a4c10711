#!/usr/bin/env bash
# The tunnel benchmark's smoke run: one short repetition with small maps. Passes when the benchmark
# completes and ends with its ratios line; the figures themselves are never judged here.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/bin/python3 "$(dirname "$0")/tunnel_bench.py" --smoke "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
tail -n 1 "$out" | grep -q '^ratios: tcp1=' || { echo "smoke: the output does not end with the ratios line"; exit 1; }
