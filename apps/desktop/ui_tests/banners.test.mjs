import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { Storage, button, fail, ok, resetTimers, texts } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { DISMISSED_PROFILE_KEY, regionCaption, regionOptions } from "../ui/banners.js";

afterEach(() => resetTimers());

const blocking = (code, extra = {}) => ({ code, severity: "blocking", title: "Title of " + code, remedy: "CONNECT", ...extra });
const bannerTexts = (w) => texts(w.panel(), "div.banner p.banner-text");

describe("banners", () => {
  it("tiers, two shown, and the count of the rest", async () => {
    const w = await startWorld({
      status: { ...SIGNED_IN, capture_degraded: true, conditions: [blocking("start-failed"), { code: "x", severity: "degraded" }, blocking("odd-code"), blocking("carriers-down")] },
    });
    assert.deepEqual(bannerTexts(w), ["The tunnel could not start", "Title of odd-code", "2 more issues"]);
    assert.deepEqual(w.app.activeConditions.map((b) => b.key), ["condition:start-failed", "condition:odd-code", "condition:carriers-down", "capture-degraded"]);
    assert.deepEqual(texts(w.panel(), "footer button")[2], "Diagnostics · 4");
    w.status.capture_degraded = false;
    await w.advance(2000);
    assert.deepEqual(bannerTexts(w), ["The tunnel could not start", "Title of odd-code", "1 more issue"]);
    button(w.panel().querySelector("div.banner.more"), "See all").click();
    await w.flush();
    assert.equal(w.app.view, "diagnostics");
  });

  it("a collapsed banner comes back when its text changes; a command line's message is its title in sentence case", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected", internet_exit: { via: "worker", status: "unavailable", message: "exit region down" } } });
    assert.deepEqual(bannerTexts(w), ["Exit region down"]);
    button(w.panel().querySelector("div.banner"), "Collapse").click();
    assert.deepEqual(bannerTexts(w), []);
    await w.advance(2000);
    assert.deepEqual(bannerTexts(w), []);
    w.status.internet_exit = { via: "worker", status: "unavailable", message: "exit region still down" };
    await w.advance(2000);
    assert.deepEqual(bannerTexts(w), ["Exit region still down"]);
  });

  const cases = [
    { name: "Worker offline", s: { workers: [{ state: "offline" }] }, want: "Your Worker is offline — traffic can't route through it" },
    { name: "Worker rebuilding is no banner", s: { workers: [{ state: "rebuilding" }] }, want: null },
    { name: "degraded egress through the Worker", s: { connection_state: "connected", egress_health: "degraded", internet_exit: { via: "worker", status: "ready" } }, want: "Private network connected — Worker-mediated Internet access is degraded" },
    { name: "degraded egress via the edge is no banner", s: { connection_state: "connected", egress_health: "degraded", internet_exit: { via: "edge", status: "ready" } }, want: null },
    { name: "exit unavailable without a message", s: { connection_state: "connected", internet_exit: { status: "unavailable" } }, want: "Private network connected — Internet Exit is unavailable" },
    { name: "a condition's own lower-case title", s: { conditions: [blocking("odd-code", { title: "tunnel refused: permission denied" })] }, want: "Tunnel refused: permission denied" },
    { name: "captive", s: { network_access: "captive" }, want: "Sign in to this Wi-Fi to restore Zanthera" },
    { name: "recovering has no Collapse", s: { network_access: "recovering" }, want: "Wi-Fi is online — verifying your Worker before restoring automatic capture", noCollapse: true },
    { name: "a session condition", s: { conditions: [blocking("session-rejected", { remedy: "SIGN_IN" })] }, want: "Your session is no longer valid — sign in again", action: "Sign in" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const w = await startWorld({ status: { ...SIGNED_IN, ...c.s } });
      assert.deepEqual(bannerTexts(w), c.want ? [c.want] : []);
      if (c.noCollapse) assert.equal(button(w.panel().querySelector("div.banner"), "Collapse"), null);
      if (c.action) assert.ok(button(w.panel().querySelector("div.banner"), c.action));
    });
  }

  it("still trying to restore after 10 s of reconnecting", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, tunnel_running: true, connection_state: "reconnecting" } });
    await w.advance(9800);
    assert.deepEqual(bannerTexts(w), []);
    await w.advance(400);
    assert.deepEqual(bannerTexts(w), ["Still trying to restore the connection"]);
  });

  it("the region's unavailable text when the status has no exit", async () => {
    const w = await startWorld({ answers: { "exit --json": ok({ desired: "hk", actual: "", status: "unavailable", transition_phase: "idle", allowed_regions: ["hk"] }) } });
    await w.advance(2000);
    assert.deepEqual(bannerTexts(w), ["HK unavailable — outbound traffic is blocked"]);
  });
});

