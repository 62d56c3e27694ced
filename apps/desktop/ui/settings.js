// The Settings view: automatic connection after a restart (with the
// background-start wait), port publishing, the terminal tools, the login
// item, the language, updates, feedback and the account with the removal of
// the program. The automatic-connection change is shared with Diagnostics.
import { errorText, jsonRun, recordActivity, textRun } from "./cli.js";
import { appVersion, invoke } from "./ipc.js";
import { setLocale, t } from "./i18n.js";
import { clear, confirmDialog, copyText, errorMessage, h, inputDialog, switchControl } from "./dom.js";
import { describeError } from "./text.js";

export const BACKGROUND_WAIT_MS = 90000;
export const BACKGROUND_POLL_MS = 750;
export const APPROVAL_REREAD_MS = 2000;
const COPIED_MS = 1200;

export const APPROVE = "Approve Zanthera in System Settings to finish enabling automatic connection.";
export const NOT_KEPT = "The operating system did not keep this startup setting.";
export const STAYS_OFF = "The private network stays off after a restart until you connect.";
export const DECLINED = "Administrator access was declined — nothing changed.";
export const SOMETHING_WRONG = "Something went wrong — run Diagnostics.";

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Automatic connection counts as on when the service is active, or
// installed and not waiting for approval.
export function bootOn(s) {
  return Boolean(s && (s.active === true || (s.installed === true && s.requires_approval !== true)));
}

export function holderName(name) {
  return name ? t(String(name)) : t("another Zanthera install");
}

export function shortDeviceId(id) {
  const s = String(id || "");
  return s.length > 16 ? s.slice(0, 8) + "…" + s.slice(-4) : s;
}

// An activity with a start record and one end record.
function activity(action) {
  const started = Date.now();
  recordActivity(action, "start");
  return {
    done: () => recordActivity(action, "done", Date.now() - started),
    fail: (why) => recordActivity(action + " error " + why, "failed", Date.now() - started),
  };
}

// Waits for the boot service to bring the tunnel up, showing each step with
// `show`, while `shown()` holds and at most 90 s.
export async function waitForBackgroundStart(show, shown) {
  const deadline = Date.now() + BACKGROUND_WAIT_MS;
  const waiting = t("Waiting for your system to start Zanthera in the background…");
  while (shown()) {
    let s = null;
    try {
      const env = await jsonRun(["status", "--local"]);
      s = (env && env.data) || {};
    } catch {
      s = null;
    }
    if (!shown()) return;
    if (s === null) show(waiting);
    else if (s.last_start_error) {
      show(typeof s.last_start_error === "string" ? s.last_start_error : t(SOMETHING_WRONG));
      return;
    } else if (s.tunnel_running === true && s.connection_state === "connected") {
      show(t("Automatic connection is ready — connected through your Worker."));
      return;
    } else if (s.tunnel_running === true || s.tunnel_starting === true || s.lifecycle_state === "starting" || s.connection_state === "connecting" || s.start_phase) {
      show(t("Zanthera is running in the background and connecting to your Worker…"));
    } else show(waiting);
    if (Date.now() + BACKGROUND_POLL_MS > deadline) break;
    await delay(BACKGROUND_POLL_MS);
  }
  if (shown()) show(t("Automatic connection is enabled. Your system is still starting Zanthera in the background."));
}

