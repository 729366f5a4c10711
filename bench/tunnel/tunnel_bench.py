#!/usr/bin/python3
"""End-to-end tunnel benchmark: quellmar-agent <-> quellmar-agent against wireguard-go <-> wireguard-go.

    tunnel_bench.py [--agent PATH] [--wireguard-go PATH] [--reps N] [--secs S] [--idle-secs S]
                    [--only FIGURES] [--smoke]

Root only (exits 77 where it cannot run). Two network namespaces joined by a veth pair; in each
repetition, interleaved (the order alternates), two agents with the userspace data plane and their TUN
adapters, with the test control plane and relay of agent/tests/fixtures, then two wireguard-go devices
set up with `wg`, on the same addresses (100.64.0.1 and 100.64.0.2) and the same tunnel MTU, 1280.

Ratios are agent / wireguard-go, measured in the same repetition:
    tcp1, tcp4     iperf3 TCP throughput through the tunnel, 1 and 4 streams    higher is better
    cpu_per_gbit   CPU seconds (utime+stime) of both tunnel processes per
                   transferred Gbit, over the tcp1 and tcp4 transfers          lower is better
    ping_idle      median ping RTT through the idle tunnel                     lower is better
    ping_load      median ping RTT during the tcp1 transfer                    lower is better
    idle_cpu       CPU time of both tunnel processes, one peer, no traffic,
                   over the idle window (60 s)                                 lower is better
    rss1, rss1000  VmRSS of both tunnel processes with 1 peer and with 1,000
                   (999 unreachable ones besides the real peer)                lower is better
Absolute figures of the agent alone (large maps):
    ping_map       median ping RTT to the real peer with 10,000 unreachable
                   peers in the map                                            lower is better
    exit_map       seconds from SIGINT to exit with 100,000 peers, and whether
                   the data plane's stats line was printed                     lower is better

Per-repetition figures first, then min/median/max of each ratio over the repetitions; the output ends
with one line of the median ratios ("ratios: tcp1=... rss1000=..."), preceded by one line of the
median large-map figures. --smoke: one repetition, 3 s transfers, a 5 s idle window and maps of 1,000
peers. --only takes a comma-separated list of the figure names above. Exits 1 when a figure could not
be measured.
"""

import argparse
import base64
import ctypes
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "agent", "tests", "fixtures")
PYTHON = "/usr/bin/python3"

RATIOS = ["tcp1", "tcp4", "cpu_per_gbit", "ping_idle", "ping_load", "idle_cpu", "rss1", "rss1000"]
ABSOLUTE = ["ping_map", "exit_map"]
FIGURES = RATIOS + ABSOLUTE
HIGHER_IS_BETTER = {"tcp1", "tcp4"}
TARGETS = {"tcp1": ">= 2.0", "tcp4": ">= 2.0", "cpu_per_gbit": "<= 0.5", "ping_idle": "<= 0.5",
           "ping_load": "<= 0.5", "idle_cpu": "<= 1.0", "rss1": "<= 1.0", "rss1000": "<= 1.0",
           "ping_map": "< 50 ms", "exit_map": "< 3 s"}
PAIR_FIGURES = {"tcp1", "tcp4", "cpu_per_gbit", "ping_idle", "ping_load", "idle_cpu", "rss1"}

PID = os.getpid()
TAG = "%x" % PID
NS_A, NS_B = "qm-bench-a-" + TAG, "qm-bench-b-" + TAG
VETH_A, VETH_B = "qbva" + TAG, "qbvb" + TAG
WG_A, WG_B = "qbwa" + TAG, "qbwb" + TAG
ADDR_A, ADDR_B = "10.78.0.1", "10.78.0.2"
MESH_A, MESH_B = "100.64.0.1", "100.64.0.2"
CONTROL_LISTEN = ADDR_A + ":50051"
RELAY_LISTEN = ADDR_A + ":3478"
WG_PORT = 51820
IPERF_PORT = 5201
# Unreachable peers' endpoints: a documentation prefix routed across the veth, where the other
# namespace drops it, so every datagram to them really leaves and is never answered.
UNREACHABLE_NET = "192.0.2.0/24"
MTU = 1280
CLK_TCK = os.sysconf("SC_CLK_TCK")
AGENT_EXIT_LIMIT = 60.0


