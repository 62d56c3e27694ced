import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, flush, ok, resetTimers, texts } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { displayState, handoffTimings } from "../ui/home_state.js";

afterEach(() => resetTimers());

const NOW_S = Date.UTC(2026, 11, 17) / 1000;

describe("status line", () => {
  const cases = [
    { name: "signed out", s: { logged_in: false }, title: "Sign in to connect", sub: "Zanthera needs your account", button: "Sign in" },
    { name: "disconnected", s: {}, title: "Not connected", sub: "Your settings are saved", button: "Connect" },
    { name: "connected with a ready Worker", s: { connection_state: "connected" }, title: "Connected", sub: "100.64.0.2 · Worker online", button: "Disconnect" },
    { name: "connected on a slow link", s: { connection_state: "connected", connection_reason: "link_slow" }, sub: "100.64.0.2 · This network is slow — traffic is still going through" },
    { name: "connected, Worker provisioning", s: { connection_state: "connected", workers: [{ state: "provisioning" }] }, sub: "100.64.0.2 · Worker provisioning" },
    { name: "run by another install", s: { connection_state: "connected", tunnel_owner: "Zanthera CLI" }, sub: "Run by Zanthera CLI · 100.64.0.2" },
    { name: "a stale handshake is reconnecting", s: { tunnel_running: true, connection_state: "degraded", peers: 1, last_handshake_age_seconds: 181 }, title: "Reconnecting…", sub: "Trying to restore the connection", button: "Disconnect" },
    { name: "a fresh handshake is connected", s: { tunnel_running: true, connection_state: "degraded", peers: 1, last_handshake_age_seconds: 180 }, title: "Connected" },
    { name: "starting with a phase", s: { tunnel_running: true, tunnel_starting: true, connection_state: "x", start_phase: "fetching-config" }, title: "Connecting…", sub: "Fetching your workspace config", button: "Connecting…", disabled: true },
    { name: "no peers yet", s: { tunnel_running: true, peers: 0, connection_state: "x" }, title: "Connecting…", sub: "Bringing up the tunnel" },
    { name: "blocked with a reason", s: { tunnel_running: true, connection_state: "blocked", connection_reason: "client.carriers_down" }, title: "Needs your attention", sub: "nothing can get out through this network — try a different one" },
    { name: "captive", s: { network_access: "captive", connection_state: "connected" }, title: "Wi-Fi sign-in required", sub: "Automatic capture is paused until you sign in" },
    { name: "recovering", s: { network_access: "recovering" }, title: "Wi-Fi is online — verifying your Worker", sub: "Restoring your tunnel" },
    { name: "the daemon intends to disconnect, tunnel still up", s: { tunnel_running: true, connection_state: "connected", intent_connected: false, intent_since_unix: NOW_S - 5 }, title: "Disconnecting…", button: "Disconnecting…", disabled: true },
    { name: "30 s after the intent to disconnect", s: { tunnel_running: true, connection_state: "connected", intent_connected: false, intent_since_unix: NOW_S - 30 }, title: "Disconnect not complete", button: "Retry disconnect", disabled: false },
    { name: "intent to connect while disconnected", s: { intent_connected: true, lifecycle_state: "starting" }, title: "Connecting…" },
    { name: "a stopped daemon's intent to connect is ignored", s: { intent_connected: true, lifecycle_state: "stopped" }, title: "Not connected" },
    { name: "not running but connecting", s: { connection_state: "connecting" }, title: "Connecting…" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const w = await startWorld({ status: { ...SIGNED_IN, ...c.s } });
      if (c.title) assert.equal(w.title(), c.title);
      if (c.sub) assert.equal(w.subtitle(), c.sub);
      if (c.button) assert.equal(w.button().textContent, c.button);
      if (c.disabled !== undefined) assert.equal(w.button().disabled, c.disabled);
    });
  }

  it("display states of the running tunnel", () => {
    const cases = [
      [{ logged_in: true, tunnel_running: true, connection_state: "reconnecting" }, "reconnecting"],
      [{ logged_in: true, tunnel_running: true, connection_state: "disconnected" }, "disconnected"],
      [{ logged_in: true, tunnel_running: false, connection_state: "blocked" }, "disconnected"],
      [{ logged_in: false, network_access: "captive" }, "signed-out"],
    ];
    for (const [s, want] of cases) assert.equal(displayState(s), want);
  });

  it("the header names the account; the tray follows the shown state", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected" } });
    assert.equal(w.app.header.querySelector("span.account").textContent, "ann@example.com");
    assert.deepEqual(w.ipc.of("set_tray_state"), [{ state: "connected" }]);
    w.status.connection_state = "disconnected";
    await w.advance(2000);
    assert.deepEqual(w.ipc.of("set_tray_state"), [{ state: "connected" }, { state: "disconnected" }]);
  });

  it("taking longer than usual after 5 s of connecting, with Cancel", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, tunnel_running: true, tunnel_starting: true, connection_state: "starting" } });
    assert.equal(w.panel().querySelector("p.slow-row"), null);
    await w.advance(4900);
    assert.equal(w.panel().querySelector("p.slow-row"), null);
    await w.advance(300);
    const row = w.panel().querySelector("p.slow-row");
    assert.ok(row);
    assert.match(row.textContent, /^Taking longer than usual/);
    button(row, "Cancel").click();
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("disconnect --json"));
  });

  it("a failed status read replaces Home with the error", async () => {
    const w = await startWorld();
    w.answers["status --local --json"] = { code: 1, stdout: "", stderr: "daemon socket missing\n" };
    await w.advance(2000);
    assert.equal(w.panel().querySelector("p.home-error").textContent, "daemon socket missing");
  });

  it("shows the first status milestone once", async () => {
    const w = await startWorld();
    await w.advance(4000);
    assert.deepEqual(w.ipc.of("record_renderer_milestone").map((m) => m.milestone).sort(), ["bootstrap_painted", "first_status_rendered"]);
  });
});

