// Below the Home status line: banners, the command-line settings notice,
// the Device traffic, Routing and Internet region controls, the Worker card
// and the footer. Redrawn with the status line from the same record.
import { jsonRun, plainErrorText, recordActivity } from "./cli.js";
import { appVersion } from "./ipc.js";
import { t } from "./i18n.js";
import { confirmDialog, h, spinner } from "./dom.js";
import { workerReady } from "./home_state.js";
import { sentenceCase } from "./text.js";

export const DISMISSED_PROFILE_KEY = "zanthera.dismissed-profile-change.v1";
const RECONNECTING_BANNER_MS = 10000;
const REGION_READ_MS = 10000;
const PROFILE_AGE_MS = 600000;
const PROFILE_FUTURE_MS = 60000;

export const CONDITION_TEXTS = {
  "client-outdated": "This version is no longer supported — update Zanthera to reconnect",
  "session-rejected": "Your session is no longer valid — sign in again",
  "session-expired": "Your session is due for renewal — the next command renews it",
  "not-signed-in": "Sign in to use your workspace",
  "worker-unreachable": "Your Worker could not be checked right now",
  "capture-degraded": "Your traffic setting is not in effect",
  "capture-residue": "A leftover system proxy is still pointing at Zanthera",
  "tunnel-owned-elsewhere": "The tunnel is run by another Zanthera install",
  "portal-pending": "Wi-Fi sign-in required",
  "start-failed": "The tunnel could not start",
  "carriers-down": "The tunnel is up, but nothing can get out through this network — try a different one",
  "internet-exit-unavailable": "Private network connected, but Internet Exit is unavailable",
  "config-refresh-delayed": "Network policy refresh is delayed — the last known-good policy remains active",
};

const NETWORK_OPTIONS = [
  ["off", "Off"],
  ["proxy", "System Proxy"],
  ["tun", "TUN"],
];
const ROUTING_OPTIONS = [
  ["direct", "Direct"],
  ["smart", "Smart"],
  ["global", "Global"],
];

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

function capitalise(s) {
  const text = String(s || "");
  return text ? text[0].toUpperCase() + text.slice(1) : "";
}

export function regionLabel(code) {
  return code === "worker" ? t("Worker") : String(code).toUpperCase();
}

// "worker" first, then "us" and "hk" when allowed, then the other allowed
// regions in their order, each once.
export function regionOptions(allowed) {
  const list = (Array.isArray(allowed) ? allowed : []).filter((r) => typeof r === "string" && r !== "");
  const out = ["worker"];
  for (const r of ["us", "hk"]) if (list.includes(r)) out.push(r);
  for (const r of list) if (!out.includes(r)) out.push(r);
  return out;
}

// The region caption of a record (and a pending choice).
export function regionCaption(record, pending) {
  const active = record.actual ? regionLabel(record.actual) : "";
  const switching = (region) =>
    active ? t("Switching to {region}… Internet remains on {active}", { region: regionLabel(region), active }) : t("Connecting to {region}…", { region: regionLabel(region) });
  if (pending) return switching(pending);
  const desired = record.desired || "worker";
  const region = regionLabel(desired);
  if (record.transition_phase === "preparing" || record.transition_phase === "verifying") return switching(desired);
  if (record.transition_phase === "failed") {
    if (record.transition_message) return String(record.transition_message);
    return active ? t("Couldn’t switch to {region} — still using {active}", { region, active }) : t("Couldn’t connect to {region}", { region });
  }
  if (record.status === "ready") return desired === "worker" ? t("Using Worker egress") : t("Outbound via {region} through Managed Edge", { region });
  if (record.status === "connecting") return t("Switching to {region}…", { region });
  if (record.status === "unavailable") return record.message ? String(record.message) : t("{region} unavailable — outbound traffic is blocked", { region });
  return "";
}