class BenchError(Exception):
    pass


def _die_with_parent():
    # A child outliving a killed benchmark would keep its namespace's devices busy.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sh(*argv, check=True, timeout=60, **kw):
    try:
        r = subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise BenchError("%s did not end within %d s" % (" ".join(argv[:6]), timeout))
    if check and r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv[:6]), r.returncode, (r.stderr or r.stdout).strip()))
    return r


def in_ns(ns, *argv):
    return ["ip", "netns", "exec", ns, *argv]


class Proc:
    """A child process with its output in a file, read incrementally."""

    live = []

    def __init__(self, name, argv, path, env=None):
        self.name = name
        self.path = path
        self.out = open(path, "w")
        self.p = subprocess.Popen(argv, env=env, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  start_new_session=True, preexec_fn=_die_with_parent)
        self.pid = self.p.pid
        self._reader = open(path, "r", errors="replace")
        self._partial = ""
        self.lines = []
        Proc.live.append(self)

    def poll_lines(self):
        chunk = self._reader.read()
        if chunk:
            parts = (self._partial + chunk).split("\n")
            self._partial = parts.pop()
            self.lines.extend(parts)
        return self.lines

    def find(self, text):
        return [l for l in self.poll_lines() if text in l]

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while True:
            hits = self.find(text)
            if hits:
                return hits[0]
            if self.p.poll() is not None:
                self.poll_lines()
                raise BenchError("%s exited (%s) before %r; last lines:\n  %s" % (
                    self.name, self.p.returncode, text, "\n  ".join(self.lines[-8:])))
            if time.monotonic() > deadline:
                raise BenchError("%s: no %r within %.0f s; last lines:\n  %s" % (
                    self.name, text, timeout, "\n  ".join(self.lines[-8:])))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if self.p.poll() is None:
            try:
                self.p.send_signal(sig)
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.close()

    def close(self):
        if self in Proc.live:
            Proc.live.remove(self)
        self.out.close()
        self._reader.close()


# ---- /proc readings ----

def cpu_seconds(pid):
    """utime+stime of the whole process (exited threads included), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def cpu_ns(pid):
    """Time on CPU of the live threads, in nanoseconds: finer than clock ticks for an idle process."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError("no %s for pid %d" % (key, pid))


def loadavg():
    with open("/proc/loadavg") as f:
        return tuple(float(x) for x in f.read().split()[:3])


# ---- the network ----

def make_network():
    for ns in (NS_A, NS_B):
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    sh("ip", "link", "add", VETH_A, "netns", NS_A, "type", "veth", "peer", "name", VETH_B, "netns", NS_B)
    for ns, dev, addr, other in ((NS_A, VETH_A, ADDR_A, ADDR_B), (NS_B, VETH_B, ADDR_B, ADDR_A)):
        sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
        sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", ns, "route", "add", UNREACHABLE_NET, "via", other)


def remove_network():
    for ns in (NS_A, NS_B):
        sh("ip", "netns", "del", ns, check=False)
    for dev in (WG_A, WG_B):
        for suffix in (".sock", ".name"):
            try:
                os.unlink("/var/run/wireguard/" + dev + suffix)
            except FileNotFoundError:
                pass


# ---- measurements shared by both implementations ----

def ping(ns, dst, count, interval, wait=5):
    """RTTs in ms of the replies to `count` echo requests."""
    r = sh(*in_ns(ns, "ping", "-n", "-c", str(count), "-i", str(interval), "-W", str(wait), dst), check=False,
           timeout=count * interval + wait + 30)
    return [float(m) for m in re.findall(r"time=([0-9.]+) ms", r.stdout)]


def median_or_fail(values, what):
    if not values:
        raise BenchError("no replies to %s" % what)
    return statistics.median(values)


