// Worker Home: the owner's browser interface to the Worker's files.
//
// Start-up, API calls, the file browser with its directory tree, dialogs,
// share links, preview and uploads, all on the page's object model (no
// markup is ever inserted from data). Served under a policy that allows
// scripts, styles and fetches from this origin only.

import { SHA256 } from './hash.js';
import { initLanguage, locale, localizeError, m, setAttribute, setText, t, text } from './i18n.js';

// The ticket leaves the address bar and history before anything is fetched.
const startFragment = window.location.hash;
if (startFragment) {
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
}

const CHUNK = 4 * 1024 * 1024;
const MAX_ITEMS = 10000;
const MAX_FILE = 2 ** 31;
const KEEP_FINISHED = 100;
const TREE_CACHE = 200;
const TREE_CHILDREN = 200;
const RESUME_KEY = 'zanthera-home-uploads-v1';
const RESUME_AGE = 7 * 24 * 3600 * 1000;
const RESUME_MAX = 100;
// The page's half of the session: the CSRF token, which no cookie carries,
// so that the cookie alone (which every server on the Worker's address
// receives) opens nothing. Kept for this origin only, for reloads and tabs.
const SESSION_KEY = 'zanthera-home-session-v1';
const FINISHED = new Set(['Done', 'Cancelled', 'Skipped']);
const ACTIVE = new Set(['Queued', 'Uploading', 'Checking file', 'Verifying and saving']);

const $ = (id) => document.getElementById(id);

const state = {
  path: '.',
  entries: [],
  selected: new Set(),
  csrf: '',
  view: 'files',
  ascending: true,
  jobs: [],
  active: false,
  epoch: 0,
  unfinished: [],
};

const tree = {
  visible: window.matchMedia('(min-width: 900px)').matches,
  cache: new Map(),
  expanded: new Set(['.']),
  loading: new Set(),
};

// ---- paths and forms ------------------------------------------------------

function join(folder, name) {
  return folder === '.' ? name : `${folder}/${name}`;
}

