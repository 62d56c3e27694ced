import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, ok, resetTimers, texts } from "./harness.mjs";
import { startWorld } from "./world.mjs";
import { expiryText, privateIPv4, sshCommand, validName, wholeNumber } from "../ui/sharing.js";

afterEach(() => resetTimers());

const W1 = "wkr_01JBZ8Q6Y3W0000000000000A1";
const W2 = "wkr_01JBZ8Q6Y3W0000000000000B2";

function share(services = [], extra = {}) {
  return {
    supported: true,
    config: { all_paused: false, upload_mbps: 20, download_mbps: 40, max_connections: 64 },
    authority: { workers: [{ id: W1 }] },
    services,
    ...extra,
  };
}

const SSH_SVC = {
  name: "ssh",
  target: "127.0.0.1:22",
  port: 2223,
  worker_id: W1,
  access: "private",
  enabled: true,
  expiry: "persistent",
  state: "published",
  worker_private: { ready: true, address: "100.64.0.9:2223" },
  worker_local: { ready: false, address: "" },
  connections: 2,
  upload_bytes: 100,
  download_bytes: 200,
};

// A world whose `share` command lines answer from `w.share` (a status) and
// from per-line answers.
async function sharingWorld({ status = share(), answers = {} } = {}) {
  const w = await startWorld({ answers });
  w.share = status;
  const cli = w.ipc.cli;
  w.ipc.cli = (args, r) => {
    const line = args.join(" ");
    if (Object.hasOwn(w.answers, line)) return cli(args, r);
    if (args[0] === "share") return ok(w.share, "zanthera.cli.share/v1");
    return cli(args, r);
  };
  await w.app.openView("sharing");
  await w.flush();
  w.v = w.view();
  return w;
}

// The control with that aria-label (the fake document's selectors split
// at blanks).
function labelled(root, label) {
  return root.querySelectorAll("input, select, textarea").find((e) => e.getAttribute("aria-label") === label) || null;
}

function setField(el, value, type = "input") {
  el.value = value;
  el.dispatchEvent({ type, bubbles: false });
}

function editor(w) {
  const v = w.v;
  const byLabel = (label) => labelled(v, label);
  return {
    name: byLabel("Port name"),
    duration: byLabel("Duration"),
    location: byLabel("Service location"),
    servicePort: byLabel("Service port"),
    lan: byLabel("LAN address"),
    worker: byLabel("Publish to Worker"),
    workerPort: byLabel("Worker port"),
    local: byLabel("Only accessible locally on the Worker"),
    error: () => v.querySelector("p.field-error").textContent,
    primary: () => v.querySelector("div.editor-buttons").children[0],
  };
}

const shareRuns = (w) => w.ipc.cliRuns().filter((r) => r.startsWith("share ") && r !== "share status --json");

