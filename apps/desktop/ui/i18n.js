// The interface language: English texts are the keys of one table of
// Simplified Chinese texts, with named placeholders in braces.
import { ZH } from "./zh.js";

let locale = "en";

function placeholders(text) {
  return [...new Set([...String(text).matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort().join(",");
}

// Throws at the first entry whose placeholders differ from its key's.
export function checkTable(table) {
  for (const [key, value] of Object.entries(table)) {
    if (placeholders(key) !== placeholders(value)) throw new Error("i18n placeholder mismatch: " + key);
  }
}

export function browserLocale(language) {
  return /^zh/i.test(String(language || "")) ? "zh-CN" : "en";
}

export function getLocale() {
  return locale;
}

export function setLocale(next) {
  locale = next === "zh-CN" ? "zh-CN" : "en";
  const root = globalThis.document && globalThis.document.documentElement;
  if (root) root.setAttribute("lang", locale);
}

export function t(text, values) {
  let out = locale === "zh-CN" && Object.hasOwn(ZH, text) ? ZH[text] : text;
  if (values) {
    out = out.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
      Object.hasOwn(values, name) && values[name] !== undefined && values[name] !== null ? String(values[name]) : whole,
    );
  }
  return out;
}
