#!/usr/bin/python3
"""A quellmar-agent under a flood of bogus handshake initiations: the agent in one network namespace
with the live control plane, wireguard-go as its peer in another, and wg_handshake_flood sending from
one address of its own in the peer's namespace (wrong MAC1s, valid MAC1s claiming wireguard-go's key,
valid MAC1s claiming random keys). Pings must still go through the tunnel, and wireguard-go must still
complete handshakes with the agent, which answers it with cookie replies while under load.

Usage: test_handshake_flood.py AGENT_BINARY FLOOD_BINARY   (root; exits 77, reported as skipped, where
it cannot run)
"""

import base64
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, HERE)
from netns_pair import NamespacePair, agent_env, exit_unless_runnable, start_wireguard_go  # noqa: E402
from test_mesh import Proc, in_ns, sh  # noqa: E402

AGENT = FLOOD = None
ADDR_A, ADDR_B, ADDR_FLOOD = "10.79.0.1", "10.79.0.2", "10.79.0.3"
CONTROL = "%s:50051" % ADDR_A
WG_PORT = 51821
PINGS = 60
PINGS_NEEDED = 54
# A sender as in the field (126-194k datagrams/s), and a slower one: still a hundred times the rate
# above which the agent asks for cookies.
FULL_RATE = 150000
DRAINED_RATE = 10000
SANITIZED = os.environ.get("QUELLMAR_TEST_SANITIZED") == "1"


def hex_key(b64):
    return base64.b64decode(b64).hex()


def received(ping_output):
    m = re.search(r"(\d+) received", ping_output)
    return int(m.group(1)) if m else 0


class HandshakeFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qf-flood-")
        cls.ns = NamespacePair("qf", [ADDR_A], [ADDR_B, ADDR_FLOOD])

    @classmethod
    def tearDownClass(cls):
        cls.ns.delete()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.wg_if, self.wg_pub, self.wg_log = start_wireguard_go(self, self.ns.b, WG_PORT, "100.64.0.3", self.dir)

        # The control plane lists wireguard-go as node-z, after the agent's node-a: the agent initiates.
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w") as f:
            json.dump({"nodes": {"alpha": {"node_id": "node-a", "mesh_ip": "100.64.0.1"}},
                       "static_peers": [{"nodeId": "node-z", "hostname": "wggo", "meshIp": "100.64.0.3",
                                         "wgPublicKey": self.wg_pub,
                                         "endpoints": [{"kind": "ENDPOINT_KIND_HOST",
                                                        "addr": "%s:%d" % (ADDR_B, WG_PORT), "priority": 100}]}]},
                      f)
        state = os.path.join(self.dir, "state.json")
        cp = Proc(in_ns(self.ns.a, "/usr/bin/python3", os.path.join(FIXTURES, "mesh_control.py"), "--config",
                        cfg, "--listen", CONTROL, "--state", state, "--max-seconds", "200"))
        self.addCleanup(cp.stop)
        cp.wait_for("ready")

        env = agent_env("http://" + CONTROL, "alpha", QUELLMAR_PUBLIC_IP=ADDR_A)
        self.agent = Proc(in_ns(self.ns.a, AGENT, "up"), env=env)
        self.addCleanup(self.agent.stop)
        self.agent.wait_for("tun device up (100.64.0.0/10)")
        deadline = time.time() + 10
        self.agent_pub = None
        while time.time() < deadline and not self.agent_pub:
            with open(state) as f:
                self.agent_pub = json.load(f)["nodes"].get("node-a", {}).get("wg_public_key")
            time.sleep(0.1)
        self.assertTrue(self.agent_pub, "the agent did not register")

    def add_agent_to_wireguard_go(self):
        sh(*in_ns(self.ns.b, "wg", "set", self.wg_if, "peer", self.agent_pub, "endpoint", ADDR_A + ":51820",
                  "allowed-ips", "100.64.0.1/32"))

    def start_flood(self, rate, seconds=40):
        flood = Proc(in_ns(self.ns.b, FLOOD, "--target", ADDR_A + ":51820", "--responder",
                           hex_key(self.agent_pub), "--claim", hex_key(self.wg_pub), "--source", ADDR_FLOOD,
                           "--rate", str(rate), "--seconds", str(seconds)))
        self.addCleanup(flood.stop)
        time.sleep(1)  # under way, and the agent under load
        return flood

    def end_flood(self, flood):
        flood.p.terminate()
        flood.p.wait(10)
        flood.wait_for("sent ", timeout=5)
        print("flood: " + flood.lines[-1], file=sys.stderr)
        self.assertEqual(self.agent.interrupt(), 0, "\n".join(self.agent.lines[-30:]))
        stats = [l for l in self.agent.lines if "WireGuard data plane stats" in l]
        print("agent: " + (stats[0] if stats else "no stats"), file=sys.stderr)

    def cookie_replies_received_by_wireguard_go(self):
        with open(self.wg_log) as f:
            return f.read().count("Receiving cookie response")

    def ping(self, ns, dst, count, interval="0.1", wait="1"):
        return sh(*in_ns(ns, "ping", "-c", str(count), "-i", interval, "-W", wait, "-q", dst), check=False).stdout

    def established(self):
        self.add_agent_to_wireguard_go()
        self.agent.wait_for("WireGuard handshake established node=node-z")
        self.assertEqual(received(self.ping(self.ns.a, "100.64.0.3", 3)), 3)

    def pings_through(self, rate):
        flood = self.start_flood(rate)
        got = received(self.ping(self.ns.a, "100.64.0.3", PINGS))
        print("pings through a flood of %d/s: %d of %d" % (rate, got, PINGS), file=sys.stderr)
        return flood, got

    # The data plane takes what the socket holds in batches on a thread of its own, so a flood at the
    # field's rate no longer crowds the pings out of the socket buffer. A sanitized debug build works
    # each datagram several times slower: there the flood runs for what the sanitizers find and for the
    # agent's orderly end, and the figure is only reported.
    def test_pings_get_through_a_flood_at_the_full_rate(self):
        self.established()
        flood, got = self.pings_through(FULL_RATE)
        self.end_flood(flood)
        if not SANITIZED:
            self.assertGreaterEqual(got, PINGS_NEEDED)
        self.assertGreater(got, 0)

    def test_pings_and_a_new_handshake_get_through_a_flood(self):
        self.established()
        flood, got = self.pings_through(DRAINED_RATE)
        # wireguard-go forgets its session and initiates anew while the flood goes on: the agent, under
        # load, answers with a cookie reply, and wireguard-go's retry with MAC2 completes the handshake.
        sh(*in_ns(self.ns.b, "wg", "set", self.wg_if, "peer", self.agent_pub, "remove"))
        self.add_agent_to_wireguard_go()
        out = self.ping(self.ns.b, "100.64.0.1", 1, wait="20")
        cookies = self.cookie_replies_received_by_wireguard_go()
        self.end_flood(flood)
        self.assertGreaterEqual(got, PINGS_NEEDED)
        self.assertEqual(received(out), 1, "no handshake with wireguard-go under the flood")
        self.assertGreaterEqual(cookies, 1, "the agent sent wireguard-go no cookie reply")

    def test_first_handshake_completes_under_a_flood(self):
        # The agent's first initiations find no peer; the flood starts before wireguard-go knows the agent,
        # so wireguard-go's response meets an agent under load.
        flood = self.start_flood(DRAINED_RATE)
        self.add_agent_to_wireguard_go()
        self.agent.wait_for("WireGuard handshake established node=node-z", timeout=25)
        got = received(self.ping(self.ns.a, "100.64.0.3", 10))
        cookies = self.cookie_replies_received_by_wireguard_go()
        self.end_flood(flood)
        self.assertGreaterEqual(cookies, 1, "the agent sent wireguard-go no cookie reply")
        self.assertGreaterEqual(got, 9)


def main():
    global AGENT, FLOOD
    AGENT, FLOOD = sys.argv.pop(1), sys.argv.pop(1)
    exit_unless_runnable()
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
