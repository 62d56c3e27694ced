import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, ok, resetTimers } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { shortDeviceId } from "../ui/settings.js";
import { UpdateState } from "../ui/updates.js";
import { setLocale } from "../ui/i18n.js";

afterEach(() => resetTimers());

const BOOT_OFF = { supported: true, installed: false, active: false, requires_approval: false, state: "inactive", registration: "/etc/systemd/system/zanthera-tunnel.service", owned: true, owned_by: null, program: null };
const BOOT_ON = { ...BOOT_OFF, installed: true, active: true, state: "active" };

async function settings({ boot = BOOT_OFF, proxy = { supported: true, hooked: false, verified: "ok" }, status = SIGNED_IN, answers = {}, setup } = {}) {
  const w = await startWorld({
    status,
    answers: { "shell-proxy --json": ok(proxy, "zanthera.cli.shell-proxy/v1"), ...answers },
    setup: (w) => {
      w.boot = boot;
      w.ipc.on("get_tunnel_at_boot", () => w.boot);
      w.ipc.on("get_launch_at_login", () => ({ enabled: false }));
      w.ipc.on("get_shell_preferences", () => ({ plain_terminal: false }));
      if (setup) setup(w);
    },
  });
  await w.app.openView("settings");
  await w.flush();
  w.v = w.view();
  w.caption = (cls) => w.v.querySelector("p." + cls)?.textContent ?? null;
  w.switchOf = (cls) => w.v.querySelector("div." + cls + " button.switch");
  return w;
}

function dialog(w) {
  return w.document.body.querySelector("div.dialog");
}

async function answer(w, label) {
  const d = dialog(w);
  assert.ok(d, "a dialog is open for " + label);
  button(d, label).click();
  await w.flush();
}