class Iperf:
    def __init__(self, work, name):
        self.work = work
        self.server = Proc("iperf3 server", in_ns(NS_B, "iperf3", "-s", "-p", str(IPERF_PORT), "--forceflush"),
                           os.path.join(work, name + "-iperf-server.log"))
        try:
            self.server.wait_for("Server listening", 10)
        except BaseException:
            self.server.stop()
            raise

    def run(self, secs, streams, during=None):
        """(bits per second, bytes) received; `during` runs 1 s into the transfer and its result is returned too."""
        argv = in_ns(NS_A, "iperf3", "-c", MESH_B, "-p", str(IPERF_PORT), "-t", str(secs), "-P", str(streams), "-J")
        path = os.path.join(self.work, "iperf-client.json")
        for attempt in range(2):
            client = Proc("iperf3 client", argv, path)
            extra = None
            try:
                if during:
                    time.sleep(1)
                    extra = during()
                client.p.wait(secs + 60)
            except subprocess.TimeoutExpired:
                pass
            finally:
                client.stop()
            with open(path) as f:
                text = f.read()
            try:
                rec = json.loads(text)["end"]["sum_received"]
                return rec["bits_per_second"], rec["bytes"], extra
            except (ValueError, KeyError):
                if attempt:
                    raise BenchError("iperf3 -P %d failed: %s" % (streams, text[-400:].strip()))
                time.sleep(1)

    def stop(self):
        self.server.stop()


def measure_pair(impl, pids, wanted, args, work, out):
    """The one-peer figures of a running pair into `out` (kept when a later one fails): `pids` are the two
    tunnel processes."""
    if "ping_idle" in wanted:
        out["ping_idle"] = median_or_fail(ping(NS_A, MESH_B, args.ping_count, 0.2), impl + " idle ping")
    if "rss1" in wanted:
        out["rss1"] = sum(status_kib(p, "VmRSS") for p in pids) / 1024.0
    transfers = {"tcp1", "tcp4", "cpu_per_gbit", "ping_load"} & wanted
    if transfers:
        iperf = Iperf(work, impl)
        try:
            cpu, gbit = 0.0, 0.0
            if {"tcp1", "ping_load", "cpu_per_gbit"} & wanted:
                count = max(3, int((args.secs - 2) / 0.2))
                during = (lambda: ping(NS_A, MESH_B, count, 0.2)) if "ping_load" in wanted else None
                c0 = sum(cpu_seconds(p) for p in pids)
                bps, nbytes, rtts = iperf.run(args.secs, 1, during)
                cpu += sum(cpu_seconds(p) for p in pids) - c0
                gbit += nbytes * 8 / 1e9
                out["tcp1"] = bps / 1e6
                if during:
                    out["ping_load"] = median_or_fail(rtts, impl + " ping under load")
            if {"tcp4", "cpu_per_gbit"} & wanted:
                c0 = sum(cpu_seconds(p) for p in pids)
                bps, nbytes, _ = iperf.run(args.secs, 4)
                cpu += sum(cpu_seconds(p) for p in pids) - c0
                gbit += nbytes * 8 / 1e9
                out["tcp4"] = bps / 1e6
            if gbit > 0:
                out["cpu_per_gbit"] = cpu / gbit
        finally:
            iperf.stop()
    if "idle_cpu" in wanted:
        time.sleep(2)  # let the end of a transfer drain first
        n0, t0 = sum(cpu_ns(p) for p in pids), sum(cpu_seconds(p) for p in pids)
        time.sleep(args.idle_secs)
        n1, t1 = sum(cpu_ns(p) for p in pids), sum(cpu_seconds(p) for p in pids)
        # A thread that ended in the window takes its time out of the per-thread sum: fall back to ticks.
        out["idle_cpu"] = (n1 - n0) / 1e6 if n1 >= n0 else (t1 - t0) * 1e3
    out["_hwm"] = sum(status_kib(p, "VmHWM") for p in pids) / 1024.0


# ---- the agents ----