// Every banner that holds for this status, sorted by tier (stable).
export function bannerCandidates(s, shown, ctx) {
  const out = [];
  const add = (key, tier, tone, text, actions) => out.push({ key, tier, tone, text, actions });
  for (const c of Array.isArray(s.conditions) ? s.conditions : []) {
    if (!c || c.severity !== "blocking") continue;
    const text = CONDITION_TEXTS[c.code] ? t(CONDITION_TEXTS[c.code]) : sentenceCase(c.title || c.code || "");
    const byRemedy = {
      UPDATE_CLIENT: ["Update", "update"],
      SIGN_IN: ["Sign in", "sign-in"],
      OPEN_PORTAL: ["Open sign-in", "portal"],
      CONNECT: ["Reconnect", "connect"],
      RECONNECT: ["Reconnect", "connect"],
      TAKEOVER_TUNNEL: ["Details", "diagnostics"],
    }[c.remedy];
    add("condition:" + c.code, 1, "danger", text, byRemedy ? [byRemedy] : []);
  }
  const w = s.logged_in && Array.isArray(s.workers) ? s.workers[0] : null;
  if (w && !workerReady(w) && !["provisioning", "registering", "rebuilding"].includes(w.state)) {
    add("worker-offline", 2, "danger", t("Your Worker is offline — traffic can't route through it"), [["Diagnose", "diagnostics"]]);
  }
  if (s.capture_degraded) add("capture-degraded", 2, "danger", t("Device traffic is not being captured — it may use your normal connection"), [["Diagnose", "diagnostics"]]);
  const exit = s.internet_exit && typeof s.internet_exit === "object" ? s.internet_exit : null;
  const connected = shown === "connected";
  if (connected && s.egress_health === "degraded" && (!exit || exit.via !== "edge")) {
    add("egress-degraded", 3, "warn", t("Private network connected — Worker-mediated Internet access is degraded"), [["Diagnose", "diagnostics"]]);
  }
  if (connected && exit && exit.status === "unavailable") {
    add("effective-exit-unavailable", 2, "danger", exit.message ? sentenceCase(exit.message) : t("Private network connected — Internet Exit is unavailable"), [["Diagnose", "diagnostics"]]);
  } else if (!exit && s.logged_in && ctx.region && ctx.region.allowed_regions && ctx.region.allowed_regions.length && ctx.region.status === "unavailable") {
    add("exit-unavailable", 2, "danger", sentenceCase(regionCaption(ctx.region, null)), [["Diagnose", "diagnostics"]]);
  }
  if (shown === "captive") add("captive", 3, "warn", t("Sign in to this Wi-Fi to restore Zanthera"), [["Open sign-in", "portal"], ["End sign-in mode", "resume"]]);
  else if (shown === "recovering") add("recovering", 3, "info", t("Wi-Fi is online — verifying your Worker before restoring automatic capture"), [["End sign-in mode", "resume"]]);
  else if (ctx.reconnectingFor >= RECONNECTING_BANNER_MS) add("reconnecting", 3, "warn", t("Still trying to restore the connection"), [["Diagnose", "diagnostics"]]);
  const u = ctx.update || { phase: "idle" };
  if (u.phase === "failed") add("update-failed", 4, "danger", t("Update failed — {detail}", { detail: String(u.message || "").split("\n")[0] }), [["Retry", "update"]]);
  else if (u.phase === "checking" || u.phase === "verifying" || u.phase === "downloading" || u.phase === "restarting") add("updating", 4, "info", String(u.message || ""), []);
  else if (u.phase === "available") add("update-available", 4, "info", t("Update to {version} available", { version: String(u.version || "") }), [["Update", "update"]]);
  return out.map((b, i) => ({ b, i })).sort((x, y) => x.b.tier - y.b.tier || x.i - y.i).map((x) => x.b);
}

export class Extras {
  constructor(home) {
    this.home = home;
    this.collapsed = new Map();
    this.profileNotice = null;
    this.networkPending = null;
    this.routingPending = null;
    this.region = null;
    this.regionAccount = null;
    this.regionReadAt = -Infinity;
    this.regionPending = null;
    this.regionReading = false;
    this.learnMore = false;
    this.banners = [];
  }