describe("connect after restart", () => {
  it("a holder asks first, then sends force true; the background wait ends when connected", async () => {
    const held = { ...BOOT_OFF, owned: false, owned_by: "the command-line client", program: "/usr/local/bin/zanthera" };
    const w = await settings({
      boot: held,
      setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_ON),
      answers: { "status --local --json": ok({ ...SIGNED_IN, tunnel_running: true, connection_state: "connected" }) },
    });
    assert.equal(w.caption("boot-caption"), "Handled by the command-line client (/usr/local/bin/zanthera)");
    w.switchOf("boot").click();
    await w.flush();
    assert.equal(dialog(w).querySelector("h2").textContent, "Let this app start the tunnel at boot?");
    assert.equal(dialog(w).querySelector("p").textContent, "Starting at boot is handled by the command-line client. Continuing moves that to this app.");
    await answer(w, "Move it here");
    assert.equal(dialog(w).querySelector("h2").textContent, "Changing automatic connection needs administrator access");
    assert.equal(w.ipc.of("set_tunnel_at_boot").length, 0, "nothing before both confirmations");
    await answer(w, "Continue");
    await w.advance(100);
    assert.deepEqual(w.ipc.of("set_tunnel_at_boot"), [{ enabled: true, force: true }]);
    assert.equal(w.caption("boot-caption"), "Automatic connection is ready — connected through your Worker.");
    assert.equal(w.switchOf("boot").getAttribute("aria-checked"), "true");
    assert.equal(w.app.lock.pending, false);
    const acts = w.ipc.activity();
    assert.ok(acts.some((a) => /^#\d{4} Automatic connection enable start$/.test(a)));
    assert.ok(acts.some((a) => /^#\d{4} Automatic connection enable done \d+ms$/.test(a)));
  });

  it("in Chinese the holder's name is translated in the caption and the question", async () => {
    const held = { ...BOOT_OFF, owned: false, owned_by: "the command-line client", program: null };
    const w = await settings({ boot: held, setup: (w) => w.ipc.on("get_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" })) });
    assert.equal(w.caption("boot-caption"), "由命令行客户端负责");
    w.switchOf("boot").click();
    await w.flush();
    assert.equal(dialog(w).querySelector("p").textContent, "开机启动目前由命令行客户端负责。继续将把它移交给此应用。");
    await answer(w, "取消");
    setLocale("en");
  });

  it("declining either dialog changes nothing; without a holder there is one dialog and force false", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_OFF) });
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Cancel");
    assert.equal(w.ipc.of("set_tunnel_at_boot").length, 0);
    assert.equal(w.app.lock.pending, false);
    w.boot = BOOT_ON;
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Continue");
    assert.deepEqual(w.ipc.of("set_tunnel_at_boot"), [{ enabled: true, force: false }]);
  });

  it("a result with the old state: the caption says so, the switch follows it and the activity fails", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_OFF) });
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Continue");
    assert.equal(w.caption("boot-caption"), "The operating system did not keep this startup setting.");
    assert.equal(w.switchOf("boot").getAttribute("aria-checked"), "false");
    assert.ok(w.ipc.activity().some((a) => /Automatic connection enable error the system reports the opposite state failed \d+ms$/.test(a)));
    assert.ok(!w.ipc.cliRuns().includes("status --local --json"), "no background wait after a refused change");
  });

  it("turning off shows that the network stays off", async () => {
    const w = await settings({ boot: BOOT_ON, setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_OFF) });
    assert.equal(w.caption("boot-caption"), "Keeps your private network connected after a restart, even before sign-in.");
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Continue");
    assert.deepEqual(w.ipc.of("set_tunnel_at_boot"), [{ enabled: false, force: false }]);
    assert.equal(w.caption("boot-caption"), "The private network stays off after a restart until you connect.");
  });

  it("the background wait: each state's text, then the 90 s end", async () => {
    const reads = [];
    const sequence = [
      fail(5, "no state"),
      ok({ tunnel_starting: true }),
      ok({ tunnel_running: false, lifecycle_state: "stopped" }),
      ok({ start_phase: "fetching-config" }),
    ];
    const w = await settings({
      setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_ON),
      answers: {
        "status --local --json": () => {
          reads.push(Date.now());
          return sequence.length > 1 ? sequence.shift() : sequence[0];
        },
      },
    });
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Continue");
    const seen = [w.caption("boot-caption")];
    for (let i = 0; i < 3; i++) {
      await w.advance(750);
      seen.push(w.caption("boot-caption"));
    }
    assert.deepEqual(seen, [
      "Waiting for your system to start Zanthera in the background…",
      "Zanthera is running in the background and connecting to your Worker…",
      "Waiting for your system to start Zanthera in the background…",
      "Zanthera is running in the background and connecting to your Worker…",
    ]);
    assert.equal(w.app.lock.pending, true, "the wait holds the connection-change lock");
    assert.equal(w.subtitle(), "Setting up automatic connection…");
    await w.advance(90000, 250);
    assert.equal(w.caption("boot-caption"), "Automatic connection is enabled. Your system is still starting Zanthera in the background.");
    assert.equal(w.app.lock.pending, false);
    // Home's own 2 s poll reads the same line; the wait's 750 ms reads stop.
    const n = reads.length;
    await w.advance(6000);
    assert.ok(reads.length - n <= 3, String(reads.length - n));
  });

  it("a start error ends the wait with it", async () => {
    const w = await settings({
      setup: (w) => w.ipc.on("set_tunnel_at_boot", () => BOOT_ON),
      answers: { "status --local --json": ok({ last_start_error: "the Worker is not reachable" }) },
    });
    w.switchOf("boot").click();
    await w.flush();
    await answer(w, "Continue");
    await w.flush();
    assert.equal(w.caption("boot-caption"), "the Worker is not reachable");
    assert.equal(w.app.lock.pending, false);
  });

  it("unsupported, a read error, and a held lock", async () => {
    let w = await settings({ boot: { supported: false } });
    assert.equal(w.caption("boot-caption"), "Automatic connection after restart is not available on this platform.");
    assert.equal(w.switchOf("boot").disabled, true);
    resetTimers();
    w = await settings({
      setup: (w) =>
        w.ipc.on("get_tunnel_at_boot", () => {
          throw "autostart status is unreadable";
        }),
    });
    assert.equal(w.caption("boot-caption"), "autostart status is unreadable");
    assert.equal(w.switchOf("boot").disabled, true);
    resetTimers();
    w = await settings();
    w.app.lock.begin("connect");
    assert.equal(w.caption("boot-caption"), "Finish the current connection change before changing this setting.");
    assert.equal(w.switchOf("boot").disabled, true);
    w.app.lock.end("connect");
    assert.equal(w.caption("boot-caption"), "The private network stays off after a restart until you connect.");
  });
});

