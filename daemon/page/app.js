// The daemon's page: one WebSocket to /ws, the same protocol every client speaks
// (docs/protocol.md). Written small, without a framework, so nothing is fetched at build time.
"use strict";

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token");
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws` +
              (token ? `?token=${encodeURIComponent(token)}` : "");
const WINDOW_MS = 5 * 60 * 1000;  // the plots show the last five minutes

let socket = null;
let nextId = 1;
const waiting = new Map();      // request id -> {resolve, reject}
const devices = new Map();      // name -> device entry from the daemon
const samples = new Map();      // name -> telemetry samples, oldest first
const claimed = new Set();      // devices this page holds
const pulses = new Set();       // "device#sequence" of the pad's pulses not yet acknowledged
const queuedAt = new Map();     // "device#sequence" -> mono of its queued step, the last few
const early = new Map();        // "device#sequence" -> steps that came before the answer naming it

function request(op, args = {}) {
  const id = nextId++;
  socket.send(JSON.stringify({ v: 1, id, op, ...args }));
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject, op, args }));
}

function connect() {
  socket = new WebSocket(wsUrl);
  socket.onopen = () => setLink("connected", "pill-ok");
  socket.onclose = () => {
    setLink("disconnected — retrying", "pill-bad");
    for (const { reject } of waiting.values()) reject(new Error("connection closed"));
    waiting.clear();
    claimed.clear();
    setTimeout(connect, 2000);
  };
  socket.onmessage = (message) => {
    const data = JSON.parse(message.data);
    if (data.event) return onEvent(data);
    const pending = waiting.get(data.id);
    if (!pending) return;
    waiting.delete(data.id);
    if (data.error) {
      log("error", `${data.error.name}: ${data.error.text}`);
      pending.reject(data.error);
    } else {
      // The pad's pulses are followed through the timeline, by the numbers the answer gives.
      if (pending.op === "Pulse" && data.sequences)
        for (const range of data.sequences)
          for (let n = 0; n < range.count; n++) {
            const key = `${pending.args.device}#${range.first + n}`;
            pulses.add(key);
            for (const step of early.get(key) || []) onTimeline(step);
            early.delete(key);
          }
      pending.resolve(data.result);
    }
  };
}

function setLink(text, kind) {
  $("link").textContent = text;
  $("link").className = `pill ${kind}`;
}

async function onHello(hello) {
  $("version").textContent = `kit ${hello.version} · protocol ${hello.protocol}`;
  await request("Subscribe", { events: ["state", "telemetry", "claim", "reply", "kit", "dropped", "timeline"] });
  for (const device of await request("ListDevices")) {
    devices.set(device.name, device);
    samples.set(device.name, (await request("GetTelemetryHistory", { device: device.name })));
  }
  renderDevices();
  renderPad();
  await refreshHapsets();
}

function onEvent(event) {
  const device = devices.get(event.device);
  switch (event.event) {
    case "hello": onHello(event); return;
    case "telemetry": {
      const list = samples.get(event.device) || [];
      list.push(event);
      while (list.length && event.mono - list[0].mono > WINDOW_MS * 1e6) list.shift();
      samples.set(event.device, list);
      drawPlot(event.device);
      return;
    }
    case "state":
      if (device) {
        device.state = event.state;
        device.stopReasonName = event.stopReasonName;
        device.failure = event.failure;
      }
      log("state", `${event.device}: ${event.state}${event.back ? " (back)" : ""}` +
          `${event.stopReasonName ? " — " + event.stopReasonName : ""}` +
          `${event.failure ? " — " + event.failure : ""}`);
      if (event.state === "connected") refreshDevices(); else renderDevices();
      return;
    case "claim":
      if (device) device.claims = event.claims;
      renderDevices();
      log("claim", `${event.device}: ${event.claims.shared} shared` +
          `${event.claims.exclusive ? ", held exclusively" : ""}`);
      return;
    case "reply": log("reply", `${event.device}: ${event.words}`); return;
    case "dropped": log("error", `${event.device}: dropped ${event.listFull} (list full), ${event.unsent} (unsent)`); return;
    case "kit": log("error", `kit: ${event.name} — ${event.text}`); return;
    case "timeline": onTimeline(event); return;
  }
}

async function refreshDevices() {
  for (const device of await request("ListDevices")) devices.set(device.name, device);
  renderDevices();
  renderPad();
}

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