  get app() {
    return this.home.app;
  }

  forgetRegion() {
    this.region = null;
    this.regionAccount = null;
    this.regionReadAt = -Infinity;
    this.regionPending = null;
  }

  dismissedProfile() {
    const st = storage();
    try {
      return st ? st.getItem(DISMISSED_PROFILE_KEY) : null;
    } catch {
      return null;
    }
  }

  checkProfileChange(prev, s, now) {
    const c = s.last_profile_change && typeof s.last_profile_change === "object" ? s.last_profile_change : null;
    const revisionChanged = prev !== null && prev.profile_revision !== s.profile_revision;
    let due = false;
    if (c && c.source === "cli" && c.revision === s.profile_revision && c.operation_id !== this.dismissedProfile()) {
      if (prev !== null) due = revisionChanged;
      else {
        const age = now - Number(c.changed_at_unix_ms);
        due = age <= PROFILE_AGE_MS && age >= -PROFILE_FUTURE_MS;
      }
    }
    if (due) {
      this.profileNotice = { id: c.operation_id, network: s.network, routing: s.routing, rules: s.rules };
      recordActivity("Settings changed from command line kind=" + (c.kind || "unknown"), "done");
      this.app.profileChanged();
    } else if (revisionChanged) {
      this.profileNotice = null;
    }
  }

  async readRegion(now, force) {
    if (this.regionReading) return;
    if (!force && !this.regionPending && now - this.regionReadAt < REGION_READ_MS) return;
    const account = this.home.status ? this.home.status.account : null;
    this.regionReading = true;
    this.regionReadAt = now;
    try {
      const env = await jsonRun(["exit"]);
      const current = this.home.status;
      if (!current || !current.logged_in || current.account !== account) return;
      this.takeRegion(env && env.data, account);
    } catch {
      // The control stays as it was; the next poll reads again.
    } finally {
      this.regionReading = false;
    }
    this.home.draw();
  }

  takeRegion(data, account) {
    if (!data || typeof data !== "object") return;
    const record = { ...data, allowed_regions: (Array.isArray(data.allowed_regions) ? data.allowed_regions : []).filter((r) => typeof r === "string") };
    this.region = record;
    this.regionAccount = account;
    if (this.regionPending && record.desired === this.regionPending && (record.transition_phase === "idle" || record.transition_phase === "failed")) this.regionPending = null;
  }

  async chooseRegion(code) {
    const home = this.home;
    if (home.busy || this.regionPending) return;
    const account = home.status ? home.status.account : null;
    this.regionPending = code;
    home.busy = true;
    home.error = null;
    home.draw();
    try {
      const env = await jsonRun(["exit", code]);
      if (home.status && home.status.account === account) this.takeRegion(env && env.data, account);
    } catch (err) {
      this.regionPending = null;
      home.error = { text: plainErrorText(err), kind: "region", args: null, place: "end" };
    } finally {
      home.busy = false;
      home.draw();
    }
  }

  async cancelRegion() {
    const home = this.home;
    const account = home.status ? home.status.account : null;
    try {
      const env = await jsonRun(["exit", "--cancel"]);
      if (home.status && home.status.account === account) this.takeRegion(env && env.data, account);
      this.regionPending = null;
    } catch (err) {
      home.error = { text: plainErrorText(err), kind: "region", args: null, place: "end" };
    }
    home.draw();
  }

  reconnectingFor(now) {
    return this.home.reconnectingSince === null ? 0 : now - this.home.reconnectingSince;
  }

  nextRedrawAt(now) {
    const since = this.home.reconnectingSince;
    if (since === null || now - since >= RECONNECTING_BANNER_MS) return null;
    return since + RECONNECTING_BANNER_MS + 100;
  }