function parent(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '.' : path.slice(0, i);
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

const enc = encodeURIComponent;

function validName(name) {
  return name.trim() !== '' && !/[/\\:\0]/.test(name) && name !== '.' && name !== '..';
}

// The English key of a count: its singular form for exactly one (Chinese
// has one form, which the dictionary gives for both keys).
function counted(count, one, other) {
  return m(count === 1 ? one : other, { count });
}

// How long ago `seconds` (since the epoch) was, as a message.
function ageMessage(seconds) {
  const ago = Math.max(0, Math.floor(Date.now() / 1000 - seconds));
  if (ago < 60) return m('Started less than a minute ago');
  if (ago < 3600) return counted(Math.floor(ago / 60), 'Started {count} minute ago', 'Started {count} minutes ago');
  if (ago < 86400) return counted(Math.floor(ago / 3600), 'Started {count} hour ago', 'Started {count} hours ago');
  return counted(Math.floor(ago / 86400), 'Started {count} day ago', 'Started {count} days ago');
}

export function formatSize(n) {
  if (n >= 2 ** 30) return `${(n / 2 ** 30).toFixed(1)} GiB`;
  if (n >= 2 ** 20) return `${(n / 2 ** 20).toFixed(1)} MiB`;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${n} B`;
}

function formatTime(seconds) {
  return new Intl.DateTimeFormat(locale(), {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(new Date(seconds * 1000));
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'text') setText(node, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'attrs') for (const [a, av] of Object.entries(v)) setAttribute(node, a, av);
    else node[k] = v;
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

function chevron(extra = '') {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', `chevron ${extra}`.trim());
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M6 3.5 10.5 8 6 12.5');
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.6');
  path.setAttribute('stroke-linecap', 'round');
  path.setAttribute('stroke-linejoin', 'round');
  svg.append(path);
  return svg;
}

// ---- requests -------------------------------------------------------------

class HomeError extends Error {
  constructor(status, display) {
    super(text(display));
    this.status = status;
    this.display = display;
  }
}

function errorMessage(err) {
  if (err instanceof HomeError) return err.display;
  return localizeError(err);
}

function isAbort(err) {
  return err && err.name === 'AbortError';
}

// The message of a failed answer: the JSON `error` or the text, localised.
async function failure(res) {
  let body = '';
  try {
    body = await res.text();
  } catch {
    // the body is lost: the status says enough
  }
  let message = body;
  try {
    const j = JSON.parse(body);
    if (j && typeof j === 'object' && typeof j.error === 'string') message = j.error;
  } catch {
    // not JSON: the text itself
  }
  message = message.trim();
  return new HomeError(res.status, message ? localizeError(message) : m('Request failed ({status})', { status: res.status }));
}

// Every JSON call of the page. A 401 returns to the login screen unless the
// caller handles it (start-up).
async function request(method, endpoint, body, { signal, own401 = false } = {}) {
  const headers = {};
  if (state.csrf) headers['X-Zanthera-CSRF'] = state.csrf;
  const init = { method, headers, credentials: 'same-origin', signal };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(`/home/api${endpoint}`, init);
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new HomeError(0, localizeError(err));
  }
  if (!res.ok) {
    const err = await failure(res);
    if (res.status === 401 && !own401) {
      keepSession('');
      showLogin(err.display);
    }
    throw err;
  }
  return res.json();
}

const listPath = (path, hidden) => `/v1/list?path=${enc(path)}&hidden=${hidden ? 'true' : 'false'}`;

function keepSession(csrf) {
  state.csrf = csrf;
  try {
    if (csrf) window.localStorage.setItem(SESSION_KEY, csrf);
    else window.localStorage.removeItem(SESSION_KEY);
  } catch {
    // storage refused: this page keeps it alone
  }
}

function keptSession() {
  try {
    return window.localStorage.getItem(SESSION_KEY) || '';
  } catch {
    return '';
  }
}

// ---- messages -------------------------------------------------------------

function clearMessages() {
  $('error-area').hidden = true;
  setText($('error-area'), '');
  hideNotice();
}

function showError(err) {
  if (isAbort(err)) return;
  const area = $('error-area');
  setText(area, errorMessage(err));
  area.hidden = false;
}

function hideNotice() {
  $('notice-area').hidden = true;
  setText($('notice-text'), '');
}

function showNotice(message) {
  setText($('notice-text'), message);
  $('notice-area').hidden = false;
}

// ---- screens and views ----------------------------------------------------

function showLogin(message) {
  $('app-screen').hidden = true;
  closeDialog();
  const alert = $('login-error');
  if (message) {
    setText(alert, message);
    alert.hidden = false;
  } else {
    setText(alert, '');
    alert.hidden = true;
  }
  $('login-screen').hidden = false;
}

function showApp() {
  $('login-screen').hidden = true;
  $('app-screen').hidden = false;
}

function addressFor(view, path) {
  if (view === 'links') return '/home/links';
  return path === '.' ? '/home/files' : `/home/files?path=${enc(path)}`;
}

function pushAddress() {
  const next = addressFor(state.view, state.path);
  if (window.location.pathname + window.location.search !== next) window.history.pushState(null, '', next);
}

function setView(view) {
  state.view = view;
  const files = view === 'files';
  $('files-view').hidden = !files;
  $('links-view').hidden = files;
  setText($('view-title'), m(files ? 'Files' : 'Share links'));
  setText($('section-name'), m(files ? 'Files' : 'Share links'));
  setText(
    $('view-subtitle'),
    m(
      files
        ? 'Browse Worker files, download your work or share it with others.'
        : 'Manage published copies, access codes and expiration.',
    ),
  );
  $('nav-files').classList.toggle('active', files);
  $('nav-links').classList.toggle('active', !files);
  if (files) $('nav-files').setAttribute('aria-current', 'page');
  else $('nav-files').removeAttribute('aria-current');
  if (!files) $('nav-links').setAttribute('aria-current', 'page');
  else $('nav-links').removeAttribute('aria-current');
}

async function loadView() {
  if (state.view === 'files') {
    await listFolder(state.path);
    loadUnfinished().catch(showError);
  } else {
    await loadShares();
  }
}

// ---- the Worker's unfinished uploads --------------------------------------

// Every upload begun on the Worker and neither finished nor cancelled, from
// this page or any other client: they hold its staging space for 7 days.
// This page's own uploads are shown with their progress and controls instead.
async function loadUnfinished() {
  state.unfinished = await request('GET', '/v1/uploads');
  renderUnfinished();
}

function renderUnfinished() {
  const own = new Set(state.jobs.filter((j) => j.id).map((j) => j.id));
  const shown = (state.unfinished || []).filter((u) => !own.has(u.id));
  $('unfinished-panel').hidden = shown.length === 0;
  $('unfinished-count').textContent = `(${shown.length})`;
  const rows = $('unfinished-rows');
  rows.replaceChildren();
  for (const u of shown) {
    const cancel = el('button', {
      type: 'button',
      text: m('Cancel'),
      onclick: async () => {
        if (!(await confirmDialog('Cancel this upload?', 'The part already received is deleted from the Worker.'))) return;
        try {
          await request('DELETE', `/v1/uploads/${enc(u.id)}`);
        } catch (err) {
          if (err.status !== 404) {
            showError(err);
            return;
          }
        }
        await loadUnfinished().catch(showError);
      },
    });
    const row = el('div', { class: 'unfinished-row' },
      el('div', { class: 'upload-main' },
        el('div', { class: 'upload-name', textContent: u.path }),
        el('div', { class: 'upload-line muted' },
          el('span', { class: 'unfinished-size', textContent: `${formatSize(u.offset)} / ${formatSize(u.size)}` }),
          el('span', { textContent: ' · ' }),
          el('span', { class: 'unfinished-age', text: ageMessage(u.created) }),
        ),
      ),
      el('div', { class: 'actions' }, cancel),
    );
    row.dataset.id = u.id;
    rows.append(row);
  }
}

// Opens the view and folder that the address names, without a new entry.
async function openFromAddress() {
  const view = window.location.pathname.endsWith('/links') ? 'links' : 'files';
  state.path = new URLSearchParams(window.location.search).get('path') || '.';
  clearMessages();
  setView(view);
  try {
    await loadView();
  } catch (err) {
    showError(err);
  }
}

async function switchView(view) {
  clearMessages();
  setView(view);
  pushAddress();
  try {
    await loadView();
  } catch (err) {
    showError(err);
  }
}

// ---- listing --------------------------------------------------------------

function cacheFolders(path, entries) {
  if (!tree.cache.has(path) && tree.cache.size >= TREE_CACHE) tree.cache.clear();
  tree.cache.set(
    path,
    entries.filter((e) => e.directory),
  );
}

// Lists the folder shown; an answer that comes after a newer load began is
// dropped (false).
async function listFolder(path) {
  const epoch = ++state.epoch;
  const hidden = $('hidden-toggle').checked;
  const listing = await request('GET', listPath(path, hidden));
  if (epoch !== state.epoch) return false;
  state.entries = listing.entries || [];
  state.selected.clear();
  cacheFolders(path, state.entries);
  if (path !== '.') {
    for (let p = parent(path); ; p = parent(p)) {
      tree.expanded.add(p);
      if (!tree.cache.has(p)) {
        try {
          const l = await request('GET', listPath(p, hidden));
          cacheFolders(p, l.entries || []);
        } catch (err) {
          if (err.status === 401) throw err;
        }
      }
      if (p === '.') break;
    }
  }
  if (epoch !== state.epoch) return false;
  renderTable();
  if (!tree.cache.has('.')) {
    try {
      const l = await request('GET', listPath('.', hidden));
      cacheFolders('.', l.entries || []);
    } catch (err) {
      if (err.status === 401) throw err;
    }
  }
  renderTree();
  return true;
}

async function openFolder(path) {
  const previous = state.path;
  state.path = path;
  $('search').value = '';
  try {
    if (await listFolder(path)) pushAddress();
  } catch (err) {
    state.path = previous;
    showError(err);
  }
}

// ---- the table ------------------------------------------------------------

function collator() {
  return new Intl.Collator(locale(), { numeric: true, sensitivity: 'base' });
}

function shownEntries() {
  const q = $('search').value.trim().toLowerCase();
  const c = collator();
  const list = state.entries.filter((e) => !q || e.name.toLowerCase().includes(q));
  list.sort((a, b) => {
    if (a.directory !== b.directory) return a.directory ? -1 : 1;
    const order = c.compare(a.name, b.name);
    return state.ascending ? order : -order;
  });
  return list;
}

function entryByPath(path) {
  return state.entries.find((e) => e.path === path);
}

function selectedEntries() {
  return [...state.selected].map(entryByPath).filter(Boolean);
}

function renderBreadcrumbs() {
  const nav = $('breadcrumbs');
  nav.replaceChildren();
  nav.append(el('button', { type: 'button', class: 'crumb', text: m('Home'), onclick: () => openFolder('.') }));
  if (state.path === '.') return;
  const parts = state.path.split('/');
  parts.forEach((part, i) => {
    const to = parts.slice(0, i + 1).join('/');
    nav.append(el('span', { class: 'crumb-sep', textContent: '/' }));
    nav.append(el('button', { type: 'button', class: 'crumb', textContent: part, onclick: () => openFolder(to) }));
  });
}

function renderSelection() {
  const chosen = selectedEntries();
  const n = chosen.length;
  setText($('selection-text'), n ? m('{count} selected', { count: n }) : m('Select files to download or share'));
  $('preview-button').disabled = !(n === 1 && !chosen[0].directory);
  $('rename-button').disabled = n !== 1;
  $('download-button').disabled = n < 1;
  $('share-button').disabled = n < 1;
  const shown = shownEntries();
  const all = $('select-all');
  const every = shown.length > 0 && shown.every((e) => state.selected.has(e.path));
  all.checked = every;
  all.indeterminate = !every && state.selected.size > 0;
  for (const row of $('file-rows').children) {
    const on = state.selected.has(row.dataset.path);
    row.classList.toggle('selected', on);
    row.querySelector('input').checked = on;
  }
}

function renderTable() {
  renderBreadcrumbs();
  $('parent-button').disabled = state.path === '.';
  setText($('sort-mark'), state.ascending ? '↑' : '↓');
  const rows = $('file-rows');
  rows.replaceChildren();
  const shown = shownEntries();
  for (const e of shown) {
    const box = el('input', { type: 'checkbox', attrs: { 'aria-label': m('Select {name}', { name: e.name }) } });
    box.addEventListener('change', () => {
      if (box.checked) state.selected.add(e.path);
      else state.selected.delete(e.path);
      renderSelection();
    });
    const name = el('button', { type: 'button', class: 'name-button', title: e.name },
      el('span', { class: e.directory ? 'icon folder' : 'icon file', attrs: { 'aria-hidden': 'true' } }),
      el('span', { class: 'name-text', textContent: e.name }),
      e.directory ? chevron('folder-arrow') : null,
    );
    name.addEventListener('click', () => (e.directory ? openFolder(e.path) : openPreview(e)));
    const row = el('tr', {},
      el('td', { class: 'col-check' }, box),
      el('td', { class: 'col-name' }, name),
      el('td', { class: 'col-size', textContent: e.directory ? '—' : formatSize(e.size) }),
      el('td', { class: 'col-modified', textContent: formatTime(e.modified) }),
    );
    row.dataset.path = e.path;
    rows.append(row);
  }
  const empty = $('empty-state');
  empty.hidden = shown.length > 0;
  setText($('empty-title'), m(state.entries.length > 0 ? 'No matching files' : 'This folder is empty'));
  setText($('item-count'), counted(state.entries.length, '{count} item', '{count} items'));
  renderSelection();
}

// ---- the directory tree ---------------------------------------------------

function renderTreeVisibility() {
  $('tree-panel').hidden = !tree.visible;
  $('browser').classList.toggle('no-tree', !tree.visible);
  $('tree-toggle').setAttribute('aria-pressed', tree.visible ? 'true' : 'false');
}

async function expandFolder(path) {
  tree.expanded.add(path);
  if (tree.cache.has(path) || tree.loading.has(path)) {
    renderTree();
    return;
  }
  tree.loading.add(path);
  renderTree();
  try {
    const l = await request('GET', listPath(path, $('hidden-toggle').checked));
    cacheFolders(path, l.entries || []);
  } catch (err) {
    tree.expanded.delete(path);
    showError(err);
  } finally {
    tree.loading.delete(path);
    renderTree();
  }
}

function collapseFolder(path) {
  tree.expanded.delete(path);
  renderTree();
}

function treeNode(path, name, level) {
  const expanded = tree.expanded.has(path);
  const row = el('div', { class: 'tree-row' });
  row.classList.toggle('current', path === state.path);
  row.style.paddingLeft = `${12 * level + 4}px`;
  const toggle = el('button', {
    type: 'button',
    class: expanded ? 'tree-toggle expanded' : 'tree-toggle',
    tabIndex: -1,
    disabled: tree.loading.has(path),
    attrs: { 'aria-label': m(expanded ? 'Collapse folder: {name}' : 'Expand folder: {name}', { name }) },
  }, chevron());
  toggle.addEventListener('click', () => (expanded ? collapseFolder(path) : expandFolder(path)));
  const open = el('button', {
    type: 'button',
    class: 'tree-open',
    attrs: {
      'aria-label': m('Open folder: {name}', { name }),
      title: path === '.' ? m('Worker home directory') : path,
    },
  });
  if (path === '.') setText(open, m('Home'));
  else open.textContent = name;
  open.dataset.path = path;
  open.setAttribute('role', 'treeitem');
  open.setAttribute('aria-expanded', expanded ? 'true' : 'false');
  open.addEventListener('click', () => openFolder(path));
  row.append(toggle, open);
  const group = [row];
  if (expanded && tree.cache.has(path)) {
    const c = collator();
    const children = [...tree.cache.get(path)].sort((a, b) => c.compare(a.name, b.name));
    for (const child of children.slice(0, TREE_CHILDREN)) group.push(...treeNode(child.path, child.name, level + 1));
    if (children.length > TREE_CHILDREN) {
      const more = el('button', { type: 'button', class: 'tree-more', text: m('View more folders in the file list') });
      more.style.marginLeft = `${12 * (level + 1) + 4}px`;
      more.addEventListener('click', () => openFolder(path));
      group.push(more);
    }
  }
  return group;
}

function renderTree() {
  renderTreeVisibility();
  const box = $('tree');
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.path : null;
  box.replaceChildren(...treeNode('.', 'Home', 0));
  if (focused !== null && focused !== undefined) {
    const again = [...box.querySelectorAll('.tree-open')].find((b) => b.dataset.path === focused);
    if (again) again.focus();
  }
}

function onTreeKey(event) {
  const target = event.target.closest('.tree-open');
  if (!target) return;
  const path = target.dataset.path;
  const nodes = [...$('tree').querySelectorAll('.tree-open')];
  const at = nodes.indexOf(target);
  switch (event.key) {
    case 'ArrowRight':
      if (!tree.expanded.has(path)) expandFolder(path);
      break;
    case 'ArrowLeft':
      if (tree.expanded.has(path) && path !== '.') collapseFolder(path);
      else if (path !== '.') openFolder(parent(path));
      break;
    case 'ArrowDown':
      if (at + 1 < nodes.length) nodes[at + 1].focus();
      break;
    case 'ArrowUp':
      if (at > 0) nodes[at - 1].focus();
      break;
    default:
      return;
  }
  event.preventDefault();
}

// ---- the dialog -----------------------------------------------------------

let dialogClose = null;
let dialogGeneration = 0;

function closeDialog() {
  const modal = $('modal');
  if (modal.hidden) return;
  modal.hidden = true;
  $('modal-body').replaceChildren();
  $('modal-buttons').replaceChildren();
  $('modal-error').hidden = true;
  $('modal-form').classList.remove('wide');
  const close = dialogClose;
  dialogClose = null;
  if (close) close();
}

function dialogError(err) {
  const alert = $('modal-error');
  setText(alert, errorMessage(err));
  alert.hidden = false;
}

// One dialog at a time: a title (message or plain text), body nodes and
// buttons { label, primary, action }. An action that resolves closes the
// dialog unless it returns false; its errors stay inside the dialog.
function openDialog({ title, body = [], buttons = [], wide = false, onClose = null }) {
  closeDialog();
  const generation = ++dialogGeneration;
  setText($('modal-title'), title);
  $('modal-body').replaceChildren(...body);
  $('modal-error').hidden = true;
  $('modal-form').classList.toggle('wide', wide);
  const row = $('modal-buttons');
  row.replaceChildren();
  for (const b of buttons) {
    const button = el('button', { type: 'button', class: b.primary ? 'primary' : '', text: b.label });
    button.addEventListener('click', async () => {
      if (!b.action) {
        closeDialog();
        return;
      }
      button.disabled = true;
      try {
        const keep = await b.action();
        // An action may have opened the next dialog: that one stays.
        if (keep !== false && generation === dialogGeneration) closeDialog();
      } catch (err) {
        if (!isAbort(err)) dialogError(err);
      } finally {
        button.disabled = false;
      }
    });
    row.append(button);
  }
  dialogClose = onClose;
  $('modal').hidden = false;
  const first = $('modal-body').querySelector('input, select, textarea') || row.querySelector('.primary');
  if (first) first.focus();
}

// Confirm closes the dialog first; resolves true for Confirm.
function confirmDialog(titleKey, textKey) {
  return new Promise((resolve) => {
    openDialog({
      title: m(titleKey),
      body: [el('p', { text: m(textKey) })],
      buttons: [
        { label: m('Cancel') },
        {
          label: m('Confirm'),
          primary: true,
          action: () => {
            resolve(true);
            closeDialog();
          },
        },
      ],
      onClose: () => resolve(false),
    });
  });
}

function field(labelKey, input) {
  return el('label', { class: 'field' }, el('span', { text: m(labelKey) }), input);
}

function nameDialog({ title, label, value, submit, submitLabel }) {
  const input = el('input', { type: 'text', value, autocomplete: 'off', spellcheck: false });
  openDialog({
    title: m(title),
    body: [field(label, input)],
    buttons: [
      { label: m('Cancel') },
      {
        label: m(submitLabel),
        primary: true,
        action: async () => {
          const name = input.value;
          if (!validName(name)) throw m('Enter a valid name without path separators.');
          await submit(name);
        },
      },
    ],
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      $('modal-buttons').querySelector('.primary').click();
    }
  });
  input.select();
}

function newFolderDialog() {
  nameDialog({
    title: 'New folder',
    label: 'Folder name',
    value: '',
    submitLabel: 'Create',
    submit: async (name) => {
      await request('POST', '/v1/mkdir', { path: join(state.path, name) });
      closeDialog();
      await listFolder(state.path).catch(showError);
    },
  });
}

function renameDialog() {
  const [entry] = selectedEntries();
  if (!entry) return;
  nameDialog({
    title: 'Rename',
    label: 'Name',
    value: entry.name,
    submitLabel: 'Save',
    submit: async (name) => {
      await request('POST', '/v1/rename', { from: entry.path, to: join(parent(entry.path), name), version: entry.version });
      closeDialog();
      await listFolder(state.path).catch(showError);
    },
  });
}

// ---- downloads ------------------------------------------------------------

// A download is a navigation, which carries no header: the page asks for a
// short-lived URL of it first.
async function startDownload(href) {
  let granted;
  try {
    granted = (await request('POST', '/grant', { url: href })).url;
  } catch (err) {
    showError(err);
    return;
  }
  const a = el('a', { href: granted, download: '' });
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  showNotice(m("Download started. Check progress in your browser's downloads."));
}

function readHref(entry) {
  return `/home/api/v1/read?path=${enc(entry.path)}&version=${enc(entry.version)}`;
}

function downloadSelection() {
  const chosen = selectedEntries();
  if (chosen.length === 0) return;
  clearMessages();
  if (chosen.length === 1 && !chosen[0].directory) startDownload(readHref(chosen[0]));
  else startDownload(`/home/api/archive?${chosen.map((e) => `path=${enc(e.path)}`).join('&')}`);
}

// ---- copying --------------------------------------------------------------

async function copyText(value) {
  hideNotice();
  for (const old of document.querySelectorAll('.copy-fallback')) old.remove();
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch {
    // refused: the selection below
  }
  const area = el('textarea', { readOnly: true, value, rows: 3, attrs: { 'aria-label': m('Text to copy') } });
  const box = el('div', { class: 'copy-fallback' }, area);
  const host = $('modal').hidden ? $('notice-area') : $('modal-body');
  host.append(box);
  if (host === $('notice-area')) host.hidden = false;
  area.focus();
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  if (copied) {
    box.remove();
    if (host === $('notice-area')) host.hidden = true;
    return true;
  }
  box.append(el('p', { class: 'muted', text: m('Select the text above and press Ctrl+C or ⌘C to copy.') }));
  return false;
}

// ---- share links ----------------------------------------------------------

function codeDialog(titleKey, url, pin) {
  const link = url
    ? el('input', { type: 'text', readOnly: true, value: url, class: 'share-url' })
    : el('p', { class: 'muted', text: m('The sharing domain is not ready yet') });
  openDialog({
    title: m(titleKey),
    body: [
      el('p', { text: m('Send the link and 6-digit access code to the recipient. Save the code; it is only shown here.') }),
      link,
      el('div', { class: 'pin', textContent: pin }),
    ],
    buttons: [
      { label: m('Done') },
      {
        label: m('Copy link and code'),
        primary: true,
        action: async () => {
          if (!url) throw m('The sharing domain is not ready yet');
          if (await copyText(t('{url}\nAccess code: {pin}', { url, pin }))) showNotice(m('Link and access code copied'));
          return false;
        },
      },
    ],
  });
  // Focus leaves the caret at the link's end, scrolled to its path: the
  // host is what the reader checks first.
  if (url) {
    link.setSelectionRange(0, 0);
    link.scrollLeft = 0;
  }
}

function shareDialog() {
  const chosen = selectedEntries();
  if (chosen.length === 0) return;
  const name = el('input', {
    type: 'text',
    maxLength: 200,
    value: chosen.length === 1 ? baseName(chosen[0].path) : t('File sharing'),
  });
  const days = el('select', {});
  for (const d of [1, 7, 30]) days.append(el('option', { value: String(d), text: counted(d, '{count} day', '{count} days') }));
  days.value = '7';
  openDialog({
    title: m('Create share link'),
    body: [
      el('p', {
        text: counted(
          chosen.length,
          'Publish a snapshot of the selected item. Later changes to source files will not affect it. Hidden files and symlinks are excluded.',
          'Publish a snapshot of {count} selected items. Later changes to source files will not affect it. Hidden files and symlinks are excluded.',
        ),
      }),
      field('Share name', name),
      field('Expires after', days),
    ],
    buttons: [
      { label: m('Cancel') },
      {
        label: m('Create link'),
        primary: true,
        action: async () => {
          await request('POST', '/publish', {});
          const created = await request('POST', '/v1/shares', {
            paths: chosen.map((e) => e.path),
            name: name.value,
            days: Number(days.value),
          });
          closeDialog();
          codeDialog('Share link created', created.share && created.share.url, created.pin);
        },
      },
    ],
  });
}

async function loadShares() {
  const list = await request('GET', '/v1/shares');
  if (state.view !== 'links') return;
  const box = $('share-list');
  box.replaceChildren();
  if (!list.length) {
    box.append(el('p', { class: 'empty-state', text: m('No share links yet. Select Worker files, then choose Share link.') }));
    return;
  }
  const now = Date.now() / 1000;
  for (const s of list) {
    const active = !s.revoked && s.expires > now;
    const badge = el('span', {
      class: active ? 'badge active' : 'badge',
      text: m(s.revoked ? 'Revoked' : active ? 'Active' : 'Expired'),
    });
    const link = s.url
      ? el('code', { class: 'share-url', textContent: s.url })
      : el('span', { class: 'muted share-url', text: m('The sharing domain is not ready yet') });
    const actions = el('div', { class: 'actions' });
    if (active) {
      actions.append(
        el('button', {
          type: 'button',
          text: m('Copy link'),
          onclick: async () => {
            clearMessages();
            if (!s.url) {
              showError(m('The sharing domain is not ready yet'));
              return;
            }
            if (await copyText(s.url)) showNotice(m('Link copied. Send the access code separately.'));
          },
        }),
        el('button', {
          type: 'button',
          text: m('Reset access code'),
          onclick: async () => {
            if (!(await confirmDialog('Reset the access code?', 'The old code and existing access sessions will expire immediately.'))) return;
            try {
              const r = await request('POST', `/v1/shares/${enc(s.id)}/pin`, {});
              codeDialog('New access code', s.url, r.pin);
            } catch (err) {
              showError(err);
            }
          },
        }),
        el('button', {
          type: 'button',
          text: m('Revoke share'),
          onclick: async () => {
            if (!(await confirmDialog('Revoke this share?', 'This link will stop serving files. Downloaded copies are unaffected.'))) return;
            try {
              await request('POST', `/v1/shares/${enc(s.id)}/revoke`, {});
              await loadShares();
            } catch (err) {
              showError(err);
            }
          },
        }),
      );
    }
    actions.append(
      el('button', {
        type: 'button',
        class: 'danger',
        text: m('Delete copy'),
        onclick: async () => {
          if (!(await confirmDialog('Delete the shared copy?', 'The link will expire and its storage will be freed. Source files stay on your Worker.'))) return;
          try {
            await request('DELETE', `/v1/shares/${enc(s.id)}`);
            await loadShares();
          } catch (err) {
            showError(err);
          }
        },
      }),
    );
    const card = el('article', { class: 'share-card' },
      el('div', { class: 'share-head' }, el('h3', { textContent: s.name }), badge),
      el('p', {
        class: 'muted',
        text: m('{size} · Published {created} · Expires {expires}', {
          size: formatSize(s.bytes),
          created: formatTime(s.created),
          expires: formatTime(s.expires),
        }),
      }),
      link,
      actions,
    );
    card.dataset.id = s.id;
    box.append(card);
  }
}

// ---- preview --------------------------------------------------------------

const PASSIVE = new Set([
  'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'PRE', 'CODE', 'EM', 'STRONG', 'DEL', 'UL', 'OL', 'LI',
  'BLOCKQUOTE', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'HR', 'BR', 'A',
]);

function safeHref(href) {
  try {
    const u = new URL(href);
    return ['https:', 'http:', 'mailto:'].includes(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

// Copies `from`'s children into `to` as passive nodes: text as text, the
// allowed elements without attributes, links only to absolute web and mail
// addresses, images as their alt text; everything else dropped whole.
function copyPassive(from, to) {
  for (const node of from.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      to.append(document.createTextNode(node.data));
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const tag = node.tagName.toUpperCase();
    if (tag === 'IMG') {
      const alt = node.getAttribute('alt');
      to.append(el('span', { text: alt ? m('[Image: {alt}]', { alt }) : m('[Image]') }));
      continue;
    }
    if (tag === 'INPUT') {
      if ((node.getAttribute('type') || '').toLowerCase() === 'checkbox') {
        to.append(document.createTextNode(node.hasAttribute('checked') ? '☑ ' : '☐ '));
      }
      continue;
    }
    if (!PASSIVE.has(tag)) continue;
    let copy;
    if (tag === 'A') {
      const href = safeHref(node.getAttribute('href') || '');
      if (href) {
        copy = document.createElement('a');
        copy.href = href;
        copy.target = '_blank';
        copy.rel = 'noopener noreferrer';
        copy.referrerPolicy = 'no-referrer';
      } else {
        copy = document.createElement('span');
      }
    } else {
      copy = document.createElement(tag.toLowerCase());
      if (tag === 'OL') {
        const start = node.getAttribute('start');
        if (start && /^[0-9]{1,9}$/.test(start)) copy.setAttribute('start', start);
      }
    }
    copyPassive(node, copy);
    to.append(copy);
  }
}

export function passiveDocument(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  const out = el('div', { class: 'markdown' });
  copyPassive(template.content, out);
  return out;
}

function openPreview(entry) {
  const controller = new AbortController();
  let imageURL = null;
  const panel = el('div', { class: 'preview-panel' }, el('p', { class: 'muted', text: m('Loading preview…') }));
  openDialog({
    title: entry.name,
    wide: true,
    body: [el('p', { class: 'muted', text: m('{size} · Read-only preview', { size: formatSize(entry.size) }) }), panel],
    buttons: [
      { label: m('Close') },
      {
        label: m('Download file'),
        primary: true,
        action: () => {
          startDownload(readHref(entry));
          return false;
        },
      },
    ],
    onClose: () => {
      controller.abort();
      if (imageURL) URL.revokeObjectURL(imageURL);
    },
  });
  (async () => {
    const res = await fetch(`/home/api/preview?path=${enc(entry.path)}&version=${enc(entry.version)}`, {
      credentials: 'same-origin',
      headers: { 'X-Zanthera-CSRF': state.csrf },
      signal: controller.signal,
    });
    if (!res.ok) throw await failure(res);
    const type = res.headers.get('Content-Type') || '';
    if (type.startsWith('image/')) {
      const blob = await res.blob();
      if (controller.signal.aborted) return;
      imageURL = URL.createObjectURL(blob);
      panel.replaceChildren(el('img', { class: 'preview-image', src: imageURL, alt: entry.name }));
      return;
    }
    const body = await res.json();
    if (controller.signal.aborted) return;
    const parts = [];
    if (body.truncated) parts.push(el('p', { class: 'notice-area', text: m('Showing the first 256 KiB. Download to view the complete file.') }));
    const source = el('pre', { class: 'preview-text', textContent: body.text || '' });
    if (typeof body.html === 'string') {
      const rendered = passiveDocument(body.html);
      source.hidden = true;
      const tabPreview = el('button', { type: 'button', class: 'tab active', text: m('Preview') });
      const tabSource = el('button', { type: 'button', class: 'tab', text: m('View source') });
      const pick = (showRendered) => {
        rendered.hidden = !showRendered;
        source.hidden = showRendered;
        tabPreview.classList.toggle('active', showRendered);
        tabSource.classList.toggle('active', !showRendered);
      };
      tabPreview.addEventListener('click', () => pick(true));
      tabSource.addEventListener('click', () => pick(false));
      parts.push(el('div', { class: 'tabs', attrs: { role: 'tablist' } }, tabPreview, tabSource), rendered, source);
    } else {
      parts.push(source);
    }
    panel.replaceChildren(...parts);
  })().catch((err) => {
    if (isAbort(err) || controller.signal.aborted) return;
    panel.replaceChildren(el('p', { class: 'alert', text: errorMessage(err) }));
  });
}

// ---- uploads --------------------------------------------------------------

function readResume() {
  try {
    const v = JSON.parse(window.localStorage.getItem(RESUME_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function writeResume(records) {
  try {
    window.localStorage.setItem(RESUME_KEY, JSON.stringify(records));
  } catch {
    // storage refused: this upload resumes only while the page stays
  }
}

function saveResume(job) {
  const records = readResume();
  records[job.key] = { id: job.id, path: job.target, hash: job.hash, at: Date.now() };
  const now = Date.now();
  let kept = Object.entries(records).filter(([, r]) => r && now - Number(r.at) <= RESUME_AGE);
  if (kept.length > RESUME_MAX) kept = kept.slice(kept.length - RESUME_MAX);
  writeResume(Object.fromEntries(kept));
}

function removeResume(key) {
  const records = readResume();
  if (!(key in records)) return;
  delete records[key];
  writeResume(records);
}

function jobKey(dest, relative, file) {
  return JSON.stringify([dest, relative, file.size, file.lastModified]);
}

// Queues files ({ file, relative }) and folders ({ directory, relative }).
async function queueItems(items) {
  if (items.length === 0) return;
  if (items.length > MAX_ITEMS) throw m('Upload up to 10,000 items at a time');
  const policy = $('conflict-policy').value;
  const dest = state.path;
  if (policy === 'replace') {
    if (!(await confirmDialog('Replace files with the same name?', 'Files with the same name will be replaced after verification.'))) return;
  }
  for (const item of items) {
    const relative = item.relative || (item.file && item.file.webkitRelativePath) || item.file.name;
    const target = join(dest, relative);
    if (item.directory) {
      await ensureFolder(target);
      continue;
    }
    if (item.file.size > MAX_FILE) throw m('{name} exceeds 2 GiB', { name: relative });
    const key = jobKey(dest, relative, item.file);
    if (state.jobs.some((j) => j.key === key && !FINISHED.has(j.status))) continue;
    state.jobs.push({
      key,
      file: item.file,
      relative,
      target,
      policy,
      status: 'Queued',
      message: '',
      offset: 0,
      hash: '',
      id: '',
      controller: null,
    });
  }
  const finished = state.jobs.filter((j) => FINISHED.has(j.status));
  if (finished.length > 0) {
    const last = new Set(state.jobs.slice(-KEEP_FINISHED));
    state.jobs = state.jobs.filter((j) => !FINISHED.has(j.status) || last.has(j));
  }
  renderUploads();
  runQueue();
}

async function ensureFolder(path, signal) {
  if (path === '.') return;
  try {
    await request('GET', listPath(path, true), undefined, { signal });
  } catch (err) {
    if (err.status !== 404) throw err;
    await ensureFolder(parent(path), signal);
    await request('POST', '/v1/mkdir', { path }, { signal });
  }
}

async function runQueue() {
  if (state.active) return;
  state.active = true;
  try {
    for (;;) {
      const job = state.jobs.find((j) => j.status === 'Queued');
      if (!job) break;
      try {
        await runJob(job);
      } catch (err) {
        if (job.status !== 'Paused' && job.status !== 'Cancelled') {
          job.status = 'Failed';
          job.message = errorMessage(err);
        }
      }
      renderUploads();
      if (job.status === 'Done' && state.view === 'files' && !$('app-screen').hidden) {
        listFolder(state.path).catch(showError);
      }
    }
  } finally {
    state.active = false;
  }
}

async function runJob(job) {
  const controller = new AbortController();
  job.controller = controller;
  try {
    await uploadSteps(job, controller.signal);
  } catch (err) {
    if (controller.signal.aborted) return; // a pause or cancel: not an error
    throw err;
  }
}

function stopped(signal) {
  if (signal.aborted) throw new DOMException('stopped', 'AbortError');
}

// The name beside `name` that the listing lacks: "a.txt" → "a (2).txt".
export function keepName(name, taken) {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// Creates the server's upload after the conflict rule; false when skipped.
async function createUpload(job, signal) {
  const dir = parent(job.target);
  const listing = await request('GET', listPath(dir, true), undefined, { signal });
  stopped(signal);
  const entries = listing.entries || [];
  const name = baseName(job.target);
  const existing = entries.find((e) => e.name === name);
  let version = '';
  if (existing) {
    if (job.policy === 'skip') {
      job.status = 'Skipped';
      job.message = '';
      return false;
    }
    if (job.policy === 'replace') {
      if (existing.directory) throw m('Cannot replace a folder with a file');
      version = existing.version;
    } else {
      job.target = join(dir, keepName(name, new Set(entries.map((e) => e.name))));
    }
  }
  let up;
  try {
    up = await request('POST', '/v1/uploads', { path: job.target, size: job.file.size, version, sha256: job.hash }, { signal });
  } catch (err) {
    // Full: show what holds the space, with its cancel buttons.
    if (err.status === 400) loadUnfinished().catch(() => {});
    throw err;
  }
  job.id = up.id;
  saveResume(job);
  return true;
}

async function uploadSteps(job, signal) {
  const file = job.file;
  if (!job.hash) {
    job.status = 'Checking file';
    job.message = m('Calculating checksum');
    renderUploads();
    const h = new SHA256();
    for (let at = 0; at < file.size; at += CHUNK) {
      const bytes = await file.slice(at, at + CHUNK).arrayBuffer();
      stopped(signal);
      h.update(new Uint8Array(bytes));
    }
    stopped(signal);
    job.hash = h.hex();
  }
  if (!job.id) {
    const record = readResume()[job.key];
    if (record && record.hash === job.hash && record.id) {
      try {
        const up = await request('GET', `/v1/uploads/${enc(record.id)}`, undefined, { signal });
        if (up.sha256 === job.hash && up.size === file.size && up.path === record.path) {
          job.id = up.id;
          job.target = up.path;
          job.offset = up.offset;
          if (up.committed) {
            job.status = 'Done';
            job.message = '';
            removeResume(job.key);
            return;
          }
        }
      } catch (err) {
        if (err.status !== 404) throw err;
      }
    }
  }
  stopped(signal);
  await ensureFolder(parent(job.target), signal);
  stopped(signal);
  let up;
  for (;;) {
    if (!job.id && !(await createUpload(job, signal))) return;
    stopped(signal);
    try {
      up = await request('GET', `/v1/uploads/${enc(job.id)}`, undefined, { signal });
      break;
    } catch (err) {
      // The server no longer holds this upload (purged or cancelled
      // elsewhere): give way to a new one rather than failing for good.
      if (err.status !== 404) throw err;
      job.id = '';
      job.offset = 0;
      removeResume(job.key);
    }
  }
  job.offset = up.offset;
  while (job.offset < file.size) {
    job.status = 'Uploading';
    job.message = '';
    renderUploads();
    const res = await fetch(`/home/api/v1/uploads/${enc(job.id)}`, {
      method: 'PATCH',
      credentials: 'same-origin',
      headers: {
        'X-Zanthera-CSRF': state.csrf,
        'Upload-Offset': String(job.offset),
        'Content-Type': 'application/octet-stream',
      },
      body: file.slice(job.offset, Math.min(job.offset + CHUNK, file.size)),
      signal,
    });
    if (!res.ok) throw await failure(res);
    const body = await res.json();
    stopped(signal);
    job.offset = body.offset;
    saveResume(job);
  }
  job.status = 'Verifying and saving';
  job.message = '';
  renderUploads();
  await request('POST', `/v1/uploads/${enc(job.id)}/commit`, {}, { signal });
  job.status = 'Done';
  job.message = '';
  job.offset = file.size;
  removeResume(job.key);
}

function pauseJob(job) {
  if (FINISHED.has(job.status) || job.status === 'Failed') return;
  job.status = 'Paused';
  job.message = '';
  if (job.controller) job.controller.abort();
  renderUploads();
}

function resumeJob(job) {
  job.status = 'Queued';
  job.message = '';
  renderUploads();
  runQueue();
}

async function cancelJob(job) {
  job.status = 'Cancelled';
  job.message = '';
  if (job.controller) job.controller.abort();
  renderUploads();
  removeResume(job.key);
  if (job.id) {
    try {
      await request('DELETE', `/v1/uploads/${enc(job.id)}`);
    } catch (err) {
      showError(err);
    }
  }
}

function renderUploads() {
  const panel = $('uploads-panel');
  panel.hidden = state.jobs.length === 0;
  $('upload-count').textContent = `(${state.jobs.length})`;
  const rows = $('upload-rows');
  rows.replaceChildren();
  for (const job of state.jobs) {
    const size = job.file.size;
    const bar = el('progress', { max: size || 1, value: job.status === 'Done' ? size || 1 : job.offset });
    const controls = el('div', { class: 'actions' });
    if (!FINISHED.has(job.status)) {
      if (job.status !== 'Paused' && job.status !== 'Failed') {
        controls.append(el('button', { type: 'button', text: m('Pause'), onclick: () => pauseJob(job) }));
      } else {
        controls.append(el('button', { type: 'button', text: m('Resume'), onclick: () => resumeJob(job) }));
      }
      controls.append(el('button', { type: 'button', text: m('Cancel'), onclick: () => cancelJob(job) }));
    }
    const row = el('div', { class: `upload-row status-${job.status.toLowerCase().replace(/ /g, '-')}` },
      el('div', { class: 'upload-main' },
        el('div', { class: 'upload-name', textContent: job.relative }),
        el('div', { class: 'upload-line muted' },
          el('span', { class: 'upload-status', text: job.message || m(job.status) }),
          el('span', { textContent: ` · ${formatSize(job.offset)} / ${formatSize(size)}` }),
        ),
        bar,
      ),
      controls,
    );
    row.dataset.key = job.key;
    rows.append(row);
  }
}

function pickedFiles(input) {
  const items = [...input.files].map((file) => ({ file, relative: file.webkitRelativePath || file.name }));
  input.value = '';
  return items;
}

// ---- dropping -------------------------------------------------------------

function entryFile(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

function readBatch(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

async function walkEntry(entry, path, out) {
  if (out.length >= MAX_ITEMS) throw m('Upload up to 10,000 items at a time');
  if (entry.isFile) {
    out.push({ file: await entryFile(entry), relative: path });
    return;
  }
  if (!entry.isDirectory) return;
  out.push({ directory: true, relative: path });
  const reader = entry.createReader();
  for (;;) {
    const batch = await readBatch(reader);
    if (batch.length === 0) break;
    for (const child of batch) await walkEntry(child, `${path}/${child.name}`, out);
  }
}

function bindDrop() {
  const zone = $('drop-zone');
  let depth = 0;
  const overlay = (on) => {
    $('drop-overlay').hidden = !on;
  };
  zone.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth += 1;
    overlay(true);
  });
  zone.addEventListener('dragover', (e) => e.preventDefault());
  zone.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay(false);
  });
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    overlay(false);
    // The entries must be taken before the event ends.
    const taken = [];
    for (const item of e.dataTransfer ? [...e.dataTransfer.items] : []) {
      if (item.kind !== 'file') continue;
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      taken.push(entry ? { entry } : { file: item.getAsFile() });
    }
    (async () => {
      const items = [];
      for (const t0 of taken) {
        if (t0.entry) await walkEntry(t0.entry, t0.entry.name, items);
        else if (t0.file) {
          if (items.length >= MAX_ITEMS) throw m('Upload up to 10,000 items at a time');
          items.push({ file: t0.file, relative: t0.file.name });
        }
      }
      await queueItems(items);
    })().catch(showError);
  });
}

// ---- sign-out and the rest ------------------------------------------------

async function signOut() {
  if (!(await confirmDialog('Sign out?', 'Uploads on this page will pause.'))) return;
  for (const job of state.jobs) pauseJob(job);
  try {
    await request('POST', '/logout', {});
  } catch (err) {
    if (err.status !== 401) {
      showError(err);
      return;
    }
  }
  keepSession('');
  showLogin(null);
}

function onLanguageChange() {
  if ($('app-screen').hidden) return;
  renderTable();
  renderTree();
  renderUploads();
  renderUnfinished();
  if (state.view === 'links') loadShares().catch(showError);
}

function bindPage() {
  for (const link of document.querySelectorAll('.nav-link')) {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      switchView(link.dataset.view);
    });
  }
  window.addEventListener('popstate', () => {
    if (!$('app-screen').hidden) openFromAddress();
  });
  $('refresh').addEventListener('click', () => {
    clearMessages();
    loadView().catch(showError);
  });
  $('sign-out').addEventListener('click', () => signOut());
  $('tree-toggle').addEventListener('click', () => {
    tree.visible = !tree.visible;
    renderTree();
  });
  window.matchMedia('(min-width: 900px)').addEventListener('change', (e) => {
    tree.visible = e.matches;
    renderTree();
  });
  $('tree').addEventListener('keydown', onTreeKey);
  $('parent-button').addEventListener('click', () => {
    if (state.path !== '.') openFolder(parent(state.path));
  });
  $('hidden-toggle').addEventListener('change', () => {
    tree.cache.clear();
    listFolder(state.path).catch(showError);
  });
  $('search').addEventListener('input', () => renderTable());
  $('sort-name').addEventListener('click', () => {
    state.ascending = !state.ascending;
    renderTable();
  });
  $('select-all').addEventListener('change', () => {
    const shown = shownEntries();
    const every = shown.length > 0 && shown.every((e) => state.selected.has(e.path));
    for (const e of shown) {
      if (every) state.selected.delete(e.path);
      else state.selected.add(e.path);
    }
    renderSelection();
  });
  $('preview-button').addEventListener('click', () => {
    const [entry] = selectedEntries();
    if (entry && !entry.directory) openPreview(entry);
  });
  $('rename-button').addEventListener('click', renameDialog);
  $('download-button').addEventListener('click', downloadSelection);
  $('share-button').addEventListener('click', shareDialog);
  $('new-folder').addEventListener('click', newFolderDialog);
  $('upload-files').addEventListener('click', () => $('file-input').click());
  $('upload-folder').addEventListener('click', () => $('folder-input').click());
  for (const id of ['file-input', 'folder-input']) {
    $(id).addEventListener('change', () => queueItems(pickedFiles($(id))).catch(showError));
  }
  $('modal-form').addEventListener('submit', (e) => e.preventDefault());
  $('modal').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeDialog();
  });
  bindDrop();
  window.addEventListener('beforeunload', (e) => {
    if (state.jobs.some((j) => ACTIVE.has(j.status))) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

async function start() {
  let dictionary = {};
  try {
    const res = await fetch('/home/zh-CN.json', { credentials: 'same-origin' });
    if (res.ok) dictionary = await res.json();
  } catch {
    // English only
  }
  initLanguage(dictionary, onLanguageChange);
  bindPage();
  const ticket = new URLSearchParams(startFragment.replace(/^#/, '')).get('login');
  if (ticket === null) state.csrf = keptSession();
  try {
    const reply =
      ticket !== null
        ? await request('POST', '/login', { ticket }, { own401: true })
        : await request('GET', '/session', undefined, { own401: true });
    keepSession(reply.csrf);
  } catch (err) {
    if (err.status === 401) keepSession('');
    // A spent or expired link: the server only says the ticket is refused.
    if (ticket !== null && err.status === 403) {
      showLogin(m('This login link has expired or was already used. Run za home login in your Worker terminal to get a new one.'));
      return;
    }
    showLogin(err.status === 401 ? null : errorMessage(err));
    return;
  }
  showApp();
  renderTree();
  await openFromAddress();
}

start();
