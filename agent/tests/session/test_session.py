#!/usr/bin/python3
"""End-to-end runs of the real quellmar-agent binary against the grpcio control-plane fixture.

Usage: test_session.py AGENT_BINARY
Each test starts the fixture with its own script, runs the agent with a clean environment and
checks the exact log lines (timestamps matched by pattern), standard error and the exit status.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "control_plane.py")
AGENT = None

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$")
KEY_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="


def version(epoch, v):
    return {"leaseEpoch": str(epoch), "version": str(v)}


def peer(node_id, host, ip):
    return {"nodeId": node_id, "hostname": host, "meshIp": ip, "wgPublicKey": KEY_A,
            "endpoints": [{"kind": "ENDPOINT_KIND_HOST", "addr": "192.0.2.1:51820", "priority": 100}]}


class ControlPlane:
    def __init__(self, script):
        self.dir = tempfile.TemporaryDirectory(prefix="qm-session-")
        path = lambda n: os.path.join(self.dir.name, n)
        with open(path("script.json"), "w") as f:
            json.dump(script, f)
        self.log_path = path("requests.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FIXTURE, "--script", path("script.json"), "--ready-file", path("ready.json"),
             "--log", self.log_path, "--max-seconds", "120"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while not os.path.exists(path("ready.json")) or os.path.getsize(path("ready.json")) == 0:
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("fixture did not start: " + self.proc.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
        time.sleep(0.05)
        with open(path("ready.json")) as f:
            self.port = json.load(f)["port"]
        self.url = "http://127.0.0.1:%d" % self.port

    def requests(self):
        with open(self.log_path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.dir.cleanup()


def agent_env(url, **extra):
    env = {"PATH": "/usr/bin:/bin", "QUELLMAR_SERVER": url}
    env.update(extra)
    return env


def strip(stdout):
    out = []
    for line in stdout.splitlines():
        m = LINE.match(line)
        if not m:
            raise AssertionError("line without the log layout: %r" % line)
        out.append(m.group(1))
    return out


class SessionTest(unittest.TestCase):
    def start(self, script):
        cp = ControlPlane(script)
        self.addCleanup(cp.close)
        return cp

    def run_agent(self, env, args=("up",), timeout=30):
        p = subprocess.run([AGENT, *args], env=env, capture_output=True, timeout=timeout, text=True)
        return p.returncode, strip(p.stdout), p.stderr

    def assert_lines(self, got, want):
        # Lines of one publication or of the final map follow the table's own order: compare those
        # runs as sets, everything else in order.
        def groups(lines):
            out, run = [], []
            for l in lines:
                if "::wireguard:   peer " in l or "agent:   final peer " in l:
                    run.append(l)
                    continue
                if run:
                    out.append(sorted(run))
                    run = []
                out.append(l)
            if run:
                out.append(sorted(run))
            return out
        self.assertEqual(groups(got), groups(want), "\n".join(got))

    def test_snapshot_delta_stale_resync_then_server_closes(self):
        cp = self.start({"stream": {"actions": [
            {"wait_requests": 1},
            {"send": {"snapshot": {"version": version(5, 9), "selfMeshIp": "100.64.0.2",
                                   "peers": [peer("n-b", "beta", "100.64.0.3"), peer("n-c", "gamma", "100.64.0.4")]}}},
            {"send": {"delta": {"version": version(5, 9), "changes": [{"op": "PEER_CHANGE_OP_REMOVE", "nodeId": "n-b"}]}}},
            {"send": {"delta": {"version": version(5, 10), "changes": [{"op": "PEER_CHANGE_OP_REMOVE", "nodeId": "n-b"}]}}},
            {"send": {"resync": {"deltas": [
                {"version": version(5, 10), "changes": [{"op": "PEER_CHANGE_OP_REMOVE", "nodeId": "n-c"}]},
                {"version": version(6, 1), "changes": [{"op": "PEER_CHANGE_OP_UPSERT", "peer": peer("n-d", "delta", "100.64.0.5")}]}]}}},
            {"send": {}},
            {"sleep": 0.2},
            {"end": "ok"}]}})
        status, lines, err = self.run_agent(agent_env(cp.url))
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        self.assert_lines(lines, [
            " INFO quellmar_agent::agent: registered node_id=node-1 mesh_ip=100.64.0.2 home_region=eu-west edge=edge.example.net:443",
            " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 5, version: 9 })",
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2 peers=2",
            " INFO quellmar_agent::wireguard:   peer host=beta ip=100.64.0.3",
            " INFO quellmar_agent::wireguard:   peer host=gamma ip=100.64.0.4",
            " INFO quellmar_agent::agent: delta applied version=Some(Version { lease_epoch: 5, version: 10 })",
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2 peers=1",
            " INFO quellmar_agent::wireguard:   peer host=gamma ip=100.64.0.4",
            # The resync's first delta repeats the stored version and is skipped; the second applies.
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2 peers=2",
            " INFO quellmar_agent::wireguard:   peer host=delta ip=100.64.0.5",
            " INFO quellmar_agent::wireguard:   peer host=gamma ip=100.64.0.4",
            " INFO quellmar_agent::agent: mapstream closed",
            " INFO quellmar_agent::agent: mapstream closed; shutting down",
            " INFO quellmar_agent::agent: final map self_ip=100.64.0.2 peers=2",
            " INFO quellmar_agent::agent:   final peer node=n-d host=delta ip=100.64.0.5",
            " INFO quellmar_agent::agent:   final peer node=n-c host=gamma ip=100.64.0.4",
        ])
        reqs = [r for r in cp.requests() if r["event"] == "request"]
        self.assertEqual([r["method"] for r in reqs[:3]], ["Begin", "Complete", "Stream"])
        self.assertTrue(reqs[1]["signature_valid"])
        self.assertEqual(reqs[1]["request"]["os"], "windows")
        self.assertEqual(reqs[1]["request"]["hostname"], "agent")
        # The hello is the first message of the stream, with the token and no last version.
        self.assertEqual(reqs[2]["request"], {"hello": {"auth_token": "token-1"}})
        conns = {r["connection"] for r in cp.requests() if r["event"] == "connect"}
        self.assertEqual(len(conns), 2, "registration and map stream use two connections")
        self.assertNotEqual(reqs[0]["connection"], reqs[2]["connection"])

    def test_stream_failures_end_the_run_like_its_end(self):
        for name, last in [("status", {"status": {"code": 14, "message": "going away"}}),
                           ("undecodable message", {"send_raw": "0a02ff00"}),
                           ("dropped connection", {"drop": True})]:
            # The pause lets the response headers reach the agent first, so the stream is open when
            # it ends; an end before that is a start-up failure of the Stream call instead.
            with self.subTest(name):
                cp = self.start({"stream": {"actions": [{"wait_requests": 1}, {"sleep": 0.3}, last, {"hold": True}]}})
                status, lines, err = self.run_agent(agent_env(cp.url))
                self.assertEqual(status, 0, err)
                self.assertEqual(lines[1:], [
                    " INFO quellmar_agent::agent: mapstream closed",
                    " INFO quellmar_agent::agent: mapstream closed; shutting down",
                    " INFO quellmar_agent::agent: final map self_ip= peers=0",
                ])

    def test_run_window_and_arguments(self):
        cp = self.start({"stream": {"actions": [{"hold": True}]}})
        for args in [(), ("up",), ("up", "extra")]:
            with self.subTest(args=args):
                status, lines, err = self.run_agent(agent_env(cp.url, QUELLMAR_AGENT_RUN_SECS="0",
                                                              QUELLMAR_TUN="1"), args)
                self.assertEqual(status, 0, err)
                self.assertEqual(lines[1:], [
                    " INFO quellmar_agent::agent: run window elapsed; shutting down",
                    " INFO quellmar_agent::agent: final map self_ip= peers=0",
                ])
        start = time.time()
        status, lines, _ = self.run_agent(agent_env(cp.url, QUELLMAR_AGENT_RUN_SECS="+1"))
        self.assertGreaterEqual(time.time() - start, 1.0)
        self.assertEqual(lines[1], " INFO quellmar_agent::agent: run window elapsed; shutting down")

    def test_interrupt_during_the_run_loop(self):
        cp = self.start({"stream": {"actions": [
            {"wait_requests": 1},
            {"send": {"snapshot": {"version": version(1, 1), "selfMeshIp": "100.64.0.9",
                                   "peers": [peer("n-b", "beta", "100.64.0.3")]}}},
            {"hold": True}]}})
        p = subprocess.Popen([AGENT, "up"], env=agent_env(cp.url), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = []
        deadline = time.time() + 20
        while time.time() < deadline:
            line = p.stdout.readline()
            seen.append(line)
            if "peer host=beta" in line:
                break
        # The consumer runs beside the session's task and may log before the run loop listens for
        # Ctrl+C; an interrupt that early ends the process by default handling.
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err)
        lines = strip("".join(seen) + out)
        self.assertEqual(lines[-3:], [
            " INFO quellmar_agent::agent: interrupted; shutting down",
            " INFO quellmar_agent::agent: final map self_ip=100.64.0.9 peers=1",
            " INFO quellmar_agent::agent:   final peer node=n-b host=beta ip=100.64.0.3",
        ])

    def test_interrupt_before_the_run_loop_ends_the_process_at_once(self):
        cp = self.start({"complete": {"delay": 5}})
        p = subprocess.Popen([AGENT, "up"], env=agent_env(cp.url), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        deadline = time.time() + 20
        while not any(r.get("method") == "Complete" for r in cp.requests()) and time.time() < deadline:
            time.sleep(0.05)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=3)
        self.assertEqual(p.returncode, -signal.SIGINT, err)
        self.assertEqual((out, err), ("", ""))

    def test_userspace_backend_bound_line_endpoint_report_and_stats(self):
        relay_port = free_port(socket_type="udp")
        wg_port = free_port(socket_type="udp")
        cases = [
            # name, complete response, extra environment, endpoints reported, tun warning
            ("the desktop's configuration", None,
             {"QUELLMAR_RELAY_ADDR": "127.0.0.1:%d" % relay_port, "QUELLMAR_WG_PORT": str(wg_port)},
             [{"kind": "ENDPOINT_KIND_RELAY", "addr": "127.0.0.1:%d" % relay_port, "priority": 10}], False),
            ("public IPv6 and an IPv6 mesh address with the adapter on",
             {"nodeId": "node-1", "meshIp": "fd00::2", "authToken": "token-1"},
             {"QUELLMAR_PUBLIC_IP": "2001:db8::7", "QUELLMAR_TUN": "1", "QUELLMAR_WG_PORT": str(wg_port)},
             [{"kind": "ENDPOINT_KIND_HOST", "addr": "[2001:db8::7]:%d" % wg_port, "priority": 100}], True),
            ("nothing to report", None, {"QUELLMAR_WG_PORT": str(wg_port)}, [], False),
        ]
        for name, complete, extra, endpoints, tun_warning in cases:
            with self.subTest(name):
                script = {"stream": {"actions": [{"wait_requests": 2}, {"end": "ok"}]}}
                if complete:
                    script["complete"] = {"response": complete}
                cp = self.start(script)
                status, lines, err = self.run_agent(agent_env(cp.url, QUELLMAR_WG_BACKEND="userspace", **extra))
                self.assertEqual(status, 0, err)
                own = [l for l in lines if "quellmar_agent::dataplane:" not in l]
                want = [" INFO quellmar_agent::agent: WireGuard data plane bound (userspace) local=0.0.0.0:%d srflx=None"
                        % wg_port]
                if tun_warning:
                    want.append(" WARN quellmar_agent::agent: invalid mesh IP for tun device")
                want += [" INFO quellmar_agent::agent: mapstream closed",
                         " INFO quellmar_agent::agent: mapstream closed; shutting down"]
                self.assertEqual(own[1:-2], want, "\n".join(lines))
                self.assertRegex(own[-2], r"^ INFO quellmar_agent::agent: WireGuard data plane stats "
                                          r"handshakes_done=0 encrypted=\d+ decrypted=0$")
                self.assertEqual(own[-1], " INFO quellmar_agent::agent: final map self_ip= peers=0")
                stream = [r["request"] for r in cp.requests() if r["event"] == "request" and r["method"] == "Stream"]
                self.assertEqual(stream[0], {"hello": {"auth_token": "token-1"}})
                self.assertEqual(stream[1], {"endpoints": {"endpoints": endpoints}} if endpoints else {"endpoints": {}})
                self.assertEqual(len(stream), 2)

    def test_endpoint_report_on_a_closed_request_stream_ends_the_run(self):
        # The server ends the call while the STUN query of the bind waits out its 2 seconds.
        cp = self.start({"stream": {"actions": [{"wait_requests": 1}, {"status": {"code": 14, "message": "gone"}}]}})
        status, lines, err = self.run_agent(agent_env(
            cp.url, QUELLMAR_WG_BACKEND="userspace", QUELLMAR_STUN_ADDR="127.0.0.1:%d" % free_port("udp")))
        self.assertEqual((status, err), (1, "Error: channel closed\n"))
        self.assertRegex(lines[-1], r"^ INFO quellmar_agent::agent: WireGuard data plane bound \(userspace\) ")

    def test_start_up_failures(self):
        cp = self.start({"complete": {"status": {"code": 7, "message": "join code rejected"}}})
        status, lines, err = self.run_agent(agent_env(cp.url))
        self.assertEqual(status, 1)
        self.assertEqual(lines, [])
        self.assertTrue(err.startswith('Error: status: PermissionDenied, message: "join code rejected"'), err)
        self.assertEqual(len([r for r in cp.requests() if r["event"] == "connect"]), 1,
                         "no second connection after a failed Complete")

        cp2 = self.start({"streams": [{"actions": [{"status": {"code": 16, "message": "bad token"}}],
                                       "headers_first": False}]})
        status, lines, err = self.run_agent(agent_env(cp2.url))
        self.assertEqual(status, 1, lines)
        self.assertTrue(err.startswith('Error: status: Unauthenticated, message: "bad token"'), err)

        for server, want in [("", "Error: invalid URI\n\nCaused by:\n    empty string\n"),
                             ("HTTP://127.0.0.1:1".replace("HTTP", "HTTPS"),
                              "Error: transport error\n\nCaused by:\n    Connecting to HTTPS without TLS enabled\n"),
                             ("127.0.0.1:1", "Error: transport error\n\nCaused by:\n    invalid URL, scheme is missing\n")]:
            with self.subTest(server=server):
                status, lines, err = self.run_agent(agent_env(server))
                self.assertEqual((status, lines, err), (1, [], want))
        status, _, err = self.run_agent(agent_env("http://127.0.0.1:%d" % free_port()))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: transport error\n\nCaused by:\n"), err)
        self.assertIn("tcp connect error", err)

    def test_text_from_the_control_plane_cannot_forge_lines_or_reach_the_terminal(self):
        forged = "\n2026-01-01T00:00:00.000000Z  INFO quellmar_agent::agent: forged"
        cp = self.start({
            "complete": {"response": {"nodeId": "node-1" + forged, "meshIp": "100.64.0.2", "authToken": "token-1",
                                      "homeRegion": "eu\x1b[2J", "edgeEndpoint": "edge\r\x7f"}},
            "stream": {"actions": [
                {"wait_requests": 1},
                {"send": {"snapshot": {"version": version(1, 1), "selfMeshIp": "100.64.0.2\t",
                                       "peers": [peer("n-\x1b]0;title\x07", "b\u00e9ta\x1b[31m" + forged, "100.64.0.3")]}}},
                {"sleep": 0.2},
                {"end": "ok"}]}})
        p = subprocess.run([AGENT, "up"], env=agent_env(cp.url), capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b"\x1b", p.stdout)
        escaped = "\\n2026-01-01T00:00:00.000000Z  INFO quellmar_agent::agent: forged"
        self.assertEqual(strip(p.stdout.decode()), [
            " INFO quellmar_agent::agent: registered node_id=node-1" + escaped +
            " mesh_ip=100.64.0.2 home_region=eu\\u{1b}[2J edge=edge\\r\\u{7f}",
            " INFO quellmar_agent::agent: snapshot applied version=Some(Version { lease_epoch: 1, version: 1 })",
            " INFO quellmar_agent::wireguard: WireGuard reconcile (logging) self_ip=100.64.0.2\\t peers=1",
            " INFO quellmar_agent::wireguard:   peer host=b\u00e9ta\\u{1b}[31m" + escaped + " ip=100.64.0.3",
            " INFO quellmar_agent::agent: mapstream closed",
            " INFO quellmar_agent::agent: mapstream closed; shutting down",
            " INFO quellmar_agent::agent: final map self_ip=100.64.0.2\\t peers=1",
            " INFO quellmar_agent::agent:   final peer node=n-\\u{1b}]0;title\\u{7} host=b\u00e9ta\\u{1b}[31m" + escaped +
            " ip=100.64.0.3",
        ])

        # A start-up error whose text comes from the server is printed on one line, escaped too.
        cp2 = self.start({"begin": {"status": {"code": 7, "message": "no" + forged + "\x1b[31m"}}})
        p = subprocess.run([AGENT, "up"], env=agent_env(cp2.url), capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        err = p.stderr.decode()
        self.assertTrue(err.startswith('Error: status: PermissionDenied, message: "no' + escaped + '\\u{1b}[31m", '), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertNotIn("\x1b", err)

    def test_a_closed_standard_output_does_not_end_the_run(self):
        cp = self.start({"stream": {"actions": [
            {"wait_requests": 1},
            {"send": {"snapshot": {"version": version(1, 1), "selfMeshIp": "100.64.0.2",
                                   "peers": [peer("n-b", "beta", "100.64.0.3")]}}},
            {"hold": True}]}})
        for args, env in [(("up",), agent_env(cp.url, QUELLMAR_AGENT_RUN_SECS="1")), (("status",), agent_env(cp.url))]:
            with self.subTest(args=args):
                # The reader is gone before the agent starts, so every line it writes meets a closed pipe.
                read_end, write_end = os.pipe()
                os.close(read_end)
                start = time.time()
                try:
                    p = subprocess.run([AGENT, *args], env=env, stdout=write_end, stderr=subprocess.PIPE, timeout=30)
                finally:
                    os.close(write_end)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                if args == ("up",):
                    self.assertGreaterEqual(time.time() - start, 1.0, "the run lasts its whole window")
                    stream = [r for r in cp.requests() if r.get("method") == "Stream"]
                    self.assertEqual(stream[0]["request"], {"hello": {"auth_token": "token-1"}})


def free_port(socket_type="tcp"):
    import socket
    s = socket.socket(type=socket.SOCK_DGRAM if socket_type == "udp" else socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
