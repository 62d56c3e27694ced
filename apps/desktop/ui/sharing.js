// The port publishing view: the published ports with their state and
// addresses, one editor, pause and resume, and the shared traffic limits.
// Every change is one `share` command line; the status is polled while the
// view is shown.
import { CliError, jsonRun } from "./cli.js";
import { t } from "./i18n.js";
import { clear, copyText, h } from "./dom.js";

export const POLL_MS = 1500;
const COPIED_MS = 1200;

const NAME = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

export function validName(v) {
  return NAME.test(String(v));
}

// A whole number in [low, high] written in decimal digits only.
export function wholeNumber(v, low, high) {
  const text = String(v).trim();
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const n = Number(text);
  return n >= low && n <= high ? n : null;
}

// Dotted-decimal IPv4 in 10/8, 172.16/12, 192.168/16 or 127/8.
export function privateIPv4(v) {
  const parts = String(v).trim().split(".");
  if (parts.length !== 4) return false;
  const o = [];
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return false;
    const n = Number(p);
    if (n > 255) return false;
    o.push(n);
  }
  return o[0] === 10 || (o[0] === 172 && o[1] >= 16 && o[1] <= 31) || (o[0] === 192 && o[1] === 168) || o[0] === 127;
}

const BADGES = { published: "Published", draft: "Saved, not published", pending: "Publishing", paused: "Paused", expired: "Expired" };

export function badgeText(state) {
  return t(Object.hasOwn(BADGES, state) ? BADGES[state] : "Unavailable");
}

export function expiryText(svc, nowMs) {
  if (svc.expiry === "deadline") {
    const at = typeof svc.expires_at === "string" ? Date.parse(svc.expires_at) : NaN;
    if (Number.isFinite(at)) return t("{minutes} min left", { minutes: Math.max(0, Math.ceil((at - nowMs) / 60000)) });
    return t("{duration} after publishing", { duration: svc.duration ? String(svc.duration) : "—" });
  }
  if (svc.expiry === "session") return t("This connection session");
  return t("Until disabled");
}

export function reasonText(svc) {
  const byCode = {
    port_unavailable: "Worker port is occupied or unavailable. Choose another port.",
    worker_upgrade_required: "Upgrade the Worker to use port publishing.",
    source_unreachable: "Cannot connect to the source service.",
  };
  if (svc && Object.hasOwn(byCode, svc.reason_code)) return t(byCode[svc.reason_code]);
  return svc && svc.reason ? String(svc.reason) : "";
}

