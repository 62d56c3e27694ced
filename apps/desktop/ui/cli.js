// The command-line bridge: every view runs the command line through these,
// and every failure becomes one error form. Also the activity log the page
// keeps and mirrors into the shell log.
import { invoke, report } from "./ipc.js";
import { getLocale, t } from "./i18n.js";
import { describeError, redactAction } from "./text.js";

export const ERROR_SCHEMA = "zanthera.cli.error/v1";

export class CliError extends Error {
  constructor(message, code, reason, hint) {
    super(message);
    this.name = "CliError";
    this.code = code;
    this.reason = reason || "";
    this.hint = hint || "";
  }
}

// The JSON objects of a text, in order: braces are counted outside string
// literals, and the scan ends at the first object that does not parse.
export function scanObjects(text) {
  const out = [];
  const s = String(text || "");
  let from = 0;
  for (;;) {
    const start = s.indexOf("{", from);
    if (start < 0) break;
    let depth = 0;
    let quoted = false;
    let escaped = false;
    let end = -1;
    for (let i = start; i < s.length; i++) {
      const c = s[i];
      if (quoted) {
        if (escaped) escaped = false;
        else if (c === "\\") escaped = true;
        else if (c === '"') quoted = false;
      } else if (c === '"') quoted = true;
      else if (c === "{") depth++;
      else if (c === "}" && --depth === 0) {
        end = i;
        break;
      }
    }
    if (end < 0) break;
    let value;
    try {
      value = JSON.parse(s.slice(start, end + 1));
    } catch {
      break;
    }
    out.push(value);
    from = end + 1;
  }
  return out;
}

export function errorFromOutput(out) {
  const code = typeof out.code === "number" ? out.code : null;
  for (const obj of scanObjects(out.stdout)) {
    if (obj && obj.schema === ERROR_SCHEMA) {
      const d = obj.data || {};
      return new CliError(String(d.message ?? ""), code, d.reason, d.hint);
    }
  }
  const stderr = String(out.stderr || "").trim();
  return new CliError(stderr || String(out.stdout || "").trim(), code, "", "");
}

export const REASONS = {
  "registration-required":
    "No Zanthera account was found for this email. Finish registration on the Web, then return here to sign in.",
  "invite-required":
    "No Zanthera account was found for this email. Finish registration on the Web, then return here to sign in.",
  "login-code-rejected": "That code didn't match — check the email and try again.",
  "account-deletion-code-rejected":
    "That deletion code is wrong, expired, or already used — request a fresh code and try again.",
  "elevation-required": "Administrator access is required for this change.",
  "handoff-preflight-unavailable":
    "The update is ready, but Zanthera cannot reach the control plane yet. Your current tunnel is still running; Zanthera will retry before replacing it.",
  "permission-denied": "You don't have permission to make this change.",
};

function messageOf(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

// The text an error shows in the interface.
export function errorText(err) {
  const reason = err && typeof err.reason === "string" ? err.reason : "";
  if (reason && Object.hasOwn(REASONS, reason)) return t(REASONS[reason]);
  return plainErrorText(err);
}

// The error's own message, without the reason table.
export function plainErrorText(err) {
  const message = messageOf(err);
  return getLocale() === "zh-CN" ? "操作失败：" + message : message;
}

// ---- activity log ----

const MAX_RECORDS = 60;
let records = [];
let sequence = 0;

export function activityRecords() {
  return records.slice();
}

export function resetActivity() {
  records = [];
  sequence = 0;
}

export function recordActivity(action, phase, elapsedMs) {
  sequence += 1;
  const rec = { sequence, time: new Date().toISOString(), action: redactAction(action), phase };
  if (typeof elapsedMs === "number" && Number.isFinite(elapsedMs)) rec.elapsedMs = Math.max(0, Math.round(elapsedMs));
  records.push(rec);
  if (records.length > MAX_RECORDS) records.shift();
  let entry = "#" + String(sequence).padStart(4, "0") + " " + rec.action + " " + phase;
  if (rec.elapsedMs !== undefined) entry += " " + rec.elapsedMs + "ms";
  report("record_client_activity", { entry });
  return rec;
}

// Runs `fn` as one logged operation: start, then done or failed.
export async function operation(action, fn) {
  const started = Date.now();
  recordActivity(action, "start");
  try {
    const result = await fn();
    recordActivity(action, "done", Date.now() - started);
    return result;
  } catch (err) {
    recordActivity(action + " error " + describeError(err), "failed", Date.now() - started);
    throw err;
  }
}

export function isPoll(args) {
  if (args[0] === "status") return true;
  if (args[0] === "share" && args[1] === "status") return true;
  return args.length === 2 && args[0] === "exit" && args[1] === "--json";
}

export function operationName(args) {
  if (["network", "routing", "autostart"].includes(args[0])) return "CLI " + args.slice(0, 2).join(" ");
  return "CLI " + args[0];
}

async function logged(name, poll, fn) {
  if (poll) return fn();
  try {
    return await operation(name, fn);
  } catch (err) {
    const code = err instanceof CliError && typeof err.code === "number" ? String(err.code) : "none";
    const reason = err instanceof CliError && err.reason ? err.reason : "none";
    recordActivity(name + " error exit=" + code + " reason=" + reason + " " + describeError(err), "done");
    throw err;
  }
}

async function runRaw(args, timeoutMs) {
  const request = { args: args.slice() };
  if (timeoutMs !== undefined) request.timeoutMs = timeoutMs;
  const out = await invoke("run_cli", request);
  return out || { code: null, stdout: "", stderr: "" };
}

// Text run: standard output of a zero exit; any other exit is a CliError.
export function textRun(args) {
  return logged(operationName(args), isPoll(args), async () => {
    const out = await runRaw(args);
    if (out.code !== 0) throw errorFromOutput(out);
    return String(out.stdout || "");
  });
}

// Timed run: a text run the shell ends at `timeoutMs`.
export function timedRun(args, timeoutMs) {
  return logged(operationName(args), isPoll(args), async () => {
    const out = await runRaw(args, timeoutMs);
    if (out.code !== 0) throw errorFromOutput(out);
    return String(out.stdout || "");
  });
}

// JSON run: `--json` appended, standard output parsed as the envelope.
export function jsonRun(args) {
  const full = [...args, "--json"];
  return logged(operationName(full), isPoll(full), async () => {
    const out = await runRaw(full);
    if (out.code !== 0) throw errorFromOutput(out);
    try {
      return JSON.parse(out.stdout);
    } catch (err) {
      throw new CliError("unreadable command output: " + messageOf(err), out.code, "", "");
    }
  });
}

// Report run: the first non-error object with `data`, whatever the exit code.
export function reportRun(args) {
  const full = [...args, "--json"];
  return logged("CLI " + args[0], false, async () => {
    const out = await runRaw(full);
    for (const obj of scanObjects(out.stdout)) {
      if (obj && typeof obj === "object" && obj.schema !== ERROR_SCHEMA && "data" in obj) return obj;
    }
    throw errorFromOutput(out);
  });
}

// Feedback run: the shell sends the text; its output is the envelope.
export function feedbackRun(content, diagnosticReportId) {
  return logged("CLI feedback", false, async () => {
    const out = await invoke("submit_feedback", { content, diagnosticReportId });
    if (!out || out.code !== 0) throw errorFromOutput(out || {});
    return JSON.parse(out.stdout);
  });
}