function renderDevices() {
  const box = $("devices");
  box.replaceChildren();
  if (!devices.size) box.append(element("p", { className: "muted", textContent: "No devices." }));
  for (const device of devices.values()) {
    const facts = [device.port];
    if (device.firmware) facts.push(`firmware ${device.firmware}`);
    if (device.segments && device.segments.length) facts.push(`segments ending at ${device.segments.join(", ")}`);
    if (device.claims) facts.push(`${device.claims.shared} shared claim(s)${device.claims.exclusive ? ", exclusive" : ""}`);
    if (device.state === "gone" && (device.stopReasonName || device.failure))
      facts.push(device.failure || `stopped: ${device.stopReasonName}`);
    const card = element("div", { className: "device", id: `device-${device.name}` },
      element("div", { className: "top" },
        element("span", { className: "name", textContent: device.name }),
        element("span", { className: `pill state state-${device.state}`, textContent: device.state })),
      element("div", { className: "facts", textContent: facts.join(" · ") }),
      element("canvas", { id: `plot-${device.name}`, width: 600, height: 110 }),
      legend());
    card.dataset.state = device.state;
    box.append(card);
    drawPlot(device.name);
  }
}

function legend() {
  const item = (color, text) => element("span", {}, element("i", { style: `background:${color}` }), text);
  return element("div", { className: "legend" }, item("#3b6ef5", "queue depth"),
                 item("#1f9d55", "written→ack p50"), item("#d69e2e", "p99"));
}

// Queue depth (left scale) and written→acknowledged p50/p99 in ms (right scale).
function drawPlot(name) {
  const canvas = $(`plot-${name}`);
  if (!canvas) return;
  const list = samples.get(name) || [];
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, pad = 18, top = 20;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#e3e6ea";
  g.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = top + (h - top - pad / 2) * i / 4;
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
  }
  if (!list.length) {
    g.fillStyle = "#6b7280"; g.font = "12px system-ui";
    g.fillText("waiting for telemetry…", 8, h / 2);
    return;
  }
  const now = list[list.length - 1].mono;
  // The time axis grows with the samples, from half a minute up to the whole window.
  const span = Math.min(WINDOW_MS * 1e6, Math.max(30e9, now - list[0].mono));
  const x = (s) => w - 2 - (now - s.mono) / span * (w - 4);
  const depthMax = Math.max(10, ...list.map((s) => s.queueDepth));
  const msMax = Math.max(1, ...list.map((s) => s.writtenToAckP99Us / 1000));
  const line = (color, value, max) => {
    g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
    list.forEach((s, i) => {
      const y = h - pad / 2 - (h - top - pad / 2) * value(s) / max;
      i ? g.lineTo(x(s), y) : g.moveTo(x(s), y);
    });
    g.stroke();
    const last = list[list.length - 1];
    g.fillStyle = color; g.beginPath();
    g.arc(x(last), h - pad / 2 - (h - top - pad / 2) * value(last) / max, 3, 0, 2 * Math.PI); g.fill();
  };
  line("#3b6ef5", (s) => s.queueDepth, depthMax);
  line("#1f9d55", (s) => s.writtenToAckP50Us / 1000, msMax);
  line("#d69e2e", (s) => s.writtenToAckP99Us / 1000, msMax);
  g.fillStyle = "#6b7280"; g.font = "11px system-ui";
  g.fillText(`depth ≤ ${depthMax}`, 4, 12);
  g.fillText(`last ${Math.round(span / 1e9)} s`, w / 2 - 20, 12);
  const text = `ack ≤ ${msMax.toFixed(1)} ms`;
  g.fillText(text, w - g.measureText(text).width - 4, 12);
}

function padDevice() {
  return $("pad-device").value;
}

function renderPad() {
  const select = $("pad-device");
  const chosen = select.value;
  select.replaceChildren(...[...devices.keys()].map((name) => element("option", { value: name, textContent: name })));
  if (devices.has(chosen)) select.value = chosen;
  const device = devices.get(padDevice());
  const segments = device && device.segments && device.segments.length ? device.segments : [8];
  const count = Math.min(64, segments[segments.length - 1]);
  const pad = $("pad");
  pad.replaceChildren();
  for (let tactor = 1; tactor <= count; tactor++) {
    const segment = segments.findIndex((last) => tactor <= last);
    const button = element("button", { className: `tactor ${segment % 2 ? "segment-odd" : ""}`,
                                        textContent: tactor, title: `tactor ${tactor}, segment ${segment + 1}` });
    button.dataset.tactor = tactor;
    button.onclick = () => pulse(tactor, button);
    pad.append(button);
  }
}

