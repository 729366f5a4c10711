"use strict";

const invoke = window.__QUELLMAR__.core.invoke;

function $(id) {
  return document.getElementById(id);
}

function show(id) {
  for (const view of document.querySelectorAll(".view")) view.classList.add("hidden");
  $(id).classList.remove("hidden");
}

function fail(message) {
  $("error").textContent = message ? String(message) : "";
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

async function loadRegions() {
  const list = await invoke("regions");
  if (!Array.isArray(list)) throw new TypeError("the region list is not a list");
  const ul = $("regions");
  ul.replaceChildren();
  for (const region of list) {
    const selectable = region.status === "online";
    const li = element("li", selectable ? "region" : "region off");
    li.appendChild(element("span", "code", String(region.id).toUpperCase()));
    const meta = element("span", "meta");
    meta.appendChild(element("div", "country", region.country));
    meta.appendChild(element("div", "city", region.city || ""));
    li.appendChild(meta);
    li.appendChild(element("span", "act", selectable ? "Connect" : "soon"));
    if (selectable) li.addEventListener("click", () => connect(region));
    ul.appendChild(li);
  }
}

async function connect(region) {
  fail("");
  show("status");
  $("statusTitle").textContent = "Spinning up " + region.country + "…";
  $("statusBody").textContent = "A fresh exit server is booting. ~60s.";
  $("disconnectBtn").classList.add("hidden");
  try {
    await invoke("connect", { regionId: region.id });
    $("statusTitle").textContent = "Connected · " + region.country;
    $("statusBody").textContent =
      "Your traffic exits " + (region.city || "") + ". Dedicated IP, destroyed on disconnect.";
    $("disconnectBtn").classList.remove("hidden");
  } catch (e) {
    fail(e);
    show("pick");
  }
}

$("loginBtn").addEventListener("click", async () => {
  fail("");
  const email = $("email").value.trim();
  const password = $("password").value;
  if (!email || !password) return;
  try {
    await invoke("login", { email, password });
    await loadRegions();
    show("pick");
  } catch (e) {
    fail(e);
  }
});

$("disconnectBtn").addEventListener("click", async () => {
  try {
    await invoke("disconnect");
  } catch (e) {
    fail(e);
  }
  show("pick");
});
