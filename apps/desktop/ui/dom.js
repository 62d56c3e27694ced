// Plain document operations shared by every view. Outside texts only ever
// enter the document as text nodes or attribute values.
import { t } from "./i18n.js";

// h("button", {class: "x", attrs: {...}, on: {click}}, "text", child, ...)
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  const p = props || {};
  if (p.class) el.setAttribute("class", p.class);
  if (p.attrs) {
    for (const [name, value] of Object.entries(p.attrs)) {
      if (value !== undefined && value !== null && value !== false) el.setAttribute(name, String(value));
    }
  }
  if (p.text !== undefined) el.textContent = String(p.text);
  if (p.disabled) el.disabled = true;
  if (p.value !== undefined) el.value = p.value;
  if (p.on) for (const [type, fn] of Object.entries(p.on)) el.addEventListener(type, fn);
  append(el, children);
  return el;
}

export function append(parent, children) {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    parent.appendChild(typeof c === "object" ? c : document.createTextNode(String(c)));
  }
  return parent;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function spinner() {
  return h("span", { class: "spinner", attrs: { "aria-hidden": "true" } });
}

// Four grey rows with a moving shine, while something loads.
export function skeleton() {
  return h("div", { class: "skeleton", attrs: { "aria-busy": "true" } }, [1, 2, 3, 4].map(() => h("div", { class: "skeleton-row" })));
}

// A dismissible error: the text, an optional hint line and "×".
export function errorMessage(text, onClose, extra) {
  const box = h("div", { class: "error", attrs: { role: "alert" } });
  box.appendChild(h("p", { class: "error-text", text }));
  if (extra) append(box, [extra]);
  box.appendChild(
    h("button", {
      class: "error-close",
      text: "×",
      attrs: { type: "button", "aria-label": t("Close") },
      on: { click: () => (onClose ? onClose() : box.remove()) },
    }),
  );
  return box;
}

// A switch: checked and busy are announced; disabled while busy.
export function switchControl({ label, checked, busy, onChange }) {
  const b = h("button", {
    class: "switch" + (checked ? " on" : ""),
    attrs: { type: "button", role: "switch", "aria-checked": checked ? "true" : "false", "aria-busy": busy ? "true" : "false", "aria-label": label },
    on: { click: () => onChange && onChange(!checked) },
  });
  b.disabled = Boolean(busy);
  return b;
}

// A button that shows a spinner and a second label while `run` runs.
export function busyButton(label, busyLabel, run, cls) {
  const b = h("button", { class: cls || "btn", text: label, attrs: { type: "button" } });
  b.addEventListener("click", async () => {
    if (b.disabled) return;
    b.disabled = true;
    clear(b);
    append(b, [spinner(), busyLabel]);
    try {
      await run();
    } finally {
      b.disabled = false;
      clear(b);
      b.textContent = label;
    }
  });
  return b;
}

// ---- dialogs ----

let openDialog = null;

export function dialogOpen() {
  return openDialog !== null;
}

// Keys go to the open dialog first; true when the dialog acted on the key
// (Escape, Enter where it submits, Tab at the ends of its focus ring), and
// only then is the key kept from the page. Every other key, a typed
// character among them, goes on to the dialog's focused field.
export function dialogKey(event) {
  if (!openDialog) return false;
  return openDialog.key(event) === true;
}

const FOCUSABLE = "button, input, textarea, select, a[href]";

// Tab and Shift+Tab go round the dialog's own controls: at either end the
// focus wraps to the other instead of leaving for the page behind.
function trapTab(box, event) {
  if (typeof box.querySelectorAll !== "function") return false;
  const ring = Array.from(box.querySelectorAll(FOCUSABLE)).filter((el) => !el.disabled);
  const active = document.activeElement;
  if (!ring.length) return true;
  const first = ring[0];
  const last = ring[ring.length - 1];
  const inside = ring.includes(active);
  if (event.shiftKey && (!inside || active === first)) {
    last.focus();
    return true;
  }
  if (!event.shiftKey && (!inside || active === last)) {
    first.focus();
    return true;
  }
  return false;
}

