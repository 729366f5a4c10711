#!/usr/bin/python3
"""End-to-end tunnel benchmark: quellmar-agent <-> quellmar-agent against wireguard-go <-> wireguard-go.

    tunnel_bench.py [--agent PATH] [--wireguard-go PATH] [--reps N] [--map-reps N] [--secs S]
                    [--idle-secs S] [--only FIGURES] [--smoke]

Root only (exits 77 where it cannot run). Two network namespaces joined by a veth pair; in each
repetition, interleaved (the order alternates), two agents with the userspace data plane and their TUN
adapters, with the test control plane and relay of agent/tests/fixtures, then two wireguard-go devices
set up with `wg`, on the same addresses (100.64.0.1 and 100.64.0.2) and the same tunnel MTU, 1280.
The second namespace's loopback device holds a public test address, 198.51.100.1, that the first
namespace reaches through the exit peer.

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
    udp_clean      inner UDP sweep, `iperf3 -u -l 1252 -w 4M` for 3 s at each
                   offered rate of 100, 200, 400, 700, 1000, 1500 and 2000
                   Mbit/s, stopped after the first rate that loses 20% or more:
                   the highest offered rate up to which every rate lost under
                   1% (0 when the first did not). Loss is the share of the
                   datagrams iperf3 sent that its server did not receive.      higher is better
    udp_best       the best received rate of that sweep, Mbit/s: the datagrams
                   received x 1252 bytes over the run's seconds                higher is better
    exit_tcp1      TCP 1 stream from the first namespace to 198.51.100.1, the
                   public test prefix routed into the client's adapter: agents
                   started with QUELLMAR_EXIT_NODE=100.64.0.2 on the client, so
                   the exit choice carries it; wireguard-go with AllowedIPs =
                   0.0.0.0/0 for its peer                                      higher is better
Ratios of the agent to the bare veth (TCP 1 stream over the veth, both ends at MTU 1280, no tunnel,
in the same repetition):
    tcp1_bare, tcp4_bare   the agent's tcp1 and tcp4                           higher is better
    pinned_bare    the agent's TCP 1 stream with each agent pinned to one core
                   from its start (taskset -c, a different core per end, the
                   iperf3 client and server pinned to two others; the output
                   says which)                                                 higher is better
    exit_bare      the agent's exit_tcp1                                       higher is better
Absolute figures of the agent (wireguard-go's beside them where it has them):
    retr1, retr4   retransmitted segments of the tcp1 and tcp4 transfers
                   (iperf3's end.sum_sent.retransmits) as a percentage of the
                   segments sent (TcpOutSegs of the sending namespace over the
                   transfer)                                                   lower is better
    udp_per_call   datagrams per UDP send call of the sending agent, during a
                   1-stream transfer of its own (perf stat on the syscall
                   tracepoints, filtered to the agent's UDP sockets): the inner
                   TCP segments sent (TcpOutSegs of the sending namespace; each
                   travels as one datagram, also when the kernel cuts several
                   from one UDP_SEGMENT message, which UdpOutDatagrams counts
                   once) / its sendmmsg, sendmsg, sendto, write and writev calls
                   on those sockets                                            higher is better
    tun_per_write  packets per TUN write of the receiving agent in the same
                   transfer: those inner segments / its write and writev calls
                   on its TUN descriptors. Segments lost on the way count in the
                   numerator (at most the retransmitted share, printed beside). higher is better
                   Both are n/a, with the reason, where perf or the syscall
                   tracepoints are missing; tracefs, when not mounted, is
                   mounted in a mount namespace of perf's own.
Per offered UDP rate, a diagnostic line counts where datagrams were dropped (deltas over the run): the
sending adapter's tx_dropped and its qdisc's drops, UdpSndbufErrors and UdpRcvbufErrors of each
namespace, the receiving tunnel socket's and the iperf3 server socket's drop counters (`ss -uamn`
skmem d; the iperf3 socket's read every 0.25 s while it lives, so a floor), the receiving adapter's
rx_dropped, and the loss none of these explains (inside the tunnel processes or on the wire).
Large maps, agent alone (absolute):
    ping_map       median ping RTT to the real peer with 10,000 unreachable
                   peers in the map                                            lower is better
    exit_map       seconds from SIGINT to exit with 100,000 peers, and whether
                   the data plane's stats line was printed                     lower is better
    applied_100k   seconds from the agent's start to its last "snapshot
                   applied" or "delta applied" line with those 100,000 peers   lower is better
    rss_100k       VmRSS of that agent just before the SIGINT, MB (10^6 bytes) lower is better
    ping_40k       the real peer's ping RTT, median and maximum, and the echo
                   requests lost, with 40,000 unreachable peers in the map: 60
                   requests 1 s apart from the handshake on (the first 60 s)   lower is better
    cpu_40k        that agent's CPU over the ping minute, % of one core        lower is better
    exit_40k       exit_tcp1 of the agent with those 40,000 peers / with one
                   peer, in the same repetition                                higher is better
    rss_40k        VmRSS of that agent after the ping minute, MB               lower is better
Every figure is printed with its target; "none" where the issues set none.

Per-repetition figures first, then min/median/max of each figure over the repetitions; the output ends
with one line of the median large-map figures ("large maps: ..."), one of the agent's median absolute
figures ("agent: ...") and, last, one line of the median ratios ("ratios: tcp1=... exit_bare=...").

Repetitions: --reps (default 5) of the small-mesh figures (both pairs, the bare veth, the UDP sweep,
the exit, the pinned and the counted transfers: about 4.5 minutes each), and the large maps in the
first --map-reps of them (default 3, at most --reps: about 2 minutes each with today's agent, up to 5
when the real peer's handshake with 100,000 peers is slow, which the run waits for up to 3 minutes),
so the default run takes about 30 minutes on 8 cores, 40 at worst. --smoke: one repetition, 2 s
transfers, a 1 s UDP sweep of 100 and 1000 Mbit/s, a 5 s idle window, a 3 s ping "minute", maps of
1,000 peers (2,000 for the 40,000-peer figures). --only takes a comma-separated list of the figure
names above, or of the groups udp, retr, bare, pinned, syscalls, exit, map40k and map100k; a figure
that needs another (retr1 the tcp1 transfer, tcp1_bare tcp1, exit_bare and exit_40k exit_tcp1) brings
it along. Exits 1 when a figure could not be measured (the system-call figures' n/a aside).
"""

import argparse
import base64
import ctypes
import datetime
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

# Agent / wireguard-go in the same repetition, then the agent / the bare veth: the "ratios:" line.
PAIR_RATIOS = ["tcp1", "tcp4", "cpu_per_gbit", "ping_idle", "ping_load", "idle_cpu", "rss1", "rss1000", "udp_clean",
               "udp_best", "exit_tcp1"]
