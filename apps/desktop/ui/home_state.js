// What the Home view shows, computed from a status record alone.

export const POLL_MS = 2000;
export const FAST_POLL_MS = 450;
export const HIDDEN_POLL_MS = 60000;
export const FULL_STATUS_MS = 15000;
export const ACTION_MS = 60000;
export const PROMPT_MS = 180000;
export const STALL_MS = 30000;
export const STALE_HANDSHAKE_S = 180;
export const SLOW_CONNECT_MS = 5000;
export const HANDOFF_RETRY_MS = 15000;
export const CAPTIVE_QUIET_MS = 30000;
export const PORTAL_REOPEN_MS = 600000;

export function displayState(s) {
  if (!s.logged_in) return "signed-out";
  if (s.network_access === "captive") return "captive";
  if (s.network_access === "recovering") return "recovering";
  if (s.connection_state === "connected") return "connected";
  if (s.tunnel_running) {
    if (["disconnected", "connecting", "reconnecting", "blocked"].includes(s.connection_state)) return s.connection_state;
    if (s.tunnel_starting || s.peers === 0) return "connecting";
    if (typeof s.last_handshake_age_seconds === "number" && s.last_handshake_age_seconds > STALE_HANDSHAKE_S) return "reconnecting";
    return "connected";
  }
  return s.connection_state === "connecting" ? "connecting" : "disconnected";
}

// The intended connection: true, false or undefined. `quiet` holds when no
// action runs, the connection lock is free and no update recovery runs.
export function intention(s, own, quiet) {
  const intent = typeof s.intent_connected === "boolean" ? s.intent_connected : own;
  if (intent === true && quiet && s.lifecycle_state === "stopped" && !s.tunnel_running && !s.tunnel_starting) return undefined;
  return intent;
}

export function shownState(s, display, intent, nowMs, recovering) {
  let shown;
  if (intent === undefined || display === "signed-out" || display === "blocked") shown = display;
  else if (intent === true) shown = display === "disconnected" ? "connecting" : display;
  else if (display === "disconnected") shown = "disconnected";
  else {
    const since = typeof s.intent_since_unix === "number" ? s.intent_since_unix * 1000 : null;
    shown = s.intent_connected === false && since !== null && nowMs - since >= STALL_MS ? "disconnect-stalled" : "disconnecting";
  }
  if (recovering && shown === "connecting") shown = "update-recovering";
  return shown;
}

export function fastPolling(display, intent, shown) {
  if (shown === "recovering") return true;
  if (display === "signed-out" || display === "blocked") return false;
  if (intent === undefined) return display === "connecting" || display === "reconnecting";
  return display !== (intent ? "connected" : "disconnected");
}

export const START_PHASES = {
  preparing: "Preparing this device",
  "provisioning-worker": "Setting up your Worker — first connect takes a few minutes",
  "registering-device": "Registering this device",
  "fetching-config": "Fetching your workspace config",
  "bringing-up-tunnel": "Bringing up WireGuard",
  "warming-path": "Warming the path to your Worker",
};

export const BLOCKED_REASONS = {
  "client.version_rejected": "this version is no longer accepted — update Zanthera",
  "client.portal_pending": "sign in to this Wi-Fi to continue",
  "client.carriers_down": "nothing can get out through this network — try a different one",
};

// Title, subtitle, button label, the button's verb and whether it is
// disabled by the state itself. Texts are English keys.
export const STATUS_LINES = {
  "signed-out": ["Sign in to connect", "Zanthera needs your account", "Sign in", "sign-in"],
  disconnected: ["Not connected", "Your settings are saved", "Connect", "connect"],
  connecting: ["Connecting…", "", "Connecting…", null],
  connected: ["Connected", "", "Disconnect", "disconnect"],
  captive: ["Wi-Fi sign-in required", "Automatic capture is paused until you sign in", "Disconnect", "disconnect"],
  recovering: ["Wi-Fi is online — verifying your Worker", "Restoring your tunnel", "Disconnect", "disconnect"],
  "update-recovering": ["Restoring your connection…", "Waiting for the system service after the update", "Recovering…", null],
  reconnecting: ["Reconnecting…", "Trying to restore the connection", "Disconnect", "disconnect"],
  blocked: ["Needs your attention", "", "Disconnect", "disconnect"],
  disconnecting: ["Disconnecting…", "Stopping the tunnel", "Disconnecting…", null],
  "disconnect-stalled": ["Disconnect not complete", "The tunnel has not stopped. Retry disconnect or open Diagnostics.", "Retry disconnect", "disconnect"],
};

export function workerReady(w) {
  return Boolean(w) && (w.state === "ready" || w.state === "running");
}

// The handoff timing lines of an elevated run's detail, as activity texts.
export function handoffTimings(detail) {
  const names = { preflight: "preflight", runtime_replace: "runtime replace", daemon_observe: "daemon observe", total: "total" };
  const out = [];
  for (const line of String(detail || "").split("\n")) {
    const m = /^handoff timing phase=(preflight|runtime_replace|daemon_observe|total) outcome=(ok|failed|recovering|completed) elapsed_ms=(\d{1,9})$/.exec(line.trim());
    if (m) out.push("Desktop handoff " + names[m[1]] + " " + m[2] + " " + Number(m[3]) + "ms");
  }
  return out;
}
