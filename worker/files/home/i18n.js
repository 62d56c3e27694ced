// The page's languages: English (the keys themselves) and Simplified Chinese
// (the dictionary zh-CN.json, English text to Chinese text).
//
//   initLanguage(dictionary, onChange);      // once, with the fetched dictionary
//   setText(el, m('{count} selected', { count: 3 }));   // remembered, rewritten on a change
//   setAttribute(el, 'aria-label', m('Select {name}', { name }));
//   setText(el, entry.name);                 // plain text: never translated
//   t('Refresh')                             // the text now
//
// Texts and attributes set from a message are rewritten in place when the
// language changes, so form values, focus and running work survive.

const STORAGE_KEY = 'zanthera-home-language-v1';
const PREFERENCES = ['system', 'en', 'zh-CN'];

let dictionary = new Map(); // English → Chinese
let reverse = new Map(); // Chinese → English
let preference = 'system';
let current = 'en';
let changed = () => {};
// Elements whose text or attributes came from messages: element → { text, attrs }.
const bound = new Map();

const MESSAGE = Symbol('message');

// A message: a key (its English text) with named values.
export function m(key, values = {}) {
  return { [MESSAGE]: true, key, values };
}

function isMessage(value) {
  return value !== null && typeof value === 'object' && value[MESSAGE] === true;
}

function render(key, values) {
  const text = current === 'zh-CN' && dictionary.has(key) ? dictionary.get(key) : key;
  return text.replace(/\{([a-z]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// The text of a key (or of a message) in the language in effect.
export function t(key, values = {}) {
  if (isMessage(key)) return render(key.key, key.values);
  return render(key, values);
}

// The text of a message or a plain string as it is.
export function text(value) {
  return isMessage(value) ? render(value.key, value.values) : String(value ?? '');
}

// The language in effect: "en" or "zh-CN".
export function locale() {
  return current;
}

// The language that a preference gives with the browser's languages.
export function resolveLocale(pref, languages) {
  if (pref === 'en' || pref === 'zh-CN') return pref;
  for (const tag of languages || []) {
    const primary = String(tag).split('-')[0].toLowerCase();
    if (primary === 'en') return 'en';
    if (primary === 'zh') return 'zh-CN';
  }
  return 'en';
}

function remember(el) {
  let b = bound.get(el);
  if (!b) {
    b = { text: null, attrs: new Map() };
    bound.set(el, b);
  }
  return b;
}

export function setText(el, value) {
  if (isMessage(value)) {
    remember(el).text = value;
  } else {
    const b = bound.get(el);
    if (b) b.text = null;
  }
  el.textContent = text(value);
}

export function setAttribute(el, name, value) {
  if (isMessage(value)) {
    remember(el).attrs.set(name, value);
  } else {
    const b = bound.get(el);
    if (b) b.attrs.delete(name);
  }
  el.setAttribute(name, text(value));
}

// What an error shows: a message as it is; a text trimmed, a JSON object's
// `error` taken, a dictionary key or one of its Chinese texts as the
// message of that key; any other text as it came.
export function localizeError(err) {
  if (isMessage(err)) return err;
  let s = err instanceof Error ? err.message : typeof err === 'string' ? err : err && err.error ? err.error : String(err);
  s = String(s).trim();
  if (s.startsWith('{')) {
    try {
      const j = JSON.parse(s);
      if (j && typeof j === 'object' && typeof j.error === 'string') s = j.error.trim();
    } catch {
      // not JSON: the text itself
    }
  }
  if (dictionary.has(s)) return m(s);
  if (reverse.has(s)) return m(reverse.get(s));
  return s;
}

function readPreference() {
  try {
    const v = window.localStorage.getItem(STORAGE_KEY);
    return PREFERENCES.includes(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

function storePreference(v) {
  try {
    window.localStorage.setItem(STORAGE_KEY, v);
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

function apply() {
  current = resolveLocale(preference, navigator.languages);
  document.documentElement.lang = current === 'zh-CN' ? 'zh-CN' : 'en';
  document.title = `${t('Your Worker')} · Zanthera`;
  for (const [el, b] of bound) {
    if (!el.isConnected) {
      bound.delete(el);
      continue;
    }
    if (b.text) el.textContent = text(b.text);
    for (const [name, value] of b.attrs) el.setAttribute(name, text(value));
  }
  for (const picker of document.querySelectorAll('select.language-picker')) picker.value = preference;
}

function setPreference(v, store) {
  preference = PREFERENCES.includes(v) ? v : 'system';
  if (store) storePreference(preference);
  apply();
  changed();
}

// Binds the page's marked elements (data-i18n for the text, data-i18n-title,
// data-i18n-aria-label and data-i18n-placeholder for attributes, each
// holding the key, or empty for the element's own text), the language
// pickers and the browser's signals; applies the stored preference.
export function initLanguage(dict, onChange) {
  dictionary = new Map(Object.entries(dict || {}).filter(([, v]) => typeof v === 'string'));
  reverse = new Map([...dictionary].map(([k, v]) => [v, k]));
  changed = onChange || (() => {});
  for (const el of document.querySelectorAll('[data-i18n]')) {
    setText(el, m(el.dataset.i18n || el.textContent.trim()));
  }
  for (const [data, attr] of [
    ['i18nTitle', 'title'],
    ['i18nAriaLabel', 'aria-label'],
    ['i18nPlaceholder', 'placeholder'],
  ]) {
    const selector = `[data-${data.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}]`;
    for (const el of document.querySelectorAll(selector)) {
      setAttribute(el, attr, m(el.dataset[data] || el.getAttribute(attr) || ''));
    }
  }
  for (const picker of document.querySelectorAll('select.language-picker')) {
    picker.addEventListener('change', () => setPreference(picker.value, true));
  }
  window.addEventListener('languagechange', () => {
    if (preference === 'system') setPreference('system', false);
  });
  window.addEventListener('storage', (e) => {
    if (e.key === STORAGE_KEY || e.key === null) setPreference(readPreference(), false);
  });
  preference = readPreference();
  apply();
}