describe("polling", () => {
  function gaps(w) {
    const times = w.statusTimes;
    return times.slice(1).map((t, i) => t - times[i]);
  }
  function track(w) {
    w.statusTimes = [];
    const cli = w.ipc.cli;
    w.ipc.cli = (args, r) => {
      if (args[0] === "status") w.statusTimes.push(Date.now());
      return cli(args, r);
    };
  }

  it("every 2 s, a full status every 15 s, the rest local", async () => {
    const w = await startWorld();
    track(w);
    await w.advance(16000);
    assert.deepEqual(gaps(w), Array(7).fill(2000));
    const runs = w.ipc.cliRuns().filter((r) => r.startsWith("status"));
    assert.equal(runs[0], "status --json");
    assert.deepEqual(runs.slice(1, 8), Array(7).fill("status --local --json"));
    assert.equal(runs[8], "status --json");
  });

  it("450 ms while a change is in progress, 60 s while hidden", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, tunnel_running: true, connection_state: "connecting" } });
    track(w);
    await w.advance(1400);
    assert.deepEqual(gaps(w), [450, 450]);
    w.document.hidden = true;
    w.document.dispatchEvent({ type: "visibilitychange" });
    w.statusTimes = [];
    await w.advance(125000, 500);
    assert.equal(w.statusTimes.length, 2);
    assert.equal(gaps(w)[0], 60000);
    w.document.hidden = false;
    const before = w.statusTimes.length;
    w.document.dispatchEvent({ type: "visibilitychange" });
    await w.flush();
    assert.equal(w.statusTimes.length, before + 1);
  });

  it("the local status keeps the Worker list; an account change reads a full one next", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected" } });
    w.answers["status --local --json"] = ok({ ...SIGNED_IN, connection_state: "connected", workers: [] });
    await w.advance(2000);
    assert.equal(w.subtitle(), "100.64.0.2 · Worker online");
    w.answers["status --local --json"] = ok({ ...SIGNED_IN, account: "bob@example.com", connection_state: "connected", workers: [] });
    await w.advance(2000);
    await w.advance(2000);
    const runs = w.ipc.cliRuns().filter((r) => r.startsWith("status"));
    assert.deepEqual(runs.slice(-2), ["status --local --json", "status --json"]);
  });

  it("shell-presented refreshes at once", async () => {
    const w = await startWorld();
    const before = w.ipc.cliRuns().length;
    w.ipc.emit("shell-presented");
    await w.flush();
    assert.equal(w.ipc.cliRuns().length, before + 1);
  });
});