BARE_RATIOS = ["tcp1_bare", "tcp4_bare", "pinned_bare", "exit_bare"]
RATIOS = PAIR_RATIOS + BARE_RATIOS
AGENT_FIGURES = ["retr1", "retr4", "udp_per_call", "tun_per_write"]
MAP_FIGURES = ["ping_map", "exit_map", "applied_100k", "rss_100k", "ping_40k", "cpu_40k", "exit_40k", "rss_40k"]
FIGURES = RATIOS + AGENT_FIGURES + MAP_FIGURES
GROUPS = {"udp": ["udp_clean", "udp_best"], "retr": ["retr1", "retr4"], "bare": BARE_RATIOS,
          "pinned": ["pinned_bare"], "syscalls": ["udp_per_call", "tun_per_write"], "exit": ["exit_tcp1", "exit_bare"],
          "map40k": ["ping_40k", "cpu_40k", "exit_40k", "rss_40k"], "map100k": ["exit_map", "applied_100k", "rss_100k"]}
# What a figure is computed from.
IMPLIED = {"retr1": {"tcp1"}, "retr4": {"tcp4"}, "tcp1_bare": {"tcp1"}, "tcp4_bare": {"tcp4"},
           "exit_bare": {"exit_tcp1"}, "exit_40k": {"exit_tcp1"}}
HIGHER_IS_BETTER = {"tcp1", "tcp4", "udp_clean", "udp_best", "exit_tcp1"} | set(BARE_RATIOS)
TARGETS = {"tcp1": ">= 2.0", "tcp4": ">= 2.0", "cpu_per_gbit": "<= 0.10", "ping_idle": "<= 0.55",
           "ping_load": "<= 0.34", "idle_cpu": "<= 1.0", "rss1": "<= 1.8", "rss1000": "<= 1.0",
           "udp_clean": "none", "udp_best": ">= 1.2", "exit_tcp1": ">= 2.0",
           "tcp1_bare": ">= 0.30", "tcp4_bare": ">= 0.30", "pinned_bare": ">= 0.15", "exit_bare": ">= 0.30",
           "ping_map": "< 50 ms", "exit_map": "< 3 s"}
# Measured in a running pair (the agent's syscall figures in its pair only).
PAIR_FIGURES = {"tcp1", "tcp4", "cpu_per_gbit", "ping_idle", "ping_load", "idle_cpu", "rss1", "retr1", "retr4",
                "udp_clean", "udp_best", "udp_per_call", "tun_per_write"}
AGENT_ONLY = {"udp_per_call", "tun_per_write"}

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
# A public host behind the exit peer: a documentation prefix, outside every range the exit choice
# keeps local, on the second namespace's loopback device.
EXIT_PUBLIC, EXIT_NET = "198.51.100.1", "198.51.100.0/24"
MTU = 1280
CLK_TCK = os.sysconf("SC_CLK_TCK")
AGENT_EXIT_LIMIT = 60.0
UDP_RATES = [100, 200, 400, 700, 1000, 1500, 2000]  # Mbit/s offered
UDP_LEN = 1252  # bytes per datagram: 1280 with the inner UDP and IP headers
UDP_CLEAN_LOSS = 1.0  # percent
UDP_STOP_LOSS = 20.0  # percent: the sweep ends after the first rate that loses this much
# The receiving iperf3 socket's default 212 KB buffer overflows near 1000 Mbit/s, a loss that is not the
# tunnel's; 4M is the host's net.core.rmem_max here (the kernel doubles it).
UDP_WINDOW = "4M"
MB = 1e6
# The real peer's ping beside a large map: one echo request a second, so that a stalled packet path shows
# as delay, not as the overflow of the adapter's queue that the UDP sweep already counts.
MAP_PING_INTERVAL = 1.0
# Syscall tracepoints counted on the agents: UDP sends on the sender, TUN writes on the receiver.
UDP_SEND_CALLS = ["sendmmsg", "sendmsg", "sendto", "write", "writev"]
TUN_WRITE_CALLS = ["write", "writev"]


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


def pinned(cpu, argv):
    return argv if cpu is None else ["taskset", "-c", str(cpu), *argv]


class Proc:
    """A child process with its output in a file, read incrementally."""

    live = []

    def __init__(self, name, argv, path, env=None):
        self.name = name
        self.path = path
        self.out = open(path, "w")
        self.started = time.time()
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


def rss_mb(pid):
    return status_kib(pid, "VmRSS") * 1024 / MB


def loadavg():
    with open("/proc/loadavg") as f:
        return tuple(float(x) for x in f.read().split()[:3])


# ---- kernel counters ----

def nstat(ns):
    """The namespace's SNMP counters (absolute, without touching nstat's history)."""
    r = sh(*in_ns(ns, "nstat", "--json", "-asz"))
    try:
        return json.loads(r.stdout)["kernel"]
    except (ValueError, KeyError):
        raise BenchError("nstat in %s: unreadable output %r" % (ns, r.stdout[:200]))


def link_stats(ns, dev):
    r = sh("ip", "-n", ns, "-s", "-j", "link", "show", "dev", dev)
    try:
        return json.loads(r.stdout)[0]["stats64"]
    except (ValueError, IndexError, KeyError):
        raise BenchError("ip -s link in %s: no statistics of %s" % (ns, dev))


def qdisc_drops(ns, dev):
    """Drops of the device's root qdisc (which sums its children); 0 without one."""
    r = sh("tc", "-n", ns, "-s", "-j", "qdisc", "show", "dev", dev, check=False)
    try:
        return sum(q.get("drops", 0) for q in json.loads(r.stdout) if q.get("root"))
    except ValueError:
        return 0


def udp_socket_drops(ns):
    """Drop counters (skmem d) of the namespace's UDP sockets, summed per local port."""
    r = sh(*in_ns(ns, "ss", "-uamn"))
    entries = []
    for line in r.stdout.splitlines():
        if line[:1].isspace() and entries:
            entries[-1] += " " + line
        elif not line.startswith("State"):
            entries.append(line)
    drops = {}
    for e in entries:
        fields, m = e.split(), re.search(r"skmem:\(([^)]*)\)", e)
        if len(fields) < 5 or not m:
            continue
        d = re.search(r"(?:^|,)d(\d+)", m.group(1))
        port = int(fields[3].rsplit(":", 1)[1]) if fields[3].rsplit(":", 1)[-1].isdigit() else None
        if d and port is not None:
            drops[port] = drops.get(port, 0) + int(d.group(1))
    return drops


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
    sh("ip", "-n", NS_B, "addr", "add", EXIT_PUBLIC + "/32", "dev", "lo")


def remove_network():
    for ns in (NS_A, NS_B):
        sh("ip", "netns", "del", ns, check=False)
    for dev in (WG_A, WG_B):
        for suffix in (".sock", ".name"):
            try:
                os.unlink("/var/run/wireguard/" + dev + suffix)
            except FileNotFoundError:
                pass