describe("port publishing editor", () => {
  it("field rules", () => {
    for (const [v, want] of [["dev-web", true], ["a", true], ["9_x", true], ["x".repeat(64), true], ["x".repeat(65), false], ["-web", false], ["_web", false], ["we b", false], ["wéb", false], ["", false]]) assert.equal(validName(v), want, v);
    for (const [v, want] of [["172.32.0.1", false], ["127.0.0.1", true], ["10.1.2.3", true], ["172.16.0.1", true], ["172.31.255.255", true], ["192.168.1.1", true], ["192.169.1.1", false], ["8.8.8.8", false], ["10.01.2.3", false], ["10.1.2", false], ["10.1.2.256", false]]) assert.equal(privateIPv4(v), want, v);
    for (const [v, lo, hi, want] of [["1", 1, 65535, 1], ["65535", 1, 65535, 65535], ["0", 1, 65535, null], ["65536", 1, 65535, null], ["1023", 1024, 65535, null], ["1024", 1024, 65535, 1024], ["22.5", 1, 65535, null], ["+22", 1, 65535, null], ["", 1, 65535, null]]) assert.equal(wholeNumber(v, lo, hi), want, v);
  });

  it("a LAN address outside the private ranges is refused; 127.0.0.1 is accepted", async () => {
    const w = await sharingWorld();
    button(w.v, "Publish port").click();
    const e = editor(w);
    setField(e.name, "nas");
    setField(e.location, "lan", "change");
    setField(e.servicePort, "445");
    setField(e.workerPort, "4445");
    setField(e.lan, "172.32.0.1");
    e.primary().click();
    await w.flush();
    assert.equal(e.error(), "Enter a valid private IPv4 address.");
    assert.deepEqual(shareRuns(w), []);
    setField(e.lan, "127.0.0.1");
    e.primary().click();
    await w.flush();
    button(w.v, "Publish port").click();
    setField(e.name, "printer");
    setField(e.location, "lan", "change");
    setField(e.lan, " 192.168.1.20 ");
    setField(e.servicePort, "631");
    setField(e.workerPort, "6310");
    e.primary().click();
    await w.flush();
    assert.deepEqual(shareRuns(w), [
      "share add nas --target 127.0.0.1:445 --worker " + W1 + " --port 4445 --access private --expires persistent --json",
      "share add printer --target 192.168.1.20:631 --worker " + W1 + " --port 6310 --access private --expires persistent --json",
    ]);
  });

  it("each field refuses out-of-range input with its own text", async () => {
    const w = await sharingWorld();
    button(w.v, "Publish port").click();
    const e = editor(w);
    const cases = [
      [{ name: "x".repeat(65) }, "Use 1 to 64 letters, digits, _ or -, beginning with a letter or digit."],
      [{ servicePort: "0" }, "Enter a service port from 1 to 65535."],
      [{ workerPort: "1023" }, "Enter a Worker port from 1024 to 65535."],
      [{ worker: "" }, "Choose a Worker."],
    ];
    for (const [change, want] of cases) {
      setField(e.name, "web");
      setField(e.servicePort, "3000");
      setField(e.workerPort, "3000");
      setField(e.worker, W1, "change");
      for (const [k, value] of Object.entries(change)) setField(e[k], value, k === "worker" ? "change" : "input");
      e.primary().click();
      await w.flush();
      assert.equal(e.error(), want);
    }
    assert.deepEqual(shareRuns(w), []);
  });

  it("presets set the name only for a new port; the preview and the SSH hint follow the fields", async () => {
    const w = await sharingWorld({ status: share([SSH_SVC]) });
    button(w.v, "Publish port").click();
    const e = editor(w);
    button(w.v, "Local Web").click();
    assert.deepEqual([e.name.value, e.servicePort.value, e.workerPort.value], ["web", "3000", "3000"]);
    assert.equal(w.v.querySelector("p.preview").textContent, "Preview — not published: 127.0.0.1:3000 → " + W1 + ":3000");
    assert.ok(w.v.querySelector("p.ssh-hint").hasAttribute("hidden"));
    button(w.v, "Local SSH").click();
    assert.equal(w.v.querySelector("p.ssh-hint").hasAttribute("hidden"), false);
    button(w.v, "Cancel").click();
    button(w.v, "Edit").click();
    assert.equal(e.name.disabled, true);
    button(w.v, "Custom TCP").click();
    assert.deepEqual([e.name.value, e.servicePort.value, e.workerPort.value], ["ssh", "", ""]);
    assert.equal(w.v.querySelector("p.preview").textContent, "Preview — not published: 127.0.0.1:… → " + W1 + ":…");
  });

  it("editing without touching Duration sends no --expires; touching it does", async () => {
    const w = await sharingWorld({ status: share([{ ...SSH_SVC, access: "worker" }]) });
    button(w.v, "Edit").click();
    const e = editor(w);
    assert.equal(w.v.querySelector("h2.editor-title").textContent, "Edit port");
    assert.equal(e.duration.value, "keep");
    assert.equal(e.local.checked, true);
    assert.equal(w.v.querySelector("div.advanced-body").hasAttribute("hidden"), false);
    assert.equal(e.primary().textContent, "Save and apply");
    assert.ok(w.v.querySelector("div.share-list").hasAttribute("hidden"), "the list hides while editing");
    setField(e.workerPort, "2224");
    e.primary().click();
    await w.flush();
    button(w.v, "Edit").click();
    setField(e.duration, "1h", "change");
    e.primary().click();
    await w.flush();
    assert.deepEqual(shareRuns(w), [
      "share update ssh --target 127.0.0.1:22 --worker " + W1 + " --port 2224 --access worker --json",
      "share update ssh --target 127.0.0.1:22 --worker " + W1 + " --port 2223 --access worker --expires 1h --json",
    ]);
    assert.equal(w.v.querySelector("section.share-editor").hasAttribute("hidden"), true, "success closes the editor");
  });

  it("a failed create that the next status lists turns into editing it, with the saved-but-not-published line", async () => {
    const draft = { ...SSH_SVC, name: "web", target: "127.0.0.1:3000", port: 3000, state: "draft", enabled: true, reason_code: "port_unavailable", reason: "bind: address in use" };
    const w = await sharingWorld({
      answers: {
        ["share add web --target 127.0.0.1:3000 --worker " + W1 + " --port 3000 --access private --expires 1h --json"]: () => {
          w.share = share([draft]);
          return fail(5, "publication failed: worker refused the port (rule_saved=true)");
        },
      },
    });
    button(w.v, "Publish port").click();
    const e = editor(w);
    button(w.v, "Local Web").click();
    setField(e.duration, "1h", "change");
    e.primary().click();
    await w.flush();
    assert.equal(w.v.querySelector("p.share-status").textContent, "Saved, not published. Worker port is occupied or unavailable. Choose another port.");
    assert.equal(w.v.querySelector("h2.editor-title").textContent, "Edit port");
    assert.equal(e.name.disabled, true);
    assert.equal(e.duration.value, "keep");
  });

  it("other failures read 'Error: ' and the message; the status is read again", async () => {
    const w = await sharingWorld({ status: share([SSH_SVC]), answers: { "share pause ssh --json": fail(5, "daemon is not running") } });
    const reads = w.ipc.cliRuns().filter((r) => r === "share status --json").length;
    button(w.v, "Pause").click();
    await w.flush();
    assert.equal(w.v.querySelector("p.share-status").textContent, "Error: daemon is not running");
    assert.equal(w.ipc.cliRuns().filter((r) => r === "share status --json").length, reads + 1);
  });

  it("exactly one Worker is chosen by itself; with two none is, and a vanished choice stays listed", async () => {
    let w = await sharingWorld();
    button(w.v, "Publish port").click();
    assert.equal(editor(w).worker.value, W1);
    resetTimers();
    w = await sharingWorld({ status: share([], { authority: { workers: [{ id: W1 }, { id: W2 }] } }) });
    button(w.v, "Publish port").click();
    const e = editor(w);
    assert.equal(e.worker.value, "");
    assert.deepEqual([...e.worker.children].map((o) => o.textContent), ["Choose a Worker", W1, W2]);
    setField(e.worker, W2, "change");
    w.share = share([], { authority: { workers: [{ id: W1 }] } });
    await w.advance(1600);
    assert.equal(e.worker.value, W2);
    assert.deepEqual([...e.worker.children].map((o) => o.textContent), ["Choose a Worker", W1, W2]);
  });

  it("Save only creates the port disabled; limits are filled once and saved", async () => {
    const w = await sharingWorld();
    const field = (l) => labelled(w.v, l);
    assert.deepEqual(["Upload Mbps (0 unlimited)", "Download Mbps (0 unlimited)", "Maximum connections"].map((l) => field(l).value), ["20", "40", "64"]);
    setField(field("Maximum connections"), "300");
    button(w.v, "Save limits").click();
    await w.flush();
    assert.equal(w.v.querySelector("p.share-status").textContent, "Enter a connection limit from 1 to 256.");
    setField(field("Maximum connections"), "256");
    button(w.v, "Save limits").click();
    await w.flush();
    button(w.v, "Publish port").click();
    button(w.v, "Local SSH").click();
    w.v.querySelector("div.editor-buttons").children[1].click();
    await w.flush();
    assert.deepEqual(shareRuns(w), [
      "share limits --upload-mbps 20 --download-mbps 40 --max-connections 256 --json",
      "share add ssh --target 127.0.0.1:22 --worker " + W1 + " --port 2223 --access private --expires persistent --disabled --json",
    ]);
  });
});

