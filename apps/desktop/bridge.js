// Given to the main webview before any page script runs: the page's only
// way to the shell.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers ? handlers.zanthera : undefined;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  function post(message) {
    if (!port) return Promise.reject("ipc is not available to this page");
    return port.postMessage(message).catch((e) => {
      throw typeof e === "string" ? e : (e && e.message) || String(e);
    });
  }

  // A callback the shell can call any number of times while a command runs;
  // messages reach `onmessage` in the order the shell sent them.
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      this.next = 0;
      this.early = new Map();
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __channel: this.id }; }
  }

  function deliver(id, index, message) {
    const ch = channels.get(id);
    if (!ch) return;
    ch.early.set(index, message);
    while (ch.early.has(ch.next)) {
      const m = ch.early.get(ch.next);
      ch.early.delete(ch.next);
      ch.next++;
      if (ch.onmessage) ch.onmessage(m);
    }
  }

  function emit(event, payload) {
    for (const [, l] of listeners) {
      if (l.event === event) {
        try { l.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  }

  const api = {
    version: __ZANTHERA_VERSION__,
    Channel,
    invoke(cmd, args) {
      return post({ cmd: String(cmd), args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
    },
    listen(event, handler) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), handler });
      return Promise.resolve(id);
    },
    unlisten(id) { listeners.delete(id); },
    restart() { return post({ framework: "restart" }); },
    __deliver: deliver,
    __emit: emit,
  };
  Object.defineProperty(window, "__ZANTHERA__", { value: Object.freeze(api), writable: false, configurable: false });
})();