def static_peers(count):
    """`count` peers with valid-looking random keys that never answer, each on its own mesh address."""
    peers = []
    for i in range(count):
        n = i + 1
        peers.append({"nodeId": "node-x%06d" % i, "hostname": "x%d" % i,
                      "meshIp": "100.%d.%d.%d" % (65 + (n >> 16), (n >> 8) & 255, n & 255),
                      "wgPublicKey": base64.b64encode(os.urandom(32)).decode(),
                      "endpoints": [{"kind": "ENDPOINT_KIND_HOST", "addr": "192.0.2.%d:%d" % (1 + i % 254, WG_PORT),
                                     "priority": 100}]})
    return peers


class AgentMesh:
    """The control plane, the relay and two agents; `extra` unreachable peers in the map."""

    def __init__(self, args, work, name, extra):
        self.procs = []
        self.work = work
        self.name = name
        cfg = os.path.join(work, name + "-mesh.json")
        with open(cfg, "w") as f:
            json.dump({"nodes": {"alpha": {"node_id": "node-a", "mesh_ip": MESH_A},
                                 "beta": {"node_id": "node-b", "mesh_ip": MESH_B}},
                       "static_peers": static_peers(extra)}, f)
        try:
            self.cp = self._start("control plane", in_ns(NS_A, PYTHON, os.path.join(FIXTURES, "mesh_control.py"),
                                                         "--config", cfg, "--listen", CONTROL_LISTEN, "--state",
                                                         os.path.join(work, name + "-state.json"),
                                                         "--max-seconds", "3600"))
            self.relay = self._start("relay", in_ns(NS_A, PYTHON, os.path.join(FIXTURES, "relay.py"),
                                                    "--listen", RELAY_LISTEN))
            self.cp.wait_for("ready", 120)
            self.relay.wait_for("ready", 20)
            self.a = self._agent(args, NS_A, "alpha", ADDR_A)
            self.b = self._agent(args, NS_B, "beta", ADDR_B)
        except BaseException:
            self.stop()
            raise

    def _start(self, what, argv, env=None):
        p = Proc(what, argv, os.path.join(self.work, "%s-%s.log" % (self.name, what.replace(" ", "-"))), env)
        self.procs.append(p)
        return p

    def _agent(self, args, ns, host, addr):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUELLMAR_SERVER": "http://" + CONTROL_LISTEN,
               "QUELLMAR_WG_BACKEND": "userspace", "QUELLMAR_HOSTNAME": host, "QUELLMAR_TUN": "1",
               "QUELLMAR_WG_PORT": str(WG_PORT), "QUELLMAR_PUBLIC_IP": addr, "QUELLMAR_RELAY_ADDR": RELAY_LISTEN}
        return self._start("agent " + host, in_ns(ns, args.agent, "up"), env)

    def wait_handshake(self, timeout):
        line = self.a.wait_for("WireGuard handshake established node=node-b", timeout)
        self.b.wait_for("WireGuard handshake established node=node-a", timeout)
        m = re.search(r"remote=(\S+)", line)
        return m.group(1) if m else "?"

    def interrupt(self, proc):
        """SIGINT; seconds until the process ended (None past the limit) and whether it printed its stats."""
        t0 = time.monotonic()
        proc.p.send_signal(signal.SIGINT)
        try:
            proc.p.wait(AGENT_EXIT_LIMIT)
            took = time.monotonic() - t0
        except subprocess.TimeoutExpired:
            proc.p.kill()
            proc.p.wait()
            took = None
        return took, bool(proc.find("WireGuard data plane stats"))

    def stop(self, agent_signal=signal.SIGINT):
        for p in reversed(self.procs):
            p.stop(agent_signal if p.name.startswith("agent") else signal.SIGTERM, timeout=AGENT_EXIT_LIMIT)
        self.procs = []


def tun_mtu(ns, dev):
    r = sh("ip", "-n", ns, "-j", "link", "show", dev, check=False)
    try:
        return json.loads(r.stdout)[0]["mtu"]
    except (ValueError, IndexError, KeyError):
        return None


