import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, ok, resetTimers, texts } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { activityLine, checkRows, feedbackBytes, reportText } from "../ui/diagnostics.js";

afterEach(() => resetTimers());

const CHECKS = [
  { name: "state directory", status: "CHECK_STATUS_OK", detail: "/home/ann/.zanthera", hint: "", remedy: "REMEDY_UNSPECIFIED" },
  { name: "tunnel owner", status: "CHECK_STATUS_WARN", detail: "run by the command-line client", hint: "run `zanthera disconnect` first", remedy: "REMEDY_TAKEOVER_TUNNEL" },
  { name: "boot start", status: "CHECK_STATUS_WARN", detail: "registered by the command-line client", hint: "run `zanthera autostart off`", remedy: "REMEDY_TAKEOVER_BOOT" },
  { name: "<b>engine</b>", status: "CHECK_STATUS_FAIL", detail: "not running", hint: "<i>connect</i>", remedy: "" },
];
// The doctor's output: a progress object, then the result.
const DOCTOR = {
  code: 5,
  stdout: JSON.stringify({ schema: "zanthera.cli.progress/v1", event: "check", name: "state directory" }) + "\n" + JSON.stringify({ schema: "zanthera.cli.doctor.device/v1", data: { healthy: false, checks: CHECKS } }, null, 2) + "\n",
  stderr: "",
};
const SHELL = { webview_runtime: "WebKitGTK 2.42.2", watchdog_reloads: 1, log_path: "/home/ann/.local/share/com.zanthera.desktop/logs/zanthera-shell.log" };
const BOOT = { supported: true, installed: true, state: "active", registration: "/etc/systemd/system/zanthera-desktop.service" };

async function diagnostics({ doctor = DOCTOR, answers = {}, setup, status = SIGNED_IN } = {}) {
  const w = await startWorld({
    status,
    answers: { "doctor --json": doctor, "status --local --json": ok({ ...SIGNED_IN, tunnel_owner: "the command-line client", boot_owner: "the command-line client" }), ...answers },
    setup: (w) => {
      w.ipc.on("get_launch_at_login", () => ({ enabled: true }));
      w.ipc.on("get_tunnel_at_boot", () => BOOT);
      w.ipc.on("get_shell_diagnostics", () => SHELL);
      if (setup) setup(w);
    },
  });
  await w.app.openView("diagnostics");
  await w.flush();
  w.v = w.view();
  w.footerButton = (label) => button(w.v.querySelector("div.page-footer"), label);
  return w;
}

async function answer(w, label) {
  button(w.document.body.querySelector("div.dialog"), label).click();
  await w.flush();
}

