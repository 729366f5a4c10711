#!/usr/bin/python3
"""The Wintun TUN layer under Wine, through a driver library of our own (fake_wintun.cpp), which
hands the adapter's packets to this test over UDP.

Usage: test_wintun.py AGENT_EXE PROBE_EXE OS_MESSAGE_EXE FAKE_DIR INCOMPLETE_DIR

PROBE_EXE runs the agent's TUN reader and writer on the device and hands every packet read back to
the writer. FAKE_DIR holds the stand-in wintun.dll, INCOMPLETE_DIR one that lacks an entry point;
each program runs with one of them as its working folder, where the default search order finds it.
Wine has no driver and no IP helper functions for the adapter's address and MTU (it aborts a
program that calls them), so the agent itself is run only where its set-up fails before those.
"""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "session"))
from test_session import ControlPlane, free_port, strip  # noqa: E402
import test_windows_agent as w  # noqa: E402

PROBE = FAKE_DIR = INCOMPLETE_DIR = None


class Probe(w.Agent):
    """The probe program with the stand-in library, and the test's end of the adapter."""

    def __init__(self, test):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(20)
        test.addCleanup(self.sock.close)
        env = w.wine_env(FAKE_WINTUN_PEER="127.0.0.1:%d" % self.sock.getsockname()[1])
        super().__init__([w.WINE, PROBE], env, cwd=FAKE_DIR)
        test.addCleanup(self.stop)
        self.library = None  # the address of the library's session socket, from its last report
        self.reports = [self.receive().decode(), self.receive().decode()]
        self.wait_for("device open")

    def receive(self):
        data, addr = self.sock.recvfrom(70000)
        self.library = addr
        return data

    def send(self, data):
        self.sock.sendto(data, self.library)


class WintunTest(unittest.TestCase):
    def test_adapter_is_created_and_its_session_started(self):
        probe = Probe(self)
        # No adapter "wintun" existed, so it was opened by creating it; the session is 64 MiB.
        self.assertEqual(probe.reports, ["created wintun wintun", "session 67108864"])

    def test_reader_and_writer_carry_packets_whole_and_unchanged(self):
        probe = Probe(self)
        packets = [bytes([0x45]) * 1, os.urandom(20), bytes(range(256)) * 5, os.urandom(1500)]
        for packet in packets:
            probe.send(packet)
            self.assertEqual(probe.receive(), packet)
        # A burst: every packet comes back, in order.
        burst = [os.urandom(100 + i) for i in range(200)]
        for packet in burst:
            probe.send(packet)
        self.assertEqual([probe.receive() for _ in burst], burst)

    def end(self, probe):
        # The adapter's end ends the reader; the writer then writes the packet handed to it after the
        # reader's end, and ends with its channel.
        probe.send(b"ctl:eof")
        probe.wait_for("reader ended")
        self.assertEqual(probe.receive(), b"after the reader")
        probe.wait_for("writer ended")
        self.assertEqual(probe.p.wait(20), 0)

    def test_packet_longer_than_the_read_buffer_is_lost_and_reading_goes_on(self):
        probe = Probe(self)
        probe.send(os.urandom(1501))
        probe.send(b"\x45" + bytes(39))
        self.assertEqual(probe.receive(), b"\x45" + bytes(39))
        self.assertNotIn("reader ended", probe.lines)
        self.end(probe)

    def test_full_send_ring_loses_only_its_packet(self):
        probe = Probe(self)
        probe.send(b"ctl:full")
        probe.send(b"\x45" + bytes(39))
        self.assertEqual(probe.receive(), b"refused 40")
        probe.send(b"ctl:room")
        probe.send(b"\x45" + bytes(59))
        self.assertEqual(probe.receive(), b"\x45" + bytes(59))
        self.assertNotIn("writer ended", probe.lines)
        self.end(probe)

    def run_agent_in(self, folder, **extra):
        cp = ControlPlane({"stream": {"actions": [{"wait_requests": 2}, {"end": "ok"}]}})
        self.addCleanup(cp.close)
        env = w.wine_env(QUELLMAR_SERVER=cp.url, QUELLMAR_WG_BACKEND="userspace", QUELLMAR_TUN="1",
                         QUELLMAR_WG_PORT=str(free_port("udp")), **extra)
        p = subprocess.run([w.WINE, w.AGENT, "up"], cwd=folder, env=env, capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        return strip(p.stdout.decode())

    def test_agent_reports_a_driver_library_that_fails(self):
        cases = [
            (INCOMPLETE_DIR, {}, "wintun.dll has no entry point WintunSendPacket: " + w.os_message(127)),
            (FAKE_DIR, {"FAKE_WINTUN_MODE": "deny"}, "cannot create Wintun adapter wintun: " + w.os_message(5)),
        ]
        for folder, extra, error in cases:
            with self.subTest(error=error):
                lines = self.run_agent_in(folder, **extra)
                self.assertIn(w.TUN_WARNING + error, lines)
                # The run goes on without the adapter.
                self.assertEqual(lines[-1], " INFO quellmar_agent::agent: final map self_ip= peers=0")


if __name__ == "__main__":
    w.AGENT, PROBE, w.OS_MESSAGE, FAKE_DIR, INCOMPLETE_DIR = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
