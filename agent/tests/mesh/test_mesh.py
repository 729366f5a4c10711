#!/usr/bin/python3
"""Agents carrying real traffic: two quellmar-agent processes (or one and wireguard-go) in their own
network namespaces, joined by a veth pair, with the live control plane and the relay of
agent/tests/fixtures. Pings go through the TUN adapters and the userspace data planes.

Usage: test_mesh.py AGENT_BINARY      (root; exits 77, reported as skipped, where it cannot run)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
TAP = os.path.join(HERE, "packet_tap.py")
AGENT = None
SUFFIX = str(os.getpid())
NS_A, NS_B = "qm-a-" + SUFFIX, "qm-b-" + SUFFIX
ADDR_A, ADDR_B = "10.78.0.1", "10.78.0.2"
CONTROL = "http://%s:50051" % ADDR_A
RELAY = "%s:3478" % ADDR_A
# The wireguard-go peer, and a public address behind it for traffic through the exit.
WG_MESH_IP, EXIT_PUBLIC = "100.64.0.3", "203.0.113.7"
# A peer in the map that never answers, with a public endpoint.
DECOY_MESH_IP, DECOY_ENDPOINT = "100.64.0.4", "198.51.100.9"
TAP_PORT = 7777


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


class Proc:
    """A process whose output lines are collected as they come."""

    def __init__(self, argv, env=None):
        self.p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in iter(self.p.stdout.readline, ""):
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, text, timeout=20, count=1):
        deadline = time.time() + timeout
        with self.cond:
            while sum(text in l for l in self.lines) < count:
                left = deadline - time.time()
                if left <= 0 or (self.p.poll() is not None and not self.p.stdout.readable()):
                    raise AssertionError("no %r in:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def interrupt(self, timeout=15):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        time.sleep(0.1)
        return self.p.returncode

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.p.stdout.close()


def agent(ns, hostname, **env):
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUELLMAR_SERVER": CONTROL, "QUELLMAR_WG_BACKEND": "userspace",
         "QUELLMAR_HOSTNAME": hostname, "QUELLMAR_TUN": "1", "QUELLMAR_WG_PORT": "51820"}
    e.update(env)
    return Proc(in_ns(ns, AGENT, "up"), env=e)


class Mesh(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qm-mesh-")
        for ns in (NS_A, NS_B):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "qmva" + SUFFIX, "netns", NS_A, "type", "veth", "peer", "name", "qmvb" + SUFFIX,
           "netns", NS_B)
        sh("ip", "-n", NS_A, "addr", "add", ADDR_A + "/24", "dev", "qmva" + SUFFIX)
        sh("ip", "-n", NS_B, "addr", "add", ADDR_B + "/24", "dev", "qmvb" + SUFFIX)
        sh("ip", "-n", NS_A, "link", "set", "qmva" + SUFFIX, "up")
        sh("ip", "-n", NS_B, "link", "set", "qmvb" + SUFFIX, "up")
        cls.relay = Proc(in_ns(NS_A, "/usr/bin/python3", os.path.join(FIXTURES, "relay.py"), "--listen", RELAY,
                               "--stats", os.path.join(cls.dir, "relay.json")))
        cls.relay.wait_for("ready")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        for ns in (NS_A, NS_B):
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def control_plane(self, static_peers=()):
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w") as f:
            json.dump({"nodes": {"alpha": {"node_id": "node-a", "mesh_ip": "100.64.0.1"},
                                 "beta": {"node_id": "node-b", "mesh_ip": "100.64.0.2"}},
                       "static_peers": list(static_peers)}, f)
        self.state = os.path.join(self.dir, "state.json")
        cp = Proc(in_ns(NS_A, "/usr/bin/python3", os.path.join(FIXTURES, "mesh_control.py"), "--config", cfg,
                        "--listen", CONTROL[len("http://"):], "--state", self.state, "--max-seconds", "120"))
        self.addCleanup(cp.stop)
        cp.wait_for("ready")
        return cp

    def ping(self, ns, dst, count=3, interval="0.2", *args):
        r = sh(*in_ns(ns, "ping", "-c", str(count), "-i", interval, "-W", "2", *args, dst), check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def stats_line(self, proc):
        return [l for l in proc.lines if "WireGuard data plane stats" in l]

    def run_pair(self, env_a, env_b, traffic=None):
        """Two agents, their handshake and pings both ways; then `traffic`, if given; then Ctrl+C."""
        self.control_plane()
        a = agent(NS_A, "alpha", **env_a)
        self.addCleanup(a.stop)
        b = agent(NS_B, "beta", **env_b)
        self.addCleanup(b.stop)
        for p in (a, b):
            p.wait_for("tun device up (100.64.0.0/10)")
            p.wait_for("WireGuard handshake established node=")
        self.ping(NS_A, "100.64.0.2")
        self.ping(NS_B, "100.64.0.1")
        if traffic:
            traffic()
        self.assertEqual(a.interrupt(), 0, "\n".join(a.lines))
        self.assertEqual(b.interrupt(), 0, "\n".join(b.lines))
        return a, b

    def udp_flow(self, src_ns, dst_ns, dst, mbit=100, secs=3):
        """iperf3's inner UDP flow of 1252-byte datagrams (1280-byte packets) at `mbit` Mbit/s: the
        share lost, and the adapters' drop counts for the failure message."""
        server = subprocess.Popen(in_ns(dst_ns, "iperf3", "-s", "-1", "-p", "5299"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        time.sleep(0.5)
        # The receiving socket's own buffer is not the tunnel's business: room for the whole flow.
        r = sh(*in_ns(src_ns, "iperf3", "-c", dst, "-p", "5299", "-u", "-l", "1252", "-b", "%dM" % mbit, "-t",
                      str(secs), "-w", "2M", "-J"), check=False, timeout=secs + 30)
        server.wait(10)
        result = json.loads(r.stdout)
        self.assertNotIn("error", result, r.stdout[-400:])
        drops = {ns: sh("ip", "-n", ns, "-s", "link", "show", "wintun").stdout for ns in (src_ns, dst_ns)}
        return result["end"]["sum"], drops

    def tcp_transfer(self, src_ns, dst_ns, dst, size=32 << 20):
        """`size` random bytes over one inner TCP connection: the digest sent, the digest received."""
        receiver = (
            "import hashlib, socket\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind((%r, 5298)); s.listen(1); print('listening', flush=True)\n"
            "c, _ = s.accept(); h = hashlib.sha256()\n"
            "while True:\n"
            "    b = c.recv(1 << 20)\n"
            "    if not b: break\n"
            "    h.update(b)\n"
            "print(h.hexdigest(), flush=True)\n" % dst)
        sender = (
            "import hashlib, os, socket, sys\n"
            "data = os.urandom(%d); c = socket.create_connection((%r, 5298), timeout=30)\n"
            "c.sendall(data); c.shutdown(socket.SHUT_WR); c.recv(1); print(hashlib.sha256(data).hexdigest())\n"
            % (size, dst))
        server = Proc(in_ns(dst_ns, "/usr/bin/python3", "-c", receiver))
        self.addCleanup(server.stop)
        server.wait_for("listening")
        sent = sh(*in_ns(src_ns, "/usr/bin/python3", "-c", sender), timeout=120).stdout.strip()
        server.p.wait(30)
        time.sleep(0.1)
        return sent, server.lines[-1]

    def test_inner_tcp_stream_arrives_byte_for_byte(self):
        # Segments are cut apart before encryption and merged again before the receiving stack, which
        # then checks no checksum: a fault there would pass unseen but for the data itself.
        digests = []

        def traffic():
            digests.append(self.tcp_transfer(NS_A, NS_B, "100.64.0.2"))
            digests.append(self.tcp_transfer(NS_B, NS_A, "100.64.0.1"))

        self.run_pair({"QUELLMAR_PUBLIC_IP": ADDR_A}, {"QUELLMAR_PUBLIC_IP": ADDR_B}, traffic)
        for (sent, received), direction in zip(digests, ("a to b", "b to a")):
            self.assertEqual(received, sent, direction)

    def test_inner_udp_flow_arrives_whole(self):
        if not shutil.which("iperf3"):
            self.skipTest("iperf3 is not installed")
        flows = []

        def traffic():
            flows.append(self.udp_flow(NS_A, NS_B, "100.64.0.2"))
            flows.append(self.udp_flow(NS_B, NS_A, "100.64.0.1"))

        self.run_pair({"QUELLMAR_PUBLIC_IP": ADDR_A}, {"QUELLMAR_PUBLIC_IP": ADDR_B}, traffic)
        for (flow, drops), direction in zip(flows, ("a to b", "b to a")):
            print("\nudp %s: %d datagrams, %d lost" % (direction, flow["packets"], flow["lost_packets"]),
                  file=sys.stderr)
            self.assertGreater(flow["packets"], 20000, direction)
            self.assertLess(flow["lost_percent"], 1.0, "%s: %s\n%s" % (direction, flow, "\n".join(drops.values())))

    def test_direct_path(self):
        a, b = self.run_pair({"QUELLMAR_PUBLIC_IP": ADDR_A}, {"QUELLMAR_PUBLIC_IP": ADDR_B})
        # node-a sorts first, so it sends the first initiation; node-b only answers.
        self.assertTrue(any("sent WireGuard handshake initiation to candidates node=node-b" in l for l in a.lines))
        self.assertFalse(any("sent WireGuard handshake initiation" in l for l in b.lines))
        self.assertTrue(any("remote=Some(Direct(10.78.0.2:51820))" in l for l in a.lines), "\n".join(a.lines))
        for p in (a, b):
            stats = self.stats_line(p)
            self.assertEqual(len(stats), 1, "\n".join(p.lines))
            self.assertIn("handshakes_done=1", stats[0])
            decrypted = int(stats[0].rsplit("decrypted=", 1)[1])
            self.assertGreaterEqual(decrypted, 6)  # 3 requests and 3 replies each way, at least
            self.assertTrue(p.lines[-1].startswith(p.lines[-1][:27]) and "final" in "\n".join(p.lines[-4:]))

    def test_relay_path(self):
        a, b = self.run_pair({"QUELLMAR_RELAY_ADDR": RELAY}, {"QUELLMAR_RELAY_ADDR": RELAY})
        self.assertTrue(any("remote=Some(Relay(%s))" % RELAY in l for l in a.lines), "\n".join(a.lines))
        self.assertTrue(any("registered with relay relay=" + RELAY in l for l in b.lines))

    def wireguard_go_mesh(self, decoy=False, **agent_env):
        """Agent alpha in NS_A and wireguard-go (node-z) in NS_B, their handshake done. With `decoy` the
        map also lists node-y, which never answers. Returns the agent and wireguard-go's interface."""
        if not shutil.which("wireguard-go") or not shutil.which("wg"):
            self.skipTest("wireguard-go is not installed")
        iface = "qmwg" + SUFFIX[-6:]
        key = sh("wg", "genkey").stdout.strip()
        pub = sh("wg", "pubkey", input=key).stdout.strip()
        keyfile = os.path.join(self.dir, "wg.key")
        with open(keyfile, "w") as f:
            f.write(key + "\n")
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        wg = subprocess.Popen(in_ns(NS_B, "wireguard-go", "-f", iface), env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (wg.terminate(), wg.wait(5)))
        self.addCleanup(lambda: sh("ip", "-n", NS_B, "link", "del", iface, check=False))
        for _ in range(50):
            if sh("ip", "-n", NS_B, "link", "show", iface, check=False).returncode == 0:
                break
            time.sleep(0.1)
        sh(*in_ns(NS_B, "wg", "set", iface, "private-key", keyfile, "listen-port", "51821"))
        sh("ip", "-n", NS_B, "addr", "add", WG_MESH_IP + "/10", "dev", iface)
        sh("ip", "-n", NS_B, "link", "set", iface, "mtu", "1280", "up")
        peers = [{"nodeId": "node-z", "hostname": "wggo", "meshIp": WG_MESH_IP, "wgPublicKey": pub,
                  "endpoints": [{"kind": "ENDPOINT_KIND_HOST", "addr": ADDR_B + ":51821", "priority": 100}]}]
        if decoy:
            decoy_key = sh("wg", "pubkey", input=sh("wg", "genkey").stdout).stdout.strip()
            peers.append({"nodeId": "node-y", "hostname": "decoy", "meshIp": DECOY_MESH_IP,
                          "wgPublicKey": decoy_key,
                          "endpoints": [{"kind": "ENDPOINT_KIND_HOST", "addr": DECOY_ENDPOINT + ":51820",
                                         "priority": 100}]})
        self.control_plane(static_peers=peers)
        a = agent(NS_A, "alpha", QUELLMAR_PUBLIC_IP=ADDR_A, **agent_env)
        self.addCleanup(a.stop)
        a.wait_for("tun device up (100.64.0.0/10)")
        deadline = time.time() + 10
        agent_key = None
        while time.time() < deadline and not agent_key:
            with open(self.state) as f:
                agent_key = json.load(f)["nodes"].get("node-a", {}).get("wg_public_key")
            time.sleep(0.1)
        sh(*in_ns(NS_B, "wg", "set", iface, "peer", agent_key, "endpoint", ADDR_A + ":51820", "allowed-ips",
                  "100.64.0.1/32"))
        # The agent's id sorts before the peer's, so the agent initiates.
        a.wait_for("WireGuard handshake established node=node-z")
        return a, iface

    def assert_only_genuine_sources_arrive(self, iface, genuine, forged):
        """wireguard-go sends whatever its interface is handed, so packets put there with any source
        reach the agent authenticated as node-z; at the agent's adapter only `genuine` may appear."""
        tap = Proc(in_ns(NS_A, "/usr/bin/python3", TAP, "capture", "wintun", str(TAP_PORT)))
        self.addCleanup(tap.stop)
        tap.wait_for("ready")
        # Genuine ones last as well: once the last has arrived, every packet before it has been handled.
        sources = genuine + forged + genuine
        sh(*in_ns(NS_B, "/usr/bin/python3", TAP, "inject", iface, "100.64.0.1", str(TAP_PORT), *sources))
        tap.wait_for("mark-%d-%s" % (len(sources) - 1, sources[-1]), timeout=10)
        time.sleep(0.3)
        arrived = sorted(l.split()[1] for l in tap.lines if " mark-" in l)
        want = sorted("mark-%d-%s" % (n, s) for n, s in enumerate(sources) if s in genuine)
        self.assertEqual(arrived, want)

    def test_wireguard_go_peer(self):
        a, _ = self.wireguard_go_mesh()
        self.ping(NS_A, WG_MESH_IP)
        self.ping(NS_B, "100.64.0.1")
        # A burst each way; every echo must come back.
        out = self.ping(NS_B, "100.64.0.1", 500, "0.005").replace("\n", " ")
        self.assertIn(" 0% packet loss", out)
        # A TCP stream each way: wireguard-go's side writes and reads every packet alone, so the
        # stack there checks what the agent cut apart, and the agent merges what it cut.
        for src, dst_ns, dst in ((NS_A, NS_B, WG_MESH_IP), (NS_B, NS_A, "100.64.0.1")):
            sent, received = self.tcp_transfer(src, dst_ns, dst, 8 << 20)
            self.assertEqual(received, sent, "%s to %s" % (src, dst))
        self.assertEqual(a.interrupt(), 0)
        self.assertIn("handshakes_done=1", self.stats_line(a)[0])

    def test_forged_sources_never_reach_the_adapter(self):
        a, iface = self.wireguard_go_mesh(decoy=True)
        self.assert_only_genuine_sources_arrive(
            iface, genuine=[WG_MESH_IP],
            forged=[DECOY_MESH_IP, "100.64.0.1", "8.8.8.8", "127.0.0.1", "10.0.0.1", "100.64.0.99"])
        self.ping(NS_A, WG_MESH_IP)
        self.ping(NS_B, "100.64.0.1")
        self.assertEqual(a.interrupt(), 0, "\n".join(a.lines))

    def test_exit_peer_carries_public_sources_and_nothing_else(self):
        a, iface = self.wireguard_go_mesh(decoy=True, QUELLMAR_EXIT_NODE=WG_MESH_IP)
        sh("ip", "-n", NS_B, "addr", "add", EXIT_PUBLIC + "/32", "dev", "lo")
        self.addCleanup(lambda: sh("ip", "-n", NS_B, "addr", "del", EXIT_PUBLIC + "/32", "dev", "lo", check=False))
        sh("ip", "-n", NS_A, "route", "add", "203.0.113.0/24", "dev", "wintun")
        # From the exit: public sources, but not the decoy's endpoint, which the agent reaches directly.
        self.assert_only_genuine_sources_arrive(
            iface, genuine=[WG_MESH_IP, "8.8.8.8", EXIT_PUBLIC],
            forged=[DECOY_MESH_IP, "100.64.0.1", "127.0.0.1", "10.0.0.1", "192.168.1.1", DECOY_ENDPOINT])
        # Through the exit both ways: the public host answers the agent's host, and reaches it first.
        self.ping(NS_A, EXIT_PUBLIC)
        self.ping(NS_B, "100.64.0.1", 3, "0.2", "-I", EXIT_PUBLIC)
        self.ping(NS_A, WG_MESH_IP)
        self.ping(NS_B, "100.64.0.1")
        self.assertEqual(a.interrupt(), 0, "\n".join(a.lines))

    def test_traffic_resumes_after_a_tun_link_flap(self):
        a, _ = self.wireguard_go_mesh()
        self.ping(NS_B, "100.64.0.1")
        # The peer pings the agent's host throughout, so the agent has packets to write while the link
        # is down.
        during = subprocess.Popen(in_ns(NS_B, "ping", "-D", "-i", "0.05", "-w", "5", "-W", "1", "100.64.0.1"),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1.5)
        logged_before = len(a.lines)
        sh("ip", "-n", NS_A, "link", "set", "wintun", "down")
        time.sleep(1)
        sh("ip", "-n", NS_A, "link", "set", "wintun", "up")
        up_at = time.time()
        out = during.communicate(timeout=15)[0]
        replies = [float(l[1:l.index("]")]) for l in out.splitlines() if l.startswith("[") and "bytes from" in l]
        after = [t for t in replies if t >= up_at]
        self.assertTrue(after, "no echo reply after the link came up:\n" + out)
        self.assertEqual([l for l in a.lines[logged_before:] if "quellmar_agent::tun" in l], [])
        summary = [l for l in out.splitlines() if "packets transmitted" in l]
        print("\nlink flap: %s; first reply %.0f ms after the link was up"
              % (summary[0] if summary else "?", (after[0] - up_at) * 1000), file=sys.stderr)
        # Both directions after the flap: the address stays and its route is back.
        self.ping(NS_A, WG_MESH_IP)
        self.ping(NS_B, "100.64.0.1")
        self.assertEqual(a.interrupt(), 0, "\n".join(a.lines))


def main():
    global AGENT
    AGENT = sys.argv.pop(1)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        print("skipped: needs root, /dev/net/tun and iproute2")
        sys.exit(77)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
