// The Diagnostics view (the command line's checks with four of the desktop
// shell's own, the text report, the snapshot upload, the takeover offers
// and the enhanced network test) and the feedback view.
import { activityRecords, errorText, feedbackRun, jsonRun, recordActivity, reportRun } from "./cli.js";
import { invoke } from "./ipc.js";
import { getLocale, t } from "./i18n.js";
import { clear, confirmDialog, copyText, errorMessage, h } from "./dom.js";
import { automaticConnectionChange, DECLINED, holderName, SOMETHING_WRONG } from "./settings.js";

export const PROGRESS_REDRAW_MS = 100;
export const ENHANCED_STEP_MS = 8000;
export const FEEDBACK_LIMIT = 4096;
const COPIED_MS = 1200;

const MARKS = { CHECK_STATUS_OK: "✓", CHECK_STATUS_WARN: "⚠", CHECK_STATUS_FAIL: "✕" };

export function mark(status) {
  return Object.hasOwn(MARKS, status) ? MARKS[status] : "·";
}

// "#0007 12:00:01.250  CLI doctor — done · 41ms"
export function activityLine(rec) {
  let line = "#" + String(rec.sequence).padStart(4, "0") + " " + String(rec.time).slice(11, 23) + "  " + rec.action + " — " + rec.phase;
  if (typeof rec.elapsedMs === "number") line += " · " + rec.elapsedMs + "ms";
  return line;
}

export function reportText(rows, records) {
  let out = "";
  for (const r of rows) {
    out += mark(r.status) + " " + r.name + "  " + r.detail + "\n";
    if (r.hint) out += "    → " + r.hint + "\n";
  }
  out += "\n" + t("Recent activity") + "\n";
  out += (records.length ? records.map(activityLine).join("\n") : t("No recent activity")) + "\n";
  return out;
}

const WARN = "CHECK_STATUS_WARN";
const OK = "CHECK_STATUS_OK";

function inspectFailed(name, err) {
  return { name: t(name), status: WARN, detail: t("could not inspect"), hint: errorText(err) };
}