describe("port publishing list and polling", () => {
  it("badges, routes, expiry texts, counters and reasons, all as text", async () => {
    // The mock clock's start (enableTimers).
    const now = Date.UTC(2026, 11, 17, 0, 0, 0);
    const services = [
      { ...SSH_SVC },
      { ...SSH_SVC, name: "web", target: "192.168.1.20:80", port: 8080, state: "draft", enabled: false, expiry: "deadline", expires_at: new Date(now + 61 * 1000).toISOString(), worker_private: { ready: false } },
      { ...SSH_SVC, name: "a", target: "<b>x</b>:1", state: "pending", expiry: "deadline", duration: "1h", worker_private: null },
      { ...SSH_SVC, name: "b", state: "paused", expiry: "session", worker_private: null, reason_code: "source_unreachable" },
      { ...SSH_SVC, name: "c", state: "expired", expiry: "deadline", expires_at: new Date(now - 5000).toISOString(), worker_private: null },
      { ...SSH_SVC, name: "d", state: "error", worker_private: null, reason: "<i>agent said no</i>" },
      { ...SSH_SVC, name: "e", state: "weird", worker_private: null, reason_code: "worker_upgrade_required" },
    ];
    const w = await sharingWorld({ status: share(services) });
    assert.deepEqual(texts(w.v, "span.badge"), ["Published", "Saved, not published", "Publishing", "Paused", "Expired", "Unavailable", "Unavailable"]);
    assert.deepEqual(texts(w.v, "p.share-route").slice(0, 3), ["127.0.0.1:22 → Worker :2223", "192.168.1.20:80 → Worker :8080", "<b>x</b>:1 → Worker :2223"]);
    assert.deepEqual(texts(w.v, "p.share-expiry").map((s) => s.slice(W1.length)), [" · Until disabled", " · 2 min left", " · 1h after publishing", " · This connection session", " · 0 min left", " · Until disabled", " · Until disabled"]);
    assert.deepEqual(texts(w.v, "p.share-item-reason"), ["Cannot connect to the source service.", "<i>agent said no</i>", "Upgrade the Worker to use port publishing."]);
    assert.equal(w.v.querySelector("p.share-counters").textContent, "Connections: 2 · ↑ 100 B / ↓ 200 B");
    assert.equal(w.document.created.filter((e) => e.tagName === "B" || e.tagName === "I").length, 0);
    const first = w.v.querySelector("div.share-item");
    assert.deepEqual(first.querySelectorAll("div.share-address button").map((b) => b.textContent), ["Copy address", "Copy SSH command"]);
    const draftActions = w.v.querySelectorAll("div.share-item")[1].querySelectorAll("div.share-actions button");
    assert.deepEqual(draftActions.map((b) => b.textContent), ["Edit", "Publish port", "Remove"]);
    draftActions[1].click();
    await w.flush();
    assert.deepEqual(shareRuns(w), ["share resume web --json"]);
    assert.equal(expiryText({ expiry: "deadline", expires_at: new Date(now + 60000).toISOString() }, now), "1 min left");
    assert.equal(expiryText({ expiry: "deadline", expires_at: "not a time" }, now), "— after publishing");
    assert.equal(sshCommand(2223, "100.64.0.9:2223"), "ssh -p 2223 user@100.64.0.9");
    assert.equal(sshCommand(2223, "[fd00::9]:2223"), "ssh -p 2223 user@fd00::9");
  });

  it("Copy SSH command copies the command for the Worker port", async () => {
    const w = await sharingWorld({ status: share([SSH_SVC]) });
    let copied = null;
    w.document.execCommand = () => {
      copied = w.document.body.querySelector("textarea.offscreen").value;
      return true;
    };
    button(w.v, "Copy SSH command").click();
    await w.flush();
    assert.equal(copied, "ssh -p 2223 user@100.64.0.9");
    assert.ok(button(w.v, "Copied"));
  });

  it("Remove runs at once; pause all follows all_paused; reason lines", async () => {
    const w = await sharingWorld({ status: share([SSH_SVC], { reason: "<u>tunnel down</u>" }) });
    assert.equal(w.v.querySelector("p.share-reason").textContent, "<u>tunnel down</u>");
    button(w.v, "Remove").click();
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog"), null);
    w.share = share([SSH_SVC], { config: { all_paused: true } });
    button(w.v, "Pause all").click();
    await w.flush();
    assert.equal(w.v.querySelector("p.share-reason").textContent, "All publishing is paused. Resume publishing to publish a new port; drafts can still be saved.");
    button(w.v, "Resume publishing").click();
    await w.flush();
    assert.deepEqual(shareRuns(w), ["share remove ssh --json", "share pause --all --json", "share resume --all --json"]);
    // A new port cannot be published while everything is paused.
    w.share = share([SSH_SVC], { config: { all_paused: true } });
    await w.advance(1600);
    button(w.v, "Publish port").click();
    assert.equal(editor(w).primary().disabled, true);
    assert.equal(w.v.querySelector("div.editor-buttons").children[1].disabled, false);
  });

  it("unsupported: the reason and no publishing; no services: the empty text and no Pause all", async () => {
    const w = await sharingWorld({ status: share([], { supported: false, reason: "Port publishing needs a connected Device." }) });
    assert.equal(w.v.querySelector("p.share-reason").textContent, "Port publishing needs a connected Device.");
    assert.equal(button(w.v, "Publish port").disabled, true);
    assert.equal(w.v.querySelector("div.share-list p.empty").textContent, "No published ports yet. Add SSH, Web or a custom TCP port.");
    assert.ok(w.v.querySelector("div.share-heading").children[1].hasAttribute("hidden"));
  });

  it("a poll that a change overtook is dropped", async () => {
    let releasePoll;
    const w = await sharingWorld({ status: share([SSH_SVC]) });
    w.answers["share status --json"] = () => new Promise((r) => (releasePoll = r));
    await w.advance(1500);
    assert.ok(releasePoll, "a poll is under way");
    delete w.answers["share status --json"];
    w.answers["share pause ssh --json"] = ok(share([{ ...SSH_SVC, enabled: false, state: "paused" }]));
    button(w.v, "Pause").click();
    await w.flush();
    assert.deepEqual(texts(w.v, "span.badge"), ["Paused"]);
    releasePoll(ok(share([SSH_SVC])));
    await w.flush();
    assert.deepEqual(texts(w.v, "span.badge"), ["Paused"], "the stale read is not applied");
  });

  it("polls every 1.5 s, skips while a change runs, shows a failed poll, and stops when left", async () => {
    let release;
    const w = await sharingWorld({ status: share([SSH_SVC]), answers: { "share pause ssh --json": () => new Promise((r) => (release = r)) } });
    const reads = () => w.ipc.cliRuns().filter((r) => r === "share status --json").length;
    assert.equal(reads(), 1);
    await w.advance(3000);
    assert.equal(reads(), 3);
    button(w.v, "Pause").click();
    await w.flush();
    assert.ok(w.v.querySelectorAll("button").every((b) => b.disabled), "every button is disabled during a change");
    await w.advance(3000);
    assert.equal(reads(), 3, "no reads while the change runs");
    release(ok(share([{ ...SSH_SVC, enabled: false, state: "paused" }])));
    await w.flush();
    assert.deepEqual(texts(w.v, "span.badge"), ["Paused"]);
    await w.advance(1500);
    assert.equal(reads(), 4);
    // A poll that fails shows the failure the same way.
    w.answers["share status --json"] = fail(5, "state directory unreadable");
    await w.advance(1500);
    assert.equal(w.v.querySelector("p.share-status").textContent, "Error: state directory unreadable");
    delete w.answers["share status --json"];
    await w.advance(1500);
    assert.equal(w.v.querySelector("p.share-status").textContent, "");
    button(w.app.header, "‹ Back").click();
    await w.flush();
    assert.equal(w.app.view, "settings");
    const after = reads();
    await w.advance(6000);
    assert.equal(reads(), after);
  });
});