  key(now) {
    return JSON.stringify([
      [...this.collapsed],
      this.profileNotice,
      this.networkPending,
      this.routingPending,
      this.region,
      this.regionPending,
      this.learnMore,
      this.app.updates.state,
      this.app.worker.state,
      this.reconnectingFor(now) >= RECONNECTING_BANNER_MS,
      appVersion(),
    ]);
  }

  act(action) {
    const home = this.home;
    if (action === "diagnostics") return this.app.openView("diagnostics");
    if (action === "sign-in") return this.app.openView("login");
    if (action === "portal") return home.openPortal(true).catch(() => {});
    if (action === "resume") return home.endSignInMode();
    if (action === "connect") return home.runAction("connect", ["connect", "--json"]);
    if (action === "update") return this.app.updates.install();
  }

  render(page, shown, err, now) {
    const s = this.home.status;
    const all = bannerCandidates(s, shown, { region: this.region, reconnectingFor: this.reconnectingFor(now), update: this.app.updates.state });
    this.banners = all;
    this.app.activeConditions = all;
    const visible = all.filter((b) => this.collapsed.get(b.key) !== b.text);
    const list = h("section", { class: "banners" });
    for (const b of visible.slice(0, 2)) {
      const row = h("div", { class: "banner tone-" + b.tone, attrs: { "data-key": b.key } }, h("p", { class: "banner-text", text: b.text }));
      const actions = h("div", { class: "banner-actions" });
      for (const [label, action] of b.actions) actions.appendChild(h("button", { class: "link", text: t(label), attrs: { type: "button" }, on: { click: () => this.act(action) } }));
      if (b.key === "recovering") actions.appendChild(spinner());
      if (b.key === "updating") actions.appendChild(h("button", { class: "link", text: t("Updating…"), disabled: true, attrs: { type: "button" } }));
      if (b.key !== "updating" && b.key !== "recovering") {
        actions.appendChild(
          h("button", {
            class: "link",
            text: t("Collapse"),
            attrs: { type: "button" },
            on: {
              click: () => {
                this.collapsed.set(b.key, b.text);
                this.home.draw();
              },
            },
          }),
        );
      }
      row.appendChild(actions);
      list.appendChild(row);
    }
    const more = visible.length - 2;
    if (more > 0) {
      list.appendChild(
        h(
          "div",
          { class: "banner more" },
          h("p", { class: "banner-text", text: more === 1 ? t("1 more issue") : t("{count} more issues", { count: more }) }),
          h("button", { class: "link", text: t("See all"), attrs: { type: "button" }, on: { click: () => this.app.openView("diagnostics") } }),
        ),
      );
    }
    page.appendChild(list);
    if (this.profileNotice) page.appendChild(this.profileBanner());
    if (s.logged_in) {
      page.appendChild(this.networkControl(s, shown, err));
      page.appendChild(this.routingControl(s, shown, err));
      if (this.region) page.appendChild(this.regionControl());
      page.appendChild(this.workerCard(s));
    }
    if (err) page.appendChild(this.home.errorBox(err));
    page.appendChild(this.footer(s, all.length));
  }

  profileBanner() {
    const n = this.profileNotice;
    const detail = String(n.network || "").toUpperCase() + " · " + capitalise(n.routing) + " · " + String(n.rules ?? 0) + " " + t("rules");
    return h(
      "div",
      { class: "banner tone-info profile-change" },
      h("p", { class: "banner-text", text: t("Settings changed from command line") }),
      h("p", { class: "banner-detail", text: detail }),
      h("button", {
        class: "error-close",
        text: "×",
        attrs: { type: "button", "aria-label": t("Close") },
        on: {
          click: () => {
            const st = storage();
            try {
              if (st) st.setItem(DISMISSED_PROFILE_KEY, String(n.id));
            } catch {
              // Kept for this page's life at least.
            }
            this.profileNotice = null;
            this.home.draw();
          },
        },
      }),
    );
  }

  prefix(shown, text) {
    return shown === "disconnected" ? t("Saved for next connection") + " · " + text : text;
  }

