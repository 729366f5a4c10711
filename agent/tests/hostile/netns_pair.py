"""Two network namespaces joined by a veth pair, an agent's and its wireguard-go peer's, for the tests in
this folder. Names carry the test's PID, so tests running side by side do not meet."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "mesh"))
from test_mesh import in_ns, sh  # noqa: E402,F401


class NamespacePair:
    def __init__(self, prefix, addrs_a, addrs_b):
        suffix = str(os.getpid())
        self.a, self.b = prefix + "-a-" + suffix, prefix + "-b-" + suffix
        self.veth_a, self.veth_b = veth_a, veth_b = prefix + "va" + suffix, prefix + "vb" + suffix
        for ns in (self.a, self.b):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", veth_a, "netns", self.a, "type", "veth", "peer", "name", veth_b, "netns", self.b)
        for ns, veth, addrs in ((self.a, veth_a, addrs_a), (self.b, veth_b, addrs_b)):
            for addr in addrs:
                sh("ip", "-n", ns, "addr", "add", addr + "/24", "dev", veth)
            sh("ip", "-n", ns, "link", "set", veth, "up")

    def delete(self):
        for ns in (self.a, self.b):
            sh("ip", "netns", "del", ns, check=False)


def start_wireguard_go(test, ns, port, mesh_ip, workdir):
    """wireguard-go in `ns` with a fresh key on `port` and `mesh_ip`/10, removed when the test ends.
    Verbose, so that what it receives shows in its log. Returns (interface, public key, log path)."""
    iface = "qwg" + str(os.getpid())[-6:]
    key = sh("wg", "genkey").stdout.strip()
    pub = sh("wg", "pubkey", input=key).stdout.strip()
    keyfile = os.path.join(workdir, "wg.key")
    with open(keyfile, "w") as f:
        f.write(key + "\n")
    log_path = os.path.join(workdir, "wireguard-go.log")
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="verbose")
    with open(log_path, "w") as log:
        wg = subprocess.Popen(in_ns(ns, "wireguard-go", "-f", iface), env=env, stdout=log, stderr=log)
    test.addCleanup(lambda: (wg.terminate(), wg.wait(5)))
    test.addCleanup(lambda: sh("ip", "-n", ns, "link", "del", iface, check=False))
    for _ in range(50):
        if sh("ip", "-n", ns, "link", "show", iface, check=False).returncode == 0:
            break
        time.sleep(0.1)
    sh(*in_ns(ns, "wg", "set", iface, "private-key", keyfile, "listen-port", str(port)))
    sh("ip", "-n", ns, "addr", "add", mesh_ip + "/10", "dev", iface)
    sh("ip", "-n", ns, "link", "set", iface, "mtu", "1280", "up")
    return iface, pub, log_path


def agent_env(server, hostname, **extra):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUELLMAR_SERVER": server, "QUELLMAR_WG_BACKEND": "userspace",
           "QUELLMAR_HOSTNAME": hostname, "QUELLMAR_TUN": "1", "QUELLMAR_WG_PORT": "51820"}
    env.update(extra)
    return env


def exit_unless_runnable():
    """Exits 77 (reported as skipped) on a machine where these tests cannot run at all."""
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        print("skipped: needs root, /dev/net/tun and iproute2")
        sys.exit(77)
    if not shutil.which("wireguard-go") or not shutil.which("wg"):
        print("skipped: wireguard-go is not installed")
        sys.exit(77)
