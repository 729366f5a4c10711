"""The real desktop program under Xvfb with a tray host, against the local web API fixture.

Run inside xvfb-run:
  gui_test.py <quellmar-desktop-test> <webapi_fixture.py> <output folder> <quellmar_drag_source>

The page is driven by a script the test build evaluates after load: it logs in through the page's
own form, so the login and regions requests reach the fixture through the bridge, the dispatcher,
the commands and the HTTPS client. What the script sees is reported back through further login
calls (the only channel the page has), and it takes orders from the test through the regions
replies. Two runs of the program:

1. The window, the tray icon, the bridge's answers (names that are not commands, messages the bridge
   did not send, messages too deep or too large), the page's own attempts to leave, and a link and
   a file dropped on the window with real pointer events: the page stays, and the foreign page never
   loads, let alone reaches the bridge. A screenshot; then SIGTERM ends the program with status 0 and
   nothing on standard error.
2. The page connects, which starts a stand-in agent from resources/ beside a copy of the program;
   SIGINT and SIGHUP to the program's process group end the program, not the agent.
"""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

# Opens each page script; inside a function, as the page's own script already has these names.
REPORT = r"""
(async function () {
const invoke = window.__QUELLMAR__.core.invoke;
const tell = (tag, text) => invoke("login", { email: "report-" + tag, password: String(text) });
async function report(tag, call) {
  try { await call(); await tell(tag, "resolved"); } catch (e) { await tell(tag, e); }
}
function logIn() {
  document.getElementById("email").value = "  user@example.test  ";
  document.getElementById("password").value = " secret ";
  document.getElementById("loginBtn").click();
}
const listed = () => new Promise((done) => {
  const wait = () => document.querySelector("#regions .region") ? done() : setTimeout(wait, 100);
  wait();
});
"""

MAIN_SCRIPT = REPORT + r"""
  await report("case", () => invoke("Login", { email: "a", password: "b" }));
  await report("blank", () => invoke("regions ", {}));
  await report("missing", () => invoke("login", { email: "a" }));
  await report("type", () => invoke("connect", { regionId: 7 }));
  // The page may reach the web API's origin only: a request elsewhere must be refused by the policy.
  const violated = new Promise((done) => document.addEventListener("securitypolicyviolation",
      (e) => done(e.violatedDirective), { once: true }));
  fetch("https://192.0.2.1/").catch(() => {});
  await tell("csp", await Promise.race([violated, new Promise((done) => setTimeout(() => done("none"), 3000))]));

  // Messages the bridge did not send, from the page itself: none is served, and none ends the program.
  const raw = (text) => window.webkit.messageHandlers.quellmar.postMessage(text);
  await tell("raw", await raw(JSON.stringify({ cmd: "login", args: { email: "raw", password: "raw" } })));
  await tell("raw-deep", await raw('{"cmd":"login","args":' + "[".repeat(200000) + "]".repeat(200000) + "}"));
  let deep = "x";
  for (let i = 0; i < 1000; i++) deep = { d: deep };
  await report("deep", () => invoke("login", { email: deep, password: "x" }));
  await report("large", () => invoke("login", { email: "x".repeat(2 << 20), password: "x" }));

  // The page cannot leave itself or open another window.
  await tell("open", window.open("@EVIL@") === null ? "refused" : "opened");
  location.href = "@EVIL@";
  await new Promise((done) => setTimeout(done, 1500));
  await tell("stayed", location.href);

  logIn();
  await listed();
  // Drags are seen by the page (without taking them over, as the page itself does not), and the test
  // is told when it may drop.
  let entered = 0;
  document.addEventListener("dragenter", (e) => {
    if (entered++ === 0) tell("dragenter", Array.from(e.dataTransfer.types).join(","));
  });
  await tell("ready", location.href);
  let seen = "";
  for (;;) {
    await new Promise((done) => setTimeout(done, 300));
    let list;
    try { list = await invoke("regions"); } catch (e) { continue; }
    const probe = Array.isArray(list) && list.length > 0 && list[0].probe;
    if (probe && probe !== seen) {
      seen = probe;
      entered = 0;
      await tell(probe, location.href);
    }
  }
})();
"""

CONNECT_SCRIPT = REPORT + r"""
  logIn();
  await listed();
  document.querySelector("#regions .region:not(.off)").click();
})();
"""

# Stands in for the agent: notes its pid and every SIGINT or SIGHUP that reaches it, for two minutes.
AGENT = """#!/bin/sh
exec </dev/null >/dev/null 2>&1
echo $$ > "$PWD/agent.pid"
trap 'echo INT >> "$PWD/agent.signals"' INT
trap 'echo HUP >> "$PWD/agent.signals"' HUP
i=0
while [ $i -lt 600 ]; do sleep 0.2; i=$((i + 1)); done
"""

EVIL_PAGE = """<!doctype html><html><body>not the app<script>
new Image().src = "http://127.0.0.1:@PORT@/evil-ran?" + encodeURIComponent(location.href);
try { window.__QUELLMAR__.core.invoke("login", { email: "evil-page", password: location.href }); } catch (e) {}
try {
  window.webkit.messageHandlers.quellmar.postMessage(
      JSON.stringify({ cmd: "login", args: { email: "evil-raw", password: location.href } }));
} catch (e) {}
</script></body></html>
"""