describe("terminal tools and the plain terminal", () => {
  const table = [
    ["tun", { supported: true, hooked: true, network: "tun" }, false, true, "Terminal proxy is off. Select System Proxy to enable it; TUN already covers terminal traffic."],
    ["unsupported", { supported: false, hooked: false }, false, false, "Zanthera cannot set this up for this machine's shell automatically."],
    ["pending", { supported: true, hooked: true, verified: "pending", network: "proxy" }, true, false, "Set up. Terminals will use Zanthera once it is connected."],
    ["unknown", { supported: true, hooked: true, verified: "unknown" }, true, false, "Set up, but a new shell could not be read back to confirm it."],
    ["verified", { supported: true, hooked: true, verified: "ok" }, true, false, "New terminals send codex, npm, git and curl through Zanthera. They refresh at each prompt and go direct in Off mode. Tools that ignore HTTP(S)_PROXY, such as ssh and Docker, are unaffected."],
    ["not hooked", { supported: true, hooked: false }, false, false, "Terminal tools go direct, even while Device traffic is on."],
  ];
  for (const [name, proxy, on, disabled, caption] of table) {
    it(name, async () => {
      const w = await settings({ proxy });
      const sw = w.switchOf("shell-proxy");
      assert.equal(sw.getAttribute("aria-checked"), on ? "true" : "false");
      assert.equal(sw.disabled, disabled);
      assert.equal(w.caption("proxy-caption"), caption);
    });
  }

  it("unsupported with a command offers Copy command instead of the switch", async () => {
    const w = await settings({ proxy: { supported: false, command: "eval \"$(zanthera shell-proxy env)\"" } });
    assert.equal(w.switchOf("shell-proxy"), null);
    assert.ok(button(w.v, "Copy command"));
  });

  it("toggling takes the returned status; a failure reads again and shows the error", async () => {
    const w = await settings({ answers: { "shell-proxy on --json": ok({ supported: true, hooked: true, verified: "pending" }) } });
    w.switchOf("shell-proxy").click();
    await w.flush();
    assert.equal(w.caption("proxy-caption"), "Set up. Terminals will use Zanthera once it is connected.");
    w.answers["shell-proxy off --json"] = fail(5, "cannot edit ~/.bashrc");
    w.answers["shell-proxy --json"] = ok({ supported: true, hooked: true, verified: "ok" });
    w.switchOf("shell-proxy").click();
    await w.flush();
    assert.equal(w.v.querySelector("div.shell-proxy p.error-text").textContent, "cannot edit ~/.bashrc");
    assert.equal(w.switchOf("shell-proxy").getAttribute("aria-checked"), "true");
    assert.deepEqual(w.ipc.cliRuns().filter((r) => r.startsWith("shell-proxy")), ["shell-proxy --json", "shell-proxy on --json", "shell-proxy off --json", "shell-proxy --json"]);
  });

  it("the plain terminal follows the result; a failure restores the switch", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("set_plain_terminal", (a) => ({ plain_terminal: a.plain })) });
    w.switchOf("plain").click();
    await w.flush();
    assert.equal(w.switchOf("plain").getAttribute("aria-checked"), "true");
    assert.match(w.caption("plain-caption"), /^Opens a plain shell/);
    w.ipc.on("set_plain_terminal", () => {
      throw "preferences are read-only";
    });
    w.switchOf("plain").click();
    await w.flush();
    assert.equal(w.switchOf("plain").getAttribute("aria-checked"), "true");
    assert.equal(w.v.querySelector("div.plain p.error-text").textContent, "preferences are read-only");
  });
});