// The rows of one run from its five settled reads.
export function checkRows([doctor, login, boot, shell]) {
  const rows = [];
  if (doctor.status === "fulfilled") {
    const checks = doctor.value && doctor.value.data && Array.isArray(doctor.value.data.checks) ? doctor.value.data.checks : [];
    for (const c of checks) {
      if (!c || typeof c !== "object") continue;
      rows.push({ name: String(c.name ?? ""), status: String(c.status ?? ""), detail: String(c.detail ?? ""), hint: String(c.hint ?? ""), remedy: String(c.remedy ?? "") });
    }
  } else rows.push(inspectFailed("Diagnostics", doctor.reason));
  if (login.status === "fulfilled") rows.push({ name: t("Desktop login item"), status: OK, detail: login.value && login.value.enabled ? t("enabled") : t("disabled"), hint: "" });
  else rows.push(inspectFailed("Desktop login item", login.reason));
  if (boot.status === "fulfilled") {
    const b = boot.value || {};
    const detail = b.installed ? t("installed") + " · " + String(b.state ?? "") : b.supported ? t("not installed") : t("not supported");
    rows.push({ name: t("Tunnel boot service"), status: OK, detail, hint: String(b.registration ?? "") });
  } else rows.push(inspectFailed("Tunnel boot service", boot.reason));
  if (shell.status === "fulfilled") {
    const d = shell.value || {};
    const detail = t("WebView runtime") + " " + String(d.webview_runtime ?? "") + " · " + t("watchdog active") + " · " + String(d.watchdog_reloads ?? 0) + " " + t("reloads");
    rows.push({ name: t("Desktop renderer"), status: OK, detail, hint: d.log_path ? t("Shell log") + ": " + String(d.log_path) : "" });
  } else rows.push(inspectFailed("Desktop renderer", shell.reason));
  return rows;
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function diagnosticsView(body, ctx) {
  const app = ctx.app;
  const v = { left: false, running: false, sending: false, sent: false, rows: [], report: "", holders: { tunnel: "", boot: "" }, progressTimer: null, stepTimer: null };
  ctx.onLeave(() => {
    v.left = true;
    if (v.progressTimer !== null) clearInterval(v.progressTimer);
    if (v.stepTimer !== null) clearInterval(v.stepTimer);
  });

  const conditions = h("section", { class: "conditions" });
  const runLine = h("p", { class: "caption run-line" });
  const list = h("div", { class: "check-list" });
  const reportLine = h("div", { class: "report-line" });
  const topError = h("div", { class: "diagnostics-error" });
  const enhancedLink = h("button", { class: "link", text: t("Enhanced diagnostics"), attrs: { type: "button" }, on: { click: () => enhancedView() } });
  const enhancedRow = h("p", { class: "caption enhanced-row" }, t("Still having network trouble?"), " ", enhancedLink);
  const runAgain = h("button", { class: "btn", text: t("Run again"), attrs: { type: "button" }, on: { click: () => runChecks() } });
  const copy = h("button", { class: "btn", text: t("Copy report"), attrs: { type: "button" } });
  const send = h("button", { class: "btn primary", text: t("Send diagnostics"), attrs: { type: "button" } });

  const active = Array.isArray(app.activeConditions) ? app.activeConditions : [];
  if (active.length) {
    conditions.appendChild(h("h2", { class: "control-label", text: t("Active conditions") }));
    for (const c of active) conditions.appendChild(h("p", { class: "condition" }, h("span", { class: "mark", text: c.tone === "info" ? "·" : c.tone === "warn" ? "⚠" : "✕" }), " ", h("span", { text: String(c.text ?? "") })));
  }
  clear(body);
  body.appendChild(conditions);
  body.appendChild(
    h("p", {
      class: "caption",
      text: t("Opening Diagnostics runs bounded checks on this device and uploads nothing. Send diagnostics and Enhanced diagnostics each explain their separate upload before it starts."),
    }),
  );
  for (const el of [runLine, topError, list, reportLine, enhancedRow]) body.appendChild(el);
  for (const el of [runAgain, copy, send]) ctx.footer.appendChild(el);

  const setHidden = (el, hidden) => (hidden ? el.setAttribute("hidden", "") : el.removeAttribute("hidden"));

  const enable = () => {
    runAgain.disabled = v.running || v.sending;
    copy.disabled = v.running || v.report === "";
    send.disabled = v.running || v.sending || v.sent;
  };

  // ---- takeover offers ----
  const tunnelOffer = (slot) => {
    const line = h("p", { class: "caption offer-status" });
    const button = h("button", { class: "btn small", text: t("Run the tunnel from this app"), attrs: { type: "button" } });
    button.addEventListener("click", async () => {
      const holder = holderName(v.holders.tunnel);
      const move = await confirmDialog({
        title: t("Let this app run the tunnel?"),
        text: t("The tunnel on this machine is run by {holder}. Continuing stops it and runs the tunnel from this app, including starting it at boot. Your connection drops for a few seconds.", { holder }),
        confirm: t("Move it here"),
        cancel: t("Cancel"),
      });
      if (!move) return;
      const go = await confirmDialog({ title: t("Moving the tunnel needs administrator access"), text: t("Your system will ask for permission. Nothing changes if you decline."), confirm: t("Continue"), cancel: t("Cancel") });
      if (!go) return;
      recordActivity("Tunnel takeover", "done");
      button.disabled = true;
      line.textContent = t("Waiting for permission…");
      let r;
      try {
        r = await invoke("run_elevated", { args: ["connect", "--restart"] });
      } catch (err) {
        r = { status: "error", detail: errorText(err) };
      }
      button.disabled = false;
      if (r && r.status === "ok") {
        line.textContent = "";
        return runChecks();
      }
      if (r && r.status === "denied") line.textContent = t(DECLINED);
      else line.textContent = (r && typeof r.detail === "string" && r.detail.trim()) || t(SOMETHING_WRONG);
    });
    slot.appendChild(h("p", { class: "caption", text: t("Zanthera can move it here — your connection drops for a few seconds.") }));
    slot.appendChild(button);
    slot.appendChild(line);
  };

  const bootOffer = (slot) => {
    const line = h("p", { class: "caption offer-status" });
    const button = h("button", { class: "btn small", text: t("Start it from this app at boot"), attrs: { type: "button" } });
    button.addEventListener("click", async () => {
      if (!app.lock.begin("automatic-connection")) return;
      button.disabled = true;
      let r;
      try {
        r = await automaticConnectionChange({
          on: true,
          holder: v.holders.boot || "another Zanthera install",
          show: (text) => (line.textContent = text),
          shown: () => !v.left && line.isConnected !== false,
        });
      } finally {
        button.disabled = false;
        app.lock.end("automatic-connection");
      }
      if (r === true) runChecks();
    });
    slot.appendChild(h("p", { class: "caption", text: t("Zanthera can move start-at-boot here; the running tunnel is untouched.") }));
    slot.appendChild(button);
    slot.appendChild(line);
  };

  const drawRows = () => {
    clear(list);
    for (const r of v.rows) {
      const row = h("div", { class: "check status-" + String(r.status).toLowerCase() });
      row.appendChild(h("div", { class: "check-head" }, h("span", { class: "mark", text: mark(r.status) }), h("span", { class: "check-name", text: r.name }), h("span", { class: "check-detail", text: r.detail })));
      const slot = h("div", { class: "check-extra" });
      if (r.remedy === "REMEDY_TAKEOVER_TUNNEL") tunnelOffer(slot);
      else if (r.remedy === "REMEDY_TAKEOVER_BOOT") bootOffer(slot);
      else if (r.hint) slot.appendChild(h("p", { class: "caption check-hint", text: r.hint }));
      row.appendChild(slot);
      list.appendChild(row);
    }
  };

  // ---- a run ----
  const runChecks = async () => {
    if (v.running || v.left) return;
    v.running = true;
    enable();
    setHidden(enhancedRow, true);
    clear(topError);
    runLine.textContent = t("Running checks…");
    const records = activityRecords();
    const since = records.length ? records[records.length - 1].sequence : 0;
    const newer = () => activityRecords().filter((r) => r.sequence > since);
    const drawProgress = () => {
      clear(list);
      const lines = newer();
      list.appendChild(h("pre", { class: "mono progress", text: lines.length ? lines.map(activityLine).join("\n") : t("Running checks…") }));
    };
    drawProgress();
    v.progressTimer = setInterval(drawProgress, PROGRESS_REDRAW_MS);
    let settled;
    try {
      settled = await Promise.allSettled([
        reportRun(["doctor"]),
        invoke("get_launch_at_login", {}),
        invoke("get_tunnel_at_boot", {}),
        invoke("get_shell_diagnostics", {}),
        jsonRun(["status", "--local"]),
      ]);
    } finally {
      clearInterval(v.progressTimer);
      v.progressTimer = null;
    }
    if (v.left) return;
    const local = settled[4].status === "fulfilled" && settled[4].value ? settled[4].value.data || {} : {};
    v.holders = { tunnel: String(local.tunnel_owner || ""), boot: String(local.boot_owner || "") };
    v.rows = checkRows(settled);
    const now = new Date();
    const time = new Intl.DateTimeFormat(getLocale(), { hour: "2-digit", minute: "2-digit" }).format(now);
    const passed = v.rows.filter((r) => r.status === OK).length;
    runLine.textContent = t("Last run {time} · {passed} of {total} passed", { time, passed, total: v.rows.length });
    drawRows();
    v.report = reportText(v.rows, newer());
    v.running = false;
    enable();
    setHidden(enhancedRow, false);
  };

  copy.addEventListener("click", async () => {
    if (copy.disabled) return;
    copy.textContent = t("Copying…");
    clear(topError);
    try {
      await copyText(v.report);
      copy.textContent = t("Copied");
      await delay(COPIED_MS);
    } catch (err) {
      topError.appendChild(errorMessage(errorText(err)));
    }
    copy.textContent = t("Copy report");
  });

  send.addEventListener("click", async () => {
    if (send.disabled) return;
    const ok = await confirmDialog({
      title: t("Send diagnostic data?"),
      text:
        t(
          "Zanthera will send a diagnostic snapshot linked to this device: app, version, platform, current connection and route state, diagnostics, and at most 24 hours of bounded recent Zanthera logs. Before upload, credentials, account email, browsing hostnames, user-home identity, and public IP details are redacted. If you previously ran Enhanced diagnostics, the snapshot also includes its exact public route-hop and Zanthera endpoint IP addresses and per-hop timings; private and carrier-NAT hops remain categorical. Zanthera does not read or send personal files or file contents.",
        ) +
        "\n" +
        t("We use this data only to correlate client and service behavior and improve Zanthera. Reports are deleted automatically after 14 days. Sending is limited to prevent repeated uploads."),
      confirm: t("Send diagnostics"),
      cancel: t("Cancel"),
    });
    if (!ok || v.sending || v.sent || v.running) return;
    v.sending = true;
    send.textContent = t("Sending…");
    enable();
    clear(reportLine);
    reportLine.appendChild(h("p", { class: "caption", text: t("Collecting a fresh diagnostic snapshot…") }));
    try {
      const env = await reportRun(["doctor", "--report"]);
      const id = String((env && env.data && env.data.report_id) || "");
      v.sent = true;
      send.textContent = t("Sent");
      clear(reportLine);
      reportLine.appendChild(h("p", { class: "caption", text: t("Sent · reference {id}", { id }) }));
      reportLine.appendChild(h("button", { class: "link", text: t("Send feedback about this report"), attrs: { type: "button" }, on: { click: () => app.openView("feedback", { reportId: id }) } }));
    } catch (err) {
      send.textContent = t("Send diagnostics");
      clear(reportLine);
      reportLine.appendChild(errorMessage(errorText(err)));
    } finally {
      v.sending = false;
      enable();
    }
  });

  // ---- enhanced test ----
  const enhancedView = () => {
    if (v.running) return;
    clear(body);
    clear(ctx.footer);
    const panel = h("section", { class: "enhanced" });
    panel.appendChild(h("h2", { class: "setting-label", text: t("Enhanced network diagnostics") }));
    panel.appendChild(
      h("p", {
        class: "caption",
        text: t("Runs a deeper network and route check for about 1–3 minutes. It does not change your current connection, uses only a few megabytes, and does not read browsing traffic or personal files."),
      }),
    );
    const progress = h("ul", { class: "enhanced-progress" });
    const result = h("div", { class: "enhanced-result" });
    panel.appendChild(progress);
    panel.appendChild(result);
    body.appendChild(panel);
    const start = h("button", { class: "btn primary", text: t("Start enhanced test"), attrs: { type: "button" } });
    ctx.footer.appendChild(start);
    const STEPS = ["Preparing the network check…", "Checking network connectivity…", "Checking connection stability…", "Finishing the diagnostic…"];
    const showSteps = (n) => {
      clear(progress);
      for (const s of STEPS.slice(0, n)) progress.appendChild(h("li", { text: t(s) }));
    };
    start.addEventListener("click", async () => {
      if (start.disabled) return;
      const ok = await confirmDialog({
        title: t("Run enhanced network test?"),
        text: t(
          "Zanthera will run short-lived synthetic network checks and a numeric route trace to at most two Zanthera endpoint networks for about 1–3 minutes. The live tunnel is not switched. The test is capped to a few megabytes and does not inspect browsing traffic or personal files. When it finishes, Zanthera automatically sends a bounded diagnostic summary together with a fresh standard diagnostic snapshot so support can correlate client and service behavior. The upload includes test success or failure, delivery and timing aggregates, app and connection state, bounded recent Zanthera logs, exact public route-hop and Zanthera endpoint IP addresses, and per-hop timings. Private and carrier-NAT hops are sent only as categories; reverse DNS names are not collected. Browsing hostnames, account email, personal files, and packet contents are not sent. Reports are deleted automatically after 14 days.",
        ),
        confirm: t("Start enhanced test"),
        cancel: t("Cancel"),
      });
      if (!ok || v.left) return;
      start.disabled = true;
      clear(result);
      let shown = 1;
      showSteps(shown);
      v.stepTimer = setInterval(() => {
        if (shown < STEPS.length) showSteps(++shown);
      }, ENHANCED_STEP_MS);
      try {
        await reportRun(["doctor", "--enhanced"]);
        showSteps(STEPS.length);
        try {
          const env = await reportRun(["doctor", "--report"]);
          const id = String((env && env.data && env.data.report_id) || "");
          clear(body);
          clear(ctx.footer);
          body.appendChild(h("h2", { class: "setting-label", text: t("Enhanced diagnostics complete") }));
          body.appendChild(h("p", { class: "caption", text: t("Results were sent automatically · reference {id}", { id }) }));
        } catch (err) {
          result.appendChild(errorMessage(t("Diagnostics completed, but results could not be sent automatically: {error}", { error: errorText(err) })));
        }
      } catch (err) {
        result.appendChild(errorMessage(errorText(err)));
      } finally {
        clearInterval(v.stepTimer);
        v.stepTimer = null;
        start.disabled = false;
      }
    });
  };

  enable();
  runChecks();
}

// ---- feedback ----

export function feedbackBytes(text) {
  return new TextEncoder().encode(String(text).trim()).length;
}

export async function feedbackView(body, ctx) {
  const reportId = ctx.params && ctx.params.reportId ? String(ctx.params.reportId) : "";
  clear(body);
  body.appendChild(
    h("p", {
      class: "caption",
      text: reportId
        ? t(
            "Only the text you enter is added. It will be linked to diagnostic report {id}, which you already chose to send and which keeps its original 14-day expiry. No new diagnostics, logs, files, environment variables, or command history are attached. Do not include passwords, tokens, private keys, or personal information.",
            { id: reportId },
          )
        : t(
            "Only the text you enter is sent. Zanthera does not attach diagnostics, logs, files, your current directory, environment variables, or command history. Do not include passwords, tokens, private keys, or personal information.",
          ),
    }),
  );
  const field = h("textarea", { class: "input feedback-text", attrs: { rows: "9", placeholder: t("What should Zanthera improve?"), "aria-label": t("Feedback"), id: "feedback-text" } });
  const counter = h("p", { class: "caption feedback-counter" });
  const slot = h("div", { class: "feedback-error" });
  body.appendChild(h("label", { class: "control-label", text: t("Feedback"), attrs: { for: "feedback-text" } }));
  body.appendChild(field);
  body.appendChild(counter);
  body.appendChild(slot);
  const send = h("button", { class: "btn primary", text: t("Send feedback"), attrs: { type: "button" } });
  ctx.footer.appendChild(send);
  let sending = false;
  const sync = () => {
    const bytes = feedbackBytes(field.value);
    counter.textContent = t("{bytes} of 4096 bytes", { bytes });
    counter.setAttribute("class", bytes > FEEDBACK_LIMIT ? "caption feedback-counter over" : "caption feedback-counter");
    send.disabled = sending || bytes === 0 || bytes > FEEDBACK_LIMIT;
  };
  field.addEventListener("input", sync);
  sync();
  field.focus();
  send.addEventListener("click", async () => {
    sync();
    if (send.disabled) return;
    const content = String(field.value).trim();
    sending = true;
    send.disabled = true;
    send.textContent = t("Sending…");
    clear(slot);
    try {
      const env = await feedbackRun(content, reportId);
      const id = String((env && env.data && env.data.feedback_id) || "");
      clear(body);
      clear(ctx.footer);
      body.appendChild(h("h2", { class: "setting-label", text: t("Feedback sent") }));
      body.appendChild(h("p", { class: "caption", text: t("Thank you. Zanthera keeps only your newest 100 messages, and this one expires automatically after 90 days.") }));
      body.appendChild(h("p", { class: "mono feedback-id", text: id }));
      ctx.footer.appendChild(h("button", { class: "btn", text: t("Send another"), attrs: { type: "button" }, on: { click: () => ctx.app.openView("feedback") } }));
    } catch (err) {
      sending = false;
      send.textContent = t("Send feedback");
      sync();
      slot.appendChild(errorMessage(errorText(err)));
    }
  });
}
