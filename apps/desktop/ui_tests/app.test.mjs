import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { advance, button, enableTimers, install, key, resetTimers } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { App, ConnectionLock, platformClass } from "../ui/app.js";
import { getLocale, setLocale } from "../ui/i18n.js";

afterEach(() => resetTimers());

describe("start-up", () => {
  it("heartbeats now, every 5 s and on ping; the bootstrap milestone after two frames", async () => {
    const w = await startWorld();
    const beats = () => w.ipc.of("renderer_heartbeat").length;
    assert.equal(beats(), 1);
    await w.advance(10000, 500);
    assert.equal(beats(), 3);
    w.window.__zantheraPing();
    assert.equal(beats(), 4);
    const painted = w.ipc.of("record_renderer_milestone").find((m) => m.milestone === "bootstrap_painted");
    assert.ok(Number.isInteger(painted.elapsedMs) && painted.elapsedMs >= 0);
    assert.equal(w.document.documentElement.getAttribute("class"), "plat-linux");
  });

  it("a bad translation table stops the start", async () => {
    enableTimers();
    install();
    const app = new App();
    await assert.rejects(app.start({ table: { "Hello {name}": "你好" } }), { message: "i18n placeholder mismatch: Hello {name}" });
  });

  it("a ZH browser tag starts in Chinese before the shell answers", async () => {
    enableTimers();
    const env = install({ language: "ZH-TW" });
    setLocale("en");
    env.ipc.on("get_language_preference", () => new Promise(() => {}));
    new App().start();
    await advance(100);
    assert.equal(getLocale(), "zh-CN");
    assert.equal(env.document.documentElement.getAttribute("lang"), "zh-CN");
    assert.deepEqual(env.ipc.of("get_language_preference"), [{ systemLocale: "ZH-TW" }]);
  });

  it("the shell's language wins; Home in Chinese", async () => {
    const w = await startWorld({ status: { logged_in: false }, setup: (w) => w.ipc.on("get_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" })) });
    assert.equal(w.title(), "登录以连接");
    assert.equal(w.app.header.querySelector("span.account").textContent, "未登录");
  });

  it("uncaught errors and rejections are reported", async () => {
    const w = await startWorld();
    w.window.dispatch("error", { error: new RangeError("at /home/ann/x") });
    w.window.dispatch("unhandledrejection", { reason: 7 });
    assert.deepEqual(w.ipc.of("record_renderer_error"), [
      { kind: "error", message: "RangeError: at <user-home>/x" },
      { kind: "unhandled_rejection", message: "non-Error rejection" },
    ]);
  });

  it("platform classes", () => {
    for (const [ua, want] of [["Mozilla/5.0 (Windows NT 10.0)", "plat-win"], ["Mozilla/5.0 (Macintosh; Intel Mac OS X)", "plat-mac"], ["Mozilla/5.0 (X11; Linux)", "plat-linux"]]) assert.equal(platformClass(ua), want);
  });
});