class Tunnel:
    """A running pair as the measurements see it: its two processes and adapters."""

    def __init__(self, impl, pids, dev_a, dev_b):
        self.impl, self.pids, self.dev_a, self.dev_b = impl, pids, dev_a, dev_b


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
    def __init__(self, work, name, cpu=None):
        self.work = work
        self.server = Proc("iperf3 server",
                           in_ns(NS_B, *pinned(cpu, ["iperf3", "-s", "-p", str(IPERF_PORT), "--forceflush"])),
                           os.path.join(work, name + "-iperf-server.log"))
        try:
            self.server.wait_for("Server listening", 10)
        except BaseException:
            self.server.stop()
            raise

    def run(self, secs, streams=1, during=None, dst=MESH_B, cpu=None, extra=(), poll=None):
        """The client's JSON "end" object, with "during": the result of `during`, run 1 s into the transfer;
        `poll` runs about every 0.25 s while the client does."""
        argv = in_ns(NS_A, *pinned(cpu, ["iperf3", "-c", dst, "-p", str(IPERF_PORT), "-t", str(secs), "-P",
                                         str(streams), "-J", *extra]))
        path = os.path.join(self.work, "iperf-client.json")
        for attempt in range(2):
            client = Proc("iperf3 client", argv, path)
            got = None
            try:
                deadline = time.monotonic() + secs + 60
                if during:
                    time.sleep(1)
                    got = during()
                while client.p.poll() is None and time.monotonic() < deadline:
                    if poll:
                        poll()
                    try:
                        client.p.wait(0.25)
                    except subprocess.TimeoutExpired:
                        pass
            finally:
                client.stop()
            with open(path) as f:
                text = f.read()
            try:
                # After whatever iperf3 warned about first (with -u -l 1252: "UDP block size 1252 exceeds TCP MSS").
                start = 0 if text.startswith("{") else text.index("\n{") + 1
                end = json.JSONDecoder().raw_decode(text, start)[0]["end"]
                end["sum_received"]["bits_per_second"]
                end["during"] = got
                return end
            except (ValueError, KeyError):
                if attempt:
                    raise BenchError("iperf3 -c %s -P %d %s failed: %s" % (dst, streams, " ".join(extra),
                                                                         text[-400:].strip()))
                time.sleep(1)

    def stop(self):
        self.server.stop()


def tcp_transfer(iperf, secs, streams, during=None, dst=MESH_B, cpu=None):
    """Throughput (Mbit/s), bytes received, retransmits and the segments the sending namespace sent."""
    s0 = nstat(NS_A).get("TcpOutSegs", 0)
    end = iperf.run(secs, streams, during, dst, cpu)
    segs = nstat(NS_A).get("TcpOutSegs", 0) - s0
    retr = end.get("sum_sent", {}).get("retransmits")
    rec = end["sum_received"]
    return {"mbps": rec["bits_per_second"] / 1e6, "bytes": rec["bytes"], "during": end["during"], "retr": retr,
            "segs": segs, "retr_pct": 100.0 * retr / segs if retr is not None and segs > 0 else None}


def keep_retransmits(out, key, r):
    out[key] = r["retr_pct"]
    out["_" + key] = (r["retr"], r["segs"])


def drop_counters(tunnel):
    a, b = nstat(NS_A), nstat(NS_B)
    la, lb = link_stats(NS_A, tunnel.dev_a), link_stats(NS_B, tunnel.dev_b)
    return {"tx_dropped": la["tx"]["dropped"], "qdisc": qdisc_drops(NS_A, tunnel.dev_a),
            "a_sndbuf": a.get("UdpSndbufErrors", 0), "a_rcvbuf": a.get("UdpRcvbufErrors", 0),
            "b_sndbuf": b.get("UdpSndbufErrors", 0), "b_rcvbuf": b.get("UdpRcvbufErrors", 0),
            "tunnel_socket": udp_socket_drops(NS_B).get(WG_PORT, 0), "rx_dropped": lb["rx"]["dropped"]}


def udp_run(tunnel, iperf, rate, secs):
    """One offered rate: the sender's and receiver's datagram counts and the drops at each stage."""
    c0 = drop_counters(tunnel)
    seen = {}

    def poll():
        d = udp_socket_drops(NS_B).get(IPERF_PORT)
        if d is not None:
            seen["iperf"] = max(seen.get("iperf", 0), d)

    end = iperf.run(secs, 1, extra=["-u", "-b", "%dM" % rate, "-l", str(UDP_LEN), "-w", UDP_WINDOW], poll=poll)
    c1 = drop_counters(tunnel)
    sent, rec = end["sum_sent"]["packets"], end["sum_received"]
    got = max(0, min(sent, rec["packets"] - rec["lost_packets"]))
    seconds = rec.get("seconds") or end["sum_sent"].get("seconds") or secs
    drops = {k: c1[k] - c0[k] for k in c0}
    drops["iperf_socket"] = seen.get("iperf", 0)
    lost = sent - got
    known = drops["tx_dropped"] + drops["qdisc"] + drops["b_rcvbuf"] + drops["rx_dropped"]
    drops["elsewhere"] = max(0, lost - known)
    return {"rate": rate, "sent": sent, "got": got, "loss": 100.0 * lost / sent if sent else 100.0,
            "rx": got * UDP_LEN * 8 / seconds / 1e6, "drops": drops}


def describe_udp(impl, r):
    d = r["drops"]
    return ("   %-13s udp %4d Mbit/s offered: %5.1f%% lost (%d of %d), %s Mbit/s received\n"
            "   %-13s     drops: sender adapter %d, its qdisc %d; UdpSndbufErrors a %d b %d; UdpRcvbufErrors a %d "
            "b %d; receiving tunnel socket %d, iperf3 socket %d; receiver adapter rx %d; elsewhere %d" % (
                impl, r["rate"], r["loss"], r["sent"] - r["got"], r["sent"], fmt(r["rx"]), "",
                d["tx_dropped"], d["qdisc"], d["a_sndbuf"], d["b_sndbuf"], d["a_rcvbuf"], d["b_rcvbuf"],
                d["tunnel_socket"], d["iperf_socket"], d["rx_dropped"], d["elsewhere"]))


def udp_sweep(tunnel, iperf, args, out):
    runs = []
    for rate in args.udp_rates:
        r = udp_run(tunnel, iperf, rate, args.udp_secs)
        runs.append(r)
        print(describe_udp(tunnel.impl, r), flush=True)
        if r["loss"] >= UDP_STOP_LOSS:
            break
    clean = 0
    for r in runs:
        if r["loss"] >= UDP_CLEAN_LOSS:
            break
        clean = r["rate"]
    out["udp_clean"], out["udp_best"], out["_udp"] = clean, max(r["rx"] for r in runs), runs


