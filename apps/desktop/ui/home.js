// The Home view: the status line, polling, actions with their errors and
// the administrator path, update recovery, Wi-Fi sign-in and tray requests.
import { CliError, errorText, jsonRun, operation, recordActivity, textRun, timedRun } from "./cli.js";
import { invoke, report } from "./ipc.js";
import { t } from "./i18n.js";
import { append, clear, confirmDialog, h, skeleton, spinner } from "./dom.js";
import * as S from "./home_state.js";
import { Extras } from "./banners.js";

export const STILL_RUNNING = "This action is still running in the background. Its result will appear here when ready.";
export const NO_ANSWER = "No answer from the system permission prompt — if you approved it late, this settles on its own; otherwise try again.";
export const DECLINED = "Administrator access was declined — nothing changed.";

const CONNECT = ["connect", "--json"];
const DISCONNECT = ["disconnect", "--json"];
const HANDOFF = ["desktop-service", "handoff", "--json"];

function delay(ms, value) {
  return new Promise((resolve) => setTimeout(() => resolve(value), ms));
}

function placeOf(kind) {
  if (kind === "connect" || kind === "disconnect" || kind === "handoff") return "status";
  if (kind === "network" || kind === "routing") return kind;
  return "end";
}

export class Home {
  constructor(app) {
    this.app = app;
    this.panel = null;
    this.status = null;
    this.busy = false;
    this.error = null; // {text, kind, args, place}
    this.intent = undefined;
    this.dismissedStartError = "";
    this.recovering = false;
    this.recoveryTarget = "";
    this.handoffStarted = false;
    this.nextHandoffAt = 0;
    this.traySent = null;
    this.connectingSince = null;
    this.reconnectingSince = null;
    this.lastFull = -Infinity;
    this.forceFull = false;
    this.fast = false;
    this.timer = null;
    this.refreshing = null;
    this.again = false;
    this.againWorkers = false;
    this.actionSeq = 0;
    this.shown = null;
    this.display = null;
    this.drawnKey = null;
    this.drawnFromStatus = false;
    this.slowTimer = null;
    this.wifi = { captive: false, lastCaptiveAt: null, opened: new Map() };
    this.extras = new Extras(this);
  }

  // ---- state ----

  quiet() {
    return !this.busy && !this.app.lock.pending && !this.recovering;
  }

  compute(now) {
    const s = this.status;
    const display = S.displayState(s);
    const intent = S.intention(s, this.intent, this.quiet());
    const shown = S.shownState(s, display, intent, now, this.recovering);
    return { display, intent, shown };
  }

  async initRecovery() {
    try {
      const r = await invoke("desktop_update_handoff", {});
      if (r && r.recovering) {
        this.recovering = true;
        this.recoveryTarget = String(r.target_version || "");
        recordActivity("Desktop update recovery " + this.recoveryTarget, "done");
      }
    } catch {
      // No handoff to finish.
    }
  }

  // ---- refresh and polling ----

  refresh(opts = {}) {
    if (this.refreshing) {
      this.again = true;
      this.againWorkers = this.againWorkers || Boolean(opts.workers);
      return this.refreshing;
    }
    this.refreshing = (async () => {
      let o = opts;
      for (;;) {
        await this.refreshOnce(o);
        if (!this.again) break;
        o = { workers: this.againWorkers };
        this.again = false;
        this.againWorkers = false;
      }
    })().finally(() => {
      this.refreshing = null;
    });
    return this.refreshing;
  }