describe("navigation and keys", () => {
  it("Ctrl+, opens Settings and Escape returns; not from the sign-in view", async () => {
    const w = await startWorld();
    key(w.document, ",", { ctrlKey: true });
    await w.flush();
    assert.equal(w.app.view, "settings");
    assert.ok(w.ipc.activity().includes("#0001 Open settings view done"));
    assert.equal(w.app.header.querySelector("span.title").textContent, "Settings");
    assert.equal(w.app.track.getAttribute("class"), "track at-view");
    const runs = w.ipc.cliRuns().length;
    key(w.document, "Escape");
    await w.flush();
    assert.equal(w.app.view, "home");
    assert.equal(w.app.track.getAttribute("class"), "track");
    assert.equal(w.ipc.cliRuns().length, runs + 1, "going home refreshes the status");
    await w.advance(300);
    assert.equal(w.app.viewPanel.childNodes.length, 0, "emptied after the slide");
    await w.app.openView("login");
    key(w.document, ",", { ctrlKey: true });
    await w.flush();
    assert.equal(w.app.view, "login");
  });

  it("a view that is not built fails clearly in its panel", async () => {
    const w = await startWorld();
    await w.app.openView("nonesuch");
    assert.equal(w.view().querySelector("div.error p.error-text").textContent, "This view is not part of this build yet.");
  });

  it("Back from sharing goes to Settings", async () => {
    const w = await startWorld();
    await w.app.openView("sharing");
    button(w.app.header, "‹ Back").click();
    await w.flush();
    assert.equal(w.app.view, "settings");
  });

  it("Escape while a dialog is open closes only the dialog", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected", tunnel_owner: "Other" } });
    await w.app.openView("rules");
    await w.app.goHome();
    button(w.panel(), "Disconnect").click();
    await w.flush();
    assert.ok(w.document.body.querySelector("div.dialog"));
    await w.app.openView("devices");
    key(w.document, "Escape");
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog"), null);
    assert.equal(w.app.view, "devices");
  });

  it("an open dialog keeps only the keys it acts on from its field, and the page's shortcuts wait", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected", tunnel_owner: "Other" } });
    button(w.panel(), "Disconnect").click();
    await w.flush();
    assert.ok(w.document.body.querySelector("div.dialog"));
    const kept = (k, extra = {}) => {
      let prevented = false;
      key(w.document, k, { ...extra, preventDefault: () => (prevented = true) });
      return prevented;
    };
    for (const k of ["a", "1", " ", "Backspace", "ArrowLeft", "Delete"]) assert.equal(kept(k), false, k);
    assert.equal(kept(",", { ctrlKey: true }), false);
    await w.flush();
    assert.equal(w.app.view, "home", "Ctrl+, waits while the dialog is open");
    assert.equal(kept("Escape"), true);
    assert.equal(w.document.body.querySelector("div.dialog"), null);
  });
});

describe("close handshake", () => {
  const cases = [
    { name: "no notice", req: { requires_notice: false, resident: true }, answer: null, close: [{ acknowledgeNotice: false }] },
    { name: "resident notice confirmed", req: { requires_notice: true, resident: true }, answer: "Close window", text: /keep running in the system tray/, close: [{ acknowledgeNotice: true }] },
    { name: "notice cancelled", req: { requires_notice: true, resident: false }, answer: "Cancel", text: /Launch Zanthera again/, close: [] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const w = await startWorld({ setup: (w) => w.ipc.on("get_window_close_request", () => c.req) });
      key(w.document, "w", { ctrlKey: true });
      key(w.document, "w", { ctrlKey: true });
      await w.flush();
      if (c.answer) {
        const dialog = w.document.body.querySelector("div.dialog");
        assert.equal(dialog.querySelector("h2").textContent, "Close the Zanthera window?");
        assert.match(dialog.textContent, c.text);
        button(dialog, c.answer).click();
        await w.flush();
      }
      assert.deepEqual(w.ipc.of("close_main_window"), c.close);
      assert.equal(w.ipc.of("get_window_close_request").length, 1, "one handshake at a time");
    });
  }

  it("the shell's request event runs it too", async () => {
    const w = await startWorld();
    w.ipc.emit("window-close-requested", { requires_notice: false });
    await w.flush();
    assert.deepEqual(w.ipc.of("close_main_window"), [{ acknowledgeNotice: false }]);
  });
});

it("the connection lock admits one change and tells its subscribers", () => {
  const lock = new ConnectionLock();
  const seen = [];
  lock.subscribe((l) => seen.push(l.kind + ":" + l.pending));
  assert.equal(lock.begin("automatic-connection"), true);
  assert.equal(lock.begin("connect"), false);
  lock.end("connect");
  assert.equal(lock.pending, true);
  lock.end("automatic-connection");
  assert.deepEqual(seen, ["automatic-connection:true", "automatic-connection:false"]);
});

it("the automatic-connection lock holds Connect and changes the subtitle", async () => {
  const w = await startWorld({ status: { ...SIGNED_IN, tunnel_running: true, tunnel_starting: true, connection_state: "x" } });
  w.app.lock.begin("automatic-connection");
  assert.equal(w.subtitle(), "Setting up automatic connection…");
  w.app.lock.end("automatic-connection");
  w.status = { ...SIGNED_IN };
  await w.advance(500);
  w.app.lock.begin("automatic-connection");
  assert.equal(w.button().disabled, true);
  button(w.panel(), "Connect").click();
  await w.flush();
  assert.ok(!w.ipc.cliRuns().includes("connect --json"));
});