async function ensureClaim(name) {
  if (claimed.has(name)) return;
  await request("Claim", { device: name, mode: "shared" });
  claimed.add(name);
}

async function pulse(tactor, button) {
  const name = padDevice();
  if (!name) return;
  button.classList.add("buzz");
  setTimeout(() => button.classList.remove("buzz"), Number($("pad-ms").value));
  try {
    await ensureClaim(name);
    await request("Pulse", { device: name, tactor, durationMs: Number($("pad-ms").value), delay: 0 });
  } catch (error) { /* logged */ }
}

async function refreshHapsets() {
  const list = await request("ListHapsets");
  const box = $("hapsets");
  box.replaceChildren();
  if (!list.length)
    box.append(element("p", { className: "muted", textContent: "No Hapsets loaded. Import a Hapset document." }));
  for (const hapset of list) {
    const picture = element("img", { alt: `timeline of ${hapset.name}` });
    const play = element("button", { className: "primary small", textContent: "▶ Play" });
    play.onclick = () => playHapset(hapset);
    const card = element("div", { className: "hapset", id: `hapset-${hapset.name}` },
      element("div", { className: "top" },
        element("span", { className: "name", textContent: hapset.name }),
        element("span", { className: "muted", textContent: `${hapset.durationMs} ms · ${hapset.actions} actions` }),
        play),
      picture);
    box.append(card);
    request("DrawHapset", { name: hapset.name, tactors: 8 }).then((drawing) => {
      picture.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(drawing.svg);
    }).catch(() => {});
  }
}

async function playHapset(hapset) {
  const name = padDevice();
  if (!name) return;
  try {
    await ensureClaim(name);
    await request("PlayHapset", {
      device: name, index: hapset.index, tactor: Number($("play-tactor").value),
      gainScale: Number($("play-gain").value), freqScale: Number($("play-freq").value),
      timeScale: Number($("play-time").value) });
    log("hapset", `played ${hapset.name} on ${name}`);
  } catch (error) { /* logged */ }
}

// Only the pad's own pulses are logged: every other action's steps would bury the log.
function onTimeline(event) {
  const key = `${event.device}#${event.sequence}`;
  if (event.kind === "queued") {
    // The queued step may come before the answer that names its number.
    queuedAt.set(key, event.mono);
    while (queuedAt.size > 256) queuedAt.delete(queuedAt.keys().next().value);
    return;
  }
  if (!pulses.has(key)) {
    // Answers and timeline events travel apart: a step may come before the answer.
    early.set(key, [...(early.get(key) || []), event]);
    while (early.size > 256) early.delete(early.keys().next().value);
    return;
  }
  const queued = queuedAt.get(key);
  const after = queued ? ` +${((event.mono - queued) / 1e6).toFixed(1)} ms` : "";
  log("timeline", `${event.device}: pulse #${event.sequence} on tactor ${event.tactor} ${event.kind}${after}`);
  if (event.kind !== "written") {
    pulses.delete(key);
    queuedAt.delete(key);
  }
  while (pulses.size > 256) pulses.delete(pulses.values().next().value);
}

function log(kind, text) {
  const list = $("log");
  const time = new Date().toLocaleTimeString();
  list.prepend(element("li", {},
    element("span", { className: "t", textContent: time }),
    element("span", { className: `k k-${kind}`, textContent: kind }),
    element("span", { textContent: text })));
  while (list.children.length > 200) list.lastChild.remove();
}

window.addEventListener("DOMContentLoaded", () => {
  $("pad-ms").oninput = () => { $("pad-ms-out").textContent = `${$("pad-ms").value} ms`; };
  $("pad-device").onchange = renderPad;
  $("log-clear").onclick = () => $("log").replaceChildren();
  $("import").onchange = async (event) => {
    for (const file of event.target.files) {
      try {
        const result = await request("ImportHapset", { document: await file.text() });
        log("hapset", `imported ${file.name}: ${result.added} new`);
      } catch (error) { /* logged */ }
    }
    refreshHapsets();
  };
  connect();
});
