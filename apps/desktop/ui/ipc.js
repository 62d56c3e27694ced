// The page's only way to the shell: the object the shell's bridge script
// defines before the page runs.

function api() {
  return globalThis.window && globalThis.window.__ZANTHERA__;
}

export function invoke(cmd, args) {
  const a = api();
  if (!a) return Promise.reject("ipc is not available to this page");
  try {
    return Promise.resolve(a.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// A report the page never waits for and never shows a failure of.
export function report(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

export function listen(event, handler) {
  const a = api();
  if (!a) return Promise.resolve(0);
  return Promise.resolve(a.listen(event, handler)).catch(() => 0);
}

export function appVersion() {
  const a = api();
  return a && typeof a.version === "string" ? a.version : "";
}

// A channel the shell sends messages to while one command runs.
export function channel(onmessage) {
  const a = api();
  if (!a || typeof a.Channel !== "function") throw new Error("ipc channels are not available to this page");
  return new a.Channel(onmessage);
}

// Asks the framework to restart this program; resolves if it did not.
export function restartProcess() {
  const a = api();
  if (!a || typeof a.restart !== "function") return Promise.reject("restart is not available to this page");
  try {
    return Promise.resolve(a.restart());
  } catch (e) {
    return Promise.reject(e);
  }
}