describe("diagnostics checks", () => {
  it("the doctor rows, the three desktop rows, marks and the run line", async () => {
    const w = await diagnostics();
    assert.deepEqual(texts(w.v, "span.check-name"), ["state directory", "tunnel owner", "boot start", "<b>engine</b>", "Desktop login item", "Tunnel boot service", "Desktop renderer"]);
    assert.deepEqual(texts(w.v, "div.check-head span.mark"), ["✓", "⚠", "⚠", "✕", "✓", "✓", "✓"]);
    assert.deepEqual(texts(w.v, "span.check-detail").slice(4), ["enabled", "installed · active", "WebView runtime WebKitGTK 2.42.2 · watchdog active · 1 reloads"]);
    assert.equal(w.v.querySelector("p.run-line").textContent, "Last run 12:00 AM · 4 of 7 passed");
    assert.equal(w.document.created.filter((e) => e.tagName === "B" || e.tagName === "I").length, 0);
    assert.deepEqual(texts(w.v, "p.check-hint"), ["<i>connect</i>", "/etc/systemd/system/zanthera-desktop.service", "Shell log: " + SHELL.log_path]);
    assert.equal(w.footerButton("Send diagnostics").disabled, false);
    assert.equal(w.v.querySelector("p.enhanced-row").hasAttribute("hidden"), false);
  });

  it("a failing doctor gives one WARN Diagnostics row before the desktop rows", async () => {
    const w = await diagnostics({ doctor: fail(5, "state directory is not readable") });
    assert.deepEqual(texts(w.v, "span.check-name"), ["Diagnostics", "Desktop login item", "Tunnel boot service", "Desktop renderer"]);
    assert.deepEqual(texts(w.v, "div.check-head span.mark"), ["⚠", "✓", "✓", "✓"]);
    assert.equal(w.v.querySelector("span.check-detail").textContent, "could not inspect");
    assert.equal(w.v.querySelector("p.check-hint").textContent, "state directory is not readable");
  });

  it("desktop rows that could not be read, and the boot row's other words", () => {
    const rejected = (reason) => ({ status: "rejected", reason });
    const done = (value) => ({ status: "fulfilled", value });
    const rows = checkRows([done({ data: { checks: [] } }), rejected("no autostart dir"), rejected("pkexec missing"), rejected("webview gone")]);
    assert.deepEqual(rows.map((r) => [r.name, r.status, r.detail, r.hint]), [
      ["Desktop login item", "CHECK_STATUS_WARN", "could not inspect", "no autostart dir"],
      ["Tunnel boot service", "CHECK_STATUS_WARN", "could not inspect", "pkexec missing"],
      ["Desktop renderer", "CHECK_STATUS_WARN", "could not inspect", "webview gone"],
    ]);
    for (const [boot, detail] of [[{ supported: true, installed: false }, "not installed"], [{ supported: false }, "not supported"]]) {
      assert.equal(checkRows([done({ data: {} }), done({ enabled: false }), done(boot), done({})])[1].detail, detail);
    }
  });

  it("the report text", () => {
    const rows = [
      { name: "a", status: "CHECK_STATUS_OK", detail: "fine", hint: "" },
      { name: "b", status: "CHECK_STATUS_FAIL", detail: "broken", hint: "fix it" },
      { name: "c", status: "", detail: "?", hint: "" },
    ];
    const rec = { sequence: 7, time: "2026-12-17T00:00:01.250Z", action: "CLI doctor", phase: "done", elapsedMs: 41 };
    assert.equal(activityLine(rec), "#0007 00:00:01.250  CLI doctor — done · 41ms");
    assert.equal(activityLine({ ...rec, elapsedMs: undefined, phase: "start" }), "#0007 00:00:01.250  CLI doctor — start");
    assert.equal(reportText(rows, [rec]), "✓ a  fine\n✕ b  broken\n    → fix it\n· c  ?\n\nRecent activity\n#0007 00:00:01.250  CLI doctor — done · 41ms\n");
    assert.equal(reportText([], []), "\nRecent activity\nNo recent activity\n");
  });

  it("Copy report copies the report, says Copied for 1.2 s", async () => {
    const w = await diagnostics();
    let copied = null;
    w.document.execCommand = () => {
      copied = w.document.body.querySelector("textarea.offscreen").value;
      return true;
    };
    w.footerButton("Copy report").click();
    await w.flush();
    assert.match(copied, /^✓ state directory {2}\/home\/ann\/\.zanthera\n⚠ tunnel owner {2}run by the command-line client\n {4}→ run `zanthera disconnect` first\n/);
    assert.match(copied, /\nRecent activity\n#\d{4} \d\d:\d\d:\d\d\.\d{3} {2}CLI doctor — start\n/);
    assert.ok(w.footerButton("Copied"));
    await w.advance(1300);
    assert.ok(w.footerButton("Copy report"));
  });

  it("the progress shows the run's activity every 100 ms and stops with the run", async () => {
    let release;
    const w = await diagnostics({ doctor: () => new Promise((r) => (release = r)) });
    assert.equal(w.v.querySelector("p.run-line").textContent, "Running checks…");
    assert.equal(w.v.querySelector("pre.progress").textContent, "Running checks…", "no record of the run yet");
    await w.advance(100);
    assert.match(w.v.querySelector("pre.progress").textContent, /^#\d{4} \d\d:\d\d:\d\d\.\d{3} {2}CLI doctor — start$/);
    assert.equal(w.footerButton("Run again").disabled, true);
    assert.ok(w.v.querySelector("p.enhanced-row").hasAttribute("hidden"));
    release(DOCTOR);
    await w.flush();
    assert.equal(w.v.querySelector("pre.progress"), null);
    await w.advance(500);
    assert.equal(w.v.querySelector("pre.progress"), null, "the 100 ms redraw stopped");
  });
});

describe("takeover offers", () => {
  it("REMEDY_TAKEOVER_BOOT shows the boot offer instead of its hint and runs the forced change", async () => {
    const w = await diagnostics({ setup: (w) => w.ipc.on("set_tunnel_at_boot", () => ({ supported: true, installed: true, active: true })), answers: { "status --local --json": ok({ tunnel_owner: "", boot_owner: "the command-line client", tunnel_running: true, connection_state: "connected" }) } });
    const boot = w.v.querySelectorAll("div.check")[2];
    assert.ok(!boot.textContent.includes("zanthera autostart off"));
    assert.ok(boot.textContent.includes("Zanthera can move start-at-boot here; the running tunnel is untouched."));
    const tunnel = w.v.querySelectorAll("div.check")[1];
    assert.ok(tunnel.textContent.includes("Zanthera can move it here — your connection drops for a few seconds."));
    const doctorRuns = () => w.ipc.cliRuns().filter((r) => r === "doctor --json").length;
    const before = doctorRuns();
    button(boot, "Start it from this app at boot").click();
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog h2").textContent, "Let this app start the tunnel at boot?");
    await answer(w, "Move it here");
    await answer(w, "Continue");
    await w.flush();
    assert.deepEqual(w.ipc.of("set_tunnel_at_boot"), [{ enabled: true, force: true }]);
    assert.equal(doctorRuns(), before + 1, "the checks run again");
  });

  it("the tunnel offer confirms twice, runs connect --restart elevated, and reports a decline", async () => {
    const w = await diagnostics({ setup: (w) => (w.ipc.elevated = () => ({ status: "denied", detail: "" })) });
    const tunnel = w.v.querySelectorAll("div.check")[1];
    button(tunnel, "Run the tunnel from this app").click();
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog p").textContent, "The tunnel on this machine is run by the command-line client. Continuing stops it and runs the tunnel from this app, including starting it at boot. Your connection drops for a few seconds.");
    await answer(w, "Move it here");
    assert.equal(w.document.body.querySelector("div.dialog h2").textContent, "Moving the tunnel needs administrator access");
    await answer(w, "Continue");
    assert.deepEqual(w.ipc.of("run_elevated"), [{ args: ["connect", "--restart"] }]);
    assert.equal(tunnel.querySelector("p.offer-status").textContent, "Administrator access was declined — nothing changed.");
    assert.ok(w.ipc.activity().some((a) => /^#\d{4} Tunnel takeover done$/.test(a)));
  });
});

describe("snapshot and enhanced test", () => {
  it("Send diagnostics becomes Sent and stays; the feedback link carries the report id", async () => {
    const w = await diagnostics({ answers: { "doctor --report --json": ok({ report_id: "diag_01JC000000000000000000000Q" }) } });
    w.footerButton("Send diagnostics").click();
    await w.flush();
    assert.equal(w.document.body.querySelector("div.dialog h2").textContent, "Send diagnostic data?");
    await answer(w, "Send diagnostics");
    assert.equal(w.v.querySelector("div.report-line p").textContent, "Sent · reference diag_01JC000000000000000000000Q");
    assert.equal(w.footerButton("Sent").disabled, true);
    w.footerButton("Run again").click();
    await w.flush();
    assert.equal(w.footerButton("Sent").disabled, true, "still Sent after another run");
    assert.equal(w.ipc.cliRuns().filter((r) => r === "doctor --report --json").length, 1);
    button(w.v, "Send feedback about this report").click();
    await w.flush();
    assert.equal(w.app.view, "feedback");
    assert.match(w.view().querySelector("p.caption").textContent, /linked to diagnostic report diag_01JC000000000000000000000Q,/);
  });

  it("a failed snapshot shows the error and the button returns", async () => {
    const w = await diagnostics({ answers: { "doctor --report --json": fail(4, "diagnostic upload limit reached") } });
    w.footerButton("Send diagnostics").click();
    await w.flush();
    await answer(w, "Send diagnostics");
    assert.equal(w.v.querySelector("div.report-line p.error-text").textContent, "diagnostic upload limit reached");
    assert.equal(w.footerButton("Send diagnostics").disabled, false);
  });

  it("the enhanced progress steps every 8 s and stops when the run ends; then the report", async () => {
    let release;
    const w = await diagnostics({ answers: { "doctor --enhanced --json": () => new Promise((r) => (release = r)), "doctor --report --json": ok({ report_id: "diag_X" }) } });
    button(w.v, "Enhanced diagnostics").click();
    const start = button(w.view().querySelector("div.page-footer"), "Start enhanced test");
    start.click();
    await w.flush();
    await answer(w, "Start enhanced test");
    const steps = () => texts(w.view(), "ul.enhanced-progress li");
    assert.deepEqual(steps(), ["Preparing the network check…"]);
    assert.equal(start.disabled, true);
    await w.advance(8000, 500);
    assert.equal(steps().length, 2);
    await w.advance(16000, 500);
    assert.deepEqual(steps(), ["Preparing the network check…", "Checking network connectivity…", "Checking connection stability…", "Finishing the diagnostic…"]);
    await w.advance(16000, 500);
    assert.equal(steps().length, 4, "stays at the last");
    release(ok({ ok: true }));
    await w.flush();
    assert.equal(w.view().querySelector("p.caption").textContent, "Results were sent automatically · reference diag_X");
  });

  it("a failed test shows its error and re-enables the button; the timer stops", async () => {
    let release;
    const w = await diagnostics({ answers: { "doctor --enhanced --json": () => new Promise((r) => (release = r)) } });
    button(w.v, "Enhanced diagnostics").click();
    const start = button(w.view().querySelector("div.page-footer"), "Start enhanced test");
    start.click();
    await w.flush();
    await answer(w, "Start enhanced test");
    release(fail(7, "an enhanced test ran recently; try again later"));
    await w.flush();
    assert.equal(w.view().querySelector("div.enhanced-result p.error-text").textContent, "an enhanced test ran recently; try again later");
    assert.equal(start.disabled, false);
    const n = texts(w.view(), "ul.enhanced-progress li").length;
    await w.advance(20000, 1000);
    assert.equal(texts(w.view(), "ul.enhanced-progress li").length, n);
    assert.ok(!w.ipc.cliRuns().includes("doctor --report --json"));
  });

  it("a report that cannot be sent after the test says so", async () => {
    const w = await diagnostics({ answers: { "doctor --enhanced --json": ok({}), "doctor --report --json": fail(5, "upload refused") } });
    button(w.v, "Enhanced diagnostics").click();
    button(w.view().querySelector("div.page-footer"), "Start enhanced test").click();
    await w.flush();
    await answer(w, "Start enhanced test");
    assert.equal(w.view().querySelector("div.enhanced-result p.error-text").textContent, "Diagnostics completed, but results could not be sent automatically: upload refused");
  });

  it("active conditions from Home are listed above", async () => {
    const w = await diagnostics({ status: { ...SIGNED_IN, workers: [{ state: "stopped" }], capture_degraded: true } });
    assert.deepEqual(texts(w.v, "p.condition"), ["✕ Your Worker is offline — traffic can't route through it", "✕ Device traffic is not being captured — it may use your normal connection"]);
  });
});

describe("feedback", () => {
  async function feedback(answers = {}) {
    const w = await startWorld({ setup: (w) => w.ipc.on("submit_feedback", (a) => (answers.submit ? answers.submit(a) : ok({ feedback_id: "fdbk_01JC00000000000000000000ZZ" }))) });
    await w.app.openView("feedback");
    await w.flush();
    w.v = w.view();
    w.field = w.v.querySelector("textarea");
    w.send = button(w.v.querySelector("div.page-footer"), "Send feedback");
    w.type = (text) => {
      w.field.value = text;
      w.field.dispatchEvent({ type: "input" });
    };
    return w;
  }

  it("4,096 trimmed bytes can be sent, 4,097 cannot; blanks around are not counted", async () => {
    const w = await feedback();
    assert.equal(w.send.disabled, true);
    assert.equal(w.document.activeElement, w.field);
    const table = [
      ["  \n ", 0, true],
      ["x".repeat(4096), 4096, false],
      ["  " + "x".repeat(4096) + " \n", 4096, false],
      ["x".repeat(4097), 4097, true],
      ["é".repeat(2048), 4096, false],
      ["é".repeat(2048) + "x", 4097, true],
    ];
    for (const [text, bytes, disabled] of table) {
      w.type(text);
      assert.equal(w.v.querySelector("p.feedback-counter").textContent, bytes + " of 4096 bytes");
      assert.equal(w.send.disabled, disabled, String(bytes));
      assert.equal(w.v.querySelector("p.feedback-counter").classList.contains("over"), bytes > 4096);
    }
    assert.equal(feedbackBytes("  中文 "), 6);
    w.type("  " + "x".repeat(4096) + " \n");
    w.send.click();
    await w.flush();
    assert.deepEqual(w.ipc.of("submit_feedback"), [{ content: "x".repeat(4096), diagnosticReportId: "" }]);
    assert.equal(w.view().querySelector("p.feedback-id").textContent, "fdbk_01JC00000000000000000000ZZ");
  });

  it("Send another opens a fresh view without a report id; a failure restores the button", async () => {
    const w = await startWorld({ setup: (w) => w.ipc.on("submit_feedback", () => ok({ feedback_id: "fdbk_1" })) });
    await w.app.openView("feedback", { reportId: "diag_9" });
    await w.flush();
    assert.match(w.view().querySelector("p.caption").textContent, /report diag_9,/);
    const field = w.view().querySelector("textarea");
    field.value = "the tray icon flickers";
    field.dispatchEvent({ type: "input" });
    button(w.view(), "Send feedback").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("submit_feedback"), [{ content: "the tray icon flickers", diagnosticReportId: "diag_9" }]);
    button(w.view(), "Send another").click();
    await w.flush();
    assert.match(w.view().querySelector("p.caption").textContent, /^Only the text you enter is sent\./);
    assert.equal(w.view().querySelector("textarea").value, "");
    w.ipc.on("submit_feedback", () => fail(4, "feedback quota reached"));
    const again = w.view().querySelector("textarea");
    again.value = "second";
    again.dispatchEvent({ type: "input" });
    button(w.view(), "Send feedback").click();
    await w.flush();
    assert.equal(w.view().querySelector("div.feedback-error p.error-text").textContent, "feedback quota reached");
    assert.equal(button(w.view(), "Send feedback").disabled, false);
    assert.equal(w.ipc.of("submit_feedback")[1].diagnosticReportId, "");
  });
});
