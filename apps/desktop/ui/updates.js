// The desktop update state shared by the Settings view and the Home
// banners: silent checks at start and every 6 hours, a check on request
// and the install after a fresh check.
import { errorText, jsonRun, operation } from "./cli.js";
import { channel, invoke, restartProcess } from "./ipc.js";
import { t } from "./i18n.js";

export const UPDATE_CHECK_MS = 21600000;
export const BUSY_PHASES = ["checking", "verifying", "downloading", "restarting"];

export class UpdateState {
  constructor() {
    this.state = { phase: "idle", version: "", message: "", percent: null };
    this.checking = null;
    this.installing = null;
    this.timer = null;
    this.subscribers = new Set();
  }
  subscribe(fn) {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  set(next) {
    this.state = { phase: "idle", version: "", message: "", percent: null, ...next };
    for (const fn of this.subscribers) {
      try {
        fn(this.state);
      } catch {
        // A subscriber's fault is its own.
      }
    }
  }
  busy() {
    return BUSY_PHASES.includes(this.state.phase);
  }

  startSilentChecks() {
    this.check({ silent: true });
    if (this.timer === null) this.timer = setInterval(() => this.check({ silent: true }), UPDATE_CHECK_MS);
  }

  // One check at a time; a second request joins the running one. A silent
  // check that fails leaves the state as it was.
  check({ silent = false } = {}) {
    if (this.checking) return this.checking;
    const before = this.state;
    if (!silent) this.set({ phase: "checking", version: before.version, message: t("Checking…") });
    this.checking = (async () => {
      try {
        const r = await invoke("desktop_update_check", {});
        if (r && typeof r.version === "string" && r.version !== "") this.set({ phase: "available", version: r.version, message: t("Update to {version} available", { version: r.version }) });
        else this.set({ phase: "up-to-date", message: t("Zanthera Desktop is up to date.") });
      } catch (err) {
        if (silent) {
          if (this.state !== before) this.set(before);
        } else this.set({ phase: "failed", version: before.version, message: errorText(err) });
      } finally {
        this.checking = null;
      }
    })();
    return this.checking;
  }

  // Installs what a fresh check offers; one install at a time.
  install() {
    if (this.installing) return this.installing;
    this.installing = (async () => {
      if (this.checking) await this.checking;
      else await this.check();
      const st = this.state;
      if (!(st.phase === "available" || (st.phase === "failed" && st.version))) return;
      const version = st.version;
      this.set({ phase: "verifying", version, message: t("Verifying signature…") });
      let progress = null;
      try {
        const env = await jsonRun(["status"]);
        const s = (env && env.data) || {};
        const restoreTunnel = s.tunnel_running === true && !s.tunnel_owner;
        progress = channel((p) => {
          if (this.state.phase !== "verifying" && this.state.phase !== "downloading") return;
          const percent = p && typeof p.percent === "number" ? p.percent : null;
          this.set({ phase: "downloading", version, percent, message: percent === null ? t("Downloading…") : t("Downloading… {percent}%", { percent }) });
        });
        await operation("Desktop update install", () => invoke("desktop_update_install", { version, restoreTunnel, onProgress: progress }));
        this.set({ phase: "restarting", version, message: t("Restarting Zanthera…") });
        await restartProcess();
        this.set({ phase: "failed", version, message: t("The update was installed, but Zanthera could not restart automatically.") });
      } catch (err) {
        this.set({ phase: "failed", version, message: errorText(err) });
      } finally {
        if (progress && typeof progress.close === "function") progress.close();
      }
    })().finally(() => {
      this.installing = null;
    });
    return this.installing;
  }

  // The Settings "Updates" button: its label and whether it is disabled.
  buttonLabel() {
    const { phase, version } = this.state;
    if (phase === "checking") return t("Checking…");
    if (BUSY_PHASES.includes(phase)) return t("Installing…");
    if (phase === "available") return t("Install {version}", { version });
    if (phase === "failed" && version) return t("Retry");
    if (phase === "up-to-date") return t("Check again");
    return t("Check & install");
  }
}