  segmented(options, current, pending, onPick, disabled) {
    const row = h("div", { class: "segmented", attrs: { role: "radiogroup" } });
    for (const [value, label] of options) {
      const b = h("button", {
        class: "segment" + (value === current ? " current" : ""),
        attrs: { type: "button", role: "radio", "aria-checked": value === current ? "true" : "false", "data-value": value },
        on: { click: () => onPick(value) },
      });
      if (value === pending) b.appendChild(spinner());
      b.appendChild(document.createTextNode(typeof label === "string" ? t(label) : label));
      b.disabled = Boolean(disabled);
      row.appendChild(b);
    }
    return row;
  }

  networkControl(s, shown, err) {
    if (this.networkPending && (s.network === this.networkPending || shown === "disconnected")) this.networkPending = null;
    const mode = s.network;
    let caption;
    if (s.capture_degraded) caption = t("Configured, but automatic capture is not active");
    else if (mode === "off") caption = s.proxy_address ? t("Nothing is captured automatically · manual proxy {address}", { address: s.proxy_address }) : t("Nothing is captured automatically");
    else if (mode === "proxy") caption = s.proxy_address ? t("Only apps that follow the system proxy · {address}", { address: s.proxy_address }) : t("Only apps that follow the system proxy");
    else if (mode === "tun") caption = t("All traffic incl. UDP & IPv6 · DNS protected");
    else caption = "";
    const box = h("section", { class: "control network" }, h("h2", { class: "control-label", text: t("Device traffic") }));
    box.appendChild(this.segmented(NETWORK_OPTIONS, mode, this.networkPending, (v) => this.pickNetwork(v, s, shown)));
    const cap = h("p", { class: "caption", text: this.prefix(shown, caption) });
    if (mode === "proxy" && !s.capture_degraded) {
      cap.appendChild(document.createTextNode(" "));
      cap.appendChild(
        h("button", {
          class: "link",
          text: this.learnMore ? t("Collapse") : t("Learn more"),
          attrs: { type: "button" },
          on: {
            click: () => {
              this.learnMore = !this.learnMore;
              this.home.draw();
            },
          },
        }),
      );
    }
    box.appendChild(cap);
    if (mode === "proxy" && !s.capture_degraded && this.learnMore) {
      box.appendChild(h("p", { class: "caption more", text: t("Background services bypass it, and terminal tools until you switch them on in Settings; no UDP, no DNS protection.") }));
    }
    if (err && err.place === "network") box.appendChild(this.home.errorBox(err));
    return box;
  }

  async pickNetwork(mode, s, shown) {
    if (this.home.busy) return;
    if (mode === "tun" && s.network !== "tun") {
      const ok = await confirmDialog({
        title: t("Switch to TUN?"),
        text: [
          t("TUN takes over ALL traffic — including UDP and IPv6 — and protects DNS from tampering."),
          t("On Windows and macOS, services this machine hosts stay reachable from your local network, but not from the internet, while TUN is on."),
          t("If another VPN/TUN is active, Zanthera will leave it untouched and ask you to stop it or use System Proxy. Tailscale is supported alongside TUN."),
        ].join("\n"),
        confirm: t("Continue"),
        cancel: s.network === "proxy" ? t("Stay on Proxy") : t("Cancel"),
      });
      if (!ok) return;
    }
    if (this.home.busy) return;
    if (shown !== "disconnected") this.networkPending = mode;
    const ok = await this.home.runAction("network", ["network", mode, "--json"]);
    if (!ok) this.networkPending = null;
    this.home.draw();
  }

