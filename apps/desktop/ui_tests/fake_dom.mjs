// A small document for the page's modules under node: elements, text
// nodes, attributes, events and simple selectors. It has no parser: markup
// can never become elements here, and setting innerHTML throws.

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i >= 0) this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(v) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    if (String(v) !== "") this.appendChild(new Text(this.ownerDocument, String(v)));
  }
}

class Text extends Node {
  constructor(doc, data) {
    super(doc);
    this.data = data;
    this.nodeType = 3;
  }
  get textContent() {
    return this.data;
  }
  set textContent(v) {
    this.data = String(v);
  }
}

class EventTarget_ {
  listeners(type) {
    this._l = this._l || new Map();
    if (!this._l.has(type)) this._l.set(type, []);
    return this._l.get(type);
  }
  addEventListener(type, fn) {
    this.listeners(type).push(fn);
  }
  removeEventListener(type, fn) {
    const l = this.listeners(type);
    const i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  }
  dispatchEvent(event) {
    event.target = event.target || this;
    let node = this;
    while (node) {
      for (const fn of [...(node._l && node._l.get(event.type) ? node._l.get(event.type) : [])]) fn(event);
      if (!event.bubbles) break;
      node = node.parentNode || (node === node.ownerDocument?.documentElement ? node.ownerDocument : null);
    }
    return true;
  }
}
Object.assign(Node.prototype, {
  addEventListener: EventTarget_.prototype.addEventListener,
  removeEventListener: EventTarget_.prototype.removeEventListener,
  dispatchEvent: EventTarget_.prototype.dispatchEvent,
  listeners: EventTarget_.prototype.listeners,
});

class Collection {
  constructor(items) {
    items.forEach((item, i) => (this[i] = item));
    this.length = items.length;
  }
  item(i) {
    return this[i] ?? null;
  }
  *[Symbol.iterator]() {
    for (let i = 0; i < this.length; i++) yield this[i];
  }
}

class Element extends Node {
  constructor(doc, tag) {
    super(doc);
    this.tagName = tag.toUpperCase();
    this.nodeType = 1;
    this.attributes = new Map();
    this.disabled = false;
    this.value = "";
    this.style = {};
    doc.created.push(this);
  }
  // Like a browser's HTMLCollection: indexable and iterable, without the
  // array methods a page must not count on.
  get children() {
    return new Collection(this.childNodes.filter((c) => c.nodeType === 1));
  }
  set innerHTML(_) {
    throw new Error("innerHTML is not allowed");
  }
  insertAdjacentHTML() {
    throw new Error("insertAdjacentHTML is not allowed");
  }
  setAttribute(n, v) {
    this.attributes.set(n, String(v));
  }
  getAttribute(n) {
    return this.attributes.has(n) ? this.attributes.get(n) : null;
  }
  hasAttribute(n) {
    return this.attributes.has(n);
  }
  removeAttribute(n) {
    this.attributes.delete(n);
  }
  get className() {
    return this.getAttribute("class") || "";
  }
  get classList() {
    const el = this;
    const list = () => el.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c) => list().includes(c),
      add: (c) => el.setAttribute("class", [...new Set([...list(), c])].join(" ")),
      remove: (c) => el.setAttribute("class", list().filter((x) => x !== c).join(" ")),
    };
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  select() {}
  click() {
    if (this.disabled) return;
    this.dispatchEvent({ type: "click", bubbles: true, target: this });
  }
  matches(sel) {
    return sel.split(",").some((s) => matchChain(this, s.trim().split(/\s+/)));
  }
  querySelectorAll(sel) {
    const out = [];
    const walk = (n) => {
      for (const c of n.children) {
        if (c.matches(sel)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(sel) {
    return this.querySelectorAll(sel)[0] || null;
  }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument;
  }
}

// "a b c": the element matches c and has ancestors matching b, then a.
function matchChain(el, parts) {
  if (!matchCompound(el, parts[parts.length - 1])) return false;
  let rest = parts.slice(0, -1);
  let node = el.parentNode;
  while (rest.length && node && node.nodeType === 1) {
    if (matchCompound(node, rest[rest.length - 1])) rest = rest.slice(0, -1);
    node = node.parentNode;
  }
  return rest.length === 0;
}

function matchCompound(el, sel) {
  const re = /([a-zA-Z][a-zA-Z0-9-]*)|\.([\w-]+)|#([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/g;
  let m;
  let used = 0;
  while ((m = re.exec(sel))) {
    used += m[0].length;
    if (m[1] && el.tagName !== m[1].toUpperCase()) return false;
    if (m[2] && !el.classList.contains(m[2])) return false;
    if (m[3] && el.getAttribute("id") !== m[3]) return false;
    if (m[4] && (m[5] === undefined ? !el.hasAttribute(m[4]) : el.getAttribute(m[4]) !== m[5])) return false;
  }
  return used === sel.length;
}

export class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.created = [];
    this.hidden = false;
    this.activeElement = null;
    this.documentElement = new Element(this, "html");
    this.appendChild(this.documentElement);
    this.head = new Element(this, "head");
    this.body = new Element(this, "body");
    this.documentElement.appendChild(this.head);
    this.documentElement.appendChild(this.body);
    this.created = [];
  }
  get children() {
    return [this.documentElement];
  }
  createElement(tag) {
    return new Element(this, tag);
  }
  createTextNode(text) {
    return new Text(this, String(text));
  }
  getElementById(id) {
    return this.documentElement.querySelector("#" + id);
  }
  querySelectorAll(sel) {
    return this.documentElement.querySelectorAll(sel);
  }
  querySelector(sel) {
    return this.documentElement.querySelector(sel);
  }
  execCommand() {
    return false;
  }
}
