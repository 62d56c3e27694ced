// The page's skeleton: start-up, health reports, language, navigation,
// keys, the close handshake and the connection-change lock.
import { errorText, recordActivity } from "./cli.js";
import { invoke, listen, report } from "./ipc.js";
import { browserLocale, checkTable, getLocale, setLocale, t } from "./i18n.js";
import { clear, confirmDialog, dialogKey, dialogOpen, errorMessage, h, skeleton } from "./dom.js";
import { describeError } from "./text.js";
import { ZH } from "./zh.js";
import { Home } from "./home.js";
import { devicesView, loginView, rulesView } from "./views.js";
import { WorkerActions, workerView } from "./worker.js";
import { sharingView } from "./sharing.js";
import { settingsView } from "./settings.js";
import { UpdateState } from "./updates.js";
import { diagnosticsView, feedbackView } from "./diagnostics.js";

export const HEARTBEAT_MS = 5000;
const SLIDE_MS = 240;
const EMPTY_AFTER_MS = 260;

const TITLES = {
  rules: "Rules",
  devices: "Devices",
  diagnostics: "Diagnostics",
  feedback: "Send Feedback",
  worker: "Your Worker",
  settings: "Settings",
  sharing: "Port publishing",
  login: "Sign in to Zanthera",
};

const VIEWS = {
  rules: rulesView,
  devices: devicesView,
  login: loginView,
  worker: workerView,
  sharing: sharingView,
  settings: settingsView,
  diagnostics: diagnosticsView,
  feedback: feedbackView,
};

// One record for connect, disconnect and the automatic-connection change.
export class ConnectionLock {
  constructor() {
    this.kind = null;
    this.pending = false;
    this.subscribers = new Set();
  }
  subscribe(fn) {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  begin(kind) {
    if (this.pending) return false;
    this.kind = kind;
    this.pending = true;
    this.notify();
    return true;
  }
  end(kind) {
    if (!this.pending || this.kind !== kind) return;
    this.pending = false;
    this.notify();
  }
  notify() {
    for (const fn of this.subscribers) {
      try {
        fn(this);
      } catch {
        // A subscriber's fault is its own.
      }
    }
  }
}

export function platformClass(userAgent) {
  const ua = String(userAgent || "");
  if (ua.includes("Windows")) return "plat-win";
  if (ua.includes("Mac")) return "plat-mac";
  return "plat-linux";
}

export class App {
  constructor() {
    this.view = "home";
    this.lock = new ConnectionLock();
    this.home = new Home(this);
    this.activeConditions = [];
    this.closing = false;
    this.leave = [];
    this.viewCtx = null;
    this.emptyTimer = null;
    this.worker = new WorkerActions(this);
    this.updates = new UpdateState();
    // What a partly accepted rules add leaves for the redrawn Rules view.
    this.rulesCarry = null;
    this.lock.subscribe(() => this.home.draw());
    this.worker.subscribe(() => this.home.draw());
    this.updates.subscribe(() => this.home.draw());
  }

  locale() {
    return getLocale();
  }

  // ---- frame ----

  build() {
    const root = document.getElementById("app") || document.body;
    clear(root);
    root.setAttribute("class", "shell");
    this.header = h("header", { class: "bar", attrs: { "data-drag-region": "" } });
    this.homePanel = h("div", { class: "panel home-panel" });
    this.viewPanel = h("div", { class: "panel view-panel" });
    this.track = h("div", { class: "track" }, this.homePanel, this.viewPanel);
    root.appendChild(this.header);
    root.appendChild(h("div", { class: "viewport" }, this.track));
    this.drawHeader();
    this.home.mount(this.homePanel);
  }

  setAccount(account) {
    this.account = account || "";
    if (this.view === "home") this.drawHeader();
  }

  drawHeader() {
    if (!this.header) return;
    clear(this.header);
    if (this.view === "home") {
      this.header.appendChild(h("span", { class: "brand", text: "zanthera" }));
      this.header.appendChild(h("span", { class: "account", text: this.account ? this.account : t("Not signed in") }));
      this.header.appendChild(h("button", { class: "gear", text: "⚙", attrs: { type: "button", "aria-label": t("Settings"), title: t("Settings") }, on: { click: () => this.openView("settings") } }));
    } else {
      this.header.appendChild(h("button", { class: "back", text: t("‹ Back"), attrs: { type: "button" }, on: { click: () => this.goBack() } }));
      this.header.appendChild(h("span", { class: "title", text: t(TITLES[this.view] || this.view) }));
    }
  }

  // ---- navigation ----

  runLeave() {
    const fns = this.leave;
    this.leave = [];
    for (const fn of fns) fn();
  }

  // `params` reach the view as ctx.params (the feedback view's report id).
  async openView(name, params) {
    this.runLeave();
    recordActivity("Open " + name + " view", "done");
    if (name === "login") report("set_login_frame", { active: true });
    const from = this.view;
    if (from === "login" && name !== "login") report("set_login_frame", { active: false });
    this.view = name;
    this.drawHeader();
    if (this.emptyTimer !== null) {
      clearTimeout(this.emptyTimer);
      this.emptyTimer = null;
    }
    const rendering = this.renderView(name, params);
    this.track.setAttribute("class", "track at-view");
    await rendering;
  }