def run_agent_pair(args, work, wanted, info, out):
    mesh = AgentMesh(args, work, "agent", 0)
    try:
        info["agent_path"] = mesh.wait_handshake(30)
        info["agent_mtu"] = tun_mtu(NS_A, "wintun")
        print("   agent: handshake on %s, TUN MTU %s" % (info["agent_path"], info["agent_mtu"]), flush=True)
        measure_pair("agent", (mesh.a.pid, mesh.b.pid), wanted, args, work, out)
    finally:
        mesh.stop()


def settled_rss(pids):
    time.sleep(3)
    return sum(status_kib(p, "VmRSS") for p in pids) / 1024.0


def run_agent_rss1000(args, work):
    mesh = AgentMesh(args, work, "agent-1000", 999)
    try:
        mesh.wait_handshake(60)
        median_or_fail(ping(NS_A, MESH_B, 3, 0.2), "agent ping with 1,000 peers")
        return settled_rss((mesh.a.pid, mesh.b.pid))
    finally:
        mesh.stop()


def run_ping_map(args, work):
    mesh = AgentMesh(args, work, "agent-map", args.ping_map_peers)
    try:
        t0 = time.monotonic()
        mesh.wait_handshake(180)
        print("   %d peers: handshake %.1f s after the agents started" % (args.ping_map_peers, time.monotonic() - t0),
              flush=True)
        time.sleep(2)
        rtts = ping(NS_A, MESH_B, 20, 0.5, wait=30)
        return median_or_fail(rtts, "agent ping with %d peers" % args.ping_map_peers), len(rtts)
    finally:
        mesh.stop()


def run_exit_map(args, work):
    mesh = AgentMesh(args, work, "agent-exit", args.exit_map_peers)
    try:
        try:
            t0 = time.monotonic()
            mesh.wait_handshake(180)
            print("   %d peers: handshake %.1f s after the agents started" % (
                args.exit_map_peers, time.monotonic() - t0), flush=True)
        except BenchError as e:
            # The exit time is still worth having; say that it was taken without a handshake.
            print("   note: %s" % str(e).splitlines()[0], flush=True)
            mesh.a.wait_for("snapshot applied", 60)
        time.sleep(2)
        return mesh.interrupt(mesh.a)
    finally:
        mesh.stop(signal.SIGKILL)  # the other agent's exit would only cost time


# ---- wireguard-go ----

class WgPair:
    def __init__(self, args, work):
        self.procs = []
        self.work = work
        keys = {}
        for side in ("a", "b"):
            key = sh("wg", "genkey").stdout.strip()
            path = os.path.join(work, "wg-%s.key" % side)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(key + "\n")
            keys[side] = (path, sh("wg", "pubkey", input=key).stdout.strip())
        try:
            for ns, dev, mine, theirs, mesh, other in ((NS_A, WG_A, "a", "b", MESH_A, ADDR_B),
                                                      (NS_B, WG_B, "b", "a", MESH_B, ADDR_A)):
                env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
                p = Proc("wireguard-go " + dev, in_ns(ns, args.wireguard_go, "-f", dev),
                         os.path.join(work, "wireguard-go-%s.log" % mine), env)
                self.procs.append(p)
                sock = "/var/run/wireguard/%s.sock" % dev
                deadline = time.monotonic() + 10
                while not os.path.exists(sock):
                    if p.p.poll() is not None or time.monotonic() > deadline:
                        raise BenchError("wireguard-go did not start: %s" % " ".join(p.poll_lines()[-5:]))
                    time.sleep(0.05)
                peer_ip = MESH_B if mine == "a" else MESH_A
                sh(*in_ns(ns, "wg", "set", dev, "private-key", keys[mine][0], "listen-port", str(WG_PORT), "peer",
                          keys[theirs][1], "allowed-ips", peer_ip + "/32", "endpoint", "%s:%d" % (other, WG_PORT)))
                sh("ip", "-n", ns, "addr", "add", mesh + "/10", "dev", dev)
                sh("ip", "-n", ns, "link", "set", dev, "mtu", str(MTU), "up")
            self.pids = tuple(p.pid for p in self.procs)
        except BaseException:
            self.stop()
            raise

    def wait_handshake(self, timeout):
        deadline = time.monotonic() + timeout
        while not ping(NS_A, MESH_B, 1, 0.2, wait=1):
            if time.monotonic() > deadline:
                raise BenchError("wireguard-go: no ping through the tunnel within %.0f s" % timeout)

    def add_unreachable_peers(self, count):
        for ns, dev in ((NS_A, WG_A), (NS_B, WG_B)):
            peers = static_peers(count)
            for start in range(0, count, 200):
                argv = ["wg", "set", dev]
                for p in peers[start:start + 200]:
                    argv += ["peer", p["wgPublicKey"], "allowed-ips", p["meshIp"] + "/32", "endpoint",
                             p["endpoints"][0]["addr"]]
                sh(*in_ns(ns, *argv))

    def stop(self):
        for p in self.procs:
            p.stop()
        for ns, dev in ((NS_A, WG_A), (NS_B, WG_B)):
            sh("ip", "-n", ns, "link", "del", dev, check=False)
        self.procs = []


