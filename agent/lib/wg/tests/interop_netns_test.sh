#!/usr/bin/env bash
# Interoperability with wireguard-go: two network namespaces joined by a veth pair; wireguard-go with a
# TUN device (100.64.0.2/10) in one, our engine over a UDP socket in the other (the peer program given
# as $1). (b) wireguard-go initiates: a ping from its side, our side answers, then a flood of 1,000
# echo requests (64 in flight); (a) our side initiates after wireguard-go forgot the session: echo
# requests answered by the kernel behind wireguard-go, then a burst of 1,000 (64 in flight).
# Nothing may be lost.
set -euo pipefail
peer_bin=$1
# 77: skipped (CTest's SKIP_RETURN_CODE), for a machine where the test cannot run at all.
if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root for network namespaces"; exit 77; fi
for tool in wireguard-go wg ip ping od base64; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

tag=$(printf '%04x%04x' $$ $RANDOM)
ns_a=qwga-$tag
ns_b=qwgb-$tag
veth_a=qva$tag
veth_b=qvb$tag
wg_if=qwg$tag
work=$(mktemp -d)
wg_pid=
serve_pid=
umask 077

cleanup() {
  set +e
  for pid in $serve_pid $wg_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -f "/var/run/wireguard/$wg_if.sock" "/var/run/wireguard/$wg_if.name"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

hex() { base64 -d | od -An -v -tx1 | tr -d ' \n'; }

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$veth_a" type veth peer name "$veth_b"
ip link set "$veth_a" netns "$ns_a"
ip link set "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.77.0.1/24 dev "$veth_a"
ip -n "$ns_b" addr add 10.77.0.2/24 dev "$veth_b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "$veth_a" up
ip -n "$ns_b" link set "$veth_b" up

wg genkey >"$work/our.key"
wg genkey >"$work/their.key"
our_pub=$(wg pubkey <"$work/our.key")
their_pub=$(wg pubkey <"$work/their.key")
our_priv_hex=$(hex <"$work/our.key")
their_pub_hex=$(echo "$their_pub" | hex)

WG_PROCESS_FOREGROUND=1 ip netns exec "$ns_b" wireguard-go -f "$wg_if" >"$work/wireguard-go.log" 2>&1 &
wg_pid=$!
for _ in $(seq 100); do [ -S "/var/run/wireguard/$wg_if.sock" ] && break; sleep 0.05; done
[ -S "/var/run/wireguard/$wg_if.sock" ] || { echo "wireguard-go did not start"; cat "$work/wireguard-go.log"; exit 1; }

add_peer() {
  ip netns exec "$ns_b" wg set "$wg_if" private-key "$work/their.key" listen-port 51820 \
    peer "$our_pub" allowed-ips 100.64.0.1/32 endpoint 10.77.0.1:51000
}
add_peer
ip -n "$ns_b" addr add 100.64.0.2/10 dev "$wg_if"
ip -n "$ns_b" link set "$wg_if" mtu 1280 up

peer() {
  ip netns exec "$ns_a" "$peer_bin" --private "$our_priv_hex" --peer-public "$their_pub_hex" \
    --listen 10.77.0.1:51000 --peer 10.77.0.2:51820 --local-ip 100.64.0.1 --remote-ip 100.64.0.2 "$@"
}

echo "== (b) wireguard-go initiates; then 1,000 echo requests from its side"
peer --mode serve --expect 1003 --timeout 30 &
serve_pid=$!
sleep 0.2
ip netns exec "$ns_b" ping -c 3 -i 0.2 -W 5 -q 100.64.0.1
ip netns exec "$ns_b" ping -c 1000 -f -l 64 -s 1000 -W 5 -q 100.64.0.1 | tee "$work/ping.txt"
grep -q ' 0% packet loss' "$work/ping.txt" || { echo "echo requests from wireguard-go's side were lost"; exit 1; }
wait "$serve_pid"
serve_pid=

echo "== (a) our side initiates (wireguard-go's session removed first); then a burst of 1,000"
ip netns exec "$ns_b" wg set "$wg_if" peer "$our_pub" remove
add_peer
peer --mode ping --count 3 --burst 1000 --timeout 30

echo "interop with wireguard-go: ok"