REGIONS = [
    {"id": "de-fra", "country": "Germany", "city": "Frankfurt", "status": "online"},
    {"id": "nl-ams", "country": "Netherlands", "city": "Amsterdam", "status": "online"},
    {"id": "jp-tyo", "country": "Japan", "city": "Tokyo", "status": "maintenance"},
]

PAGE_URI = "quellmar://localhost/index.html"


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_for(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out waiting for " + what)


class Fixture:
    def __init__(self, script, procs):
        self.proc = subprocess.Popen(["/usr/bin/python3", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        procs.append(self.proc)
        ready, port, self.ca, _proxy, self.http_port = self.proc.stdout.readline().split()
        assert ready == "READY"
        self.ctx = ssl.create_default_context(cafile=self.ca)
        self.base = "https://127.0.0.1:%s" % port

    def control(self, path, body=None):
        req = urllib.request.Request(self.base + path, data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, context=self.ctx, timeout=5) as r:
            return json.loads(r.read())

    def script(self, routes):
        self.control("/__control/script", {"routes": routes})

    def requests(self):
        return self.control("/__control/requests")

    def reports(self):
        """The reports of the page script so far, by tag, in order of arrival."""
        out = {}
        for r in self.requests():
            if r["path"] == "/api/auth/login" and r["scheme"] == "https":
                body = json.loads(r["body"])
                out.setdefault(body["email"], []).append(body["password"])
        return out

    def report(self, tag, limit=15):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            got = self.reports().get("report-" + tag)
            if got:
                return got[-1]
            time.sleep(0.2)
        fail("timed out waiting for report %s; the page reported %r" % (tag, self.reports()))


def start_desktop(binary, fx, page_script, out, name, procs, **popen):
    path = os.path.join(out, name + ".js")
    with open(path, "w") as f:
        f.write(page_script)
    env = dict(os.environ, QUELLMAR_TEST_API_BASE=fx.base + "/api", QUELLMAR_TEST_CA_FILE=fx.ca,
               QUELLMAR_TEST_PAGE_SCRIPT=path, no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    stderr = os.path.join(out, name + "-stderr.log")
    app = subprocess.Popen([binary], env=env, stderr=open(stderr, "w"), **popen)
    procs.append(app)
    return app, stderr


def expect_orderly_end(app, signal_name):
    try:
        status = app.wait(10)
    except subprocess.TimeoutExpired:
        fail("the program did not end after " + signal_name)
    if status != 0:
        fail("exit status %d after %s" % (status, signal_name))


def check_quiet(stderr):
    # The program writes no log: whatever reaches standard error is a fault.
    with open(stderr) as f:
        text = f.read()
    if text:
        fail("the program wrote to standard error:\n" + text)


def main_run(binary, fx, out, drag_source, procs):
    evil = "http://127.0.0.1:%s/evil.html" % fx.http_port
    evil_file = os.path.join(out, "evil.html")
    with open(evil_file, "w") as f:
        f.write(EVIL_PAGE.replace("@PORT@", fx.http_port))
    fx.script({
        "POST /api/auth/login": [{"body": {"token": "gui-token"}}],
        "GET /api/regions": [{"body": REGIONS}],
        "GET /evil.html": [{"body": EVIL_PAGE.replace("@PORT@", fx.http_port),
                            "headers": {"Content-Type": "text/html"}}],
    })
    app, stderr = start_desktop(binary, fx, MAIN_SCRIPT.replace("@EVIL@", evil), out, "desktop", procs)

    if fx.report("ready", 40) != PAGE_URI:
        fail("the page is not at its own address")
    regions = [r for r in fx.requests() if r["method"] == "GET" and r["path"] == "/api/regions"]
    if dict((k.lower(), v) for k, v in regions[0]["headers"]).get("authorization") != "Bearer gui-token":
        fail("regions without the login token: %r" % regions[0]["headers"])
    refused = json.dumps({"error": "invalid command message", "ok": False}, separators=(",", ":"))
    expected = {
        "case": "Command Login not found",
        "blank": "Command regions  not found",
        "missing": "invalid args `password` for command `login`: missing required key password",
        "type": "invalid args `regionId` for command `connect`: expected a string",
        "csp": "connect-src",
        "raw": refused,
        "raw-deep": refused,
        "deep": "invalid command message",
        "large": "invalid command message",
        "open": "refused",
        "stayed": PAGE_URI,
    }
    reports = fx.reports()
    for tag, text in expected.items():
        if reports.get("report-" + tag) != [text]:
            fail("report %r carried %r, expected %r" % (tag, reports.get("report-" + tag), text))
    if reports.get("user@example.test") != [" secret "]:
        fail("the form's login carried %r" % reports.get("user@example.test"))
    if "raw" in reports:
        fail("a message the bridge did not send was served")

    time.sleep(1)  # let the list render
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    windows = re.findall(r'(0x[0-9a-f]+) "quellmar".*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', tree)
    sizes = [(int(w), int(h)) for _, w, h, _, _ in windows]
    main = [(wid, int(x), int(y)) for wid, w, h, x, y in windows if (int(w), int(h)) == (380, 580)]
    if not main:
        fail("no 380x580 window titled quellmar: %r" % sizes)
    if not any(w <= 64 and h <= 64 for w, h in sizes):
        fail("no tray icon window: %r" % sizes)
    wid, x, y = main[0]
    if abs(x - (1024 - 380) // 2) > 2 or abs(y - (768 - 580) // 2) > 2:
        fail("window not centred: at %d,%d" % (x, y))
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    if "minimum size: 380 by 580" not in hints or "maximum size: 380 by 580" not in hints:
        fail("window can be resized: %s" % hints)

    shot = os.path.join(out, "desktop-gui.png")
    subprocess.run(["/usr/bin/import", "-window", "root", shot], check=True)
    colours = int(subprocess.run(["/usr/bin/identify", "-format", "%k", shot], capture_output=True,
                                 text=True).stdout or 0)
    if colours < 50:
        fail("screenshot looks blank (%d colours)" % colours)

    # A link and a file dropped on the region list.
    for n, (what, uri) in enumerate([("link", evil), ("file", "file://" + evil_file)], 1):
        drag = subprocess.run([drag_source, uri, str(x + 190), str(y + 380)], capture_output=True, text=True,
                              timeout=30)
        time.sleep(1.5)
        fx.script({"GET /api/regions": [{"body": [{"probe": "after-" + what}]}]})
        if fx.report("after-" + what) != PAGE_URI:
            fail("after the %s drop the page is at %r" % (what, fx.reports()["report-after-" + what]))
        entered = fx.reports().get("report-dragenter", [])
        if len(entered) != n or not entered[-1]:
            fail("the %s drag never reached the page (%r; drag source: %s)" % (what, entered, drag.stdout.strip()))
    foreign = [r for r in fx.requests() if r["scheme"] == "http"]
    if foreign:
        fail("the foreign page was loaded: %r" % [r["path"] for r in foreign])
    for tag in ("evil-page", "evil-raw"):
        if tag in fx.reports():
            fail("the foreign page reached the bridge: %s" % tag)

    app.send_signal(signal.SIGTERM)
    expect_orderly_end(app, "SIGTERM")
    check_quiet(stderr)
    print("ok: window, tray icon, bridge, drops and screenshot %s" % shot, flush=True)


def agent_run(binary, fx, out, procs):
    """The agent outlives the program, also a Ctrl+C or hang-up aimed at the program's process group."""
    folder = os.path.join(out, "install")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "resources"))
    program = os.path.join(folder, os.path.basename(binary))
    try:
        os.link(binary, program)
    except OSError:
        shutil.copy2(binary, program)
    agent = os.path.join(folder, "resources", "quellmar-agent")
    with open(agent, "w") as f:
        f.write(AGENT)
    os.chmod(agent, 0o755)

    fx.control("/__control/reset", {})
    fx.script({
        "POST /api/auth/login": [{"body": {"token": "gui-token"}}],
        "GET /api/regions": [{"body": REGIONS}],
        "POST /api/regions/de-fra/ensure": [{"body": {"sessionId": "s-gui"}}],
        "GET /api/regions/de-fra/status": [{"body": {"state": "ready", "connectInfo": {
            "controlPlane": "https://127.0.0.1:1", "relay": "127.0.0.1:1", "exitMeshIp": "100.64.0.1",
            "joinCode": "gui"}}}],
    })
    # Its own process group, as a shell gives a job it starts from a terminal.
    app, stderr = start_desktop(program, fx, CONNECT_SCRIPT, out, "connect", procs, start_new_session=True)
    pid_file = os.path.join(folder, "resources", "agent.pid")
    agent_pid = int(wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), 40,
                             "the agent to start"))
    try:
        os.killpg(app.pid, signal.SIGINT)
        expect_orderly_end(app, "SIGINT")
        try:
            os.killpg(app.pid, signal.SIGHUP)  # reaches whatever is left of the group
        except ProcessLookupError:
            pass
        time.sleep(1)
        try:
            os.kill(agent_pid, 0)
        except ProcessLookupError:
            fail("the agent ended with the program")
        signals = os.path.join(folder, "resources", "agent.signals")
        if os.path.exists(signals):
            fail("the program's signals reached the agent: %s" % open(signals).read().split())
        check_quiet(stderr)
    finally:
        try:
            os.kill(agent_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    print("ok: the agent outlives SIGINT and SIGHUP to the program's process group", flush=True)


def main():
    binary, fixture, out, drag_source = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    procs = []
    try:
        fx = Fixture(fixture, procs)
        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--heighttype", "pixel", "--height", "32", "--transparent", "false",
                                 "--tint", "0x334455"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(tray)
        time.sleep(1)
        main_run(binary, fx, out, drag_source, procs)
        agent_run(binary, fx, out, procs)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
