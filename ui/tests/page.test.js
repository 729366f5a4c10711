// Browser tests of the page in headless Chromium. The command bridge is a stub whose calls the test
// answers one by one, so every flow, ordering and error text is driven from here.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const UI = path.resolve(__dirname, "..");
const ORIGIN = "http://quellmar.test";
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src https://api.quellmar.example";
const OUT = process.env.QUELLMAR_UI_TEST_OUT || os.tmpdir();

const REGIONS = [
  { id: "de-fra", country: "Germany", city: "Frankfurt", status: "online" },
  { id: "jp-tyo", country: "Japan", city: "Tokyo", status: "Online" },
  { id: "xx-<b>", country: "<i>Nowhere</i>", status: "online", extra: 1 },
];

const STUB = () => {
  window.__calls = [];
  window.__pending = [];
  window.__QUELLMAR__ = {
    core: {
      invoke(cmd, args) {
        return new Promise((resolve, reject) => {
          const copy = args === undefined ? null : JSON.parse(JSON.stringify(args));
          window.__calls.push({ cmd, args: copy });
          window.__pending.push({ cmd, resolve, reject });
        });
      },
    },
  };
};

const tests = [];
function test(name, fn) {
  tests.push({ name, fn });
}

// Answers the oldest unanswered call of `cmd`.
async function answer(page, cmd, ok, value) {
  await page.waitForFunction((c) => window.__pending.some((p) => p.cmd === c), cmd, { timeout: 5000 });
  await page.evaluate(
    ([c, good, v]) => {
      const i = window.__pending.findIndex((p) => p.cmd === c);
      const [p] = window.__pending.splice(i, 1);
      if (good) p.resolve(v);
      else p.reject(v);
    },
    [cmd, ok, value],
  );
}

const calls = (page) => page.evaluate(() => window.__calls);
const text = (page, id) => page.$eval("#" + id, (e) => e.textContent);
const visibleView = (page) =>
  page.$$eval(".view", (views) => views.filter((v) => !v.classList.contains("hidden")).map((v) => v.id));
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

async function loggedIn(page, regions = REGIONS) {
  await page.fill("#email", "user@example.test");
  await page.fill("#password", "pw");
  await page.click("#loginBtn");
  await answer(page, "login", true, null);
  await answer(page, "regions", true, regions);
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
}

test("markup, classes and the login view at load", async (page) => {
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.title(), "quellmar");
  assert.equal(await page.getAttribute('meta[name="viewport"]', "content"), "width=device-width, initial-scale=1");
  assert.equal(await text(page, "statusTitle"), "Connecting\u2026");
  assert.equal(await page.getAttribute("#email", "placeholder"), "Email");
  assert.equal(await page.getAttribute("#email", "autocomplete"), "username");
  assert.equal(await page.getAttribute("#password", "type"), "password");
  assert.equal(await page.getAttribute("#password", "autocomplete"), "current-password");
  assert.equal(await page.getAttribute("#loginBtn", "class"), "primary");
  assert.equal(await page.getAttribute("#disconnectBtn", "class"), "primary hidden");
  assert.equal(await page.$$eval("form", (f) => f.length), 0);
  assert.deepEqual(await visibleView(page), ["login"]);
  assert.equal(await text(page, "error"), "");
  const style = await page.evaluate(() => {
    const s = getComputedStyle(document.body);
    return [s.backgroundColor, s.color, s.fontSize, s.padding, s.userSelect];
  });
  assert.deepEqual(style, ["rgb(6, 9, 18)", "rgb(238, 243, 251)", "14px", "18px", "none"]);
});

test("Continue with an empty or blank field does nothing", async (page) => {
  for (const [email, password] of [["", "pw"], ["   ", "pw"], ["a@b", ""]]) {
    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.click("#loginBtn");
    await page.press("#password", "Enter");
  }
  await settle(page);
  assert.deepEqual(await calls(page), []);
  assert.equal(await text(page, "error"), "");
});

