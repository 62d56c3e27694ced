import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, ok, resetTimers } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { readinessMessage, starterPrompt } from "../ui/worker.js";
import { setLocale } from "../ui/i18n.js";
import { WORKER_GUIDE_URL, WORKER_SKILL_URL } from "../ui/build_settings.js";

afterEach(() => resetTimers());

const CONNECTED = { ...SIGNED_IN, connection_state: "connected", tunnel_running: true, peers: 1 };
const SSH_ON = ok({ configured: true }, "zanthera.cli.ssh/v1");
const SSH_OFF = ok({ configured: false }, "zanthera.cli.ssh/v1");

async function workerView(w) {
  await w.app.openView("worker");
  await w.flush();
  return w.view();
}

describe("Worker readiness", () => {
  const table = [
    ["captive", { ...CONNECTED, network_access: "captive" }, "Sign in to this Wi-Fi before opening your Worker terminal."],
    ["reconnecting", { ...CONNECTED, connection_state: "reconnecting" }, "Restoring your private network — try again once connected."],
    ["recovering", { ...CONNECTED, network_access: "recovering" }, "Restoring your private network — try again once connected."],
    ["not connected", { ...SIGNED_IN }, "Connect first — your Worker is only reachable over the private network."],
    ["signed out", { logged_in: false }, "Connect first — your Worker is only reachable over the private network."],
    ["provisioning", { ...CONNECTED, workers: [{ state: "provisioning" }] }, "Your Worker is provisioning — the terminal will work once it's ready."],
    ["offline", { ...CONNECTED, workers: [{ state: "stopped" }] }, "Your Worker is offline — run Diagnostics."],
    ["ready", CONNECTED, ""],
    ["running, no Worker listed", { ...CONNECTED, workers: [] }, ""],
  ];
  for (const [name, status, want] of table) {
    it(name, () => {
      setLocale("en");
      assert.equal(readinessMessage(status), want);
    });
  }

  it("disconnected: Open Terminal on Home shows the message and runs nothing", async () => {
    const w = await startWorld();
    button(w.panel(), "Open Terminal").click();
    await w.flush();
    assert.equal(w.panel().querySelector("div.worker-message p").textContent, "Connect first — your Worker is only reachable over the private network.");
    assert.ok(!w.ipc.cliRuns().includes("ssh --json"));
    assert.equal(w.ipc.of("open_worker_terminal").length, 0);
    // Not an error: its close button resets it.
    assert.equal(w.panel().querySelector("div.worker-message").getAttribute("role"), null);
    button(w.panel(), "×").click();
    await w.flush();
    assert.equal(w.panel().querySelector("div.worker-message"), null);
  });
});

describe("Worker actions", () => {
  it("SSH not configured: the message and no terminal", async () => {
    const w = await startWorld({ status: CONNECTED, answers: { "ssh --json": SSH_OFF } });
    const v = await workerView(w);
    button(v, "Open Terminal").click();
    await w.flush();
    assert.equal(v.querySelector("div.worker-message p").textContent, "Set up SSH first, then open the terminal.");
    assert.equal(w.ipc.of("open_worker_terminal").length, 0);
    assert.equal(w.app.worker.state.kind, "idle");
  });

  it("a terminal failure: its message, the separator and the ssh line, on both the view and the Home card", async () => {
    const w = await startWorld({
      status: CONNECTED,
      answers: { "ssh --json": SSH_ON },
      setup: (w) =>
        w.ipc.on("open_worker_terminal", () => {
          throw "No terminal application found";
        }),
    });
    const v = await workerView(w);
    button(v, "Open Terminal").click();
    await w.flush();
    const want = "No terminal application found — You can connect from any terminal: ssh zanthera";
    assert.equal(v.querySelector("div.worker-message p").textContent, want);
    assert.equal(v.querySelector("div.worker-message").getAttribute("role"), "alert");
    assert.equal(w.panel().querySelector("div.worker-message p").textContent, want);
    assert.deepEqual(w.app.worker.state, { kind: "idle", pending: false, message: want, error: true });
  });

  it("a terminal that opens ends idle without a message", async () => {
    const w = await startWorld({ status: CONNECTED, answers: { "ssh --json": SSH_ON } });
    const v = await workerView(w);
    v.querySelectorAll("button.worker-tool")[2].click();
    await w.flush();
    assert.equal(w.ipc.of("open_worker_terminal").length, 1);
    assert.equal(v.querySelector("div.worker-message"), null);
  });

  it("Set up SSH while the terminal opens does nothing new; the labels follow the running action", async () => {
    let release;
    const w = await startWorld({ status: CONNECTED, answers: { "ssh --json": () => new Promise((r) => (release = r)), "ssh setup": { code: 0, stdout: "ok\n", stderr: "" } } });
    const v = await workerView(w);
    button(v, "Open Terminal").click();
    await w.flush();
    assert.equal(w.app.worker.state.kind, "opening-terminal");
    assert.ok(button(v, "Opening…"));
    assert.equal(v.querySelector("div.worker-message p").textContent, "Opening the terminal…");
    assert.equal(v.querySelector("div.worker-message button"), null, "no dismiss while pending");
    button(v, "Set up SSH").click();
    await w.flush();
    assert.ok(!w.ipc.cliRuns().includes("ssh setup"));
    assert.equal(w.app.worker.state.kind, "opening-terminal");
    release(SSH_ON);
    await w.flush();
    assert.equal(w.ipc.of("open_worker_terminal").length, 1);
    assert.ok(button(v, "Open Terminal"));
  });

  it("SSH set-up shows the first line of its output, or a default; a failure is an error", async () => {
    const outputs = [
      [{ code: 0, stdout: "\n  SSH config written to ~/.ssh/config  \nline two\n", stderr: "" }, "SSH config written to ~/.ssh/config", false],
      [{ code: 0, stdout: "  \n", stderr: "" }, "SSH is set up.", false],
      [fail(5, "cannot write ssh config"), "cannot write ssh config", true],
    ];
    for (const [answer, want, error] of outputs) {
      resetTimers();
      const w = await startWorld({ status: CONNECTED, answers: { "ssh setup": answer } });
      const v = await workerView(w);
      button(v, "Set up SSH").click();
      await w.flush();
      assert.equal(v.querySelector("div.worker-message p").textContent, want);
      assert.equal(w.app.worker.state.error, error);
    }
  });

  it("Worker Home from the Home card runs its command line", async () => {
    const w = await startWorld({ status: CONNECTED, answers: { "worker home --open --json": fail(5, "no browser") } });
    button(w.panel(), "Worker Home").click();
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("worker home --open --json"));
    assert.equal(w.panel().querySelector("div.worker-message p").textContent, "no browser");
  });
});