def measure_pair(tunnel, wanted, args, work, out, more=None):
    """The one-peer figures of a running pair into `out` (kept when a later one fails); `more` runs last."""
    impl, pids = tunnel.impl, tunnel.pids
    if "ping_idle" in wanted:
        out["ping_idle"] = median_or_fail(ping(NS_A, MESH_B, args.ping_count, 0.2), impl + " idle ping")
    if "rss1" in wanted:
        out["rss1"] = sum(status_kib(p, "VmRSS") for p in pids) / 1024.0
    one = {"tcp1", "ping_load", "cpu_per_gbit", "retr1"} & wanted
    four = {"tcp4", "cpu_per_gbit", "retr4"} & wanted
    udp = {"udp_clean", "udp_best"} & wanted
    if one or four or udp:
        iperf = Iperf(work, impl)
        try:
            cpu, gbit = 0.0, 0.0
            if one:
                count = max(3, int((args.secs - 2) / 0.2))
                during = (lambda: ping(NS_A, MESH_B, count, 0.2)) if "ping_load" in wanted else None
                c0 = sum(cpu_seconds(p) for p in pids)
                r = tcp_transfer(iperf, args.secs, 1, during)
                cpu += sum(cpu_seconds(p) for p in pids) - c0
                gbit += r["bytes"] * 8 / 1e9
                out["tcp1"] = r["mbps"]
                keep_retransmits(out, "retr1", r)
                if during:
                    out["ping_load"] = median_or_fail(r["during"], impl + " ping under load")
            if four:
                c0 = sum(cpu_seconds(p) for p in pids)
                r = tcp_transfer(iperf, args.secs, 4)
                cpu += sum(cpu_seconds(p) for p in pids) - c0
                gbit += r["bytes"] * 8 / 1e9
                out["tcp4"] = r["mbps"]
                keep_retransmits(out, "retr4", r)
            if gbit > 0:
                out["cpu_per_gbit"] = cpu / gbit
            if udp:
                udp_sweep(tunnel, iperf, args, out)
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
    if more:
        more()


def exit_transfer(args, work, name, dev, out):
    """TCP 1 stream to the public test address, routed into the client's adapter `dev`."""
    sh("ip", "-n", NS_A, "route", "replace", EXIT_NET, "dev", dev)
    if not ping(NS_A, EXIT_PUBLIC, 5, 0.2, wait=10):
        raise BenchError("%s: no ping reply from %s through the exit peer" % (name, EXIT_PUBLIC))
    iperf = Iperf(work, name)
    try:
        r = tcp_transfer(iperf, args.secs, 1, dst=EXIT_PUBLIC)
    finally:
        iperf.stop()
    out["exit_tcp1"] = r["mbps"]
    keep_retransmits(out, "exit_retr", r)
    return r["mbps"]


def run_bare(args, work):
    """TCP 1 stream over the veth itself, both ends at the tunnel's MTU."""
    ends = ((NS_A, VETH_A), (NS_B, VETH_B))
    before = [tun_mtu(ns, dev) or 1500 for ns, dev in ends]
    try:
        for ns, dev in ends:
            sh("ip", "-n", ns, "link", "set", dev, "mtu", str(MTU))
        iperf = Iperf(work, "bare")
        try:
            return tcp_transfer(iperf, args.secs, 1, dst=ADDR_B)["mbps"]
        finally:
            iperf.stop()
    finally:
        for (ns, dev), mtu in zip(ends, before):
            sh("ip", "-n", ns, "link", "set", dev, "mtu", str(mtu), check=False)


# ---- system calls of the agents ----

def tracepoint_prefix():
    """(argv prefix under which perf sees the syscall tracepoints, None) or (None, why not)."""
    if not shutil.which("perf"):
        return None, "perf is not installed (Debian package linux-perf)"
    if not shutil.which("unshare"):
        return None, "unshare is not installed"
    for base in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        if os.path.isdir(base + "/events/syscalls/sys_enter_sendmmsg"):
            return [], None
    # tracefs is not mounted: mount it for perf alone, in a mount namespace of its own, so the host's
    # mounts stay as they are.
    mount = "mount -t tracefs nodev /sys/kernel/tracing"
    r = sh("unshare", "-m", "sh", "-c", mount + " && test -d /sys/kernel/tracing/events/syscalls/sys_enter_sendmmsg",
           check=False)
    if r.returncode != 0:
        return None, "no syscall tracepoints: tracefs is not mounted, and mounting it failed (%s)" % (
            (r.stderr or r.stdout).strip() or "the kernel has no syscall tracepoints")
    return ["unshare", "-m", "sh", "-c", mount + ' && exec "$@"', "perf"], None


def descriptors(pid):
    """The process's TUN descriptors and UDP socket descriptors."""
    inodes = set()
    for table in ("udp", "udp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                inodes.update(line.split()[9] for line in f.readlines()[1:] if len(line.split()) > 9)
        except FileNotFoundError:
            pass
    tun, udp = [], []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]$", target)
        if target == "/dev/net/tun":
            tun.append(int(fd))
        elif m and m.group(1) in inodes:
            udp.append(int(fd))
    return sorted(tun), sorted(udp)


class SyscallCount:
    """perf stat of some syscalls of one process, counted only on the given descriptors."""

    def __init__(self, prefix, pid, calls, fds, path):
        self.calls, self.path = calls, path
        where = " || ".join("fd == %d" % fd for fd in fds)
        argv = [*prefix, "perf", "stat", "-x", ",", "-o", path, "-p", str(pid)]
        for call in calls:
            argv += ["-e", "syscalls:sys_enter_" + call, "--filter", where]
        self.proc = Proc("perf stat %d" % pid, argv, path + ".log")

    def stop(self):
        """Counts per call, or None and why not."""
        running = self.proc.p.poll() is None
        self.proc.stop(signal.SIGINT, timeout=10)
        counts = []
        try:
            with open(self.path) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[2].startswith("syscalls:"):
                        counts.append(int(fields[0]) if fields[0].isdigit() else 0)  # "<not counted>": none
        except FileNotFoundError:
            pass
        if running and len(counts) == len(self.calls):
            return dict(zip(self.calls, counts)), None
        with open(self.proc.path, errors="replace") as f:
            return None, "perf stat -p %s ended without counts: %s" % (
                self.proc.name, " / ".join(f.read().strip().splitlines()[-3:]) or "no output")