def run_wg_pair(args, work, wanted, out):
    wg = WgPair(args, work)
    try:
        wg.wait_handshake(20)
        measure_pair("wireguard-go", wg.pids, wanted, args, work, out)
    finally:
        wg.stop()


def run_wg_rss1000(args, work):
    wg = WgPair(args, work)
    try:
        wg.wait_handshake(20)
        wg.add_unreachable_peers(999)
        median_or_fail(ping(NS_A, MESH_B, 3, 0.2), "wireguard-go ping with 1,000 peers")
        return settled_rss(wg.pids)
    finally:
        wg.stop()


# ---- the run ----

UNITS = {"tcp1": "Mbit/s", "tcp4": "Mbit/s", "cpu_per_gbit": "s/Gbit", "ping_idle": "ms", "ping_load": "ms",
         "idle_cpu": "ms", "rss1": "MiB", "rss1000": "MiB"}


def fmt(v):
    if v is None:
        return "n/a"
    if v == float("inf"):
        return "inf"
    a = abs(v)
    return "%.0f" % v if a >= 100 else "%.1f" % v if a >= 10 else "%.2f" % v if a >= 1 else "%.3f" % v


def fmt_ratio(v):
    return "n/a" if v is None else "inf" if v == float("inf") else "%.2f" % v


def ratio(a, w):
    if a is None or w is None:
        return None
    if w == 0:
        return float("inf") if a > 0 else 1.0
    return a / w


def one_rep(args, work, wanted, rep, info, failures):
    figures = {"agent": {}, "wireguard-go": {}}

    def attempt(label, fn):
        try:
            return fn()
        except (BenchError, OSError) as e:  # OSError: a tunnel process gone from /proc
            failures.append("rep %d, %s: %s" % (rep, label, e))
            print("   FAILED %s: %s" % (label, e), flush=True)
            return None

    agent_first = rep % 2 == 1
    order = ["agent", "wireguard-go"] if agent_first else ["wireguard-go", "agent"]
    pair_wanted = PAIR_FIGURES & wanted
    for impl in order:
        if pair_wanted:
            out = figures[impl]
            attempt(impl + " pair", (lambda: run_agent_pair(args, work, pair_wanted, info, out)) if impl == "agent"
                    else (lambda: run_wg_pair(args, work, pair_wanted, out)))
        if "rss1000" in wanted:
            v = attempt(impl + " with 1,000 peers", (lambda: run_agent_rss1000(args, work)) if impl == "agent"
                        else (lambda: run_wg_rss1000(args, work)))
            if v is not None:
                figures[impl]["rss1000"] = v
    absolute = {}
    if "ping_map" in wanted:
        got = attempt("ping with %d peers" % args.ping_map_peers, lambda: run_ping_map(args, work))
        if got:
            absolute["ping_map"], absolute["ping_map_replies"] = got
    if "exit_map" in wanted:
        got = attempt("exit with %d peers" % args.exit_map_peers, lambda: run_exit_map(args, work))
        if got:
            absolute["exit_map"], absolute["exit_map_stats"] = got
    return figures, absolute