describe("command-line profile change", () => {
  const change = (id, revision, at) => ({ source: "cli", revision, operation_id: id, kind: "routing", changed_at_unix_ms: at });
  it("announced once; closing it is kept across a page restart", async () => {
    const storage = new Storage();
    const w = await startWorld({ storage, status: { ...SIGNED_IN, profile_revision: "r1" } });
    assert.equal(w.panel().querySelector("div.profile-change"), null);
    w.status = { ...w.status, profile_revision: "r2", routing: "global", network: "tun", rules: 4, last_profile_change: change("op-7", "r2", Date.now()) };
    await w.advance(2000);
    const banner = w.panel().querySelector("div.profile-change");
    assert.deepEqual(texts(banner, "p"), ["Settings changed from command line", "TUN · Global · 4 rules"]);
    assert.equal(w.ipc.activity().filter((a) => a.includes("Settings changed from command line kind=routing done")).length, 1);
    await w.advance(4000);
    assert.equal(w.ipc.activity().filter((a) => a.includes("Settings changed from command line")).length, 1);
    button(banner, "×").click();
    assert.equal(storage.getItem(DISMISSED_PROFILE_KEY), "op-7");
    assert.equal(w.panel().querySelector("div.profile-change"), null);
    resetTimers();
    const again = await startWorld({ storage, status: w.status });
    assert.equal(again.panel().querySelector("div.profile-change"), null);
  });

  it("on the first read only a recent change is announced", async () => {
    const now = Date.UTC(2026, 11, 17);
    const cases = [
      // The first read comes within the first 100 ms of the page.
      [now - 599900, true],
      [now - 600001, false],
      [now + 60000, true],
      [now + 60200, false],
    ];
    for (const [at, shown] of cases) {
      const w = await startWorld({ status: { ...SIGNED_IN, profile_revision: "r5", last_profile_change: change("op", "r5", at) } });
      assert.equal(w.panel().querySelector("div.profile-change") !== null, shown, String(at - now));
      resetTimers();
    }
  });

  it("another source or a stale revision is not announced", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, profile_revision: "r1" } });
    w.status = { ...w.status, profile_revision: "r2", last_profile_change: { ...change("op", "r2", Date.now()), source: "desktop" } };
    await w.advance(2000);
    w.status = { ...w.status, profile_revision: "r3", last_profile_change: change("op", "r2", Date.now()) };
    await w.advance(2000);
    assert.equal(w.panel().querySelector("div.profile-change"), null);
  });
});

