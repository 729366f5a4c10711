#!/usr/bin/python3
"""The Windows agent (quellmar-agent.exe) under Wine, against the host's fixtures on 127.0.0.1.

Usage: test_windows_agent.py AGENT_EXE OS_MESSAGE_EXE [LINUX_AGENT]

OS_MESSAGE_EXE prints the system's message for a Windows error code as the agent words it, so the
expected texts are the system's own (Wine's message table differs from Windows'). The data-plane
tests pair the Windows agent with LINUX_AGENT and are skipped without it. Wine is taken from
$QUELLMAR_WINE (default: wine on PATH), its prefix from $WINEPREFIX.
"""

import json
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, os.path.join(HERE, "..", "session"))
from test_session import ControlPlane, free_port, peer, strip, version  # noqa: E402

WINE = os.environ.get("QUELLMAR_WINE", "wine")
AGENT = OS_MESSAGE = LINUX_AGENT = None

USAGE = ("quellmar \u2014 auto-mesh VPN agent\n"
         "\n"
         "usage:\n"
         "  quellmar up        connect this device and maintain the mesh\n"
         "  quellmar status    show peers, mesh IPs, and connection state\n"
         "  quellmar down      disconnect the running daemon\n")
TUN_WARNING = " WARN quellmar_agent::agent: tun attach failed \u2014 run with sudo (QUELLMAR_TUN=1) error="