def print_rep(figures, absolute, ratios, wanted, args):
    names = [n for n in RATIOS if n in wanted]
    for impl in ("agent", "wireguard-go") if names else ():
        f = figures[impl]
        parts = ["%s %s %s" % (n, fmt(f.get(n)), UNITS[n]) for n in names]
        if "_hwm" in f:
            parts.append("(peak rss %s MiB)" % fmt(f["_hwm"]))
        print("   %-13s %s" % (impl, "  ".join(parts)))
    if names:
        print("   %-13s %s" % ("ratio", "  ".join("%s=%s" % (n, fmt_ratio(ratios.get(n))) for n in names)))
    if "ping_map" in wanted:
        print("   %-13s median %s ms over %s of 20 replies" % (
            "ping %d peers" % args.ping_map_peers, fmt(absolute.get("ping_map")), absolute.get("ping_map_replies", 0)))
    if "exit_map" in wanted and "exit_map_stats" in absolute:
        took = absolute.get("exit_map")
        print("   %-13s %s after SIGINT, stats line %s" % (
            "exit %d peers" % args.exit_map_peers,
            "%.2f s" % took if took is not None else "no exit within %.0f s" % AGENT_EXIT_LIMIT,
            "printed" if absolute["exit_map_stats"] else "NOT printed"))
    sys.stdout.flush()


def spread(values):
    vs = [v for v in values if v is not None]
    if not vs:
        return None, None, None
    return min(vs), statistics.median(vs), max(vs)