def count_syscalls(mesh, args, work, out):
    """Datagrams per UDP send call of the sending agent and packets per TUN write of the receiving one,
    over a 1-stream transfer of their own."""
    prefix, why = args.tracepoints
    if prefix is None:
        out["_syscalls_na"] = why
        return
    tun_b, udp_b = descriptors(mesh.b.pid)
    _, udp_a = descriptors(mesh.a.pid)
    if not udp_a or not tun_b:
        raise BenchError("no UDP socket of the sending agent or no TUN descriptor of the receiving one in /proc")
    iperf = Iperf(work, "agent-syscalls")
    try:
        sender = SyscallCount(prefix, mesh.a.pid, UDP_SEND_CALLS, udp_a, os.path.join(work, "perf-sender.txt"))
        try:
            receiver = SyscallCount(prefix, mesh.b.pid, TUN_WRITE_CALLS, tun_b, os.path.join(work, "perf-receiver.txt"))
        except BaseException:
            sender.proc.stop(signal.SIGKILL)
            raise
        try:
            time.sleep(0.5)  # perf attaches
            u0 = nstat(NS_A).get("UdpOutDatagrams", 0)
            r = tcp_transfer(iperf, args.secs, 1)
            udp_out = nstat(NS_A).get("UdpOutDatagrams", 0) - u0
        finally:
            (sends, why_s), (writes, why_w) = sender.stop(), receiver.stop()
    finally:
        iperf.stop()
    if sends is None or writes is None:
        raise BenchError(why_s or why_w)
    n_send, n_write = sum(sends.values()), sum(writes.values())
    out["udp_per_call"] = r["segs"] / n_send if n_send else None
    out["tun_per_write"] = r["segs"] / n_write if n_write else None
    out["_syscalls"] = {"mbps": r["mbps"], "segs": r["segs"], "retr": r["retr"], "udp_out": udp_out,
                        "sends": sends, "writes": writes}


def describe_syscalls(f):
    if "_syscalls_na" in f:
        return "n/a (%s)" % f["_syscalls_na"]
    s = f.get("_syscalls")
    if not s:
        return "n/a (not measured)"
    calls = lambda d: ", ".join("%s %d" % (k, v) for k, v in d.items() if v) or "none"
    return ("datagrams per UDP send call %s, packets per TUN write %s; counted 1-stream transfer %s Mbit/s: "
            "%d inner segments (%s retransmitted), UdpOutDatagrams %d; sender's UDP calls: %s; receiver's TUN "
            "writes: %s" % (fmt(f.get("udp_per_call")), fmt(f.get("tun_per_write")), fmt(s["mbps"]), s["segs"],
                            s["retr"], s["udp_out"], calls(s["sends"]), calls(s["writes"])))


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
    """The control plane, the relay and two agents; `extra` unreachable peers in the map. `exit_node`: the
    first agent's exit peer; `cpus`: a core for each agent, from its start."""

    def __init__(self, args, work, name, extra, exit_node=None, cpus=(None, None)):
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
            self.a = self._agent(args, NS_A, "alpha", ADDR_A, exit_node, cpus[0])
            self.b = self._agent(args, NS_B, "beta", ADDR_B, None, cpus[1])
        except BaseException:
            self.stop()
            raise

    def _start(self, what, argv, env=None):
        p = Proc(what, argv, os.path.join(self.work, "%s-%s.log" % (self.name, what.replace(" ", "-"))), env)
        self.procs.append(p)
        return p

    def _agent(self, args, ns, host, addr, exit_node, cpu):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUELLMAR_SERVER": "http://" + CONTROL_LISTEN,
               "QUELLMAR_WG_BACKEND": "userspace", "QUELLMAR_HOSTNAME": host, "QUELLMAR_TUN": "1",
               "QUELLMAR_WG_PORT": str(WG_PORT), "QUELLMAR_PUBLIC_IP": addr, "QUELLMAR_RELAY_ADDR": RELAY_LISTEN}
        if exit_node:
            env["QUELLMAR_EXIT_NODE"] = exit_node
        return self._start("agent " + host, in_ns(ns, *pinned(cpu, [args.agent, "up"])), env)

    def wait_handshake(self, timeout):
        line = self.a.wait_for("WireGuard handshake established node=node-b", timeout)
        self.b.wait_for("WireGuard handshake established node=node-a", timeout)
        m = re.search(r"remote=(\S+)", line)
        return m.group(1) if m else "?"

    def tunnel(self):
        return Tunnel("agent", (self.a.pid, self.b.pid), "wintun", "wintun")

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
        more = (lambda: count_syscalls(mesh, args, work, out)) if AGENT_ONLY & wanted else None
        measure_pair(mesh.tunnel(), wanted, args, work, out, more)
    finally:
        mesh.stop()


def run_agent_exit(args, work, out):
    mesh = AgentMesh(args, work, "agent-exit1", 0, exit_node=MESH_B)
    try:
        mesh.wait_handshake(30)
        exit_transfer(args, work, "agent-exit1", "wintun", out)
    finally:
        mesh.stop()


def pinning_plan():
    """A core for each agent and, with 4 cores or more, two others for the iperf3 client and server."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 4:
        return {"agent a": cpus[-1], "agent b": cpus[-2], "iperf3 client": cpus[0], "iperf3 server": cpus[1]}
    return {"agent a": cpus[0], "agent b": cpus[-1], "iperf3 client": None, "iperf3 server": None}


def run_agent_pinned(args, work, out):
    plan = pinning_plan()
    mesh = AgentMesh(args, work, "agent-pinned", 0, cpus=(plan["agent a"], plan["agent b"]))
    try:
        mesh.wait_handshake(30)
        for p, cpu in ((mesh.a, plan["agent a"]), (mesh.b, plan["agent b"])):
            if os.sched_getaffinity(p.pid) != {cpu}:
                raise BenchError("%s runs on cores %s, not on core %d alone" % (p.name, os.sched_getaffinity(p.pid),
                                                                                 cpu))
        iperf = Iperf(work, "agent-pinned", plan["iperf3 server"])
        try:
            pids = (mesh.a.pid, mesh.b.pid)
            c0, t0 = [cpu_seconds(p) for p in pids], time.monotonic()
            r = tcp_transfer(iperf, args.secs, 1, cpu=plan["iperf3 client"])
            busy = [(cpu_seconds(p) - c) * 100 / (time.monotonic() - t0) for p, c in zip(pids, c0)]
        finally:
            iperf.stop()
    finally:
        mesh.stop()
    out["pinned_tcp1"] = r["mbps"]
    where = lambda c: "core %d" % c if c is not None else "any core"
    out["_pinned"] = "agent a on %s (%.0f%% of it), agent b on %s (%.0f%%), iperf3 client on %s, server on %s" % (
        where(plan["agent a"]), busy[0], where(plan["agent b"]), busy[1], where(plan["iperf3 client"]),
        where(plan["iperf3 server"]))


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


def run_map40k(args, work, got):
    """The real peer's ping over the first minute with many unreachable peers, the agent's CPU and RSS,
    then TCP through the exit peer; into `got`, kept when a later step fails."""
    n = args.map40k_peers
    mesh = AgentMesh(args, work, "agent-40k", n, exit_node=MESH_B)
    try:
        t0 = time.monotonic()
        mesh.wait_handshake(180)
        print("   %d peers: handshake %.1f s after the agents started" % (n, time.monotonic() - t0), flush=True)
        pids = (mesh.a.pid, mesh.b.pid)
        count = int(round(args.map_ping_secs / MAP_PING_INTERVAL))
        c0, w0 = [cpu_seconds(p) for p in pids], time.monotonic()
        rtts = ping(NS_A, MESH_B, count, MAP_PING_INTERVAL, wait=10)
        wall = time.monotonic() - w0
        cpu = [(cpu_seconds(p) - c) * 100 / wall for p, c in zip(pids, c0)]
        got.update(ping_40k_median=statistics.median(rtts) if rtts else None, ping_40k_max=max(rtts, default=None),
                   ping_40k_lost=max(0, count - len(rtts)), ping_40k_sent=count, cpu_40k=cpu[0], cpu_40k_b=cpu[1],
                   rss_40k=rss_mb(mesh.a.pid))
        if not rtts:
            raise BenchError("no replies to the agent's ping with %d peers" % n)
        got["exit_40k_mbps"] = exit_transfer(args, work, "agent-40k", "wintun", {})
    finally:
        mesh.stop()


def log_time(line):
    """Seconds since the epoch of an agent log line's timestamp (2026-01-02T03:04:05.123456Z ...)."""
    try:
        stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    except (ValueError, IndexError):
        return None
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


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
        rss = rss_mb(mesh.a.pid)
        applied = [log_time(l) for l in mesh.a.poll_lines() if " snapshot applied " in l or " delta applied " in l]
        applied = [t for t in applied if t is not None]
        took, stats = mesh.interrupt(mesh.a)
        return took, stats, rss, (max(applied) - mesh.a.started) if applied else None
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
        self.public = {side: k[1] for side, k in keys.items()}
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

    def exit_transfer(self, args, work, out):
        """The first device's peer as the exit: every address allowed."""
        sh(*in_ns(NS_A, "wg", "set", WG_A, "peer", self.public["b"], "allowed-ips", "0.0.0.0/0"))
        exit_transfer(args, work, "wireguard-go-exit", WG_A, out)

    def tunnel(self):
        return Tunnel("wireguard-go", self.pids, WG_A, WG_B)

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
        more = (lambda: wg.exit_transfer(args, work, out)) if "exit_tcp1" in wanted else None
        measure_pair(wg.tunnel(), wanted - AGENT_ONLY, args, work, out, more)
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