test("login trims the e-mail only, then lists the regions", async (page) => {
  await page.fill("#email", "  user@example.test \t");
  await page.fill("#password", "  ");
  await page.press("#password", "Enter");
  await settle(page);
  assert.deepEqual(await calls(page), [], "Enter submits nothing");
  await page.click("#loginBtn");
  await answer(page, "login", true, null);
  await answer(page, "regions", true, REGIONS);
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
  assert.deepEqual(await calls(page), [
    { cmd: "login", args: { email: "user@example.test", password: "  " } },
    { cmd: "regions", args: null },
  ]);
  const items = await page.$$eval("#regions li", (lis) =>
    lis.map((li) => ({
      cls: li.className,
      html: li.innerHTML,
      code: li.querySelector(".code").textContent,
      country: li.querySelector(".meta .country").textContent,
      city: li.querySelector(".meta .city").textContent,
      act: li.querySelector(".act").textContent,
    })),
  );
  assert.deepEqual(
    items.map(({ html, ...rest }) => rest),
    [
      { cls: "region", code: "DE-FRA", country: "Germany", city: "Frankfurt", act: "Connect" },
      { cls: "region off", code: "JP-TYO", country: "Japan", city: "Tokyo", act: "soon" },
      { cls: "region", code: "XX-<B>", country: "<i>Nowhere</i>", city: "", act: "Connect" },
    ],
  );
  assert.ok(!items[2].html.includes("<i>"), "region texts are never markup");
  assert.deepEqual(await visibleView(page), ["pick"]);

  // A region that is not online ignores clicks.
  await page.click("#regions li.off");
  await settle(page);
  assert.equal((await calls(page)).length, 2);
  assert.deepEqual(await visibleView(page), ["pick"]);
});

test("a refused login shows the command's text and stays", async (page) => {
  await page.fill("#email", "user@example.test");
  await page.fill("#password", "wrong");
  await page.click("#loginBtn");
  await answer(page, "login", false, "login failed: 401 Unauthorized");
  await page.waitForFunction(() => document.getElementById("error").textContent !== "");
  assert.equal(await text(page, "error"), "login failed: 401 Unauthorized");
  assert.deepEqual(await visibleView(page), ["login"]);
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ["login"]);

  // The next Continue clears the line first.
  await page.click("#loginBtn");
  await page.waitForFunction(() => document.getElementById("error").textContent === "");
  await answer(page, "login", true, null);
  await answer(page, "regions", false, "error decoding response body");
  await page.waitForFunction(() => document.getElementById("error").textContent !== "");
  assert.equal(await text(page, "error"), "error decoding response body");
  assert.deepEqual(await visibleView(page), ["login"]);
});

test("a regions reply that is not a list keeps the login view", async (page) => {
  await page.fill("#email", "u");
  await page.fill("#password", "p");
  await page.click("#loginBtn");
  await answer(page, "login", true, null);
  await answer(page, "regions", true, { error: "expired" });
  await page.waitForFunction(() => document.getElementById("error").textContent !== "");
  assert.deepEqual(await visibleView(page), ["login"]);
});

test("connect, connected, disconnect", async (page) => {
  await loggedIn(page);
  await page.click("#regions li >> nth=0");
  assert.deepEqual(await visibleView(page), ["status"]);
  assert.equal(await text(page, "statusTitle"), "Spinning up Germany\u2026");
  assert.equal(await text(page, "statusBody"), "A fresh exit server is booting. ~60s.");
  assert.ok(await page.$eval("#disconnectBtn", (b) => b.classList.contains("hidden")));
  await answer(page, "connect", true, null);
  await page.waitForFunction(() => !document.getElementById("disconnectBtn").classList.contains("hidden"));
  assert.equal(await text(page, "statusTitle"), "Connected \u00b7 Germany");
  assert.equal(await text(page, "statusBody"), "Your traffic exits Frankfurt. Dedicated IP, destroyed on disconnect.");

  await page.click("#disconnectBtn");
  await answer(page, "disconnect", true, null);
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
  assert.deepEqual((await calls(page)).slice(2), [
    { cmd: "connect", args: { regionId: "de-fra" } },
    { cmd: "disconnect", args: null },
  ]);
  assert.equal(await page.$$eval("#regions li", (l) => l.length), 3, "the list is not reloaded");
});

