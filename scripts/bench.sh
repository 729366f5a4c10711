#!/usr/bin/env bash
# Runs the benchmarks; each prints its ratios against a reference measured in the same run. Arguments
# go to the tunnel benchmark (bench/tunnel/tunnel_bench.py: --reps N, --map-reps N, --secs S, --only FIGURES,
# --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${QUELLMAR_JOBS:-$(nproc)}" --target codec_bench wg_bench quellmar-agent >/dev/null
echo "== codec: MapSnapshot of 1,000 peers, ours against libprotobuf"
./build/bench/codec/codec_bench
echo "== WireGuard engine: data path against raw ChaCha20-Poly1305, handshakes against X25519"
./build/bench/wg/wg_bench
echo "== tunnel: agent <-> agent against wireguard-go <-> wireguard-go in network namespaces"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the tunnel benchmark needs root (network namespaces, TUN devices)"
  exit 0
fi
/usr/bin/python3 bench/tunnel/tunnel_bench.py --agent build/bin/quellmar-agent "$@"
