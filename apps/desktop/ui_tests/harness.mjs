// The page's world under node: a fake document and window, local storage,
// and a fake IPC that records every invoke and answers from recorded
// command-line output. Every argument list a test sends is checked against
// cli_args.json, which a C++ test runs through the shell's allowlists
// (ZA_RECORD_CLI_ARGS=1 node --test --test-concurrency=1 adds new ones).
import { after, mock } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { Document } from "./fake_dom.mjs";

const FIXTURE = new URL("./cli_args.json", import.meta.url);
const seen = { run_cli: new Set(), run_elevated: new Set() };

after(() => {
  const fixture = JSON.parse(readFileSync(FIXTURE, "utf8"));
  if (process.env.ZA_RECORD_CLI_ARGS) {
    for (const kind of ["run_cli", "run_elevated"]) {
      const all = new Set([...fixture[kind].map((a) => JSON.stringify(a)), ...seen[kind]]);
      fixture[kind] = [...all].sort().map((s) => JSON.parse(s));
    }
    const list = (kind) => fixture[kind].map((a) => "  " + JSON.stringify(a)).join(",\n");
    writeFileSync(FIXTURE, '{\n "run_cli": [\n' + list("run_cli") + '\n ],\n "run_elevated": [\n' + list("run_elevated") + "\n ]\n}\n");
    return;
  }
  for (const kind of ["run_cli", "run_elevated"]) {
    const known = new Set(fixture[kind].map((a) => JSON.stringify(a)));
    const missing = [...seen[kind]].filter((a) => !known.has(a));
    assert.deepEqual(missing, [], kind + " argument lists missing from cli_args.json");
  }
});

export class Storage {
  constructor() {
    this.map = new Map();
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

// Standard output of a successful JSON run.
export function ok(data, schema = "zanthera.cli.test/v1") {
  return { code: 0, stdout: JSON.stringify({ schema, data }) + "\n", stderr: "" };
}

export function fail(code, message, reason, hint, before = "") {
  const data = { code, message };
  if (reason) data.reason = reason;
  if (hint) data.hint = hint;
  return { code, stdout: before + JSON.stringify({ schema: "zanthera.cli.error/v1", data }) + "\n", stderr: "zanthera: " + message + "\n" };
}

export class FakeIpc {
  constructor() {
    this.calls = [];
    this.handlers = new Map();
    this.listeners = [];
    this.version = "1.2.3";
    this.cli = (args) => {
      throw new Error("no answer for " + args.join(" "));
    };
    this.elevated = () => ({ status: "ok", detail: "" });
    this.restarts = 0;
    this.restartAnswer = () => null;
    // Channels as the shell's bridge makes them: sent as {__channel: id}.
    this.channels = new Map();
    const channels = this.channels;
    this.Channel = class {
      constructor(onmessage) {
        this.id = channels.size + 1;
        this.onmessage = onmessage;
        channels.set(this.id, this);
      }
      close() {
        channels.delete(this.id);
      }
      toJSON() {
        return { __channel: this.id };
      }
    };
  }
  // Sends one message on the channel an invoke was given.
  send(ref, message) {
    const ch = this.channels.get(ref && ref.__channel);
    if (ch && ch.onmessage) ch.onmessage(message);
  }
  restart() {
    this.restarts += 1;
    try {
      return Promise.resolve(this.restartAnswer());
    } catch (e) {
      return Promise.reject(e);
    }
  }
  on(cmd, fn) {
    this.handlers.set(cmd, fn);
    return this;
  }
  invoke(cmd, args) {
    const a = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    this.calls.push({ cmd, args: a });
    if (cmd === "run_cli") seen.run_cli.add(JSON.stringify(a.args));
    if (cmd === "run_elevated") seen.run_elevated.add(JSON.stringify(a.args));
    try {
      if (this.handlers.has(cmd)) return Promise.resolve(this.handlers.get(cmd)(a));
      if (cmd === "run_cli") return Promise.resolve(this.cli(a.args, a));
      if (cmd === "run_elevated") return Promise.resolve(this.elevated(a.args));
      if (cmd === "get_language_preference") return Promise.resolve({ preference: "system", effective_locale: "en" });
      if (cmd === "take_tray_connect_request") return Promise.resolve(false);
      if (cmd === "take_tray_disconnect_request") return Promise.resolve({ pending: false, quit: false });
      if (cmd === "desktop_update_handoff") return Promise.resolve({ recovering: false, target_version: "" });
      if (cmd === "get_window_close_request") return Promise.resolve({ requires_notice: false, resident: true });
      return Promise.resolve(null);
    } catch (e) {
      return Promise.reject(e);
    }
  }
  listen(event, handler) {
    this.listeners.push({ event, handler });
    return Promise.resolve(this.listeners.length);
  }
  emit(event, payload) {
    for (const l of this.listeners) if (l.event === event) l.handler({ event, payload });
  }
  // The argument lists of every run_cli, joined by blanks.
  cliRuns() {
    return this.calls.filter((c) => c.cmd === "run_cli").map((c) => c.args.args.join(" "));
  }
  of(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
  activity() {
    return this.of("record_client_activity").map((a) => a.entry);
  }
}

// A fresh window, document, storage and IPC; returns them.
export function install({ language = "en-US", storage = new Storage(), userAgent = "Mozilla/5.0 (X11; Linux x86_64)" } = {}) {
  const document = new Document();
  const app = document.createElement("main");
  app.setAttribute("id", "app");
  document.body.appendChild(app);
  const ipc = new FakeIpc();
  const window = {
    __ZANTHERA__: ipc,
    _l: new Map(),
    addEventListener(type, fn) {
      if (!this._l.has(type)) this._l.set(type, []);
      this._l.get(type).push(fn);
    },
    dispatch(type, event) {
      for (const fn of this._l.get(type) || []) fn(event);
    },
  };
  globalThis.window = window;
  globalThis.document = document;
  globalThis.localStorage = storage;
  Object.defineProperty(globalThis, "navigator", { value: { language, userAgent }, configurable: true, writable: true });
  globalThis.requestAnimationFrame = (cb) => setTimeout(() => cb(Date.now()), 16);
  return { document, window, ipc, storage };
}

export function enableTimers(now = Date.UTC(2026, 11, 17, 0, 0, 0)) {
  mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now });
}

export function resetTimers() {
  mock.timers.reset();
}

// Lets every pending promise chain settle (real macrotasks, not timers).
export async function flush(rounds = 8) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

// Advances the mock clock in steps, settling promises between them.
export async function advance(ms, step = 50) {
  for (let done = 0; done < ms; done += step) {
    mock.timers.tick(Math.min(step, ms - done));
    await flush(2);
  }
  await flush();
}

export function texts(root, sel) {
  return root.querySelectorAll(sel).map((e) => e.textContent);
}

export function button(root, text) {
  return root.querySelectorAll("button").find((b) => b.textContent === text) || null;
}

export function key(document, k, extra = {}) {
  const event = { type: "keydown", key: k, ctrlKey: false, metaKey: false, bubbles: true, preventDefault() {}, ...extra };
  document.dispatchEvent(event);
}