  async refreshOnce({ workers }) {
    const started = Date.now();
    const full = Boolean(workers) || !this.status || this.forceFull || started - this.lastFull >= S.FULL_STATUS_MS;
    let env;
    try {
      env = await jsonRun(full ? ["status"] : ["status", "--local"]);
    } catch (err) {
      if (this.app.view === "home" && this.panel) {
        clear(this.panel);
        this.panel.appendChild(h("div", { class: "page" }, h("p", { class: "home-error", text: errorText(err) })));
        this.drawnKey = null;
      }
      return;
    }
    const now = Date.now();
    const s = (env && env.data) || {};
    const prev = this.status;
    if (full) this.lastFull = now;
    const accountChanged = prev !== null && prev.account !== s.account;
    if (!full && prev && !accountChanged) {
      s.workers = prev.workers;
      s.workers_unavailable = prev.workers_unavailable;
    }
    this.forceFull = accountChanged && !full;
    if (accountChanged || !s.logged_in) this.extras.forgetRegion();
    this.extras.checkProfileChange(prev, s, now);
    this.status = s;
    if (typeof s.intent_connected === "boolean") this.intent = undefined;
    this.app.setAccount(s.logged_in ? s.account : "");

    let state = this.compute(now);
    this.followRecovery(s, state.display);
    state = this.compute(now);
    this.display = state.display;
    this.shown = state.shown;
    this.connectingSince = state.display === "connecting" ? (this.connectingSince ?? now) : null;
    this.reconnectingSince = state.shown === "reconnecting" ? (this.reconnectingSince ?? now) : null;

    const tray = state.shown === "update-recovering" ? "recovering" : state.shown;
    if (tray !== this.traySent) {
      this.traySent = tray;
      invoke("set_tray_state", { state: tray }).catch(() => {
        this.traySent = null;
      });
    }
    const fast = S.fastPolling(state.display, state.intent, state.shown);
    if (fast !== this.fast) {
      this.fast = fast;
      if (this.timer !== null) this.arm();
    }
    this.followWifi(s, state.display, now);
    this.draw();
    if (s.logged_in) this.extras.readRegion(now);
  }

  interval() {
    if (globalThis.document && document.hidden) return S.HIDDEN_POLL_MS;
    return this.fast ? S.FAST_POLL_MS : S.POLL_MS;
  }

  arm(ms) {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(async () => {
      this.timer = null;
      await this.refresh();
      if (this.timer === null) this.arm();
    }, ms ?? this.interval());
  }