describe("login item, language and account", () => {
  it("a login item the system did not keep: the caption says so and the switch follows", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("set_launch_at_login", () => ({ enabled: false })) });
    assert.equal(w.caption("login-caption"), "Zanthera only opens when you launch it.");
    w.switchOf("login-item").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("set_launch_at_login"), [{ enabled: true }]);
    assert.equal(w.caption("login-caption"), "The operating system did not keep this startup setting.");
    assert.equal(w.switchOf("login-item").getAttribute("aria-checked"), "false");
    assert.ok(w.ipc.activity().some((a) => /Login item enable error the system reports the opposite state failed/.test(a)));
  });

  it("a device identifier longer than 16 characters is shortened", async () => {
    assert.equal(shortDeviceId("01JBZ8Q6Y3W0ABCDEFGHJKMNPQ"), "01JBZ8Q6…MNPQ");
    assert.equal(shortDeviceId("dev_0123456789ab"), "dev_0123456789ab");
    const w = await settings({ status: { ...SIGNED_IN, device_id: "01JBZ8Q6Y3W0ABCDEFGHJKMNPQ" } });
    assert.equal(w.v.querySelector("span.device-id").textContent, "Device ID 01JBZ8Q6…MNPQ");
    assert.equal(w.v.querySelector("span.account-name").textContent, "ann@example.com");
    assert.equal(w.view().querySelector("div.page-footer p.version").textContent, "Zanthera 1.2.3 · CLI 0.9.1");
  });

  it("language: the returned locale applies and the view redraws", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("set_language_preference", (a) => ({ preference: a.preference, effective_locale: "zh-CN" })) });
    const choice = w.v.querySelector("div.language select");
    choice.value = "zh-CN";
    choice.dispatchEvent({ type: "change" });
    await w.flush();
    assert.deepEqual(w.ipc.of("set_language_preference"), [{ preference: "zh-CN", systemLocale: "en-US" }]);
    assert.equal(w.app.header.querySelector("span.title").textContent, "设置");
    assert.equal(w.view().querySelector("div.login-item span.setting-label").textContent, "登录时启动 Zanthera");
    setLocale("en");
  });

  it("sign out asks, runs logout and redraws", async () => {
    const w = await settings({ answers: { logout: () => ((w.status.logged_in = false), { code: 0, stdout: "", stderr: "" }) } });
    button(w.v, "Sign out").click();
    await w.flush();
    assert.equal(dialog(w).querySelector("h2").textContent, "Sign out?");
    await answer(w, "Sign out");
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("logout"));
    assert.equal(w.view().querySelector("span.account-name").textContent, "Not signed in");
    assert.ok(button(w.view(), "Sign in"));
  });

  it("delete account: code, confirm, done; a wrong code restores the link with the reason text", async () => {
    const w = await settings({ answers: { "delete-account --send-code": { code: 0, stdout: "", stderr: "" }, "delete-account --confirm DELETE --code 123456": fail(2, "bad code", "account-deletion-code-rejected") } });
    button(w.v, "Delete account").click();
    await w.flush();
    await answer(w, "Send verification code");
    const input = dialog(w).querySelector("input");
    assert.equal(input.getAttribute("maxlength"), "6");
    assert.equal(input.getAttribute("autocomplete"), "one-time-code");
    input.value = "12345";
    input.dispatchEvent({ type: "input" });
    assert.equal(button(dialog(w), "Delete account").disabled, true);
    input.value = "123456";
    input.dispatchEvent({ type: "input" });
    await answer(w, "Delete account");
    assert.equal(w.v.querySelector("div.account-error p.error-text").textContent, "That deletion code is wrong, expired, or already used — request a fresh code and try again.");
    assert.ok(button(w.v, "Delete account"));
    assert.deepEqual(w.ipc.cliRuns().filter((r) => r.startsWith("delete-account")), ["delete-account --send-code", "delete-account --confirm DELETE --code 123456"]);
  });
});