function showDialog(build) {
  return new Promise((resolve) => {
    const overlay = h("div", { class: "dialog-overlay" });
    const box = h("div", { class: "dialog", attrs: { role: "dialog", "aria-modal": "true" } });
    overlay.appendChild(box);
    const self = {
      done(value) {
        if (openDialog !== self) return;
        openDialog = null;
        overlay.remove();
        resolve(value);
      },
      key() {},
      outside() {},
    };
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) self.outside();
    });
    build(box, self);
    const own = self.key;
    self.key = (e) => (e && e.key === "Tab" ? trapTab(box, e) : own(e) === true);
    if (openDialog) openDialog.done(undefined);
    openDialog = self;
    document.body.appendChild(overlay);
    if (self.focus) self.focus.focus();
  });
}

// Resolves true (confirmed) or false.
export function confirmDialog({ title, text, confirm, cancel, danger }) {
  return showDialog((box, d) => {
    box.appendChild(h("h2", { class: "dialog-title", text: title }));
    for (const line of String(text || "").split("\n")) box.appendChild(h("p", { class: "dialog-text", text: line }));
    const ok = h("button", { class: danger ? "btn danger" : "btn primary", text: confirm, attrs: { type: "button" }, on: { click: () => d.done(true) } });
    const row = h("div", { class: "dialog-buttons" });
    if (cancel) row.appendChild(h("button", { class: "btn", text: cancel, attrs: { type: "button" }, on: { click: () => d.done(false) } }));
    row.appendChild(ok);
    box.appendChild(row);
    d.focus = ok;
    d.key = (e) => {
      if (e.key === "Escape" && cancel) d.done(false);
      else if (e.key === "Enter" && !danger) d.done(true);
      else return false;
      return true;
    };
    d.outside = () => {
      if (cancel) d.done(false);
    };
  });
}

// Resolves the entered text, or null for no answer.
export function inputDialog({ title, text, placeholder, value, maxLength, inputMode, autocomplete, validate, confirm, cancel, danger = true, enterConfirms = false }) {
  return showDialog((box, d) => {
    box.appendChild(h("h2", { class: "dialog-title", text: title }));
    if (text) box.appendChild(h("p", { class: "dialog-text", text }));
    const input = h("input", {
      class: danger ? "input mono" : "input",
      attrs: { type: "text", placeholder, maxlength: maxLength, inputmode: inputMode, autocomplete },
    });
    input.value = value || "";
    const valid = () => (validate ? validate(input.value) : true);
    const ok = h("button", { class: danger ? "btn danger" : "btn primary", text: confirm, attrs: { type: "button" }, on: { click: () => valid() && d.done(input.value) } });
    const sync = () => (ok.disabled = !valid());
    input.addEventListener("input", sync);
    sync();
    box.appendChild(input);
    box.appendChild(
      h("div", { class: "dialog-buttons" }, h("button", { class: "btn", text: cancel, attrs: { type: "button" }, on: { click: () => d.done(null) } }), ok),
    );
    d.focus = input;
    d.key = (e) => {
      if (e.key === "Escape") d.done(null);
      else if (e.key === "Enter" && enterConfirms && valid()) d.done(input.value);
      else return false;
      return true;
    };
    d.outside = () => d.done(null);
  });
}

// ---- clipboard ----

export async function copyText(text) {
  const area = h("textarea", { class: "offscreen", attrs: { readonly: "" } });
  area.value = text;
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    copied = typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  if (copied) return;
  const nav = globalThis.navigator;
  if (nav && nav.clipboard && nav.clipboard.writeText) {
    await nav.clipboard.writeText(text);
    return;
  }
  throw new Error("Clipboard access is unavailable.");
}
