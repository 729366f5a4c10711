"""The real desktop program under Xvfb with a tray host, against the local web API fixture.

Run inside xvfb-run:  gui_test.py <quellmar-desktop-test> <webapi_fixture.py> <output folder>

The page is driven by a script the test build evaluates after load: it logs in through the page's
own form, so the login and regions requests reach the fixture through the bridge, the dispatcher,
the commands and the HTTPS client. Rejections of names that are not commands are reported back
through further login calls (the only channel the page has). Checks the window and the tray icon,
takes a screenshot, and ends the program with SIGTERM.
"""

import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

PAGE_SCRIPT = r"""
(async function () {
  const invoke = window.__QUELLMAR__.core.invoke;
  async function report(tag, call) {
    try { await call(); await invoke("login", { email: tag, password: "resolved" }); }
    catch (e) { await invoke("login", { email: tag, password: String(e) }); }
  }
  await report("report-case", () => invoke("Login", { email: "a", password: "b" }));
  await report("report-blank", () => invoke("regions ", {}));
  await report("report-missing", () => invoke("login", { email: "a" }));
  await report("report-type", () => invoke("connect", { regionId: 7 }));
  // The page may reach the web API's origin only: a request elsewhere must be refused by the policy.
  const violated = new Promise((done) => document.addEventListener("securitypolicyviolation",
      (e) => done(e.violatedDirective), { once: true }));
  fetch("https://192.0.2.1/").catch(() => {});
  const directive = await Promise.race([violated, new Promise((done) => setTimeout(() => done("none"), 3000))]);
  await invoke("login", { email: "report-csp", password: directive });
  document.getElementById("email").value = "  user@example.test  ";
  document.getElementById("password").value = " secret ";
  document.getElementById("loginBtn").click();
})();
"""

REGIONS = [
    {"id": "de-fra", "country": "Germany", "city": "Frankfurt", "status": "online"},
    {"id": "nl-ams", "country": "Netherlands", "city": "Amsterdam", "status": "online"},
    {"id": "jp-tyo", "country": "Japan", "city": "Tokyo", "status": "maintenance"},
]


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


def main():
    binary, fixture, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    procs = []
    try:
        fx = subprocess.Popen(["/usr/bin/python3", fixture], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(fx)
        ready, port, ca, _proxy = fx.stdout.readline().split()
        assert ready == "READY"
        ctx = ssl.create_default_context(cafile=ca)
        base = "https://127.0.0.1:%s" % port

        def control(path, body=None):
            req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                         method="GET" if body is None else "POST")
            with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
                return json.loads(r.read())

        control("/__control/script", {"routes": {
            "POST /api/auth/login": [{"body": {"token": "gui-token"}}],
            "GET /api/regions": [{"body": REGIONS}],
        }})

        script = tempfile.NamedTemporaryFile("w", suffix=".js", delete=False)
        script.write(PAGE_SCRIPT)
        script.close()

        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--heighttype", "pixel", "--height", "32", "--transparent", "false",
                                 "--tint", "0x334455"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(tray)
        time.sleep(1)

        env = dict(os.environ, QUELLMAR_TEST_API_BASE=base + "/api", QUELLMAR_TEST_CA_FILE=ca,
                   QUELLMAR_TEST_PAGE_SCRIPT=script.name, no_proxy="127.0.0.1,localhost",
                   NO_PROXY="127.0.0.1,localhost")
        app = subprocess.Popen([binary], env=env, stderr=open(os.path.join(out, "desktop-stderr.log"), "w"))
        procs.append(app)

        def regions_requested():
            return [r for r in control("/__control/requests") if r["method"] == "GET" and r["path"] == "/api/regions"]

        sent = wait_for(regions_requested, 30, "the page's regions call")
        if dict((k.lower(), v) for k, v in sent[0]["headers"]).get("authorization") != "Bearer gui-token":
            fail("regions without the login token: %r" % sent[0]["headers"])
        logins = {}
        for r in control("/__control/requests"):
            if r["path"] == "/api/auth/login":
                body = json.loads(r["body"])
                logins[body["email"]] = body["password"]
        expected = {
            "report-case": "Command Login not found",
            "report-blank": "Command regions  not found",
            "report-missing": "invalid args `password` for command `login`: missing required key password",
            "report-type": "invalid args `regionId` for command `connect`: expected a string",
            "report-csp": "connect-src",
            "user@example.test": " secret ",
        }
        for k, v in expected.items():
            if logins.get(k) != v:
                fail("login %r carried %r, expected %r" % (k, logins.get(k), v))

        time.sleep(2)  # let the list render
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

        app.send_signal(signal.SIGTERM)
        try:
            status = app.wait(10)
        except subprocess.TimeoutExpired:
            fail("the program did not end after SIGTERM")
        if status != 0:
            fail("exit status %d after SIGTERM" % status)
        print("ok: window, tray icon, page flow and screenshot %s" % shot, flush=True)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