describe("removal", () => {
  it("stops on denied, after turning off an owned boot start", async () => {
    const w = await settings({ boot: BOOT_ON, setup: (w) => ((w.ipc.elevated = () => ({ status: "denied", detail: "" })), w.ipc.on("set_tunnel_at_boot", () => BOOT_OFF)) });
    button(w.v, "Remove Zanthera").click();
    await w.flush();
    await answer(w, "Remove Zanthera");
    assert.deepEqual(w.ipc.of("set_tunnel_at_boot"), [{ enabled: false, force: false }]);
    assert.deepEqual(w.ipc.of("run_elevated"), [{ args: ["uninstall", "--yes"] }]);
    assert.equal(w.caption("remove-status"), "Administrator access was declined — nothing changed.");
    assert.equal(w.ipc.of("remove_desktop_app").length, 0);
    assert.equal(w.ipc.of("exit_desktop").length, 0);
    assert.ok(button(w.v, "Remove Zanthera"));
  });

  it("an error shows its detail, else the generic text", async () => {
    for (const [detail, want] of [["  pkexec: polkit agent missing \n", "pkexec: polkit agent missing"], ["", "Something went wrong — run Diagnostics."]]) {
      resetTimers();
      const w = await settings({ setup: (w) => (w.ipc.elevated = () => ({ status: "error", detail })) });
      button(w.v, "Remove Zanthera").click();
      await w.flush();
      await answer(w, "Remove Zanthera");
      assert.equal(w.caption("remove-status"), want);
      assert.equal(w.ipc.of("set_tunnel_at_boot").length, 0, "a boot start not installed is left alone");
    }
  });

  it("a package install ends with the dialog naming the package command, then exits", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("remove_desktop_app", () => ({ removed: false, detail: "sudo apt remove zanthera" })) });
    button(w.v, "Remove Zanthera").click();
    await w.flush();
    await answer(w, "Remove Zanthera");
    assert.deepEqual(w.ipc.of("set_launch_at_login"), [{ enabled: false }]);
    assert.equal(dialog(w).querySelector("h2").textContent, "Zanthera is disconnected and unregistered");
    assert.equal(dialog(w).querySelector("p").textContent, "One step is left, and it belongs to your package manager: sudo apt remove zanthera");
    assert.equal(w.ipc.of("exit_desktop").length, 0);
    await answer(w, "Done");
    assert.equal(w.ipc.of("exit_desktop").length, 1);
  });
});