describe("actions", () => {
  it("connect sets the intention and polls fast", async () => {
    const w = await startWorld();
    let release;
    w.answers["connect --json"] = () => new Promise((r) => (release = r));
    button(w.panel(), "Connect").click();
    await w.flush();
    assert.equal(w.title(), "Connecting…");
    assert.equal(w.app.lock.pending, true);
    release({ code: 0, stdout: "", stderr: "" });
    w.status = { ...w.status, tunnel_running: true, connection_state: "connected", intent_connected: true };
    await w.advance(500);
    assert.equal(w.title(), "Connected");
    assert.equal(w.app.lock.pending, false);
  });

  it("Disconnect waits for its timed run; a stalled daemon shows Disconnect not complete after 30 s", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, tunnel_running: true, connection_state: "connected" } });
    w.answers["disconnect --json"] = () => {
      w.status.intent_connected = false;
      w.status.intent_since_unix = Date.now() / 1000;
      return { code: 0, stdout: "", stderr: "" };
    };
    button(w.panel(), "Disconnect").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("run_cli").find((r) => r.args[0] === "disconnect"), { args: ["disconnect", "--json"], timeoutMs: 60000 });
    await w.advance(1000);
    assert.equal(w.title(), "Disconnecting…");
    await w.advance(29500);
    assert.equal(w.title(), "Disconnect not complete");
    assert.equal(w.button().textContent, "Retry disconnect");
  });

  it("a tunnel run by another install asks before disconnecting", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected", tunnel_owner: "Other App" } });
    button(w.panel(), "Disconnect").click();
    await w.flush();
    const dialog = w.document.body.querySelector("div.dialog");
    assert.equal(dialog.querySelector("h2").textContent, "Disconnect the tunnel?");
    assert.match(dialog.textContent, /This tunnel is run by Other App\./);
    button(dialog, "Cancel").click();
    await w.flush();
    assert.ok(!w.ipc.cliRuns().includes("disconnect --json"));
  });

  it("a routing change past 60 s shows the still-running text, then clears it on success", async () => {
    const w = await startWorld();
    let release;
    w.answers["routing global --wait 45s --json"] = () => new Promise((r) => (release = r));
    button(w.panel().querySelector("section.routing"), "Global").click();
    await w.advance(60000, 1000);
    const err = w.panel().querySelector("section.routing div.action-error p.error-text");
    assert.equal(err.textContent, "This action is still running in the background. Its result will appear here when ready.");
    w.status.routing = "global";
    release({ code: 0, stdout: "", stderr: "" });
    await w.flush();
    assert.equal(w.panel().querySelector("div.action-error"), null);
    assert.equal(w.panel().querySelector("section.routing button.current").textContent, "Global");
  });

  it("a late failure replaces the still-running text", async () => {
    const w = await startWorld();
    let release;
    w.answers["network off --json"] = () => new Promise((r) => (release = r));
    button(w.panel().querySelector("section.network"), "Off").click();
    await w.advance(61000, 1000);
    release(fail(3, "capture backend refused"));
    await w.flush();
    assert.equal(w.panel().querySelector("section.network p.error-text").textContent, "capture backend refused");
  });

  const elevationCases = [
    { name: "approved", answer: { status: "ok", detail: "" }, error: null },
    { name: "declined", answer: { status: "denied", detail: "" }, error: "Administrator access was declined — nothing changed." },
    { name: "failed with detail", answer: { status: "error", detail: " helper crashed \n" }, error: "helper crashed" },
    { name: "failed without detail", answer: { status: "error", detail: "" }, error: "Administrator access is required for this change." },
  ];
  for (const c of elevationCases) {
    it("elevation-required → confirm → run_elevated: " + c.name, async () => {
      const w = await startWorld();
      w.answers["connect --json"] = fail(4, "must be root", "elevation-required");
      w.ipc.elevated = () => c.answer;
      button(w.panel(), "Connect").click();
      await w.flush();
      const dialog = w.document.body.querySelector("div.dialog");
      assert.equal(dialog.querySelector("h2").textContent, "Connecting needs administrator access");
      button(dialog, "Continue").click();
      await w.flush();
      assert.deepEqual(w.ipc.of("run_elevated"), [{ args: ["connect"] }]);
      const shown = w.panel().querySelector("section.status-line p.error-text");
      assert.equal(shown ? shown.textContent : null, c.error);
      if (c.error) {
        // Try again starts over: the plain line, then the prompt again.
        button(w.panel().querySelector("section.status-line div.action-error"), "Try again").click();
        await w.flush();
        assert.equal(w.ipc.cliRuns().filter((r) => r === "connect --json").length, 2);
        assert.ok(w.document.body.querySelector("div.dialog"));
      }
      assert.ok(w.ipc.activity().includes("#0004 Administrator action connect start"), w.ipc.activity().join("\n"));
    });
  }

  it("the elevated routing and network lines drop --json and --wait", async () => {
    const w = await startWorld();
    w.answers["network tun --json"] = fail(4, "root", "elevation-required");
    w.answers["routing direct --wait 45s --json"] = fail(4, "root", "elevation-required");
    for (const [section, label, confirmTun] of [["network", "TUN", true], ["routing", "Direct", false]]) {
      button(w.panel().querySelector("section." + section), label).click();
      await w.flush();
      if (confirmTun) {
        button(w.document.body.querySelector("div.dialog"), "Continue").click();
        await w.flush();
      }
      const dialog = w.document.body.querySelector("div.dialog");
      assert.equal(dialog.querySelector("h2").textContent, "Connecting needs administrator access");
      button(dialog, "Continue").click();
      await w.flush();
    }
    assert.deepEqual(w.ipc.of("run_elevated"), [{ args: ["network", "tun"] }, { args: ["routing", "direct"] }]);
  });

  it("declining the confirmation clears the error and runs nothing elevated", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected" } });
    w.answers["disconnect --json"] = fail(4, "root", "elevation-required");
    button(w.panel(), "Disconnect").click();
    await w.flush();
    const dialog = w.document.body.querySelector("div.dialog");
    assert.equal(dialog.querySelector("h2").textContent, "Disconnecting needs administrator access");
    button(dialog, "Cancel").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("run_elevated"), []);
    assert.equal(w.panel().querySelector("div.action-error"), null);
  });

  it("no answer from the prompt within 180 s; a later answer still applies", async () => {
    const w = await startWorld();
    w.answers["connect --json"] = fail(4, "root", "elevation-required");
    let answer;
    w.ipc.elevated = () => new Promise((r) => (answer = r));
    button(w.panel(), "Connect").click();
    await w.flush();
    button(w.document.body.querySelector("div.dialog"), "Continue").click();
    await w.flush();
    await w.advance(179000, 1000);
    assert.equal(w.panel().querySelector("section.status-line p.error-text"), null);
    await w.advance(1000);
    assert.equal(w.panel().querySelector("section.status-line p.error-text").textContent, "No answer from the system permission prompt — if you approved it late, this settles on its own; otherwise try again.");
    answer({ status: "denied", detail: "" });
    await w.flush();
    assert.equal(w.panel().querySelector("section.status-line p.error-text").textContent, "Administrator access was declined — nothing changed.");
  });

  it("Try again reruns the failed action", async () => {
    const w = await startWorld();
    w.answers["connect --json"] = fail(6, "control plane unreachable", "", "check your network");
    button(w.panel(), "Connect").click();
    await w.flush();
    const box = w.panel().querySelector("section.status-line div.action-error");
    assert.equal(box.querySelector("p.error-text").textContent, "control plane unreachable");
    assert.equal(box.querySelector("p.error-hint").textContent, "check your network");
    button(box, "Try again").click();
    await w.flush();
    assert.equal(w.ipc.cliRuns().filter((r) => r === "connect --json").length, 2);
  });

  it("the start error shows while disconnected and stays closed until it changes", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, last_start_error: "wireguard: no such device" } });
    const box = () => w.panel().querySelector("section.status-line div.action-error");
    assert.equal(box().querySelector("p.error-text").textContent, "wireguard: no such device");
    button(box(), "Close").click();
    await w.advance(2000);
    assert.equal(box(), null);
    w.status.last_start_error = "route table full";
    await w.advance(2000);
    assert.equal(box().querySelector("p.error-text").textContent, "route table full");
  });
});