def map_label(n):
    return "%dk" % (n // 1000) if n % 1000 == 0 else str(n)


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Tunnel benchmark against wireguard-go (root only).")
    ap.add_argument("--agent", default=os.path.join(ROOT, "build", "bin", "quellmar-agent"))
    ap.add_argument("--wireguard-go", default=shutil.which("wireguard-go") or "wireguard-go")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--secs", type=int, help="iperf3 duration (default 10)")
    ap.add_argument("--idle-secs", type=float, help="idle-CPU window (default 60)")
    ap.add_argument("--only", help="comma-separated figures: " + ",".join(FIGURES))
    ap.add_argument("--smoke", action="store_true", help="1 repetition, 3 s, maps of 1,000 peers, 5 s idle")
    args = ap.parse_args(argv)
    args.reps = args.reps or (1 if args.smoke else 5)
    args.secs = args.secs or (3 if args.smoke else 10)
    args.idle_secs = args.idle_secs or (5.0 if args.smoke else 60.0)
    args.ping_count = 10 if args.smoke else 20
    args.ping_map_peers = 1000 if args.smoke else 10000
    args.exit_map_peers = 1000 if args.smoke else 100000
    args.wanted = set(FIGURES)
    if args.only:
        args.wanted = {x.strip() for x in args.only.split(",") if x.strip()}
        unknown = args.wanted - set(FIGURES)
        if unknown or not args.wanted:
            ap.error("unknown figure(s) %s; choose from %s" % (",".join(sorted(unknown)), ",".join(FIGURES)))
    if args.reps < 1 or args.secs < 1 or args.idle_secs <= 0:
        ap.error("--reps, --secs and --idle-secs must be positive")
    return args


def main(argv):
    args = parse_args(argv)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun for network namespaces and TUN devices")
        return 77
    for tool in ("ip", "iperf3", "ping", "wg", args.wireguard_go):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return 77
    if not os.access(args.agent, os.X_OK):
        print("error: no agent binary at %s (build the quellmar-agent target or pass --agent)" % args.agent)
        return 2
    args.agent = os.path.abspath(args.agent)
    wanted = args.wanted

    def on_term(signo, _frame):
        raise SystemExit(128 + signo)

    # Also when started with SIGINT ignored (a background job of a script): Ctrl+C must clean up.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    work = tempfile.mkdtemp(prefix="qm-tunnel-bench-")
    failures = []
    info = {}
    reps = []
    loads = [loadavg()]
    try:
        make_network()
        print("== tunnel benchmark: quellmar-agent <-> quellmar-agent against wireguard-go <-> wireguard-go")
        print("   two namespaces over veth, tunnel MTU %d, iperf3 -t %d, %d repetition(s), idle window %.0f s" % (
            MTU, args.secs, args.reps, args.idle_secs))
        print("   ratio = agent / wireguard-go; load average at start %s (%d cores)" % (
            " ".join("%.2f" % x for x in loads[0]), os.cpu_count()), flush=True)
        for rep in range(1, args.reps + 1):
            print("== repetition %d/%d (%s first; load %s)" % (
                rep, args.reps, "agent" if rep % 2 else "wireguard-go", " ".join("%.2f" % x for x in loadavg())),
                flush=True)
            figures, absolute = one_rep(args, work, wanted, rep, info, failures)
            ratios = {n: ratio(figures["agent"].get(n), figures["wireguard-go"].get(n)) for n in RATIOS if n in wanted}
            print_rep(figures, absolute, ratios, wanted, args)
            reps.append((figures, absolute, ratios))
            loads.append(loadavg())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        return 130
    finally:
        for p in list(Proc.live):
            p.stop(signal.SIGKILL if p.name.startswith("ping") else signal.SIGTERM)
        remove_network()
        shutil.rmtree(work, ignore_errors=True)

    print("== summary over %d repetition(s)" % len(reps))
    if info:
        print("   agent: path %s, TUN MTU %s" % (info.get("agent_path", "?"), info.get("agent_mtu", "?")))
    print("   load average (1 min) during the run: min %.2f, max %.2f" % (
        min(l[0] for l in loads), max(l[0] for l in loads)))
    print("   %-14s %-7s %7s %7s %7s   %-8s %s" % ("figure", "better", "min", "median", "max", "target",
                                                  "agent median / wireguard-go median"))
    medians = {}
    for n in RATIOS:
        if n not in wanted:
            continue
        lo, med, hi = spread([r[2].get(n) for r in reps])
        medians[n] = med
        a = spread([r[0]["agent"].get(n) for r in reps])[1]
        w = spread([r[0]["wireguard-go"].get(n) for r in reps])[1]
        print("   %-14s %-7s %7s %7s %7s   %-8s %s / %s %s" % (
            n, "higher" if n in HIGHER_IS_BETTER else "lower", fmt_ratio(lo), fmt_ratio(med), fmt_ratio(hi), TARGETS[n],
            fmt(a), fmt(w), UNITS[n]))
    absolute_line = []
    if "ping_map" in wanted:
        lo, med, hi = spread([r[1].get("ping_map") for r in reps])
        key = "ping_%s_ms" % map_label(args.ping_map_peers)
        print("   %-14s %-7s %7s %7s %7s   %-8s ms, absolute" % (key, "lower", fmt(lo), fmt(med), fmt(hi),
                                                                  TARGETS["ping_map"]))
        absolute_line.append("%s=%s" % (key, fmt(med)))
    if "exit_map" in wanted:
        exits = [r[1] for r in reps if "exit_map_stats" in r[1]]
        times = [e["exit_map"] if e["exit_map"] is not None else float("inf") for e in exits]
        lo, med, hi = spread(times)
        key = "exit_%s_s" % map_label(args.exit_map_peers)
        print("   %-14s %-7s %7s %7s %7s   %-8s s, absolute (inf: no exit within %.0f s)" % (
            key, "lower", fmt(lo), fmt(med), fmt(hi), TARGETS["exit_map"], AGENT_EXIT_LIMIT))
        absolute_line.append("%s=%s" % (key, fmt(med)))
        absolute_line.append("exit_stats_line=%d/%d" % (sum(1 for e in exits if e["exit_map_stats"]), len(exits)))
    for f in failures:
        print("FAILED: " + f.splitlines()[0])
    if absolute_line:
        print("large maps: " + " ".join(absolute_line))
    print("ratios: " + " ".join("%s=%s" % (n, fmt_ratio(medians[n])) for n in RATIOS if n in medians), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