test("a region without a city", async (page) => {
  await loggedIn(page);
  await page.click("#regions li >> nth=2");
  await answer(page, "connect", true, null);
  await page.waitForFunction(() => !document.getElementById("disconnectBtn").classList.contains("hidden"));
  assert.equal(await text(page, "statusTitle"), "Connected \u00b7 <i>Nowhere</i>");
  assert.equal(await text(page, "statusBody"), "Your traffic exits . Dedicated IP, destroyed on disconnect.");
  const args = (await calls(page)).find((c) => c.cmd === "connect").args;
  assert.deepEqual(args, { regionId: "xx-<b>" });
});

test("a failed connect returns to the unchanged list; the next click clears the error", async (page) => {
  await loggedIn(page);
  await page.click("#regions li >> nth=0");
  await answer(page, "connect", false, "spawn agent: No such file or directory (os error 2)");
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
  assert.equal(await text(page, "error"), "spawn agent: No such file or directory (os error 2)");
  assert.equal((await calls(page)).filter((c) => c.cmd === "regions").length, 1);
  await page.click("#regions li >> nth=0");
  assert.equal(await text(page, "error"), "");
  assert.deepEqual(await visibleView(page), ["status"]);
});

test("a failed disconnect shows its text, and the line keeps it", async (page) => {
  await loggedIn(page);
  await page.click("#regions li >> nth=0");
  await answer(page, "connect", true, null);
  await page.waitForFunction(() => !document.getElementById("disconnectBtn").classList.contains("hidden"));
  await page.click("#disconnectBtn");
  await answer(page, "disconnect", false, "not logged in");
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
  assert.equal(await text(page, "error"), "not logged in");
  await page.screenshot({ path: path.join(OUT, "page-pick.png") });
});

test("calls are not serialised: results apply in arrival order", async (page) => {
  await page.fill("#email", "u");
  await page.fill("#password", "p");
  await page.click("#loginBtn");
  await page.click("#loginBtn");
  await page.waitForFunction(() => window.__pending.length === 2);
  await answer(page, "login", false, "second refusal");
  await page.waitForFunction(() => document.getElementById("error").textContent === "second refusal");
  await answer(page, "login", true, null);
  await answer(page, "regions", true, []);
  await page.waitForFunction(() => !document.getElementById("pick").classList.contains("hidden"));
  assert.equal(await page.$$eval("#regions li", (l) => l.length), 0);
});

async function main() {
  // launch() gives the browser a fresh profile folder of its own and removes it afterwards.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: 30000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost, EXCLUDE 127.0.0.1",
    ],
  });
  let failed = 0;
  try {
    for (const t of tests) {
      const context = await browser.newContext({ viewport: { width: 380, height: 580 } });
      // The page is served as the program serves it: same files, same content security policy.
      await context.route(ORIGIN + "/**", (route) => {
        const name = new URL(route.request().url()).pathname.slice(1) || "index.html";
        const types = { html: "text/html", js: "text/javascript", css: "text/css" };
        const file = path.join(UI, path.basename(name));
        if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
        route.fulfill({
          status: 200,
          headers: { "Content-Type": types[path.extname(file).slice(1)] + "; charset=utf-8", "Content-Security-Policy": CSP },
          body: fs.readFileSync(file),
        });
      });
      await context.addInitScript(STUB);
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(String(e)));
      page.on("console", (m) => {
        // Chromium asks for a favicon on its own; the page has none.
        if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) problems.push(m.text() + " " + m.location().url);
      });
      try {
        await page.goto(ORIGIN + "/index.html");
        await t.fn(page);
        assert.deepEqual(problems.filter((p) => !p.includes("not a list")), [], "page errors");
        console.log("ok   " + t.name);
      } catch (e) {
        failed++;
        console.log("FAIL " + t.name + "\n" + (e.stack || e));
      } finally {
        await context.close();
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`${tests.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