describe("update recovery", () => {
  it("a refused preflight is retried after 15 s; the timing lines become records", async () => {
    let handoffs = 0;
    const w = await startWorld({
      status: { ...SIGNED_IN, tunnel_running: true, tunnel_version: "0.9.0", connection_state: "connected" },
      setup: (w) => {
        w.ipc.on("desktop_update_handoff", () => ({ recovering: true, target_version: "0.9.1" }));
        w.answers["desktop-service handoff --json"] = () => {
          handoffs++;
          return handoffs === 1 ? fail(5, "no control plane", "handoff-preflight-unavailable") : fail(4, "root", "elevation-required");
        };
        w.ipc.elevated = () => ({ status: "ok", detail: "handoff timing phase=preflight outcome=ok elapsed_ms=12\nnoise\nhandoff timing phase=runtime_replace outcome=completed elapsed_ms=340\nhandoff timing phase=total outcome=ok elapsed_ms=1234567890" });
      },
    });
    assert.equal(handoffs, 1);
    assert.equal(w.panel().querySelector("div.action-error"), null);
    await w.advance(14000, 1000);
    assert.equal(handoffs, 1);
    await w.advance(2000, 1000);
    assert.equal(handoffs, 2);
    const dialog = w.document.body.querySelector("div.dialog");
    assert.equal(dialog.querySelector("h2").textContent, "Finishing the tunnel update needs administrator access");
    button(dialog, "Continue").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("run_elevated"), [{ args: ["desktop-service", "handoff"] }]);
    const acts = w.ipc.activity().map((e) => e.replace(/^#\d{4} /, ""));
    assert.ok(acts.includes("Desktop update recovery 0.9.1 done"));
    assert.ok(acts.includes("Desktop tunnel handoff starting 0.9.0 → 0.9.1+build done"));
    assert.ok(acts.includes("Desktop handoff preflight ok 12ms done"));
    assert.ok(acts.includes("Desktop handoff runtime replace completed 340ms done"));
    assert.ok(!acts.some((a) => a.startsWith("Desktop handoff total")));
    assert.ok(acts.includes("Desktop tunnel handoff started done"));
  });

  it("shown connecting becomes update-recovering; restored completes the handoff", async () => {
    const w = await startWorld({
      status: { ...SIGNED_IN, tunnel_running: true, tunnel_starting: true, connection_state: "starting", tunnel_version: "0.9.1+build" },
      setup: (w) => w.ipc.on("desktop_update_handoff", () => ({ recovering: true, target_version: "0.9.1" })),
    });
    assert.equal(w.title(), "Restoring your connection…");
    assert.equal(w.button().textContent, "Recovering…");
    assert.deepEqual(w.ipc.of("set_tray_state"), [{ state: "recovering" }]);
    w.status = { ...w.status, tunnel_starting: false, connection_state: "connected" };
    await w.advance(500);
    assert.deepEqual(w.ipc.of("desktop_update_handoff_complete"), [{ outcome: "restored" }]);
    assert.equal(w.title(), "Connected");
  });

  it("handoff timing lines", () => {
    assert.deepEqual(handoffTimings("handoff timing phase=daemon_observe outcome=recovering elapsed_ms=7\nhandoff timing phase=total outcome=failed elapsed_ms=0012\nhandoff timing phase=other outcome=ok elapsed_ms=1"), [
      "Desktop handoff daemon observe recovering 7ms",
      "Desktop handoff total failed 12ms",
    ]);
  });
});

describe("Wi-Fi sign-in", () => {
  const captive = { ...SIGNED_IN, network_access: "captive", captive_portal_available: true };
  function portal(host) {
    return ok({ status: "captive", available: true, host, url: "http://" + host + "/login" });
  }

  it("opens once, closes once, again only after 30 s without captive, not twice for one host in 600 s", async () => {
    const w = await startWorld({ status: captive, answers: { "portal --json": portal("wifi.example") } });
    const opened = () => w.ipc.of("open_captive_portal_window");
    assert.deepEqual(opened(), [{ url: "http://wifi.example/login", focus: false }]);
    await w.advance(4000);
    assert.equal(opened().length, 1);
    w.status = { ...SIGNED_IN };
    await w.advance(2000);
    await w.advance(2000);
    assert.equal(w.ipc.of("close_captive_portal_window").length, 1);
    w.status = captive;
    await w.advance(2000);
    assert.equal(opened().length, 1, "back within 30 s");
    w.status = { ...SIGNED_IN };
    await w.advance(32000, 500);
    w.status = captive;
    await w.advance(2000);
    assert.equal(opened().length, 1, "the same host within 600 s");
    w.answers["portal --json"] = portal("other.example");
    w.status = { ...SIGNED_IN };
    await w.advance(32000, 500);
    w.status = captive;
    await w.advance(2000);
    assert.deepEqual(opened()[1], { url: "http://other.example/login", focus: false });
  });

  it("the user's own Open sign-in focuses; an unavailable page is an error", async () => {
    const w = await startWorld({ status: captive, answers: { "portal --json": ok({ status: "captive", available: false }) } });
    assert.equal(w.ipc.of("open_captive_portal_window").length, 0);
    w.answers["portal --json"] = portal("wifi.example");
    button(w.panel().querySelector("div.banner"), "Open sign-in").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("open_captive_portal_window"), [{ url: "http://wifi.example/login", focus: true }]);
    button(w.panel().querySelector("div.banner"), "End sign-in mode").click();
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("portal resume"));
  });

  it("no sign-in page yet", async () => {
    const w = await startWorld({ status: captive, answers: { "portal --json": ok({ status: "online", available: true, url: "http://x/" }) } });
    button(w.panel().querySelector("div.banner"), "Open sign-in").click();
    await w.flush();
    assert.equal(w.panel().querySelector("p.error-text").textContent, "No Wi-Fi sign-in page is available yet.");
  });
});