// Turns automatic connection on or off. With a holder (another install has
// the boot start) it asks first and forces the change. Gives the new state,
// "approval", or undefined when nothing changed or it failed; every text it
// shows goes through `show`.
export async function automaticConnectionChange({ on, holder, show, shown = () => true }) {
  const forced = Boolean(holder);
  if (forced) {
    const name = holderName(holder);
    const ok = await confirmDialog(
      on
        ? { title: t("Let this app start the tunnel at boot?"), text: t("Starting at boot is handled by {holder}. Continuing moves that to this app.", { holder: name }), confirm: t("Move it here"), cancel: t("Cancel") }
        : { title: t("Turn off automatic connection for the whole machine?"), text: t("Starting at boot is handled by {holder}. Continuing switches it off for that install too.", { holder: name }), confirm: t("Turn it off"), cancel: t("Cancel") },
    );
    if (!ok) return undefined;
  }
  const go = await confirmDialog({
    title: t("Changing automatic connection needs administrator access"),
    text: t("Your system will ask for permission. Nothing changes if you decline."),
    confirm: t("Continue"),
    cancel: t("Cancel"),
  });
  if (!go) return undefined;
  const act = activity("Automatic connection " + (on ? "enable" : "disable"));
  show(t("Waiting for permission…"));
  let r;
  try {
    r = await invoke("set_tunnel_at_boot", { enabled: on, force: forced });
  } catch (err) {
    act.fail(describeError(err));
    show(errorText(err));
    return undefined;
  }
  if (r && r.requires_approval === true) {
    act.done();
    show(t(APPROVE));
    return "approval";
  }
  const state = bootOn(r);
  if (state !== on) {
    act.fail("the system reports the opposite state");
    show(t(NOT_KEPT));
    return state;
  }
  act.done();
  if (on) await waitForBackgroundStart(show, shown);
  else show(t(STAYS_OFF));
  return on;
}

// ---- the view ----