// The host of "host:port" or "[v6]:port".
function hostOf(address) {
  const a = String(address);
  const colon = a.lastIndexOf(":");
  const host = colon > 0 ? a.slice(0, colon) : a;
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

export function sshCommand(workerPort, address) {
  return "ssh -p " + workerPort + " user@" + hostOf(address);
}

const PRESETS = [
  ["Local SSH", "ssh", "22", "2223"],
  ["Local Web", "web", "3000", "3000"],
  ["Custom TCP", "tcp", "", ""],
];

const DURATIONS = [
  ["persistent", "Until disabled"],
  ["1h", "One hour"],
  ["session", "This connection session"],
];

function failureText(err) {
  if (err instanceof CliError) return t("Error: ") + err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}

function savedButNotPublished(err) {
  const text = [err && err.message, err && err.hint, typeof err === "string" ? err : ""].join("\n");
  return text.includes("rule_saved=true");
}

export async function sharingView(body, ctx) {
  const v = {
    status: null,
    changing: false,
    epoch: 0,
    timer: null,
    left: false,
    workersKey: null,
    limitsFilled: false,
    editing: null, // null: closed; {name: null} new; {name} existing
    durationTouched: false,
    pollError: false,
  };
  const controls = [];
  const reg = (el) => (controls.push(el), el);

  const reasonLine = h("p", { class: "caption share-reason" });
  const statusLine = h("p", { class: "share-status error-text", attrs: { role: "status" } });
  const pauseAll = reg(h("button", { class: "btn small", attrs: { type: "button" } }));
  const publish = reg(h("button", { class: "btn small primary", text: t("Publish port"), attrs: { type: "button" } }));
  const heading = h("div", { class: "share-heading" }, h("h2", { class: "control-label", text: t("Published ports") }), pauseAll, publish);
  const list = h("div", { class: "share-list" });
  const intro = h("p", { class: "caption", text: t("Publish a local or LAN service to your Worker.") });
  const note = h("p", { class: "caption", text: t("Keep this Device connected and the source service running. After a disconnect, published ports recover; existing TCP connections must reconnect.") });

  // ---- editor ----
  const title = h("h2", { class: "editor-title" });
  const presets = h("div", { class: "row presets" });
  const name = reg(h("input", { class: "input", attrs: { type: "text", placeholder: t("e.g. dev-web"), maxlength: "64", "aria-label": t("Port name") } }));
  const duration = reg(h("select", { class: "input", attrs: { "aria-label": t("Duration") } }));
  const location = reg(h("select", { class: "input", attrs: { "aria-label": t("Service location") } }, h("option", { text: t("This device"), attrs: { value: "local" } }), h("option", { text: t("LAN device"), attrs: { value: "lan" } })));
  const servicePort = reg(h("input", { class: "input", attrs: { type: "text", inputmode: "numeric", "aria-label": t("Service port") } }));
  const lan = reg(h("input", { class: "input", attrs: { type: "text", "aria-label": t("LAN address") } }));
  const lanRow = h("label", { class: "field lan-field" }, h("span", { text: t("LAN address") }), lan, h("span", { class: "caption", text: t("Enter a private IPv4 address this computer can reach.") }));
  const worker = reg(h("select", { class: "input", attrs: { "aria-label": t("Publish to Worker") } }));
  const workerPort = reg(h("input", { class: "input", attrs: { type: "text", inputmode: "numeric", "aria-label": t("Worker port") } }));
  const local = reg(h("input", { attrs: { type: "checkbox", "aria-label": t("Only accessible locally on the Worker") } }));
  const accessCaption = h("p", { class: "caption access-caption" });
  const advancedBody = h("div", { class: "advanced-body", attrs: { hidden: "" } }, h("label", { class: "checkbox" }, local, h("span", { text: t("Only accessible locally on the Worker") })), accessCaption);
  const advanced = reg(h("button", { class: "link", text: t("Advanced"), attrs: { type: "button", "aria-expanded": "false" } }));
  const sshHint = h("p", { class: "caption ssh-hint", text: t("Use the source computer's account to sign in to SSH. The SSH service must already be running.") });
  const preview = h("p", { class: "caption mono preview" });
  const fieldError = h("p", { class: "error-text field-error" });
  const primary = reg(h("button", { class: "btn primary", attrs: { type: "button" } }));
  const saveOnly = reg(h("button", { class: "btn", text: t("Save only"), attrs: { type: "button" } }));
  const cancel = reg(h("button", { class: "btn", text: t("Cancel"), attrs: { type: "button" } }));
  const field = (label, input, caption) => h("label", { class: "field" }, h("span", { text: label }), input, caption ? h("span", { class: "caption", text: caption }) : null);
  const editor = h(
    "section",
    { class: "share-editor", attrs: { hidden: "" } },
    title,
    presets,
    field(t("Port name"), name),
    field(t("Duration"), duration),
    field(t("Service location"), location),
    field(t("Service port"), servicePort, t("1–65535")),
    sshHint,
    lanRow,
    field(t("Publish to Worker"), worker),
    field(t("Worker port"), workerPort, t("1024–65535")),
    advanced,
    advancedBody,
    preview,
    fieldError,
    h("div", { class: "row editor-buttons" }, primary, saveOnly, cancel),
  );
  for (const [label, presetName, sp, wp] of PRESETS) {
    presets.appendChild(
      reg(
        h("button", {
          class: "btn small",
          text: t(label),
          attrs: { type: "button" },
          on: {
            click: () => {
              if (v.editing && v.editing.name === null) name.value = presetName;
              location.value = "local";
              servicePort.value = sp;
              workerPort.value = wp;
              sync();
            },
          },
        }),
      ),
    );
  }

  // ---- limits ----
  const upload = reg(h("input", { class: "input", attrs: { type: "text", inputmode: "numeric", "aria-label": t("Upload Mbps (0 unlimited)") } }));
  const download = reg(h("input", { class: "input", attrs: { type: "text", inputmode: "numeric", "aria-label": t("Download Mbps (0 unlimited)") } }));
  const conns = reg(h("input", { class: "input", attrs: { type: "text", inputmode: "numeric", "aria-label": t("Maximum connections") } }));
  upload.value = "10";
  download.value = "10";
  conns.value = "32";
  const saveLimits = reg(h("button", { class: "btn", text: t("Save limits"), attrs: { type: "button" } }));
  const limitsBody = h("div", { class: "limits-body", attrs: { hidden: "" } }, field(t("Upload Mbps (0 unlimited)"), upload), field(t("Download Mbps (0 unlimited)"), download), field(t("Maximum connections"), conns), saveLimits);
  const limitsToggle = reg(h("button", { class: "link", text: t("Shared traffic limits"), attrs: { type: "button", "aria-expanded": "false" } }));
  const limits = h("section", { class: "share-limits" }, limitsToggle, limitsBody);
  const fold = (toggle, part) =>
    toggle.addEventListener("click", () => {
      const open = part.hasAttribute("hidden");
      if (open) part.removeAttribute("hidden");
      else part.setAttribute("hidden", "");
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
    });
  fold(limitsToggle, limitsBody);
  fold(advanced, advancedBody);

  clear(body);
  body.appendChild(h("p", { class: "control-label", text: t("Port publishing") }));
  for (const el of [intro, reasonLine, statusLine, heading, list, editor, limits, note]) body.appendChild(el);

  const services = () => (v.status && Array.isArray(v.status.services) ? v.status.services : []);
  const findService = (n) => services().find((s) => s && s.name === n) || null;
  const allPaused = () => Boolean(v.status && v.status.config && v.status.config.all_paused);
  const supported = () => Boolean(v.status && v.status.supported);

  const showFailure = (err, serviceName) => {
    if (savedButNotPublished(err)) {
      const reason = reasonText(findService(serviceName));
      statusLine.textContent = t("Saved, not published") + ". " + reason;
    } else statusLine.textContent = failureText(err);
  };

  // ---- drawing ----
  const setHidden = (el, hidden) => (hidden ? el.setAttribute("hidden", "") : el.removeAttribute("hidden"));

  const workerLabel = () => {
    const opt = [...worker.children].find((o) => o.getAttribute("value") === worker.value);
    return opt ? opt.textContent : t("Choose a Worker");
  };

  const sync = () => {
    const lanMode = location.value === "lan";
    setHidden(lanRow, !lanMode);
    setHidden(sshHint, String(servicePort.value).trim() !== "22");
    accessCaption.textContent = local.checked ? t("Only programs on the Worker can connect directly.") : t("Programs on the Worker and devices with private access to this Worker can connect.");
    const host = lanMode ? lan.value.trim() || "…" : "127.0.0.1";
    const sp = String(servicePort.value).trim() || "…";
    const wp = String(workerPort.value).trim() || "…";
    preview.textContent = t("Preview — not published") + ": " + host + ":" + sp + " → " + workerLabel() + ":" + wp;
    const editingExisting = v.editing && v.editing.name !== null;
    const svc = editingExisting ? findService(v.editing.name) : null;
    if (!editingExisting) primary.textContent = t("Publish port");
    else primary.textContent = svc && svc.enabled && !allPaused() ? t("Save and apply") : t("Save only");
    setHidden(saveOnly, editingExisting);
    buttons();
  };

  const buttons = () => {
    for (const c of controls) c.disabled = v.changing;
    if (v.changing) return;
    if (!supported()) {
      publish.disabled = true;
      primary.disabled = true;
      saveOnly.disabled = true;
    }
    if (v.editing && v.editing.name === null && allPaused()) primary.disabled = true;
    if (v.editing && v.editing.name !== null) name.disabled = true;
  };

  const rebuildWorkers = () => {
    const ids = (v.status && v.status.authority && Array.isArray(v.status.authority.workers) ? v.status.authority.workers : []).map((w) => String((w && w.id) || "")).filter((id) => id !== "");
    const key = JSON.stringify(ids);
    if (key === v.workersKey) return;
    v.workersKey = key;
    const editedWorker = v.editing && v.editing.name !== null ? String((findService(v.editing.name) || {}).worker_id || "") : "";
    let choice = worker.value || editedWorker || (ids.length === 1 ? ids[0] : "");
    clear(worker);
    worker.appendChild(h("option", { text: t("Choose a Worker"), attrs: { value: "" } }));
    for (const id of ids) worker.appendChild(h("option", { text: id, attrs: { value: id } }));
    if (choice && !ids.includes(choice)) worker.appendChild(h("option", { text: choice, attrs: { value: choice } }));
    worker.value = choice;
  };

  const copyButton = (label, text) => {
    const b = h("button", { class: "btn small", text: label, attrs: { type: "button" } });
    b.addEventListener("click", async () => {
      try {
        await copyText(text);
        b.textContent = t("Copied");
        setTimeout(() => (b.textContent = label), COPIED_MS);
      } catch (err) {
        statusLine.textContent = failureText(err);
      }
    });
    return b;
  };

  const drawList = () => {
    clear(list);
    const all = services();
    // Drop the list's own buttons from the control set before rebuilding.
    for (let i = controls.length - 1; i >= 0; i--) if (controls[i].listItem) controls.splice(i, 1);
    const own = (el) => ((el.listItem = true), reg(el));
    if (!all.length) {
      list.appendChild(h("p", { class: "empty", text: t("No published ports yet. Add SSH, Web or a custom TCP port.") }));
      return;
    }
    const now = Date.now();
    for (const svc of all) {
      const row = h("div", { class: "share-item", attrs: { "data-name": String(svc.name ?? "") } });
      row.appendChild(h("div", { class: "share-head" }, h("span", { class: "share-name", text: String(svc.name ?? "") }), h("span", { class: "tag badge state-" + String(svc.state ?? ""), text: badgeText(svc.state) })));
      row.appendChild(h("p", { class: "mono share-route", text: String(svc.target ?? "") + " → Worker :" + String(svc.port ?? "") }));
      row.appendChild(h("p", { class: "caption share-expiry", text: String(svc.worker_id ?? "") + " · " + expiryText(svc, now) }));
      for (const [key, label] of [["worker_private", "From other devices"], ["worker_local", "On the Worker"]]) {
        const a = svc[key];
        if (!a || !a.ready || !a.address) continue;
        const line = h("div", { class: "share-address" }, h("span", { class: "caption", text: t(label) }), h("span", { class: "mono", text: String(a.address) }));
        line.appendChild(own(copyButton(t("Copy address"), String(a.address))));
        if (String(svc.target ?? "").endsWith(":22")) line.appendChild(own(copyButton(t("Copy SSH command"), sshCommand(svc.port, a.address))));
        row.appendChild(line);
      }
      const reason = reasonText(svc);
      if (reason) row.appendChild(h("p", { class: "caption share-item-reason", text: reason }));
      row.appendChild(h("p", { class: "caption share-counters", text: t("Connections") + ": " + String(svc.connections ?? 0) + " · ↑ " + String(svc.upload_bytes ?? 0) + " B / ↓ " + String(svc.download_bytes ?? 0) + " B" }));
      const actions = h("div", { class: "row share-actions" });
      actions.appendChild(own(h("button", { class: "btn small", text: svc.reason_code === "port_unavailable" ? t("Change port") : t("Edit"), attrs: { type: "button" }, on: { click: () => openEditor(svc) } })));
      const verb = svc.enabled ? "pause" : "resume";
      actions.appendChild(own(h("button", { class: "btn small", text: svc.enabled ? t("Pause") : t("Publish port"), attrs: { type: "button" }, on: { click: () => change(["share", verb, String(svc.name)], String(svc.name)) } })));
      // Removing runs at once: the port can be published again from the editor.
      actions.appendChild(own(h("button", { class: "btn small danger", text: t("Remove"), attrs: { type: "button" }, on: { click: () => change(["share", "remove", String(svc.name)], String(svc.name)) } })));
      row.appendChild(actions);
      list.appendChild(row);
    }
  };

  const layout = () => {
    const open = v.editing !== null;
    for (const el of [list, heading, intro, limits, note]) setHidden(el, open);
    setHidden(editor, !open);
  };

  const apply = (data) => {
    if (!data || typeof data !== "object") return;
    v.status = data;
    const cfg = data.config || {};
    if (cfg.all_paused) reasonLine.textContent = t("All publishing is paused. Resume publishing to publish a new port; drafts can still be saved.");
    else reasonLine.textContent = data.reason ? String(data.reason) : t("This Device is connected.");
    setHidden(pauseAll, services().length === 0);
    pauseAll.textContent = cfg.all_paused ? t("Resume publishing") : t("Pause all");
    rebuildWorkers();
    if (!v.limitsFilled) {
      v.limitsFilled = true;
      if (cfg.upload_mbps !== undefined) upload.value = String(cfg.upload_mbps);
      if (cfg.download_mbps !== undefined) download.value = String(cfg.download_mbps);
      if (cfg.max_connections !== undefined) conns.value = String(cfg.max_connections);
    }
    drawList();
    layout();
    sync();
  };

  // ---- editor ----
  const fillDurations = (existing) => {
    clear(duration);
    if (existing) duration.appendChild(h("option", { text: t("Keep current expiry"), attrs: { value: "keep" } }));
    for (const [value, label] of DURATIONS) duration.appendChild(h("option", { text: t(label), attrs: { value } }));
    duration.value = existing ? "keep" : "persistent";
  };

  const openEditor = (svc) => {
    v.editing = { name: svc ? String(svc.name) : null };
    v.durationTouched = false;
    fieldError.textContent = "";
    fillDurations(Boolean(svc));
    if (svc) {
      title.textContent = t("Edit port");
      name.value = String(svc.name);
      const target = String(svc.target || "");
      const colon = target.lastIndexOf(":");
      const host = colon >= 0 ? target.slice(0, colon) : target;
      servicePort.value = colon >= 0 ? target.slice(colon + 1) : "";
      location.value = host === "127.0.0.1" ? "local" : "lan";
      lan.value = host === "127.0.0.1" ? "" : host;
      workerPort.value = svc.port === undefined || svc.port === null ? "" : String(svc.port);
      const id = String(svc.worker_id || "");
      if (id && ![...worker.children].some((o) => o.getAttribute("value") === id)) worker.appendChild(h("option", { text: id, attrs: { value: id } }));
      worker.value = id;
      local.checked = svc.access === "worker";
      if (local.checked) {
        advancedBody.removeAttribute("hidden");
        advanced.setAttribute("aria-expanded", "true");
      }
    } else {
      title.textContent = t("Publish port");
      name.value = "";
      location.value = "local";
      servicePort.value = "";
      lan.value = "";
      workerPort.value = "";
      local.checked = false;
      const ids = JSON.parse(v.workersKey || "[]");
      worker.value = ids.length === 1 ? ids[0] : "";
    }
    name.disabled = Boolean(svc);
    layout();
    sync();
  };

  const closeEditor = () => {
    v.editing = null;
    name.disabled = false;
    layout();
    sync();
  };

  // The command line of the editor's fields, or null with the first fault shown.
  const editorArgs = (disabled) => {
    const existing = v.editing.name !== null;
    const n = existing ? v.editing.name : name.value.trim();
    const faults = [];
    if (!validName(n)) faults.push(t("Use 1 to 64 letters, digits, _ or -, beginning with a letter or digit."));
    const sp = wholeNumber(servicePort.value, 1, 65535);
    if (sp === null) faults.push(t("Enter a service port from 1 to 65535."));
    const lanMode = location.value === "lan";
    if (lanMode && !privateIPv4(lan.value)) faults.push(t("Enter a valid private IPv4 address."));
    if (!worker.value) faults.push(t("Choose a Worker."));
    const wp = wholeNumber(workerPort.value, 1024, 65535);
    if (wp === null) faults.push(t("Enter a Worker port from 1024 to 65535."));
    if (faults.length) {
      fieldError.textContent = faults[0];
      return null;
    }
    fieldError.textContent = "";
    const target = (lanMode ? lan.value.trim() : "127.0.0.1") + ":" + sp;
    const args = ["share", existing ? "update" : "add", n, "--target", target, "--worker", worker.value, "--port", String(wp), "--access", local.checked ? "worker" : "private"];
    if (!existing) args.push("--expires", duration.value);
    else if (v.durationTouched && duration.value !== "keep") args.push("--expires", duration.value);
    if (disabled) args.push("--disabled");
    return args;
  };

  const submit = async (disabled) => {
    if (!v.editing || v.changing) return;
    const args = editorArgs(disabled);
    if (!args) return;
    const creating = v.editing.name === null;
    const n = args[2];
    const r = await change(args, n);
    if (r.ok) closeEditor();
    else if (creating && findService(n)) openEditor(findService(n));
  };

  // ---- changes and polling ----

  // One change at a time; every control is disabled meanwhile.
  const change = async (args, serviceName) => {
    if (v.changing) return { ok: false };
    v.changing = true;
    v.epoch += 1;
    buttons();
    try {
      const env = await jsonRun(args);
      statusLine.textContent = "";
      v.pollError = false;
      v.changing = false;
      apply(env && env.data);
      return { ok: true };
    } catch (err) {
      try {
        const env = await jsonRun(["share", "status"]);
        v.changing = false;
        apply(env && env.data);
      } catch {
        // The failure below is what the user needs to see.
      }
      v.pollError = false;
      showFailure(err, serviceName);
      return { ok: false, err };
    } finally {
      v.changing = false;
      buttons();
    }
  };

  const poll = async () => {
    if (v.left || v.changing) return;
    const epoch = v.epoch;
    try {
      const env = await jsonRun(["share", "status"]);
      if (v.left || v.changing || epoch !== v.epoch) return;
      if (v.pollError) statusLine.textContent = "";
      v.pollError = false;
      apply(env && env.data);
    } catch (err) {
      if (v.left || v.changing || epoch !== v.epoch) return;
      v.pollError = true;
      statusLine.textContent = failureText(err);
    }
  };

  const arm = () => {
    v.timer = setTimeout(async () => {
      v.timer = null;
      await poll();
      if (!v.left) arm();
    }, POLL_MS);
  };

  ctx.onLeave(() => {
    v.left = true;
    if (v.timer !== null) clearTimeout(v.timer);
    v.timer = null;
  });

  for (const el of [name, servicePort, lan, workerPort]) el.addEventListener("input", sync);
  for (const el of [location, worker, local]) el.addEventListener("change", sync);
  duration.addEventListener("change", () => {
    v.durationTouched = true;
  });
  publish.addEventListener("click", () => openEditor(null));
  pauseAll.addEventListener("click", () => change(["share", allPaused() ? "resume" : "pause", "--all"], null));
  primary.addEventListener("click", () => submit(false));
  saveOnly.addEventListener("click", () => submit(true));
  cancel.addEventListener("click", closeEditor);
  saveLimits.addEventListener("click", () => {
    const up = wholeNumber(upload.value, 0, 10000);
    const down = wholeNumber(download.value, 0, 10000);
    const max = wholeNumber(conns.value, 1, 256);
    if (up === null || down === null) statusLine.textContent = t("Enter a rate from 0 to 10000 Mbps.");
    else if (max === null) statusLine.textContent = t("Enter a connection limit from 1 to 256.");
    else change(["share", "limits", "--upload-mbps", String(up), "--download-mbps", String(down), "--max-connections", String(max)], null);
  });

  fillDurations(false);
  layout();
  sync();
  await poll();
  if (!v.left) arm();
}