# The per-implementation line of a repetition.
IMPL_NAMES = ["tcp1", "retr1", "tcp4", "retr4", "cpu_per_gbit", "ping_idle", "ping_load", "idle_cpu", "rss1",
              "rss1000", "udp_clean", "udp_best", "exit_tcp1"]
UNITS = {"tcp1": "Mbit/s", "tcp4": "Mbit/s", "cpu_per_gbit": "s/Gbit", "ping_idle": "ms", "ping_load": "ms",
         "idle_cpu": "ms", "rss1": "MiB", "rss1000": "MiB", "udp_clean": "Mbit/s", "udp_best": "Mbit/s",
         "exit_tcp1": "Mbit/s"}
# The agent's figure behind each ratio to the bare veth.
BARE_OF = {"tcp1_bare": "tcp1", "tcp4_bare": "tcp4", "pinned_bare": "pinned_tcp1", "exit_bare": "exit_tcp1"}
MAP40K = {"ping_40k", "cpu_40k", "exit_40k", "rss_40k"}
MAP100K = {"exit_map", "applied_100k", "rss_100k"}


def fmt(v):
    if v is None:
        return "n/a"
    if isinstance(v, int):
        return "%d" % v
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
    bare, absolute = {}, {}

    def attempt(label, fn):
        try:
            return fn()
        except (BenchError, OSError) as e:  # OSError: a tunnel process gone from /proc
            failures.append("rep %d, %s: %s" % (rep, label, e))
            print("   FAILED %s: %s" % (label, e), flush=True)
            return None

    if set(BARE_RATIOS) & wanted:
        v = attempt("bare veth", lambda: run_bare(args, work))
        if v is not None:
            bare["tcp1"] = v
    agent_first = rep % 2 == 1
    order = ["agent", "wireguard-go"] if agent_first else ["wireguard-go", "agent"]
    pair_wanted = PAIR_FIGURES & wanted
    for impl in order:
        out = figures[impl]
        if impl == "agent":
            if pair_wanted:
                attempt("agent pair", lambda: run_agent_pair(args, work, pair_wanted, info, out))
            if "exit_tcp1" in wanted:
                attempt("agent through the exit peer", lambda: run_agent_exit(args, work, out))
            if "pinned_bare" in wanted:
                attempt("agent pinned to one core per end", lambda: run_agent_pinned(args, work, out))
        elif pair_wanted - AGENT_ONLY or "exit_tcp1" in wanted:
            attempt("wireguard-go pair", lambda: run_wg_pair(args, work, wanted & (PAIR_FIGURES | {"exit_tcp1"}), out))
        if "rss1000" in wanted:
            v = attempt(impl + " with 1,000 peers", (lambda: run_agent_rss1000(args, work)) if impl == "agent"
                        else (lambda: run_wg_rss1000(args, work)))
            if v is not None:
                figures[impl]["rss1000"] = v
    if rep > args.map_reps:
        return figures, bare, absolute
    if "ping_map" in wanted:
        got = attempt("ping with %d peers" % args.ping_map_peers, lambda: run_ping_map(args, work))
        if got:
            absolute["ping_map"], absolute["ping_map_replies"] = got
    if MAP40K & wanted:
        got = {}
        attempt("%d peers" % args.map40k_peers, lambda: run_map40k(args, work, got))
        absolute.update(got)
        if "exit_40k_mbps" in got:
            absolute["exit_40k"] = ratio(got["exit_40k_mbps"], figures["agent"].get("exit_tcp1"))
    if MAP100K & wanted:
        got = attempt("exit with %d peers" % args.exit_map_peers, lambda: run_exit_map(args, work))
        if got:
            absolute["exit_map"], absolute["exit_map_stats"], absolute["rss_100k"], absolute["applied_100k"] = got
    return figures, bare, absolute


def rep_ratios(figures, bare, wanted):
    a, w = figures["agent"], figures["wireguard-go"]
    ratios = {n: ratio(a.get(n), w.get(n)) for n in PAIR_RATIOS if n in wanted}
    ratios.update({n: ratio(a.get(BARE_OF[n]), bare.get("tcp1")) for n in BARE_RATIOS if n in wanted})
    return ratios


def impl_part(f, n):
    if n in ("retr1", "retr4"):
        count = f.get("_" + n)
        return "%s %s%%%s" % (n, fmt(f.get(n)), " (%s of %s segments)" % count if count else "")
    part = "%s %s %s" % (n, fmt(f.get(n)), UNITS[n])
    if n == "exit_tcp1" and f.get("exit_retr") is not None:
        part += " (%s%% retransmitted)" % fmt(f["exit_retr"])
    return part


