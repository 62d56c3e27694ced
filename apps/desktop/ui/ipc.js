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