  startPolling() {
    this.arm();
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) this.refresh();
      this.arm();
    });
  }

  presented() {
    this.refresh();
    this.arm();
  }

  // ---- update recovery ----

  followRecovery(s, display) {
    if (!this.recovering) return;
    const runningThis = Boolean(s.tunnel_running) && s.tunnel_version === s.version;
    let outcome;
    if (!s.logged_in) outcome = "signed-out";
    else if (runningThis && display === "connected") outcome = "restored";
    else if (runningThis) outcome = "recovering";
    else outcome = "handoff-required";
    if (outcome === "restored" || outcome === "signed-out") {
      this.recovering = false;
      recordActivity("Desktop update recovery " + outcome, "done");
      report("desktop_update_handoff_complete", { outcome });
      return;
    }
    if (outcome === "handoff-required" && !this.handoffStarted && !this.busy && Date.now() >= this.nextHandoffAt) {
      this.handoffStarted = true;
      recordActivity("Desktop tunnel handoff starting " + (s.tunnel_version || "none") + " → " + (s.version || ""), "done");
      this.runAction("handoff", HANDOFF).then((ok) => recordActivity("Desktop tunnel handoff " + (ok ? "started" : "failed"), "done"));
    }
  }

  // ---- Wi-Fi sign-in ----

  followWifi(s, display, now) {
    const captive = s.network_access === "captive" && s.captive_portal_available === true && display === "captive";
    if (captive) {
      const quietLongEnough = this.wifi.lastCaptiveAt === null || now - this.wifi.lastCaptiveAt >= S.CAPTIVE_QUIET_MS;
      if (!this.wifi.captive && quietLongEnough) this.openPortal(false).catch(() => {});
      this.wifi.captive = true;
      this.wifi.lastCaptiveAt = now;
    } else if (this.wifi.captive) {
      this.wifi.captive = false;
      invoke("close_captive_portal_window", {}).catch(() => {});
    }
  }

  async openPortal(byUser) {
    try {
      const env = await jsonRun(["portal"]);
      const d = (env && env.data) || {};
      if (d.status !== "captive" || d.available !== true || !d.url) throw new Error(t("No Wi-Fi sign-in page is available yet."));
      const key = d.host || d.url;
      const now = Date.now();
      if (!byUser) {
        const last = this.wifi.opened.get(key);
        if (last !== undefined && now - last < S.PORTAL_REOPEN_MS) return;
        this.wifi.opened.set(key, now);
      }
      await invoke("open_captive_portal_window", { url: String(d.url), focus: Boolean(byUser) });
    } catch (err) {
      this.error = { text: err instanceof CliError ? errorText(err) : String(err && err.message ? err.message : err), kind: "portal", args: null, place: "status" };
      this.draw();
      throw err;
    }
  }

  async endSignInMode() {
    try {
      await textRun(["portal", "resume"]);
      this.error = null;
    } catch (err) {
      this.error = { text: errorText(err), kind: "portal", args: null, place: "status" };
    }
    this.draw();
    await this.refresh();
  }

  // ---- tray ----

  async takeTrayRequests(which) {
    if (which !== "disconnect") {
      const connect = await invoke("take_tray_connect_request", {}).catch(() => false);
      if (connect === true) await this.runAction("connect", CONNECT);
    }
    if (which !== "connect") {
      const r = await invoke("take_tray_disconnect_request", {}).catch(() => null);
      if (r && r.pending) {
        const ok = await this.runAction("disconnect", DISCONNECT);
        if (ok && r.quit) invoke("exit_desktop", {}).catch(() => {});
      }
    }
  }

  // ---- actions ----

  async press(verb) {
    if (verb === "sign-in") return this.app.openView("login");
    if (verb === "disconnect" && this.status && this.status.tunnel_owner) {
      const holder = t(String(this.status.tunnel_owner));
      const ok = await confirmDialog({
        title: t("Disconnect the tunnel?"),
        text: t("This tunnel is run by {holder}. Disconnecting stops it for every Zanthera app on this machine.", { holder }),
        confirm: t("Disconnect"),
        cancel: t("Cancel"),
      });
      if (!ok) return false;
    }
    return this.runAction(verb, verb === "connect" ? CONNECT : DISCONNECT);
  }

  // One action at a time; true when it succeeded.
  async runAction(kind, args) {
    const change = kind === "connect" || kind === "disconnect";
    if (this.busy) return false;
    if (change && !this.app.lock.begin(kind)) return false;
    const seq = ++this.actionSeq;
    this.busy = true;
    this.error = null;
    if (change) {
      this.intent = kind === "connect";
      this.dismissedStartError = "";
    }
    this.draw();
    if (change) {
      this.fast = true;
      this.refresh();
      this.arm(S.FAST_POLL_MS);
    }
    let ok = false;
    try {
      ok = await this.execute(kind, args, seq);
    } finally {
      this.busy = false;
      if (change) this.app.lock.end(kind);
      this.draw();
      this.refresh();
    }
    return ok;
  }

  async execute(kind, args, seq) {
    const run = kind === "disconnect" ? timedRun(args, S.ACTION_MS) : textRun(args);
    let outcome;
    if (kind === "disconnect") {
      outcome = await run.then(() => ({ ok: true }), (err) => ({ err }));
    } else {
      const settled = run.then(() => ({ ok: true }), (err) => ({ err }));
      outcome = await Promise.race([settled, delay(S.ACTION_MS, { late: true })]);
      if (outcome.late) {
        const still = { text: t(STILL_RUNNING), kind, args, place: placeOf(kind) };
        this.error = still;
        settled.then((late) => {
          if (this.actionSeq !== seq || this.error !== still) return;
          this.error = late.ok ? null : this.failure(kind, args, late.err);
          this.draw();
          this.refresh();
        });
        return false;
      }
    }
    if (outcome.ok) return true;
    const err = outcome.err;
    if (err instanceof CliError && err.reason === "elevation-required") {
      const plain = args.filter((a, i) => a !== "--json" && !(a === "--wait" || args[i - 1] === "--wait"));
      return this.elevate(kind, plain, err, args);
    }
    if (kind === "handoff" && err instanceof CliError && err.reason === "handoff-preflight-unavailable") {
      this.handoffStarted = false;
      this.nextHandoffAt = Date.now() + S.HANDOFF_RETRY_MS;
      return false;
    }
    this.error = this.failure(kind, args, err);
    return false;
  }

  failure(kind, args, err) {
    return { text: errorText(err), hint: err instanceof CliError ? err.hint : "", kind, args, place: placeOf(kind) };
  }

  // `args` as elevated; errors keep `original` for "Try again".
  async elevate(kind, args, failure, original) {
    const handoff = kind === "handoff";
    const title = handoff
      ? "Finishing the tunnel update needs administrator access"
      : kind === "disconnect"
        ? "Disconnecting needs administrator access"
        : "Connecting needs administrator access";
    const text = handoff
      ? "Zanthera will replace only its existing system-service helper and restore the connection. Nothing changes if you decline."
      : "Your system will ask for permission. Nothing changes if you decline.";
    const go = await confirmDialog({ title: t(title), text: t(text), confirm: t("Continue"), cancel: t("Cancel") });
    if (!go) {
      this.error = null;
      return false;
    }
    const place = placeOf(kind);
    const apply = (r) => {
      if (handoff && r && r.status) for (const line of S.handoffTimings(r.detail)) recordActivity(line, "done");
      if (r && r.status === "ok") return null;
      if (r && r.status === "denied") return { text: t(DECLINED), kind, args: original, place };
      const detail = r && typeof r.detail === "string" ? r.detail.trim() : "";
      return { text: detail || errorText(r && r.failed ? r.failed : failure), kind, args: original, place };
    };
    const prompt = operation("Administrator action " + args[0], () => invoke("run_elevated", { args })).then(
      (r) => r,
      (err) => ({ status: "error", detail: "", failed: err }),
    );
    const first = await Promise.race([prompt, delay(S.PROMPT_MS, { late: true })]);
    if (first.late) {
      const waiting = { text: t(NO_ANSWER), kind, args: original, place };
      this.error = waiting;
      prompt.then((r) => {
        if (this.error !== waiting) return;
        this.error = apply(r);
        this.draw();
        this.refresh();
      });
      return false;
    }
    this.error = apply(first);
    return this.error === null;
  }

  retry() {
    const e = this.error;
    if (!e) return;
    if (e.kind === "start-error") return this.runAction("connect", CONNECT);
    if (e.args) return this.runAction(e.kind, e.args);
  }

  // ---- drawing ----

  mount(panel) {
    this.panel = panel;
    clear(panel);
    panel.appendChild(h("div", { class: "page" }, skeleton()));
    this.drawnKey = null;
    if (this.status) this.draw();
  }

  errorBox(e) {
    const box = h("div", { class: "error action-error", attrs: { role: "alert" } });
    box.appendChild(h("p", { class: "error-text", text: e.text }));
    if (e.hint) box.appendChild(h("p", { class: "error-hint", text: e.hint }));
    const row = h("div", { class: "error-actions" });
    if (e.args || e.kind === "start-error") row.appendChild(h("button", { class: "link", text: t("Try again"), attrs: { type: "button" }, on: { click: () => this.retry() } }));
    row.appendChild(h("button", { class: "link", text: t("Run diagnostics"), attrs: { type: "button" }, on: { click: () => this.app.openView("diagnostics") } }));
    row.appendChild(
      h("button", {
        class: "link",
        text: t("Close"),
        attrs: { type: "button" },
        on: {
          click: () => {
            if (e.kind === "start-error") this.dismissedStartError = e.text;
            else this.error = null;
            this.draw();
          },
        },
      }),
    );
    box.appendChild(row);
    return box;
  }

  // The error to show, with its place: the action's, else the start error.
  shownError() {
    if (this.error) return this.error;
    const s = this.status;
    const text = s && typeof s.last_start_error === "string" ? s.last_start_error : "";
    const intent = S.intention(s, this.intent, this.quiet());
    if (text && intent !== true && this.display === "disconnected" && text !== this.dismissedStartError) {
      return { text, kind: "start-error", args: null, place: "status" };
    }
    return null;
  }

  subtitle(shown) {
    const s = this.status;
    if (this.app.lock.pending && this.app.lock.kind === "automatic-connection") return t("Setting up automatic connection…");
    if (shown === "connecting") return t(S.START_PHASES[s.start_phase] || "Bringing up the tunnel");
    if (shown === "blocked") return S.BLOCKED_REASONS[s.connection_reason] ? t(S.BLOCKED_REASONS[s.connection_reason]) : "";
    if (shown === "connected") return this.summary();
    return t(S.STATUS_LINES[shown][1]);
  }

  summary() {
    const s = this.status;
    const parts = [];
    if (s.tunnel_owner) {
      parts.push(t("Run by {holder}", { holder: t(String(s.tunnel_owner)) }), s.overlay_ip);
    } else {
      parts.push(s.overlay_ip);
      const w = Array.isArray(s.workers) ? s.workers[0] : null;
      if (s.connection_reason === "link_slow") parts.push(t("This network is slow — traffic is still going through"));
      else if (S.workerReady(w)) parts.push(t("Worker online"));
      else if (w && w.state) parts.push(t("Worker {state}", { state: t(String(w.state)) }));
    }
    return parts.filter((p) => typeof p === "string" && p !== "").join(" · ");
  }

  draw() {
    if (!this.panel || !this.status) return;
    const now = Date.now();
    const { shown } = this.compute(now);
    this.shown = shown;
    const slow = shown !== "disconnecting" && shown !== "disconnect-stalled" && !this.busy && this.display === "connecting" && this.connectingSince !== null && now - this.connectingSince >= S.SLOW_CONNECT_MS;
    this.scheduleTimers(now);
    const key = JSON.stringify([this.status, shown, slow, this.busy, this.error && this.error.text, this.dismissedStartError, this.app.lock.pending, this.app.lock.kind, this.extras.key(now), this.app.locale()]);
    if (key === this.drawnKey && this.panel.firstChild) return;
    this.drawnKey = key;
    const [title, , label, verb] = S.STATUS_LINES[shown];
    const err = this.shownError();
    const page = h("div", { class: "page home" });
    const line = h("section", { class: "status-line state-" + shown });
    line.appendChild(h("h1", { class: "status-title", text: t(title) }));
    line.appendChild(h("p", { class: "status-subtitle", text: this.subtitle(shown) }));
    const button = h("button", { class: "btn primary status-button", attrs: { type: "button" } });
    if (!verb) append(button, [spinner(), t(label)]);
    else button.textContent = t(label);
    button.disabled = !verb || this.busy || (verb !== "sign-in" && this.app.lock.pending);
    if (verb) button.addEventListener("click", () => this.press(verb));
    line.appendChild(button);
    if (slow) {
      line.appendChild(
        h("p", { class: "slow-row" }, t("Taking longer than usual"), " ", h("button", { class: "link", text: t("Cancel"), attrs: { type: "button" }, on: { click: () => this.runAction("disconnect", DISCONNECT) } })),
      );
    }
    if (err && err.place === "status") line.appendChild(this.errorBox(err));
    page.appendChild(line);
    this.extras.render(page, shown, err && err.place !== "status" ? err : null, now);
    clear(this.panel);
    this.panel.appendChild(page);
    if (!this.drawnFromStatus) {
      this.drawnFromStatus = true;
      const elapsedMs = Math.max(0, Math.round(globalThis.performance ? performance.now() : 0));
      report("record_renderer_milestone", { milestone: "first_status_rendered", elapsedMs });
    }
  }

  scheduleTimers(now) {
    const due = [];
    if (this.connectingSince !== null && now - this.connectingSince < S.SLOW_CONNECT_MS) due.push(this.connectingSince + S.SLOW_CONNECT_MS + 100);
    const banner = this.extras.nextRedrawAt(now);
    if (banner !== null) due.push(banner);
    if (!due.length) return;
    const at = Math.min(...due);
    if (this.slowTimer && this.slowTimer.at === at) return;
    if (this.slowTimer) clearTimeout(this.slowTimer.id);
    this.slowTimer = {
      at,
      id: setTimeout(() => {
        this.slowTimer = null;
        this.draw();
      }, Math.max(0, at - now)),
    };
  }
}