def print_rep(figures, bare, absolute, ratios, wanted, args):
    a = figures["agent"]
    names = [n for n in IMPL_NAMES if n in wanted]
    for impl in ("agent", "wireguard-go") if names else ():
        f = figures[impl]
        parts = [impl_part(f, n) for n in names]
        if "_hwm" in f:
            parts.append("(peak rss %s MiB)" % fmt(f["_hwm"]))
        print("   %-13s %s" % (impl, "  ".join(parts)))
    ratio_names = [n for n in PAIR_RATIOS if n in wanted]
    if ratio_names:
        print("   %-13s %s" % ("ratio", "  ".join("%s=%s" % (n, fmt_ratio(ratios.get(n))) for n in ratio_names)))
    bare_names = [n for n in BARE_RATIOS if n in wanted]
    if bare_names:
        print("   %-13s tcp1 %s Mbit/s, both ends at MTU %d" % ("bare veth", fmt(bare.get("tcp1")), MTU))
        if "pinned_bare" in wanted:
            print("   %-13s tcp1 %s Mbit/s; %s" % ("agent pinned", fmt(a.get("pinned_tcp1")),
                                                   a.get("_pinned", "not measured")))
        print("   %-13s %s" % ("agent / bare", "  ".join("%s=%s" % (n, fmt_ratio(ratios.get(n))) for n in bare_names)))
    if AGENT_ONLY & wanted:
        print("   %-13s %s" % ("agent calls", describe_syscalls(a)))
    if "ping_map" in wanted and "ping_map_replies" in absolute:
        print("   %-13s median %s ms over %s of 20 replies" % (
            "ping %s peers" % map_label(args.ping_map_peers), fmt(absolute.get("ping_map")),
            absolute.get("ping_map_replies", 0)))
    if MAP40K & wanted and "ping_40k_sent" in absolute:
        print("   %-13s ping median %s ms, max %s ms, %d of %d lost; agent CPU %s%% of a core (the other agent %s%%); "
              "rss %s MB; exit tcp1 %s Mbit/s = %s of one peer's" % (
                  "%s peers" % map_label(args.map40k_peers), fmt(absolute.get("ping_40k_median")),
                  fmt(absolute.get("ping_40k_max")), absolute["ping_40k_lost"], absolute["ping_40k_sent"],
                  fmt(absolute.get("cpu_40k")), fmt(absolute.get("cpu_40k_b")), fmt(absolute.get("rss_40k")),
                  fmt(absolute.get("exit_40k_mbps")), fmt_ratio(absolute.get("exit_40k"))))
    if MAP100K & wanted and "exit_map_stats" in absolute:
        took = absolute.get("exit_map")
        print("   %-13s %s after SIGINT, stats line %s; map applied %s s after the start; rss %s MB" % (
            "exit %s peers" % map_label(args.exit_map_peers),
            "%.2f s" % took if took is not None else "no exit within %.0f s" % AGENT_EXIT_LIMIT,
            "printed" if absolute["exit_map_stats"] else "NOT printed", fmt(absolute.get("applied_100k")),
            fmt(absolute.get("rss_100k"))))
    sys.stdout.flush()


def spread(values):
    vs = [v for v in values if v is not None]
    if not vs:
        return None, None, None
    return min(vs), statistics.median(vs), max(vs)


