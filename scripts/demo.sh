#!/usr/bin/env bash
# The main job: a local mesh. Builds the agent, starts the test control plane and relay, and runs two
# agents with the userspace data plane in their own network namespaces; they complete a WireGuard
# handshake and ping each other through their TUN adapters; then both are stopped with Ctrl+C and
# report their counters and final maps. Without root (no namespaces), one agent runs a session with
# the logging-only backend against a scripted control plane instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${QUELLMAR_JOBS:-$(nproc)}" --target quellmar-agent >/dev/null
agent=$PWD/build/bin/quellmar-agent
fixtures=$PWD/agent/tests/fixtures
work=$(mktemp -d)
pids=()
ns_a=qm-demo-a-$$ ns_b=qm-demo-b-$$

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # file text [seconds]
  for _ in $(seq 1 $((${3:-20} * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "demo: no '$2' in $1" >&2; cat "$1" >&2; return 1
}

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/net/tun ]; then
  echo "== no root: one agent, logging-only backend, scripted control plane"
  cat >"$work/script.json" <<'JSON'
{"stream": {"actions": [{"wait_requests": 1},
  {"send": {"snapshot": {"version": {"leaseEpoch": "1", "version": "1"}, "selfMeshIp": "100.64.0.2",
    "peers": [{"nodeId": "node-2", "hostname": "beta", "meshIp": "100.64.0.3"},
              {"nodeId": "node-3", "hostname": "gamma", "meshIp": "100.64.0.4"}]}}},
  {"send": {"delta": {"version": {"leaseEpoch": "1", "version": "2"},
    "changes": [{"op": "PEER_CHANGE_OP_REMOVE", "nodeId": "node-3"}]}}},
  {"sleep": 1}, {"end": "ok"}]}}
JSON
  /usr/bin/python3 "$fixtures/control_plane.py" --script "$work/script.json" --ready-file "$work/ready.json" \
    --log "$work/requests.jsonl" --max-seconds 60 >/dev/null &
  pids+=($!)
  wait_for "$work/ready.json" port
  port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/ready.json")
  QUELLMAR_SERVER=http://127.0.0.1:$port "$agent" up
  exit 0
fi

echo "== two hosts: $ns_a (10.78.0.1) and $ns_b (10.78.0.2), joined by a veth pair"
ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip link add qmdemoa$$ netns "$ns_a" type veth peer name qmdemob$$ netns "$ns_b"
ip -n "$ns_a" addr add 10.78.0.1/24 dev qmdemoa$$
ip -n "$ns_b" addr add 10.78.0.2/24 dev qmdemob$$
ip -n "$ns_a" link set qmdemoa$$ up
ip -n "$ns_b" link set qmdemob$$ up

cat >"$work/mesh.json" <<'JSON'
{"nodes": {"alpha": {"node_id": "node-a", "mesh_ip": "100.64.0.1"},
           "beta": {"node_id": "node-b", "mesh_ip": "100.64.0.2"}}}
JSON
echo "== control plane (gRPC) on 10.78.0.1:50051, relay on 10.78.0.1:3478"
ip netns exec "$ns_a" /usr/bin/python3 "$fixtures/mesh_control.py" --config "$work/mesh.json" \
  --listen 10.78.0.1:50051 --state "$work/state.json" --max-seconds 120 >"$work/cp.log" 2>&1 &
pids+=($!)
ip netns exec "$ns_a" /usr/bin/python3 "$fixtures/relay.py" --listen 10.78.0.1:3478 >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/cp.log" ready
wait_for "$work/relay.log" ready

start_agent() {  # ns hostname public_ip log
  ip netns exec "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUELLMAR_SERVER=http://10.78.0.1:50051 \
    QUELLMAR_WG_BACKEND=userspace QUELLMAR_HOSTNAME="$2" QUELLMAR_TUN=1 QUELLMAR_WG_PORT=51820 \
    QUELLMAR_PUBLIC_IP="$3" QUELLMAR_RELAY_ADDR=10.78.0.1:3478 "$agent" up >"$4" 2>&1 &
  pids+=($!)
}
start_agent "$ns_a" alpha 10.78.0.1 "$work/alpha.log"
pid_a=${pids[-1]}
start_agent "$ns_b" beta 10.78.0.2 "$work/beta.log"
pid_b=${pids[-1]}
wait_for "$work/alpha.log" "WireGuard handshake established"
wait_for "$work/beta.log" "WireGuard handshake established"

echo "== ping from alpha (100.64.0.1) to beta (100.64.0.2) through the tunnel"
ip netns exec "$ns_a" ping -c 3 -i 0.3 100.64.0.2
echo "== ping from beta to alpha"
ip netns exec "$ns_b" ping -c 3 -i 0.3 100.64.0.1

kill -INT "$pid_a" "$pid_b"
wait "$pid_a" "$pid_b" || true
echo "== alpha's log"
cat "$work/alpha.log"
echo "== beta's log"
cat "$work/beta.log"
