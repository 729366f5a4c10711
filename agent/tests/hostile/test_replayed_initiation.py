#!/usr/bin/python3
"""A recorded handshake initiation of wireguard-go, replayed to a quellmar-agent from another address:
refused while the session lives, and still refused once the control plane dropped the peer from the map
and listed it again 8 s later (which makes the agent's session anew). Refused means: nothing sent to the
replayer, no handshake counted, no "WireGuard handshake established" line.

The agent and the scripted control plane run in one network namespace, wireguard-go and the replayer in
another; the initiation is recorded off the agent's veth with a packet socket.

Usage: test_replayed_initiation.py AGENT_BINARY   (root; exits 77, reported as skipped, where it cannot
run)
"""

import json
import os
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

AGENT = None
ADDR_A, ADDR_B, ADDR_REPLAY = "10.81.0.1", "10.81.0.2", "10.81.0.3"
WG_PORT = 51821
AGENT_MESH_IP = "100.64.0.2"  # the scripted control plane's default for the agent

# Records the first initiation that reaches the agent's port, as hex.
SNIFF = r"""
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind((sys.argv[1], 0))
print("ready", flush=True)
while True:
    ip = s.recv(65535)[14:]
    if ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    payload = udp[8:]
    if struct.unpack("!H", udp[2:4])[0] == 51820 and len(payload) == 148 and payload[0] == 1:
        print(payload.hex(), flush=True)
        break
"""

# Sends the datagram from its own address and counts what comes back within two seconds.
REPLAY = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.settimeout(2)
s.sendto(bytes.fromhex(sys.argv[3]), (sys.argv[2], 51820))
n = 0
try:
    while True:
        s.recv(2048)
        n += 1
except socket.timeout:
    pass
print(n)
"""


class ReplayedInitiation(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qr-replay-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ns = NamespacePair("qr", [ADDR_A], [ADDR_B, ADDR_REPLAY])
        self.addCleanup(self.ns.delete)

    def replay(self, initiation):
        out = sh(*in_ns(self.ns.b, "/usr/bin/python3", "-c", REPLAY, ADDR_REPLAY, ADDR_A, initiation)).stdout
        return int(out.strip())

    def established_lines(self, agent):
        return [l for l in agent.lines if "WireGuard handshake established" in l]

    def test_replay_is_refused_also_after_the_peer_was_listed_anew(self):
        wg_if, wg_pub, _ = start_wireguard_go(self, self.ns.b, WG_PORT, "100.64.0.3", self.dir)
        # node-0 sorts before the agent's node-1: the agent only answers, so every initiation it sees
        # comes from wireguard-go or the replayer.
        peer = {"nodeId": "node-0", "hostname": "wggo", "meshIp": "100.64.0.3", "wgPublicKey": wg_pub,
                "endpoints": [{"kind": "ENDPOINT_KIND_HOST", "addr": "%s:%d" % (ADDR_B, WG_PORT), "priority": 1}]}

        def snapshot(version, peers):
            return {"send": {"snapshot": {"version": {"leaseEpoch": "1", "version": str(version)},
                                          "selfMeshIp": AGENT_MESH_IP, "peers": peers}}}

        script = {"stream": {"actions": [snapshot(1, [peer]), {"sleep": 8}, snapshot(2, []), {"sleep": 8},
                                         snapshot(3, [peer]), {"hold": True}]}}
        path = lambda name: os.path.join(self.dir, name)
        with open(path("script.json"), "w") as f:
            json.dump(script, f)
        cp = Proc(in_ns(self.ns.a, "/usr/bin/python3", os.path.join(FIXTURES, "control_plane.py"), "--script",
                        path("script.json"), "--ready-file", path("ready.json"), "--log", path("requests.jsonl"),
                        "--max-seconds", "120"))
        self.addCleanup(cp.stop)
        cp.wait_for('"port"')
        with open(path("ready.json")) as f:
            port = json.load(f)["port"]

        sniffer = Proc(in_ns(self.ns.a, "/usr/bin/python3", "-c", SNIFF, self.ns.veth_a))
        self.addCleanup(sniffer.stop)
        sniffer.wait_for("ready")
        agent = Proc(in_ns(self.ns.a, AGENT, "up"), env=agent_env("http://127.0.0.1:%d" % port, "alpha"))
        self.addCleanup(agent.stop)
        agent.wait_for("snapshot applied version=Some(Version { lease_epoch: 1, version: 1 })")
        with open(path("requests.jsonl")) as f:
            complete = [json.loads(l) for l in f if '"Complete"' in l][0]
        agent_pub = complete["request"]["wg_public_key"]

        sh(*in_ns(self.ns.b, "wg", "set", wg_if, "peer", agent_pub, "endpoint", ADDR_A + ":51820", "allowed-ips",
                  AGENT_MESH_IP + "/32"))
        r = sh(*in_ns(self.ns.b, "ping", "-c", "3", "-i", "0.2", "-W", "2", AGENT_MESH_IP), check=False)
        self.assertEqual(r.returncode, 0, r.stdout + "\n".join(agent.lines))
        deadline = time.time() + 10
        while len(sniffer.lines) < 2 and time.time() < deadline:
            time.sleep(0.05)
        recorded = sniffer.lines[-1]
        self.assertEqual(len(recorded), 296, sniffer.lines)
        self.assertEqual(len(self.established_lines(agent)), 1)

        self.assertEqual(self.replay(recorded), 0, "answered while the session lives")
        # The peer leaves the map and comes back: the agent makes its session anew.
        agent.wait_for("snapshot applied version=Some(Version { lease_epoch: 1, version: 3 })", timeout=30)
        time.sleep(0.2)
        answered = self.replay(recorded)
        time.sleep(0.2)
        lines = self.established_lines(agent)
        self.assertEqual(agent.interrupt(), 0)
        stats = [l for l in agent.lines if "WireGuard data plane stats" in l]

        self.assertEqual(answered, 0, "the replayer got an answer after the session was made anew")
        self.assertEqual(len(lines), 1, "\n".join(lines))
        self.assertFalse(any(ADDR_REPLAY in l for l in agent.lines), "\n".join(agent.lines))
        self.assertEqual(len(stats), 1, "\n".join(agent.lines))
        self.assertIn("handshakes_done=1", stats[0])


def main():
    global AGENT
    AGENT = sys.argv.pop(1)
    exit_unless_runnable()
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