def map_label(n):
    return "%dk" % (n // 1000) if n % 1000 == 0 else str(n)


def summary_row(key, higher, values, target, detail, form=fmt):
    lo, med, hi = spread(values)
    print("   %-19s %-7s %7s %7s %7s   %-9s %s" % (key, "higher" if higher else "lower", form(lo), form(med), form(hi),
                                                   target, detail))
    return med


def print_summary(reps, wanted, args, info, loads, failures):
    print("== summary over %d repetition(s)" % len(reps))
    if info:
        print("   agent: path %s, TUN MTU %s" % (info.get("agent_path", "?"), info.get("agent_mtu", "?")))
    print("   load average (1 min) during the run: min %.2f, max %.2f" % (
        min(l[0] for l in loads), max(l[0] for l in loads)))
    print("   %-19s %-7s %7s %7s %7s   %-9s %s" % ("figure", "better", "min", "median", "max", "target",
                                                   "agent median / reference median"))
    agent = lambda n: [r[0]["agent"].get(n) for r in reps]
    wg = lambda n: [r[0]["wireguard-go"].get(n) for r in reps]
    medians = {}
    for n in RATIOS:
        if n not in wanted:
            continue
        if n in BARE_OF:
            detail = "%s / %s Mbit/s, agent / bare veth" % (fmt(spread(agent(BARE_OF[n]))[1]),
                                                           fmt(spread([r[3].get("tcp1") for r in reps])[1]))
        else:
            detail = "%s / %s %s, agent / wireguard-go" % (fmt(spread(agent(n))[1]), fmt(spread(wg(n))[1]), UNITS[n])
        medians[n] = summary_row(n, n in HIGHER_IS_BETTER, [r[2].get(n) for r in reps], TARGETS[n], detail,
                                 fmt_ratio)
    agent_line = []
    absolute_rows = [
        ("udp_clean", "udp_clean_mbit", True, ">= 1000",
         "Mbit/s: agent, under 1% loss at every offered rate up to and including 1000 Mbit/s"),
        ("udp_best", "udp_best_mbit", True, "none", "Mbit/s received: agent (its target is the ratio)"),
        ("retr1", "retr1_pct", False, "<= 0.5", "% of segments sent retransmitted: agent"),
        ("retr4", "retr4_pct", False, "<= 0.5", "% of segments sent retransmitted: agent"),
        ("udp_per_call", "udp_per_call", True, "none", "datagrams per UDP send call, sending agent"),
        ("tun_per_write", "tun_per_write", True, "~51", "packets per TUN write, receiving agent (the issue: near "
                                                        "the 64 KiB limit, about 51 packets of 1280 bytes)")]
    for n, key, higher, target, detail in absolute_rows:
        if n not in wanted:
            continue
        if n not in AGENT_ONLY:
            detail += "; wireguard-go median %s" % fmt(spread(wg(n))[1])
        agent_line.append("%s=%s" % (key, fmt(summary_row(key, higher, agent(n), target, detail))))
    na = [r[0]["agent"]["_syscalls_na"] for r in reps if "_syscalls_na" in r[0]["agent"]]
    if na and AGENT_ONLY & wanted:
        print("   system-call figures n/a: %s" % na[0])

    maps = [r[1] for r in reps]
    map_line = []
    if "ping_map" in wanted:
        key = "ping_%s_ms" % map_label(args.ping_map_peers)
        med = summary_row(key, False, [m.get("ping_map") for m in maps], TARGETS["ping_map"], "ms, absolute")
        map_line.append("%s=%s" % (key, fmt(med)))
    label = map_label(args.exit_map_peers)
    if "exit_map" in wanted:
        exits = [m for m in maps if "exit_map_stats" in m]
        times = [e["exit_map"] if e["exit_map"] is not None else float("inf") for e in exits]
        key = "exit_%s_s" % label
        med = summary_row(key, False, times, TARGETS["exit_map"],
                          "s, absolute (inf: no exit within %.0f s); the stats line printed in %d of %d" % (
                              AGENT_EXIT_LIMIT, sum(1 for e in exits if e["exit_map_stats"]), len(exits)))
        map_line.append("%s=%s" % (key, fmt(med)))
        map_line.append("exit_stats_line=%d/%d" % (sum(1 for e in exits if e["exit_map_stats"]), len(exits)))
    label40 = map_label(args.map40k_peers)
    map_rows = [
        ("applied_100k", "applied_%s_s" % label, "applied_100k", "<= 5 s",
         "s from the start to the last map message applied, absolute"),
        ("rss_100k", "rss_%s_mb" % label, "rss_100k", "<= 150 MB", "MB, absolute (1.5 KB per peer)"),
        ("ping_40k", "ping_%s_median_ms" % label40, "ping_40k_median", "<= 2 ms", "ms, real peer, first minute"),
        ("ping_40k", "ping_%s_max_ms" % label40, "ping_40k_max", "<= 50 ms", "ms, real peer, first minute"),
        ("ping_40k", "ping_%s_lost" % label40, "ping_40k_lost", "0", "echo requests lost of %d" % (
            int(round(args.map_ping_secs / MAP_PING_INTERVAL)))),
        ("cpu_40k", "cpu_%s_pct" % label40, "cpu_40k", "none", "% of a core over that minute, the pinging agent"),
        ("exit_40k", "exit_tcp_%s_ratio" % label40, "exit_40k", ">= 0.9",
         "exit tcp1 with %s peers / with one peer; %s Mbit/s" % (
             label40, fmt(spread([m.get("exit_40k_mbps") for m in maps])[1]))),
        ("rss_40k", "rss_%s_mb" % label40, "rss_40k", "none", "MB, after the ping minute")]
    for n, key, field, target, detail in map_rows:
        if n not in wanted:
            continue
        form = fmt_ratio if n == "exit_40k" else fmt
        med = summary_row(key, n == "exit_40k", [m.get(field) for m in maps], target, detail, form)
        map_line.append("%s=%s" % (key, form(med)))
    for f in failures:
        print("FAILED: " + f.splitlines()[0])
    if map_line:
        print("large maps: " + " ".join(map_line))
    if agent_line:
        print("agent: " + " ".join(agent_line))
    print("ratios: " + " ".join("%s=%s" % (n, fmt_ratio(medians[n])) for n in RATIOS if n in medians), flush=True)


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Tunnel benchmark against wireguard-go (root only).")
    ap.add_argument("--agent", default=os.path.join(ROOT, "build", "bin", "quellmar-agent"))
    ap.add_argument("--wireguard-go", default=shutil.which("wireguard-go") or "wireguard-go")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--map-reps", type=int, help="repetitions with the large maps (default 3, at most --reps)")
    ap.add_argument("--secs", type=int, help="iperf3 TCP duration (default 10)")
    ap.add_argument("--idle-secs", type=float, help="idle-CPU window (default 60)")
    ap.add_argument("--only", help="comma-separated figures: %s; or groups: %s" % (",".join(FIGURES),
                                                                                   ",".join(GROUPS)))
    ap.add_argument("--smoke", action="store_true", help="1 repetition, 2 s, maps of 1,000 peers, 5 s idle")
    args = ap.parse_args(argv)
    args.reps = args.reps or (1 if args.smoke else 5)
    args.secs = args.secs or (2 if args.smoke else 10)
    args.idle_secs = args.idle_secs or (5.0 if args.smoke else 60.0)
    args.ping_count = 10 if args.smoke else 20
    args.ping_map_peers = 1000 if args.smoke else 10000
    args.exit_map_peers = 1000 if args.smoke else 100000
    args.map40k_peers = 2000 if args.smoke else 40000  # not 1,000: its figures' names must differ from the others
    args.map_ping_secs = 3.0 if args.smoke else 60.0
    args.udp_rates = [100, 1000] if args.smoke else UDP_RATES
    args.udp_secs = 1 if args.smoke else 3
    if args.map_reps is None:
        args.map_reps = 3
    args.map_reps = min(args.map_reps, args.reps)
    args.wanted = set(FIGURES)
    if args.only:
        names = {x.strip() for x in args.only.split(",") if x.strip()}
        unknown = names - set(FIGURES) - set(GROUPS)
        if unknown or not names:
            ap.error("unknown figure(s) %s; choose from %s, or the groups %s" % (
                ",".join(sorted(unknown)), ",".join(FIGURES), ",".join(GROUPS)))
        args.wanted = set()
        for n in names:
            args.wanted |= set(GROUPS.get(n, [n]))
        for n in list(args.wanted):
            args.wanted |= IMPLIED.get(n, set())
    if args.reps < 1 or args.secs < 1 or args.idle_secs <= 0 or args.map_reps < 0:
        ap.error("--reps, --secs and --idle-secs must be positive, --map-reps not negative")
    return args


def main(argv):
    args = parse_args(argv)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun for network namespaces and TUN devices")
        return 77
    for tool in ("ip", "iperf3", "ping", "wg", "nstat", "ss", "tc", "taskset", args.wireguard_go):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            return 77
    if not os.access(args.agent, os.X_OK):
        print("error: no agent binary at %s (build the quellmar-agent target or pass --agent)" % args.agent)
        return 2
    args.agent = os.path.abspath(args.agent)
    wanted = args.wanted
    args.tracepoints = tracepoint_prefix() if AGENT_ONLY & wanted else (None, "not wanted")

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
        print("   two namespaces over veth, tunnel MTU %d, iperf3 -t %d, %d repetition(s), large maps in %d, idle "
              "window %.0f s" % (MTU, args.secs, args.reps, args.map_reps, args.idle_secs))
        if {"udp_clean", "udp_best"} & wanted:
            print("   inner UDP: iperf3 -u -l %d -w %s -t %d at %s Mbit/s, stopping after the first rate that loses "
                  "%.0f%% or more" % (UDP_LEN, UDP_WINDOW, args.udp_secs, ", ".join(map(str, args.udp_rates)),
                                      UDP_STOP_LOSS))
        print("   ratio = agent / wireguard-go; load average at start %s (%d cores)" % (
            " ".join("%.2f" % x for x in loads[0]), os.cpu_count()), flush=True)
        for rep in range(1, args.reps + 1):
            print("== repetition %d/%d (%s first; load %s)" % (
                rep, args.reps, "agent" if rep % 2 else "wireguard-go", " ".join("%.2f" % x for x in loadavg())),
                flush=True)
            figures, bare, absolute = one_rep(args, work, wanted, rep, info, failures)
            ratios = rep_ratios(figures, bare, wanted)
            print_rep(figures, bare, absolute, ratios, wanted, args)
            reps.append((figures, absolute, ratios, bare))
            loads.append(loadavg())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        return 130
    finally:
        for p in list(Proc.live):
            p.stop(signal.SIGKILL if p.name.startswith("ping") else signal.SIGTERM)
        remove_network()
        shutil.rmtree(work, ignore_errors=True)

    print_summary(reps, wanted, args, info, loads, failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