describe("tray requests", () => {
  const cases = [
    { name: "quit after a successful disconnect", answer: { code: 0, stdout: "", stderr: "" }, exits: 1 },
    { name: "no quit when the disconnect failed", answer: fail(5, "daemon busy"), exits: 0 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const w = await startWorld({
        status: { ...SIGNED_IN, connection_state: "connected" },
        answers: { "disconnect --json": c.answer },
        setup: (w) => w.ipc.on("take_tray_disconnect_request", () => ({ pending: true, quit: true })),
      });
      await w.flush();
      assert.ok(w.ipc.cliRuns().includes("disconnect --json"));
      assert.equal(w.ipc.of("exit_desktop").length, c.exits);
    });
  }

  it("a connect request from the tray connects", async () => {
    const w = await startWorld();
    let pending = false;
    w.ipc.on("take_tray_connect_request", () => {
      const p = pending;
      pending = false;
      return p;
    });
    pending = true;
    w.ipc.emit("connect-requested");
    await w.flush();
    assert.equal(w.ipc.cliRuns().filter((r) => r === "connect --json").length, 1);
    w.ipc.emit("connect-requested");
    await w.flush();
    assert.equal(w.ipc.cliRuns().filter((r) => r === "connect --json").length, 1);
  });
});

it("the footer: links, banner count and versions", async () => {
  const w = await startWorld({ status: { ...SIGNED_IN, capture_degraded: true } });
  assert.deepEqual(texts(w.panel(), "footer button"), ["Rules", "Devices", "Diagnostics · 1"]);
  assert.equal(w.panel().querySelector("footer span.version").textContent, "v1.2.3 · CLI 0.9.1");
});
