#!/usr/bin/env bash
# Runs the benchmarks; each prints its ratios against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${QUELLMAR_JOBS:-$(nproc)}" --target codec_bench wg_bench >/dev/null
echo "== codec: MapSnapshot of 1,000 peers, ours against libprotobuf"
./build/bench/codec/codec_bench
echo "== WireGuard engine: data path against raw ChaCha20-Poly1305, handshakes against X25519"
./build/bench/wg/wg_bench