export async function settingsView(body, ctx) {
  const app = ctx.app;
  const v = { left: false };
  ctx.onLeave(() => (v.left = true));
  const [status, boot, proxy, login, prefs, lang] = await Promise.allSettled([
    jsonRun(["status"]).then((e) => (e && e.data) || {}),
    invoke("get_tunnel_at_boot", {}),
    jsonRun(["shell-proxy"]).then((e) => (e && e.data) || {}),
    invoke("get_launch_at_login", {}),
    invoke("get_shell_preferences", {}),
    invoke("get_language_preference", { systemLocale: (globalThis.navigator && navigator.language) || "" }),
  ]);
  if (v.left) return;
  clear(body);
  const group = (heading) => {
    const g = h("section", { class: "settings-group" }, h("h2", { class: "control-label", text: t(heading) }));
    body.appendChild(g);
    return g;
  };
  const row = (label, cls) => h("div", { class: "setting " + (cls || "") }, h("div", { class: "setting-head" }, h("span", { class: "setting-label", text: t(label) })));

  // ---- Connection & network ----
  const net = group("Connection & network");
  const bootRow = row("Connect after restart", "boot");
  net.appendChild(bootRow);
  const b = { status: boot.status === "fulfilled" ? boot.value : null, error: boot.status === "rejected" ? errorText(boot.reason) : "", changing: false, caption: null, on: false };
  b.on = bootOn(b.status);
  const drawBoot = () => {
    if (v.left) return;
    clear(bootRow);
    const s = b.status || {};
    let caption;
    let disabled = false;
    if (b.error) {
      disabled = true;
      caption = b.error;
    } else if (!s.supported) {
      disabled = true;
      caption = t("Automatic connection after restart is not available on this platform.");
    } else if (b.changing) {
      disabled = true;
      caption = b.caption || "";
    } else if (app.lock.pending) {
      disabled = true;
      caption = t("Finish the current connection change before changing this setting.");
    } else if (b.caption !== null) caption = b.caption;
    else if (s.owned === false) caption = t("Handled by {holder}", { holder: holderName(s.owned_by) }) + (s.program ? " (" + String(s.program) + ")" : "");
    else if (s.requires_approval) caption = t(APPROVE);
    else caption = b.on ? t("Keeps your private network connected after a restart, even before sign-in.") : t(STAYS_OFF);
    const sw = switchControl({ label: t("Connect after restart"), checked: b.on, busy: b.changing, onChange: () => toggleBoot() });
    sw.disabled = disabled;
    bootRow.appendChild(h("div", { class: "setting-head" }, h("span", { class: "setting-label", text: t("Connect after restart") }), sw));
    bootRow.appendChild(h("p", { class: "caption boot-caption", text: caption }));
  };
  const readBoot = async () => {
    if (v.left) return;
    if (b.changing) {
      setTimeout(readBoot, APPROVAL_REREAD_MS);
      return;
    }
    try {
      b.status = await invoke("get_tunnel_at_boot", {});
      b.error = "";
      b.on = bootOn(b.status);
      b.caption = null;
      if (b.status && b.status.requires_approval) setTimeout(readBoot, APPROVAL_REREAD_MS);
    } catch (err) {
      b.error = errorText(err);
    }
    drawBoot();
  };
  const toggleBoot = async () => {
    if (b.changing || !app.lock.begin("automatic-connection")) return;
    b.changing = true;
    b.caption = null;
    drawBoot();
    const s = b.status || {};
    const holder = s.owned === false ? s.owned_by || "" : null;
    try {
      const r = await automaticConnectionChange({
        on: !b.on,
        holder: holder === null ? null : holder || "another Zanthera install",
        show: (text) => {
          b.caption = text;
          drawBoot();
        },
        shown: () => !v.left,
      });
      if (r === true || r === false) {
        b.on = r;
        if (r && b.status) b.status = { ...b.status, owned: true, owned_by: null, program: null };
      }
      if (r === "approval") setTimeout(readBoot, APPROVAL_REREAD_MS);
    } finally {
      b.changing = false;
      app.lock.end("automatic-connection");
      drawBoot();
    }
  };
  ctx.onLeave(app.lock.subscribe(() => drawBoot()));
  drawBoot();

  const sharingRow = row("Port publishing", "sharing");
  sharingRow.firstChild.appendChild(h("button", { class: "link", text: t("Manage…"), attrs: { type: "button" }, on: { click: () => app.openView("sharing") } }));
  sharingRow.appendChild(h("p", { class: "caption", text: t("Publish a local or LAN service to your Worker.") }));
  net.appendChild(sharingRow);

  // Terminal tools: a fold-out with the proxy switch and the plain terminal.
  const toolsBody = h("div", { class: "fold-body", attrs: { hidden: "" } });
  const toolsToggle = h("button", { class: "link fold", text: t("Terminal tools"), attrs: { type: "button", "aria-expanded": "false" } });
  toolsToggle.addEventListener("click", () => {
    const open = toolsBody.hasAttribute("hidden");
    if (open) toolsBody.removeAttribute("hidden");
    else toolsBody.setAttribute("hidden", "");
    toolsToggle.setAttribute("aria-expanded", open ? "true" : "false");
  });
  net.appendChild(h("div", { class: "setting tools" }, toolsToggle, toolsBody));
  const proxyRow = row("Terminal tools use Zanthera", "shell-proxy");
  const plainRow = row("Open a plain terminal", "plain");
  toolsBody.appendChild(proxyRow);
  toolsBody.appendChild(plainRow);
  const p = { status: proxy.status === "fulfilled" ? proxy.value : null, error: proxy.status === "rejected" ? errorText(proxy.reason) : "", busy: false, applying: false };
  const drawProxy = () => {
    if (v.left) return;
    clear(proxyRow);
    const s = p.status || {};
    const head = h("div", { class: "setting-head" }, h("span", { class: "setting-label", text: t("Terminal tools use Zanthera") }));
    proxyRow.appendChild(head);
    const networkProxy = s.network === undefined || s.network === null || s.network === "" || s.network === "proxy";
    if (p.status && !s.supported && s.command) {
      const copy = h("button", { class: "btn small", text: t("Copy command"), attrs: { type: "button" } });
      copy.addEventListener("click", async () => {
        try {
          await copyText(String(s.command));
          copy.textContent = t("Copied");
          setTimeout(() => (copy.textContent = t("Copy command")), COPIED_MS);
        } catch (err) {
          p.error = errorText(err);
          drawProxy();
        }
      });
      head.appendChild(copy);
    } else {
      const sw = switchControl({ label: t("Terminal tools use Zanthera"), checked: Boolean(s.hooked) && networkProxy, busy: p.busy, onChange: (on) => toggleProxy(on) });
      sw.disabled = p.busy || !p.status || !networkProxy;
      head.appendChild(sw);
    }
    let caption = "";
    if (p.applying) caption = t("Applying…");
    else if (!p.status) caption = "";
    else if (!networkProxy) caption = t("Terminal proxy is off. Select System Proxy to enable it; TUN already covers terminal traffic.");
    else if (!s.supported) caption = t("Zanthera cannot set this up for this machine's shell automatically.");
    else if (s.hooked && s.verified === "pending") caption = t("Set up. Terminals will use Zanthera once it is connected.");
    else if (s.hooked && s.verified === "unknown") caption = t("Set up, but a new shell could not be read back to confirm it.");
    else if (s.hooked) caption = t("New terminals send codex, npm, git and curl through Zanthera. They refresh at each prompt and go direct in Off mode. Tools that ignore HTTP(S)_PROXY, such as ssh and Docker, are unaffected.");
    else caption = t("Terminal tools go direct, even while Device traffic is on.");
    if (caption) proxyRow.appendChild(h("p", { class: "caption proxy-caption", text: caption }));
    if (p.error) proxyRow.appendChild(errorMessage(p.error, () => ((p.error = ""), drawProxy())));
  };
  const readProxy = async () => {
    try {
      p.status = ((await jsonRun(["shell-proxy"])) || {}).data || {};
      return true;
    } catch (err) {
      return err;
    }
  };
  const toggleProxy = async (on) => {
    if (p.busy) return;
    p.busy = true;
    p.applying = true;
    p.error = "";
    drawProxy();
    try {
      const env = await jsonRun(["shell-proxy", on ? "on" : "off"]);
      p.status = (env && env.data) || p.status;
    } catch (err) {
      // When even this read fails the switch stays at the last known `hooked`.
      await readProxy();
      p.error = errorText(err);
    } finally {
      p.busy = false;
      p.applying = false;
      drawProxy();
    }
  };
  drawProxy();

  const pl = { plain: prefs.status === "fulfilled" && prefs.value ? Boolean(prefs.value.plain_terminal) : false, error: prefs.status === "rejected" ? errorText(prefs.reason) : "", busy: false };
  const drawPlain = () => {
    if (v.left) return;
    clear(plainRow);
    const sw = switchControl({ label: t("Open a plain terminal"), checked: pl.plain, busy: pl.busy, onChange: (on) => togglePlain(on) });
    plainRow.appendChild(h("div", { class: "setting-head" }, h("span", { class: "setting-label", text: t("Open a plain terminal") }), sw));
    plainRow.appendChild(
      h("p", {
        class: "caption plain-caption",
        text: pl.plain
          ? t("Opens a plain shell: your terminal's own scrollbar, find and selection work, but a dropped connection ends whatever is running.")
          : t("Opens a session that survives a dropped connection. Scroll inside it with the wheel — your terminal's own scrollbar stays empty."),
      }),
    );
    if (pl.error) plainRow.appendChild(errorMessage(pl.error, () => ((pl.error = ""), drawPlain())));
  };
  const togglePlain = async (on) => {
    if (pl.busy) return;
    const before = pl.plain;
    pl.busy = true;
    pl.error = "";
    drawPlain();
    try {
      const r = await invoke("set_plain_terminal", { plain: on });
      pl.plain = Boolean(r && r.plain_terminal);
    } catch (err) {
      pl.plain = before;
      pl.error = errorText(err);
    } finally {
      pl.busy = false;
      drawPlain();
    }
  };
  drawPlain();

  // ---- App preferences ----
  const appGroup = group("App preferences");
  const loginRow = row("Launch Zanthera at login", "login-item");
  appGroup.appendChild(loginRow);
  const li = { known: login.status === "fulfilled" && login.value, on: login.status === "fulfilled" && login.value ? Boolean(login.value.enabled) : false, error: login.status === "rejected" ? errorText(login.reason) : "", busy: false, caption: null };
  const drawLogin = () => {
    if (v.left) return;
    clear(loginRow);
    const sw = switchControl({ label: t("Launch Zanthera at login"), checked: li.on, busy: li.busy, onChange: (on) => toggleLogin(on) });
    sw.disabled = li.busy || !li.known;
    loginRow.appendChild(h("div", { class: "setting-head" }, h("span", { class: "setting-label", text: t("Launch Zanthera at login") }), sw));
    let caption = "";
    if (li.error) caption = li.error;
    else if (li.caption !== null) caption = li.caption;
    else if (li.known) caption = li.on ? t("Starts quietly in the system tray or menu bar after you sign in.") : t("Zanthera only opens when you launch it.");
    loginRow.appendChild(h("p", { class: "caption login-caption", text: caption }));
  };
  const readLogin = async () => {
    if (li.busy || v.left) return;
    try {
      const r = await invoke("get_launch_at_login", {});
      li.known = true;
      li.on = Boolean(r && r.enabled);
      li.error = "";
      li.caption = null;
    } catch (err) {
      li.error = errorText(err);
    }
    drawLogin();
  };
  const toggleLogin = async (on) => {
    if (li.busy) return;
    li.busy = true;
    li.error = "";
    li.caption = t("Applying…");
    drawLogin();
    const act = activity("Login item " + (on ? "enable" : "disable"));
    try {
      const r = await invoke("set_launch_at_login", { enabled: on });
      const kept = Boolean(r && r.enabled);
      li.known = true;
      li.on = kept;
      if (kept !== on) {
        act.fail("the system reports the opposite state");
        li.caption = t(NOT_KEPT);
      } else {
        act.done();
        li.caption = null;
      }
    } catch (err) {
      act.fail(describeError(err));
      li.caption = null;
      li.error = errorText(err);
    } finally {
      li.busy = false;
      drawLogin();
    }
  };
  drawLogin();

  const langRow = row("Language", "language");
  const choice = h("select", { class: "input", attrs: { "aria-label": t("Language") } });
  for (const [value, label] of [["system", "Follow system"], ["en", "English"], ["zh-CN", "Simplified Chinese"]]) choice.appendChild(h("option", { text: t(label), attrs: { value } }));
  const pref = lang.status === "fulfilled" && lang.value ? String(lang.value.preference || "system") : "system";
  choice.value = ["system", "en", "zh-CN"].includes(pref) ? pref : "system";
  const langError = h("div", { class: "language-error" });
  choice.addEventListener("change", async () => {
    choice.disabled = true;
    clear(langError);
    try {
      const r = await invoke("set_language_preference", { preference: choice.value, systemLocale: (globalThis.navigator && navigator.language) || "" });
      if (r && r.effective_locale) setLocale(r.effective_locale);
      app.drawHeader();
      app.home.draw();
      await ctx.redraw();
    } catch (err) {
      choice.disabled = false;
      langError.appendChild(errorMessage(errorText(err)));
    }
  });
  langRow.firstChild.appendChild(choice);
  langRow.appendChild(langError);
  appGroup.appendChild(langRow);

  // ---- Updates & support ----
  const support = group("Updates & support");
  const updatesRow = row("Updates", "updates");
  const updateButton = h("button", { class: "btn small", attrs: { type: "button" }, on: { click: () => app.updates.install() } });
  const updateMessage = h("p", { class: "caption update-message" });
  updatesRow.firstChild.appendChild(updateButton);
  updatesRow.appendChild(h("p", { class: "caption", text: t("Signature-verified · a connected tunnel restarts automatically to finish the update") }));
  updatesRow.appendChild(updateMessage);
  const drawUpdates = () => {
    updateButton.textContent = app.updates.buttonLabel();
    updateButton.disabled = app.updates.busy();
    updateMessage.textContent = app.updates.state.message || "";
  };
  ctx.onLeave(app.updates.subscribe(drawUpdates));
  drawUpdates();
  support.appendChild(updatesRow);
  const feedbackRow = row("Product feedback", "feedback");
  feedbackRow.firstChild.appendChild(h("button", { class: "btn small", text: t("Send feedback"), attrs: { type: "button" }, on: { click: () => app.openView("feedback") } }));
  feedbackRow.appendChild(h("p", { class: "caption", text: t("Send only what you type; logs and diagnostics are never attached.") }));
  support.appendChild(feedbackRow);

  // ---- Account ----
  const account = group("Account");
  const s = status.status === "fulfilled" ? status.value : {};
  if (status.status === "rejected") account.appendChild(errorMessage(errorText(status.reason)));
  const signedIn = Boolean(s.logged_in);
  const line = h("div", { class: "account-line" }, h("span", { class: "account-name", text: signedIn && s.account ? String(s.account) : t("Not signed in") }));
  if (s.device_id) line.appendChild(h("span", { class: "caption mono device-id", text: t("Device ID {id}", { id: shortDeviceId(s.device_id) }) }));
  account.appendChild(line);
  const accountError = h("div", { class: "account-error" });
  const accountActions = h("div", { class: "row account-actions" });
  if (signedIn) {
    const out = h("button", { class: "btn small danger", text: t("Sign out"), attrs: { type: "button" } });
    out.addEventListener("click", async () => {
      const ok = await confirmDialog({ title: t("Sign out?"), text: t("Your network settings are kept."), confirm: t("Sign out"), cancel: t("Cancel"), danger: true });
      if (!ok) return;
      out.disabled = true;
      out.textContent = t("Signing out…");
      clear(accountError);
      try {
        await textRun(["logout"]);
        app.home.refresh();
        await ctx.redraw();
      } catch (err) {
        out.disabled = false;
        out.textContent = t("Sign out");
        accountError.appendChild(errorMessage(errorText(err)));
      }
    });
    accountActions.appendChild(out);
    const del = h("button", { class: "link danger", text: t("Delete account"), attrs: { type: "button" } });
    del.addEventListener("click", () => deleteAccount(del));
    accountActions.appendChild(del);
  } else {
    accountActions.appendChild(h("button", { class: "btn small primary", text: t("Sign in"), attrs: { type: "button" }, on: { click: () => app.openView("login") } }));
  }
  account.appendChild(accountActions);
  account.appendChild(accountError);
  const deleteAccount = async (link) => {
    const ok = await confirmDialog({
      title: t("Permanently delete account?"),
      text:
        t("This permanently deletes your account, devices, Workers, managed persistent data, and live service records. Encrypted backups age out under the retention schedule; records required by law may be retained.") +
        "\n" +
        t("To continue, we'll send a 6-digit verification code to your account email."),
      confirm: t("Send verification code"),
      cancel: t("Cancel"),
      danger: true,
    });
    if (!ok) return;
    const restore = () => {
      link.disabled = false;
      link.textContent = t("Delete account");
    };
    link.disabled = true;
    link.textContent = t("Sending code…");
    clear(accountError);
    try {
      await textRun(["delete-account", "--send-code"]);
      const code = await inputDialog({
        title: t("Enter verification code"),
        text: t("We sent a 6-digit code to your account email. It expires in 10 minutes."),
        confirm: t("Delete account"),
        cancel: t("Cancel"),
        placeholder: t("6-digit code"),
        maxLength: 6,
        inputMode: "numeric",
        autocomplete: "one-time-code",
        validate: (value) => /^[0-9]{6}$/.test(value),
      });
      if (code === null || code === undefined) return restore();
      link.textContent = t("Deleting…");
      await textRun(["delete-account", "--confirm", "DELETE", "--code", code]);
      await confirmDialog({ title: t("Account deleted"), text: t("Your account and hosted data were deleted. This device is signed out."), confirm: t("Done") });
      app.home.refresh();
      await ctx.redraw();
    } catch (err) {
      restore();
      accountError.appendChild(errorMessage(errorText(err)));
    }
  };

  const removeRow = h("div", { class: "setting remove" });
  const removeLink = h("button", { class: "link danger", text: t("Remove Zanthera"), attrs: { type: "button" } });
  const removeStatus = h("p", { class: "caption remove-status" });
  removeRow.appendChild(removeLink);
  removeRow.appendChild(removeStatus);
  account.appendChild(removeRow);
  removeLink.addEventListener("click", async () => {
    if (removeLink.disabled) return;
    const ok = await confirmDialog({
      title: t("Remove Zanthera from this computer?"),
      text: t("This disconnects the tunnel, puts your system proxy back, and stops Zanthera starting at boot. Your sign-in and network preferences stay on this machine, ready for a reinstall."),
      confirm: t("Remove Zanthera"),
      cancel: t("Cancel"),
      danger: true,
    });
    if (!ok) return;
    removeLink.disabled = true;
    removeLink.textContent = t("Removing…");
    removeStatus.textContent = t("Waiting for permission…");
    try {
      await removeProgram((text) => (removeStatus.textContent = text));
    } catch (err) {
      removeStatus.textContent = errorText(err);
    } finally {
      removeLink.disabled = false;
      removeLink.textContent = t("Remove Zanthera");
    }
  });

  // ---- footer ----
  const cli = String(s.version || "").split("+")[0];
  const desktop = appVersion();
  ctx.footer.appendChild(h("p", { class: "caption version", text: desktop ? "Zanthera " + desktop + " · CLI " + cli : "Zanthera CLI " + cli }));

  // Re-read what another program may have changed while the page was away.
  const reread = () => {
    if (v.left) return;
    readBoot();
    readLogin();
    if (!p.busy)
      readProxy().then((r) => {
        if (r !== true) p.error = errorText(r);
        drawProxy();
      });
  };
  const onVisible = () => {
    if (!document.hidden) reread();
  };
  document.addEventListener("visibilitychange", onVisible);
  window.addEventListener("focus", reread);
  ctx.onLeave(() => {
    document.removeEventListener("visibilitychange", onVisible);
    if (typeof window.removeEventListener === "function") window.removeEventListener("focus", reread);
  });
  if (b.status && b.status.requires_approval) setTimeout(readBoot, APPROVAL_REREAD_MS);
}

// The removal steps after the confirmation; `show` sets the status line.
export async function removeProgram(show) {
  const boot = await invoke("get_tunnel_at_boot", {});
  if (boot && boot.installed === true && boot.owned === true) await invoke("set_tunnel_at_boot", { enabled: false, force: false });
  const r = await invoke("run_elevated", { args: ["uninstall", "--yes"] });
  if (r && r.status === "denied") {
    show(t(DECLINED));
    return;
  }
  if (!r || r.status !== "ok") {
    const detail = typeof r.detail === "string" ? r.detail.trim() : "";
    show(detail || t(SOMETHING_WRONG));
    return;
  }
  try {
    await invoke("set_launch_at_login", { enabled: false });
  } catch {
    // The login item goes with the program anyway.
  }
  show(t("Removing the app…"));
  const removal = await invoke("remove_desktop_app", {});
  if (!removal || removal.removed !== true) {
    await confirmDialog({
      title: t("Zanthera is disconnected and unregistered"),
      text: t("One step is left, and it belongs to your package manager: {command}", { command: String((removal && removal.detail) || "") }),
      confirm: t("Done"),
    });
  }
  await invoke("exit_desktop", {});
}