describe("Worker view", () => {
  it("state, private address and the tool rows", async () => {
    const w = await startWorld({ status: { ...CONNECTED, workers: [{ state: "provisioning", overlay_ip: "<i>100.64.0.9</i>" }] } });
    const v = await workerView(w);
    assert.equal(v.querySelector("span.worker-status").textContent, "provisioning");
    assert.equal(v.querySelector("span.hex").textContent, "⬡");
    assert.equal(v.querySelector("div.worker-ip-row span.mono").textContent, "<i>100.64.0.9</i>");
    assert.equal(w.document.created.filter((e) => e.tagName === "I").length, 0);
    assert.deepEqual(
      v.querySelectorAll("button.worker-tool").map((b) => b.textContent),
      ["Servicesvia terminal ›", "Scheduled tasksvia terminal ›", "Secretsvia terminal ›"],
    );
    assert.equal(w.app.header.querySelector("span.title").textContent, "Your Worker");
  });

  it("without a Worker: the two texts, then the AI block", async () => {
    for (const [s, want] of [
      [{ workers: [], workers_unavailable: true }, "Can't check your Worker right now — the service didn't respond. Try again in a moment."],
      [{ workers: [] }, "No worker yet — it appears here once your workspace is provisioned."],
    ]) {
      resetTimers();
      const w = await startWorld({ status: { ...SIGNED_IN, ...s } });
      const v = await workerView(w);
      assert.equal(v.querySelector("p.empty").textContent, want);
      assert.ok(button(v, "Copy AI prompt"));
      assert.equal(button(v, "Open Terminal"), null);
    }
  });

  it("the starter prompt in both languages", async () => {
    const en = await startWorld();
    const v = await workerView(en);
    const field = v.querySelector("textarea.ai-prompt");
    assert.equal(field.value, starterPrompt("en"));
    assert.ok(field.hasAttribute("hidden"));
    assert.equal(field.value.startsWith("Read the current guide at " + WORKER_SKILL_URL + " and help me use Zanthera. Scenarios and work modes are at " + WORKER_GUIDE_URL + ";"), true);
    resetTimers();
    const zh = await startWorld({ language: "zh-CN", setup: (w) => w.ipc.on("get_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" })) });
    const z = await workerView(zh);
    assert.equal(
      z.querySelector("textarea.ai-prompt").value,
      "请阅读 " + WORKER_SKILL_URL + " 中的最新引导，帮助我使用 Zanthera。场景和工作方式在 " + WORKER_GUIDE_URL + "；请沿用我已说明的目标，否则按最新引导提供几个具体选择。",
    );
    setLocale("en");
  });

  it("copy and guide failures reveal the text field; a copy that works says so", async () => {
    const w = await startWorld({
      setup: (w) =>
        w.ipc.on("open_worker_guide", () => {
          throw "no browser";
        }),
    });
    let v = await workerView(w);
    button(v, "Copy AI prompt").click();
    await w.flush();
    assert.equal(v.querySelector("textarea.ai-prompt").hasAttribute("hidden"), false);
    assert.equal(v.querySelector("p.ai-note").textContent, "Couldn't copy. Select the starter text and copy it manually.");

    v = await workerView(w);
    const link = v.querySelector("a.link");
    assert.equal(link.getAttribute("href"), WORKER_GUIDE_URL);
    let prevented = false;
    link.dispatchEvent({ type: "click", preventDefault: () => (prevented = true) });
    await w.flush();
    assert.ok(prevented, "the link itself is not followed");
    assert.equal(w.ipc.of("open_worker_guide").length, 1);
    assert.equal(v.querySelector("textarea.ai-prompt").hasAttribute("hidden"), false);
    assert.equal(v.querySelector("p.ai-note").textContent, "Couldn't open the browser. Copy the guide address from the prompt below.");

    v = await workerView(w);
    w.document.execCommand = () => true;
    button(v, "Copy AI prompt").click();
    await w.flush();
    assert.ok(v.querySelector("textarea.ai-prompt").hasAttribute("hidden"));
    assert.equal(v.querySelector("p.ai-note").textContent, "Copied — paste into your AI and describe your task.");
  });

  it("leaving the view drops its subscription", async () => {
    const w = await startWorld({ status: CONNECTED });
    await workerView(w);
    const subscribed = w.app.worker.subscribers.size;
    await w.app.goHome();
    assert.equal(w.app.worker.subscribers.size, subscribed - 1);
  });
});