def wine_env(**extra):
    # Wine reads the command line and the environment in the locale's encoding.
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    for name in ("HOME", "WINEPREFIX", "WINEDEBUG"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


def os_message(code):
    out = subprocess.run([WINE, OS_MESSAGE, str(code)], env=wine_env(), capture_output=True, check=True, timeout=60)
    return out.stdout.decode().rstrip("\n")


# Wine's own complaint when a process ends while its other threads still talk to the Wine server
# (the unknown-command path ends the process at once, its runtime's threads still running).
WINE_EXIT_NOISE = re.compile(rb"^wine client error:[0-9a-f]+: [^\n]*(\n|$)", re.M)


def run_exe(args, env, timeout=60):
    """Runs the agent to its end; standard output and error as bytes."""
    p = subprocess.run([WINE, AGENT, *args], env=env, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, WINE_EXIT_NOISE.sub(b"", p.stderr)


class Agent:
    """A running program (a Windows or Linux agent, a fixture) whose output lines are collected as
    they come."""

    def __init__(self, argv, env, cwd=None):
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        self.lines = []
        self.ended = False  # standard output has reached its end: no more lines
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.p.stdout.readline, ""):
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_for(self, text, timeout=30):
        deadline = time.time() + timeout
        with self.cond:
            while not any(text in l for l in self.lines):
                left = deadline - time.time()
                if left <= 0 or self.ended:
                    raise AssertionError("no %r in:\n%s" % (text, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def interrupt(self, timeout=20):
        """Ctrl+C: SIGINT, which Wine turns into the console's CTRL_C_EVENT for a Windows program."""
        self.p.send_signal(signal.SIGINT)
        self.p.wait(timeout)
        self.reader.join(5)
        return self.p.returncode

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.p.stdout.close()
        self.p.stderr.close()

    def log(self):
        return strip("\n".join(self.lines))


class WindowsAgentTest(unittest.TestCase):
    def control_plane(self, script):
        cp = ControlPlane(script)
        self.addCleanup(cp.close)
        return cp

    def start(self, env, args=("up",)):
        a = Agent([WINE, AGENT, *args], env)
        self.addCleanup(a.stop)
        return a

    def test_command_line_texts_and_statuses(self):
        closed = "http://127.0.0.1:%d" % free_port()
        unknown = lambda word: (b"", ("quellmar: unknown command '%s'\n\n" % word + USAGE).encode(), 2)
        cases = [
            (["help"], (b"", USAGE.encode(), 0)),
            (["-h"], (b"", USAGE.encode(), 0)),
            (["--help", "extra"], (b"", USAGE.encode(), 0)),
            (["status"], (b"quellmar: `status` is not available on Windows (the app manages the connection).\n", b"",
                          0)),
            (["down"], ("quellmar: `down` is not available on Windows \u2014 close the connection from the app.\n"
                        .encode(), b"", 0)),
            (["UP"], unknown("UP")),
            (["Help"], unknown("Help")),
            (["stop"], unknown("stop")),
            ([""], unknown("")),
            # Outside the ANSI code page: read from the UTF-16 command line, echoed as UTF-8.
            (["\u00fcp\u2014"], unknown("\u00fcp\u2014")),
        ]
        for args, (want_out, want_err, want_status) in cases:
            with self.subTest(args=args):
                status, out, err = run_exe(args, wine_env(QUELLMAR_SERVER=closed))
                # Bytes exactly: line feeds stay line feeds (no CR LF), the dash stays UTF-8.
                self.assertEqual((out, err, status), (want_out, want_err, want_status))
        # Set to the empty text is not unset: the empty URL is used and fails (no default URL).
        self.assertEqual(run_exe(["up"], wine_env(QUELLMAR_SERVER="")),
                         (1, b"", b"Error: invalid URI\n\nCaused by:\n    empty string\n"))
        for args in ([], ["up"], ["up", "extra"]):
            with self.subTest(args=args):
                status, out, err = run_exe(args, wine_env(QUELLMAR_SERVER=closed))
                self.assertEqual((status, out), (1, b""))
                self.assertTrue(err.startswith(b"Error: transport error\n\nCaused by:\n    0: tcp connect error\n"),
                                err)

    def test_registration_and_logging_only_session(self):
        cp = self.control_plane({"stream": {"actions": [
            {"wait_requests": 1},
            {"send": {"snapshot": {"version": version(5, 9), "selfMeshIp": "100.64.0.2",
                                   "peers": [peer("n-b", "beta", "100.64.0.3"), peer("n-c", "gamma", "100.64.0.4")]}}},
            {"send": {"delta": {"version": version(5, 10),
                                "changes": [{"op": "PEER_CHANGE_OP_REMOVE", "nodeId": "n-c"}]}}},
            {"sleep": 0.3}, {"end": "ok"}]}})
        status, out, err = run_exe(["up"], wine_env(QUELLMAR_SERVER=cp.url, QUELLMAR_HOSTNAME="win-client",
                                                    QUELLMAR_JOIN_CODE="join-1", QUELLMAR_TUN="1"))
        self.assertEqual((status, err), (0, b""))
        self.assertNotIn(b"\r", out)
        self.assertNotIn(b"\x1b", out, "no colours on a pipe")
        lines = strip(out.decode())
        snapshot_peers = sorted(lines[3:5])
        self.assertEqual(lines[:3] + snapshot_peers + lines[5:], [
            " INFO quellmar_agent::agent: registered node_id=node-1 mesh_ip=100.64.0.2 home_region=eu-west "
            "edge=edge.example.net:443",
            " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 5, version: 9 })",
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2 peers=2",
            " INFO quellmar_agent::wireguard:   peer host=beta ip=100.64.0.3",
            " INFO quellmar_agent::wireguard:   peer host=gamma ip=100.64.0.4",
            " INFO quellmar_agent::agent: delta applied version=Some(Version { lease_epoch: 5, version: 10 })",
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2 peers=1",
            " INFO quellmar_agent::wireguard:   peer host=beta ip=100.64.0.3",
            " INFO quellmar_agent::agent: mapstream closed",
            " INFO quellmar_agent::agent: mapstream closed; shutting down",
            " INFO quellmar_agent::agent: final map self_ip=100.64.0.2 peers=1",
            " INFO quellmar_agent::agent:   final peer node=n-b host=beta ip=100.64.0.3",
        ])
        reqs = [r for r in cp.requests() if r["event"] == "request"]
        self.assertEqual([r["method"] for r in reqs], ["Begin", "Complete", "Stream"])
        complete = reqs[1]["request"]
        self.assertEqual((complete["hostname"], complete["os"], complete["join_code"]), ("win-client", "windows",
                                                                                         "join-1"))
        self.assertTrue(reqs[1]["signature_valid"])
        self.assertEqual(reqs[2]["request"], {"hello": {"auth_token": "token-1"}})

    def test_colours_exactly_on_a_console(self):
        cp = self.control_plane({"stream": {"actions": [{"wait_requests": 1}, {"end": "ok"}]}})
        # Standard output on a terminal: Wine gives the program a console there.
        master, slave = pty.openpty()
        p = subprocess.Popen([WINE, AGENT, "up"], env=wine_env(QUELLMAR_SERVER=cp.url), stdin=slave, stdout=slave,
                             stderr=subprocess.PIPE)
        os.close(slave)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        out = b""
        deadline = time.time() + 30
        while time.time() < deadline and b"final map" not in out:
            try:
                out += os.read(master, 65536)
            except OSError:
                break
        p.wait(30)
        p.stderr.close()
        os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"\x1b[32m INFO\x1b[0m", out)

    def test_interrupt_during_the_run_loop_and_before_it(self):
        cp = self.control_plane({"stream": {"actions": [
            {"wait_requests": 1},
            {"send": {"snapshot": {"version": version(1, 1), "selfMeshIp": "100.64.0.9",
                                   "peers": [peer("n-b", "beta", "100.64.0.3")]}}},
            {"hold": True}]}})
        a = self.start(wine_env(QUELLMAR_SERVER=cp.url))
        a.wait_for("peer host=beta")
        time.sleep(0.5)  # the consumer may log before the run loop listens
        self.assertEqual(a.interrupt(), 0, a.p.stderr.read())
        self.assertEqual(a.log()[-3:], [
            " INFO quellmar_agent::agent: interrupted; shutting down",
            " INFO quellmar_agent::agent: final map self_ip=100.64.0.9 peers=1",
            " INFO quellmar_agent::agent:   final peer node=n-b host=beta ip=100.64.0.3",
        ])

        # Before the run loop nothing takes Ctrl+C: the default handling ends the process at once.
        cp2 = self.control_plane({"complete": {"delay": 5}})
        b = self.start(wine_env(QUELLMAR_SERVER=cp2.url))
        deadline = time.time() + 30
        while not any(r.get("method") == "Complete" for r in cp2.requests()) and time.time() < deadline:
            time.sleep(0.05)
        started = time.time()
        b.interrupt(timeout=3)
        self.assertLess(time.time() - started, 3)
        self.assertEqual((b.lines, b.p.stderr.read()), ([], ""))

    def test_port_in_use_ends_the_start_up_with_the_system_text(self):
        cp = self.control_plane({"stream": {"actions": [{"hold": True}]}})
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        taken.bind(("0.0.0.0", 0))
        self.addCleanup(taken.close)
        status, out, err = run_exe(["up"], wine_env(QUELLMAR_SERVER=cp.url, QUELLMAR_WG_BACKEND="userspace",
                                                    QUELLMAR_WG_PORT=str(taken.getsockname()[1])))
        self.assertEqual((status, err.decode()), (1, "Error: %s\n" % os_message(10048)))
        self.assertEqual(len(strip(out.decode())), 1)  # "registered"

    def test_tun_attach_warning_without_wintun_and_the_run_goes_on(self):
        cp = self.control_plane({"stream": {"actions": [{"wait_requests": 2}, {"end": "ok"}]}})
        wg_port = free_port("udp")
        status, out, err = run_exe(["up"], wine_env(QUELLMAR_SERVER=cp.url, QUELLMAR_WG_BACKEND="userspace",
                                                    QUELLMAR_TUN="1", QUELLMAR_WG_PORT=str(wg_port)))
        self.assertEqual((status, err), (0, b""))
        lines = strip(out.decode())
        self.assertEqual(lines[1:4], [
            " INFO quellmar_agent::agent: WireGuard data plane bound (userspace) local=0.0.0.0:%d srflx=None" % wg_port,
            TUN_WARNING + "cannot load wintun.dll: " + os_message(126),
            " INFO quellmar_agent::agent: mapstream closed",
        ])
        self.assertEqual(lines[-1], " INFO quellmar_agent::agent: final map self_ip= peers=0")

    def test_oversize_datagram_is_one_receive_error_and_the_loop_goes_on(self):
        cp = self.control_plane({"stream": {"actions": [{"hold": True}]}})
        wg_port = free_port("udp")
        a = self.start(wine_env(QUELLMAR_SERVER=cp.url, QUELLMAR_WG_BACKEND="userspace",
                                QUELLMAR_WG_PORT=str(wg_port)))
        a.wait_for("WireGuard data plane bound")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for size in (2049, 2048, 3000, 0):
                s.sendto(bytes(size), ("127.0.0.1", wg_port))
                time.sleep(0.2)
        time.sleep(0.5)
        self.assertEqual(a.interrupt(), 0)
        # Winsock fails the receive of a datagram longer than the 2048-byte buffer (WSAEMSGSIZE);
        # the datagrams that fit are handled (dropped: no peer sent them).
        message = os_message(10040)[:-len(" (os error 10040)")]
        errors = [l for l in a.log() if "udp recv error" in l]
        self.assertEqual(errors, [" WARN quellmar_agent::dataplane: udp recv error error=" + message] * 2)
        self.assertIn(" INFO quellmar_agent::agent: interrupted; shutting down", a.log())

    def mesh(self):
        d = tempfile.TemporaryDirectory(prefix="qm-win-mesh-")
        self.addCleanup(d.cleanup)
        cfg, state = os.path.join(d.name, "config.json"), os.path.join(d.name, "state.json")
        with open(cfg, "w") as f:
            json.dump({"nodes": {"alpha": {"node_id": "node-a", "mesh_ip": "100.64.0.1"},
                                 "beta": {"node_id": "node-b", "mesh_ip": "100.64.0.2"}}}, f)
        port = free_port()
        cp = Agent(["/usr/bin/python3", os.path.join(FIXTURES, "mesh_control.py"), "--config", cfg, "--listen",
                    "127.0.0.1:%d" % port, "--state", state, "--max-seconds", "120"], None)
        self.addCleanup(cp.stop)
        cp.wait_for("ready")
        relay_port = free_port("udp")
        relay = Agent(["/usr/bin/python3", os.path.join(FIXTURES, "relay.py"), "--listen",
                       "127.0.0.1:%d" % relay_port], None)
        self.addCleanup(relay.stop)
        relay.wait_for("ready")
        return "http://127.0.0.1:%d" % port, "127.0.0.1:%d" % relay_port

    def pair(self, direct):
        """The Windows agent as alpha (node-a, which initiates), the Linux agent as beta."""
        if not LINUX_AGENT:
            self.skipTest("no Linux agent given to pair the Windows agent with")
        server, relay = self.mesh()
        ports = {"alpha": free_port("udp"), "beta": free_port("udp")}
        agents = {}
        for host, argv in (("alpha", [WINE, AGENT, "up"]), ("beta", [LINUX_AGENT, "up"])):
            env = wine_env(QUELLMAR_SERVER=server, QUELLMAR_WG_BACKEND="userspace", QUELLMAR_HOSTNAME=host,
                           QUELLMAR_WG_PORT=str(ports[host]))
            # One path only: the host endpoint on loopback, or the relay.
            if direct:
                env["QUELLMAR_PUBLIC_IP"] = "127.0.0.1"
            else:
                env["QUELLMAR_RELAY_ADDR"] = relay
            agents[host] = Agent(argv, env)
            self.addCleanup(agents[host].stop)
        for a in agents.values():
            a.wait_for("WireGuard handshake established node=")
        for host, a in agents.items():
            self.assertEqual(a.interrupt(), 0, "\n".join(a.lines))
            stats = [l for l in a.log() if "WireGuard data plane stats" in l]
            self.assertEqual(len(stats), 1, "\n".join(a.lines))
            self.assertRegex(stats[0], r" handshakes_done=1 encrypted=[1-9]\d* decrypted=0$")
            self.assertTrue(a.log()[-3].startswith(" INFO quellmar_agent::agent: final map self_ip=100.64.0."))
        return agents, ports, relay

    def test_data_plane_handshake_with_a_linux_agent_directly(self):
        agents, ports, _ = self.pair(direct=True)
        alpha, beta = agents["alpha"].log(), agents["beta"].log()
        self.assertIn(" INFO quellmar_agent::dataplane: sent WireGuard handshake initiation to candidates node=node-b",
                      alpha)
        self.assertIn(" INFO quellmar_agent::dataplane: WireGuard handshake established node=node-b "
                      "remote=Some(Direct(127.0.0.1:%d))" % ports["beta"], alpha)
        self.assertIn(" INFO quellmar_agent::dataplane: WireGuard handshake established node=node-a "
                      "remote=Some(Direct(127.0.0.1:%d))" % ports["alpha"], beta)

    def test_data_plane_handshake_with_a_linux_agent_through_the_relay(self):
        agents, _, relay = self.pair(direct=False)
        self.assertIn(" INFO quellmar_agent::dataplane: registered with relay relay=" + relay, agents["alpha"].log())
        for host, other in (("alpha", "node-b"), ("beta", "node-a")):
            self.assertIn(" INFO quellmar_agent::dataplane: WireGuard handshake established node=%s "
                          "remote=Some(Relay(%s))" % (other, relay), agents[host].log())


if __name__ == "__main__":
    AGENT, OS_MESSAGE = sys.argv[1], sys.argv[2]
    LINUX_AGENT = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
    del sys.argv[1:4]
    unittest.main(verbosity=2)
