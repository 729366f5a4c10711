#!/usr/bin/env bash
# Runs a test program inside a fresh network namespace and removes the namespace afterwards, also
# when the program fails. Exits 77 (reported as skipped) when the machine cannot give us one.
set -uo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces and TUN devices need root" >&2
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "skipped: /dev/net/tun is missing" >&2
  exit 77
fi

prefix=quellmar-tun
# A run killed on timeout cannot clean up after itself: drop namespaces whose runner is gone.
for stale in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${prefix}-[0-9]*-" || true); do
  pid=${stale#"${prefix}"-}
  pid=${pid%%-*}
  kill -0 "$pid" 2>/dev/null || ip netns del "$stale" 2>/dev/null || true
done

ns="${prefix}-$$-$RANDOM"
if ! ip netns add "$ns"; then
  echo "skipped: cannot create a network namespace" >&2
  exit 77
fi
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Loopback for local delivery; no IPv6, so the device carries only the packets a test makes.
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1

ip netns exec "$ns" "$@"