describe("desktop update state", () => {
  it("a silent check that fails keeps the state; a second check joins the running one", async () => {
    let release;
    let calls = 0;
    const w = await startWorld({
      setup: (w) =>
        w.ipc.on("desktop_update_check", () => {
          calls += 1;
          return calls === 1 ? { version: "1.3.0", body: "<b>notes</b>", date: null } : new Promise((_, reject) => (release = reject));
        }),
    });
    const u = w.app.updates;
    assert.deepEqual([u.state.phase, u.state.version], ["available", "1.3.0"], "the start-up check ran");
    assert.ok(w.panel().textContent.includes("Update to 1.3.0 available"));
    const a = u.check({ silent: true });
    const b = u.check();
    assert.equal(a, b);
    release("the download server did not return usable update metadata");
    await w.flush();
    assert.equal(calls, 2);
    assert.deepEqual([u.state.phase, u.state.version], ["available", "1.3.0"]);
    assert.ok(w.panel().textContent.includes("Update to 1.3.0 available"), "the banner is unchanged");
    // A check the user asked for shows its failure with the version kept.
    w.ipc.on("desktop_update_check", () => {
      throw "the download server did not answer the update check within 12 seconds";
    });
    await u.check();
    assert.deepEqual([u.state.phase, u.state.version, u.state.message], ["failed", "1.3.0", "the download server did not answer the update check within 12 seconds"]);
    assert.ok(w.panel().textContent.includes("Update failed — the download server did not answer the update check within 12 seconds"));
    assert.equal(new UpdateState().state.phase, "idle");
  });

  it("silent checks repeat every 6 hours", async () => {
    const w = await startWorld();
    const n = w.ipc.of("desktop_update_check").length;
    await w.advance(21600000, 3600000);
    assert.equal(w.ipc.of("desktop_update_check").length, n + 1);
  });

  it("install runs a fresh check, sends progress and restores the tunnel it owns; a restart that returns fails", async () => {
    const phases = [];
    const w = await startWorld({
      status: { ...SIGNED_IN, connection_state: "connected", tunnel_running: true },
      setup: (w) => {
        w.ipc.on("desktop_update_check", () => ({ version: "1.3.1", body: null, date: null }));
        w.ipc.on("desktop_update_install", (a) => {
          w.ipc.send(a.onProgress, { downloaded: 0, total: null, percent: null });
          phases.push(w.app.updates.state.message);
          w.ipc.send(a.onProgress, { downloaded: 42, total: 100, percent: 42 });
          phases.push(w.app.updates.state.message);
          return null;
        });
      },
    });
    const checks = w.ipc.of("desktop_update_check").length;
    await w.app.updates.install();
    assert.equal(w.ipc.of("desktop_update_check").length, checks + 1, "a fresh check first");
    assert.deepEqual(w.ipc.of("desktop_update_install").map((a) => [a.version, a.restoreTunnel]), [["1.3.1", true]]);
    assert.deepEqual(phases, ["Downloading…", "Downloading… 42%"]);
    assert.equal(w.ipc.restarts, 1);
    assert.deepEqual([w.app.updates.state.phase, w.app.updates.state.message], ["failed", "The update was installed, but Zanthera could not restart automatically."]);
    assert.ok(w.ipc.activity().some((a) => /^#\d{4} Desktop update install done \d+ms$/.test(a)));
  });

  it("no tunnel restore when another install runs it; nothing installs when the fresh check finds nothing", async () => {
    const w = await startWorld({
      status: { ...SIGNED_IN, tunnel_running: true, tunnel_owner: "the command-line client" },
      setup: (w) => w.ipc.on("desktop_update_check", () => ({ version: "1.3.1" })),
    });
    await w.app.updates.install();
    assert.equal(w.ipc.of("desktop_update_install")[0].restoreTunnel, false);
    w.ipc.on("desktop_update_check", () => null);
    await w.app.updates.install();
    assert.equal(w.ipc.of("desktop_update_install").length, 1);
    assert.equal(w.app.updates.state.phase, "up-to-date");
  });

  it("the Updates button per phase, and Home's Update runs the install", async () => {
    const w = await settings({ setup: (w) => w.ipc.on("desktop_update_check", () => ({ version: "1.4.0" })) });
    const u = w.app.updates;
    const table = [
      [{ phase: "idle" }, "Check & install", false],
      [{ phase: "checking", message: "Checking…" }, "Checking…", true],
      [{ phase: "available", version: "1.4.0" }, "Install 1.4.0", false],
      [{ phase: "up-to-date" }, "Check again", false],
      [{ phase: "failed", version: "1.4.0" }, "Retry", false],
      [{ phase: "failed", version: "" }, "Check & install", false],
      [{ phase: "verifying", version: "1.4.0" }, "Installing…", true],
      [{ phase: "downloading", version: "1.4.0", percent: 10 }, "Installing…", true],
      [{ phase: "restarting", version: "1.4.0" }, "Installing…", true],
    ];
    const b = () => w.v.querySelector("div.updates button");
    for (const [state, label, disabled] of table) {
      u.set(state);
      assert.deepEqual([b().textContent, b().disabled], [label, disabled], state.phase);
    }
    u.set({ phase: "available", version: "1.4.0", message: "Update to 1.4.0 available" });
    await w.app.goHome();
    button(w.panel(), "Update").click();
    await w.flush();
    assert.deepEqual(w.ipc.of("desktop_update_install").map((a) => a.version), ["1.4.0"]);
  });
});