describe("controls", () => {
  it("Device traffic captions and Learn more", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, network: "proxy", proxy_address: "127.0.0.1:7890" } });
    const cap = () => w.panel().querySelector("section.network p.caption").textContent;
    assert.equal(cap(), "Saved for next connection · Only apps that follow the system proxy · 127.0.0.1:7890 Learn more");
    button(w.panel().querySelector("section.network"), "Learn more").click();
    assert.match(w.panel().querySelector("section.network").textContent, /Background services bypass it/);
    w.status = { ...w.status, connection_state: "connected", network: "tun" };
    await w.advance(2000);
    assert.equal(cap(), "All traffic incl. UDP & IPv6 · DNS protected");
    w.status = { ...w.status, capture_degraded: true };
    await w.advance(2000);
    assert.equal(cap(), "Configured, but automatic capture is not active");
  });

  const tunCases = [
    { from: "proxy", cancel: "Stay on Proxy" },
    { from: "off", cancel: "Cancel" },
  ];
  for (const c of tunCases) {
    it("TUN from " + c.from + " confirms first", async () => {
      const w = await startWorld({ status: { ...SIGNED_IN, network: c.from } });
      button(w.panel().querySelector("section.network"), "TUN").click();
      await w.flush();
      const dialog = w.document.body.querySelector("div.dialog");
      assert.equal(dialog.querySelector("h2").textContent, "Switch to TUN?");
      assert.equal(dialog.querySelectorAll("p").length, 3);
      button(dialog, c.cancel).click();
      await w.flush();
      assert.ok(!w.ipc.cliRuns().includes("network tun --json"));
    });
  }

  it("clicking the current mode runs it again without confirmation", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, network: "tun" } });
    button(w.panel().querySelector("section.network"), "TUN").click();
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog"), null);
    assert.equal(w.ipc.cliRuns().filter((r) => r === "network tun --json").length, 1);
  });

  it("a network failure shows under Device traffic", async () => {
    const w = await startWorld({ answers: { "network off --json": fail(3, "capture backend refused") } });
    button(w.panel().querySelector("section.network"), "Off").click();
    await w.flush();
    assert.equal(w.panel().querySelector("section.network p.error-text").textContent, "capture backend refused");
    assert.equal(w.panel().querySelector("section.status-line div.action-error"), null);
  });

  it("Routing captions by policy", async () => {
    const cases = [
      [{ routing: "smart", smart_policy: "" }, "Local networks go direct, everything else via Worker · 2 custom rules"],
      [{ routing: "smart", smart_policy: "smart-standard-v1" }, "Local traffic direct; managed services and your rules via Worker · 2 custom rules"],
      [{ routing: "smart", smart_policy: "smart-x" }, "Smart routing is active · 2 custom rules"],
      [{ routing: "global" }, "2 custom rules"],
    ];
    for (const [s, want] of cases) {
      const w = await startWorld({ status: { ...SIGNED_IN, connection_state: "connected", ...s } });
      assert.equal(w.panel().querySelector("section.routing p.caption").textContent, want);
      resetTimers();
    }
  });

  it("region options", () => {
    const cases = [
      [["hk", "jp"], ["worker", "hk", "jp"]],
      [["jp", "us", "hk", "jp", 7, ""], ["worker", "us", "hk", "jp"]],
      [undefined, ["worker"]],
    ];
    for (const [allowed, want] of cases) assert.deepEqual(regionOptions(allowed), want);
  });

  it("region captions", () => {
    const cases = [
      [{ desired: "worker", actual: "worker", status: "ready", transition_phase: "idle" }, null, "Using Worker egress"],
      [{ desired: "hk", actual: "hk", status: "ready", transition_phase: "idle" }, null, "Outbound via HK through Managed Edge"],
      [{ desired: "hk", actual: "worker", transition_phase: "verifying" }, null, "Switching to HK… Internet remains on Worker"],
      [{ desired: "hk", actual: "", transition_phase: "preparing" }, null, "Connecting to HK…"],
      [{ desired: "jp", actual: "worker", transition_phase: "failed" }, null, "Couldn’t switch to JP — still using Worker"],
      [{ desired: "jp", transition_phase: "failed", transition_message: "quota" }, null, "quota"],
      [{ desired: "jp", status: "connecting", transition_phase: "idle" }, null, "Switching to JP…"],
      [{ desired: "worker", actual: "worker", status: "ready" }, "us", "Switching to US… Internet remains on Worker"],
    ];
    for (const [r, pending, want] of cases) assert.equal(regionCaption(r, pending), want);
  });

  it("choosing a region, a failure without the reason table, the cancel", async () => {
    const record = { desired: "worker", actual: "worker", status: "ready", transition_phase: "idle", allowed_regions: ["hk", "jp"] };
    const w = await startWorld({ answers: { "exit --json": ok(record) } });
    await w.advance(2000);
    const region = () => w.panel().querySelector("section.region");
    assert.deepEqual(texts(region(), "button.segment"), ["Worker", "HK", "JP"]);
    w.answers["exit jp --json"] = fail(4, "needs root", "elevation-required");
    button(region(), "JP").click();
    await w.flush();
    const errs = texts(w.panel(), "div.action-error p.error-text");
    assert.deepEqual(errs, ["needs root"]);
    w.answers["exit hk --json"] = ok({ ...record, desired: "hk", transition_phase: "verifying" });
    button(region(), "HK").click();
    await w.flush();
    assert.equal(region().querySelector("p.caption").textContent, "Switching to HK… Internet remains on Worker");
    assert.ok(region().querySelectorAll("button.segment").every((b) => b.disabled));
    w.answers["exit --cancel --json"] = ok(record);
    button(region(), "Cancel switch").click();
    await w.flush();
    assert.equal(region().querySelector("p.caption").textContent, "Using Worker egress");
  });

  it("the region record is read at most every 10 s", async () => {
    const w = await startWorld();
    await w.advance(20000);
    const reads = w.ipc.cliRuns().filter((r) => r === "exit --json").length;
    assert.ok(reads >= 2 && reads <= 3, String(reads));
  });

  it("the Worker card", async () => {
    const w = await startWorld({ status: { ...SIGNED_IN, workers: [{ state: "ready", overlay_ip: "100.64.0.9" }] } });
    const card = w.panel().querySelector("section.worker-card");
    assert.equal(card.querySelector("span.worker-state").textContent, "online");
    assert.match(card.textContent, /Private IP 100\.64\.0\.9/);
    for (const [s, want] of [[{ workers: [], workers_unavailable: true }, "can't check right now"], [{ workers: [] }, "none yet"]]) {
      resetTimers();
      const v = await startWorld({ status: { ...SIGNED_IN, ...s } });
      assert.equal(v.panel().querySelector("span.worker-state").textContent, want);
    }
  });

  it("signed out: no controls", async () => {
    const w = await startWorld({ status: { logged_in: false, version: "1.0.0" } });
    assert.equal(w.panel().querySelector("section.network"), null);
    assert.equal(w.panel().querySelector("section.worker-card"), null);
    assert.ok(!w.ipc.cliRuns().includes("exit --json"));
  });
});