  async renderView(name, params) {
    clear(this.viewPanel);
    const body = h("div", { class: "page-body" });
    const footer = h("div", { class: "page-footer" });
    this.viewPanel.appendChild(h("div", { class: "page" }, body, footer));
    body.appendChild(skeleton());
    const ctx = {
      app: this,
      name,
      params: params || {},
      footer,
      onLeave: (fn) => this.leave.push(fn),
      redraw: () => (this.view === name ? (this.runLeave(), this.renderView(name, params)) : Promise.resolve()),
    };
    this.viewCtx = ctx;
    const render = VIEWS[name];
    try {
      if (!render) throw new Error(t("This view is not part of this build yet."));
      await render(body, ctx);
    } catch (err) {
      if (this.viewCtx !== ctx) return;
      clear(body);
      body.appendChild(errorMessage(errorText(err)));
    }
  }

  goBack() {
    if (this.view === "home") return;
    if (this.view === "sharing") return this.openView("settings");
    return this.goHome();
  }

  async goHome() {
    this.runLeave();
    if (this.view === "login") report("set_login_frame", { active: false });
    this.view = "home";
    this.viewCtx = null;
    this.drawHeader();
    this.track.setAttribute("class", "track");
    this.emptyTimer = setTimeout(() => {
      this.emptyTimer = null;
      if (this.view === "home") clear(this.viewPanel);
    }, EMPTY_AFTER_MS);
    await this.home.refresh();
  }

  profileChanged() {
    const ctx = this.viewCtx;
    if (ctx && ctx.name === "rules" && ctx.rulesInput && ctx.rulesInput.value === "") ctx.redraw();
  }

  // ---- keys and closing ----

  onKey(e) {
    // An open dialog is modal: the page's own shortcuts wait, and only the
    // keys the dialog acted on are kept from the field that has the focus.
    if (dialogOpen()) {
      if (dialogKey(e)) e.preventDefault();
      return;
    }
    const mac = document.documentElement.getAttribute("class") === "plat-mac";
    const mod = mac ? e.metaKey : e.ctrlKey;
    if (mod && (e.key === "w" || e.key === "W")) {
      e.preventDefault();
      this.closeHandshake();
    } else if (e.key === "Escape") {
      if (this.view !== "home") {
        e.preventDefault();
        this.goBack();
      }
    } else if (e.ctrlKey && e.key === ",") {
      if (this.view !== "settings" && this.view !== "login") {
        e.preventDefault();
        this.openView("settings");
      }
    }
  }

  async closeHandshake() {
    if (this.closing) return;
    this.closing = true;
    try {
      const r = await invoke("get_window_close_request", {});
      let acknowledge = false;
      if (r && r.requires_notice) {
        const entry = document.documentElement.getAttribute("class") === "plat-mac" ? t("menu bar") : t("system tray");
        const ok = await confirmDialog({
          title: t("Close the Zanthera window?"),
          text: r.resident
            ? t("Zanthera will keep running in the {entry}, and your current connection will not be interrupted. Click the Zanthera icon to reopen it.", { entry })
            : t("The Zanthera window will close, but your current connection will keep running. Launch Zanthera again to reopen the window."),
          confirm: t("Close window"),
          cancel: t("Cancel"),
        });
        if (!ok) return;
        acknowledge = true;
      }
      await invoke("close_main_window", { acknowledgeNotice: acknowledge });
    } catch {
      // The window stays; nothing to show.
    } finally {
      this.closing = false;
    }
  }

  // ---- start ----

  async start({ table = ZH, pingTarget = globalThis.window } = {}) {
    checkTable(table);
    document.documentElement.setAttribute("class", platformClass(globalThis.navigator && navigator.userAgent));
    window.addEventListener("error", (e) => report("record_renderer_error", { kind: "error", message: describeError(e && e.error !== undefined ? e.error : e && e.message) }));
    window.addEventListener("unhandledrejection", (e) => report("record_renderer_error", { kind: "unhandled_rejection", message: describeError(e ? e.reason : undefined) }));
    report("renderer_heartbeat", {});
    setInterval(() => report("renderer_heartbeat", {}), HEARTBEAT_MS);
    pingTarget.__zantheraPing = () => report("renderer_heartbeat", {});
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const now = globalThis.performance ? performance.now() : 0;
        report("record_renderer_milestone", { milestone: "bootstrap_painted", elapsedMs: Math.max(0, Math.round(now)) });
      }),
    );
    const language = (globalThis.navigator && navigator.language) || "";
    setLocale(browserLocale(language));
    try {
      const pref = await invoke("get_language_preference", { systemLocale: language });
      if (pref && pref.effective_locale) setLocale(pref.effective_locale);
    } catch {
      // The browser's language stands.
    }
    await this.home.initRecovery();
    this.build();
    this.updates.startSilentChecks();
    document.addEventListener("keydown", (e) => this.onKey(e));
    await this.home.refresh({ workers: true });
    this.home.startPolling();
    listen("shell-presented", () => this.home.presented());
    listen("open-feedback", () => this.openView("feedback"));
    listen("window-close-requested", () => this.closeHandshake());
    listen("connect-requested", () => this.home.takeTrayRequests("connect"));
    listen("disconnect-requested", () => this.home.takeTrayRequests("disconnect"));
    await this.home.takeTrayRequests();
  }
}