  routingControl(s, shown, err) {
    if (this.routingPending && s.routing === this.routingPending && !this.home.busy) this.routingPending = null;
    const count = s.rules ?? 0;
    let caption;
    if (s.routing === "smart") {
      const p = s.smart_policy || "";
      if (p === "" || p === "smart-cn-v1") caption = t("Local networks go direct, everything else via Worker · {count} custom rules", { count });
      else if (p === "smart-standard-v1") caption = t("Local traffic direct; managed services and your rules via Worker · {count} custom rules", { count });
      else caption = t("Smart routing is active · {count} custom rules", { count });
    } else caption = t("{count} custom rules", { count });
    const current = this.routingPending || s.routing;
    const box = h("section", { class: "control routing" }, h("h2", { class: "control-label", text: t("Routing") }));
    const running = this.home.busy ? this.routingPending : null;
    box.appendChild(this.segmented(ROUTING_OPTIONS, current, running, (v) => this.pickRouting(v)));
    box.appendChild(h("p", { class: "caption", text: this.prefix(shown, caption) }));
    if (err && err.place === "routing") box.appendChild(this.home.errorBox(err));
    return box;
  }

  async pickRouting(mode) {
    if (this.home.busy) return;
    this.routingPending = mode;
    const ok = await this.home.runAction("routing", ["routing", mode, "--wait", "45s", "--json"]);
    if (!ok) this.routingPending = null;
    this.home.draw();
  }

  regionControl() {
    const r = this.region;
    const transitioning = r.transition_phase === "preparing" || r.transition_phase === "verifying";
    const box = h("section", { class: "control region" }, h("h2", { class: "control-label", text: t("Internet region") }));
    const options = regionOptions(r.allowed_regions).map((code) => [code, regionLabel(code)]);
    box.appendChild(this.segmented(options, this.regionPending || r.desired || "worker", this.regionPending, (v) => this.chooseRegion(v), transitioning));
    box.appendChild(h("p", { class: "caption", text: regionCaption(r, this.regionPending) }));
    if (transitioning) box.appendChild(h("button", { class: "link", text: t("Cancel switch"), attrs: { type: "button" }, on: { click: () => this.cancelRegion() } }));
    return box;
  }

  workerCard(s) {
    const w = Array.isArray(s.workers) ? s.workers[0] : null;
    let state;
    if (w) state = workerReady(w) ? t("online") : t(String(w.state || ""));
    else if (s.workers_unavailable) state = t("can't check right now");
    else state = t("none yet");
    const card = h("section", { class: "worker-card" });
    card.appendChild(
      h("button", { class: "worker-row", attrs: { type: "button" }, on: { click: () => this.app.openView("worker") } }, h("span", { class: "worker-label", text: t("Your Worker") }), h("span", { class: "worker-state", text: state })),
    );
    if (w) {
      if (w.overlay_ip) card.appendChild(h("p", { class: "caption", text: t("Private IP {ip}", { ip: w.overlay_ip }) }));
      const worker = this.app.worker;
      const st = worker.state;
      const row = h("div", { class: "worker-actions" });
      row.appendChild(h("button", { class: "btn", text: st.kind === "opening-terminal" ? t("Opening…") : t("Open Terminal"), attrs: { type: "button" }, on: { click: () => worker.openTerminal(this.home.status) } }));
      row.appendChild(h("button", { class: "btn", text: st.kind === "opening-home" ? t("Opening…") : t("Worker Home"), attrs: { type: "button" }, on: { click: () => worker.openHome() } }));
      card.appendChild(row);
      const message = worker.messageNode();
      if (message) card.appendChild(message);
    }
    return card;
  }

  footer(s, count) {
    const link = (label, view) => h("button", { class: "link", text: label, attrs: { type: "button" }, on: { click: () => this.app.openView(view) } });
    const cli = String(s.version || "").split("+")[0];
    const desktop = appVersion();
    const version = desktop ? "v" + desktop + " · CLI " + cli : "CLI " + cli;
    return h(
      "footer",
      { class: "home-footer" },
      link(t("Rules"), "rules"),
      link(t("Devices"), "devices"),
      link(count > 0 ? t("Diagnostics") + " · " + count : t("Diagnostics"), "diagnostics"),
      h("span", { class: "version", text: version }),
    );
  }
}
