// The Worker actions shared by the Home card and the Worker view (open a
// terminal, set up SSH, open Worker Home), and the Worker view itself with
// its AI starter prompt.
import { errorText, jsonRun, textRun } from "./cli.js";
import { invoke } from "./ipc.js";
import { getLocale, t } from "./i18n.js";
import { clear, copyText, h } from "./dom.js";
import { displayState, workerReady } from "./home_state.js";
import { WORKER_GUIDE_URL, WORKER_SKILL_URL } from "./build_settings.js";

const GETTING_READY = ["provisioning", "registering", "rebuilding"];
export const ANY_TERMINAL = "You can connect from any terminal: ssh zanthera";

// The message that stands in for opening the terminal, or "" to go ahead.
export function readinessMessage(s) {
  if (!s) return t("Connect first — your Worker is only reachable over the private network.");
  const display = displayState(s);
  if (display === "captive") return t("Sign in to this Wi-Fi before opening your Worker terminal.");
  if (display === "reconnecting" || display === "recovering") return t("Restoring your private network — try again once connected.");
  if (display !== "connected") return t("Connect first — your Worker is only reachable over the private network.");
  const w = Array.isArray(s.workers) ? s.workers[0] : null;
  if (w && !workerReady(w)) {
    if (GETTING_READY.includes(w.state)) return t("Your Worker is {state} — the terminal will work once it's ready.", { state: t(String(w.state)) });
    return t("Your Worker is offline — run Diagnostics.");
  }
  return "";
}

// The starter prompt in the interface language.
export function starterPrompt(locale = getLocale()) {
  if (locale === "zh-CN") {
    return "请阅读 " + WORKER_SKILL_URL + " 中的最新引导，帮助我使用 Zanthera。场景和工作方式在 " + WORKER_GUIDE_URL + "；请沿用我已说明的目标，否则按最新引导提供几个具体选择。";
  }
  return (
    "Read the current guide at " +
    WORKER_SKILL_URL +
    " and help me use Zanthera. Scenarios and work modes are at " +
    WORKER_GUIDE_URL +
    "; use the goal I have already given, or offer concrete choices from the current guide."
  );
}

const IDLE = { kind: "idle", pending: false, message: "", error: false };

// One record for every view: at most one action runs; starting one while
// another runs returns the running one.
export class WorkerActions {
  constructor(app) {
    this.app = app;
    this.state = { ...IDLE };
    this.running = null;
    this.subscribers = new Set();
  }
  subscribe(fn) {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }
  set(next) {
    this.state = { ...IDLE, ...next };
    for (const fn of this.subscribers) {
      try {
        fn(this.state);
      } catch {
        // A subscriber's fault is its own.
      }
    }
  }
  run(kind, message, body, failure) {
    if (this.running) return this.running;
    this.set({ kind, pending: true, message: t(message) });
    this.running = (async () => {
      try {
        const text = await body();
        this.set({ message: text || "" });
      } catch (err) {
        this.set({ message: failure(err), error: true });
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }

  // `status` is the freshest status record the caller has.
  openTerminal(status) {
    if (this.running) return this.running;
    const ready = readinessMessage(status === undefined ? this.app.home.status : status);
    if (ready) {
      this.set({ message: ready });
      return Promise.resolve();
    }
    return this.run(
      "opening-terminal",
      "Opening the terminal…",
      async () => {
        const env = await jsonRun(["ssh"]);
        if (!(env && env.data && env.data.configured === true)) return t("Set up SSH first, then open the terminal.");
        await invoke("open_worker_terminal", {});
        return "";
      },
      (err) => errorText(err) + " — " + t(ANY_TERMINAL),
    );
  }

  setUpSsh() {
    return this.run(
      "setting-up-ssh",
      "Setting up…",
      async () => {
        const out = String(await textRun(["ssh", "setup"])).trim();
        return out ? out.split("\n")[0].trim() : t("SSH is set up.");
      },
      (err) => errorText(err),
    );
  }

  openHome() {
    return this.run(
      "opening-home",
      "Opening Worker Home…",
      async () => {
        await textRun(["worker", "home", "--open", "--json"]);
        return "";
      },
      (err) => errorText(err),
    );
  }

  dismiss() {
    if (this.state.pending) return;
    this.set({});
  }

  // The message under the buttons: a result line or a dismissible error.
  messageNode() {
    const s = this.state;
    if (!s.message) return null;
    const box = h("div", { class: s.error ? "error worker-message" : "worker-message", attrs: s.error ? { role: "alert" } : {} });
    box.appendChild(h("p", { class: s.error ? "error-text" : "caption", text: s.message }));
    if (!s.pending) box.appendChild(h("button", { class: "error-close", text: "×", attrs: { type: "button", "aria-label": t("Close") }, on: { click: () => this.dismiss() } }));
    return box;
  }
}

// The AI block: prompt (hidden until a copy or the browser fails), copy,
// guide link and caption.
export function aiBlock() {
  const prompt = starterPrompt();
  const field = h("textarea", { class: "input mono ai-prompt", attrs: { rows: "5", readonly: "", hidden: "", "aria-label": t("AI starter prompt") } });
  field.value = prompt;
  const note = h("p", { class: "caption ai-note" });
  const reveal = (text) => {
    field.removeAttribute("hidden");
    note.textContent = text;
  };
  const copy = h("button", { class: "btn", text: t("Copy AI prompt"), attrs: { type: "button" } });
  copy.addEventListener("click", async () => {
    try {
      await copyText(prompt);
      note.textContent = t("Copied — paste into your AI and describe your task.");
    } catch {
      reveal(t("Couldn't copy. Select the starter text and copy it manually."));
      field.select();
    }
  });
  const guide = h("a", { class: "link", text: t("Explore Worker uses"), attrs: { href: WORKER_GUIDE_URL } });
  guide.addEventListener("click", async (e) => {
    if (e && e.preventDefault) e.preventDefault();
    try {
      await invoke("open_worker_guide", {});
    } catch {
      reveal(t("Couldn't open the browser. Copy the guide address from the prompt below."));
    }
  });
  return h(
    "section",
    { class: "ai-block" },
    h("div", { class: "row" }, copy, guide),
    note,
    field,
    h("p", { class: "caption", text: t("Choose a task and see how to work with your AI.") }),
  );
}

export async function workerView(body, ctx) {
  const env = await jsonRun(["status"]);
  const s = (env && env.data) || {};
  const actions = ctx.app.worker;
  clear(body);
  const w = Array.isArray(s.workers) ? s.workers[0] : null;
  if (!w) {
    body.appendChild(
      h("p", {
        class: "empty",
        text: s.workers_unavailable ? t("Can't check your Worker right now — the service didn't respond. Try again in a moment.") : t("No worker yet — it appears here once your workspace is provisioned."),
      }),
    );
    body.appendChild(aiBlock());
    return;
  }
  const online = workerReady(w);
  body.appendChild(
    h(
      "div",
      { class: "worker-state-row" },
      h("span", { class: online ? "hex online" : "hex", text: online ? "⬢" : "⬡", attrs: { "aria-hidden": "true" } }),
      h("span", { class: "worker-status", text: online ? t("Online") : t(String(w.state || "")) }),
      h("span", { class: "caption", text: t("managed for you") }),
    ),
  );
  body.appendChild(h("div", { class: "worker-ip-row" }, h("span", { class: "control-label", text: t("Private IP") }), h("span", { class: "mono", text: String(w.overlay_ip || "") })));
  // The freshest status: Home's poll when it has one, else this read.
  const current = () => ctx.app.home.status || s;
  const open = () => actions.openTerminal(current());
  const terminal = h("button", { class: "btn primary", attrs: { type: "button" }, on: { click: open } });
  const ssh = h("button", { class: "btn", attrs: { type: "button" }, on: { click: () => actions.setUpSsh() } });
  const slot = h("div", { class: "worker-message-slot" });
  const draw = () => {
    const st = actions.state;
    terminal.textContent = st.kind === "opening-terminal" ? t("Opening…") : t("Open Terminal");
    ssh.textContent = st.kind === "setting-up-ssh" ? t("Setting up…") : t("Set up SSH");
    clear(slot);
    const m = actions.messageNode();
    if (m) slot.appendChild(m);
  };
  draw();
  ctx.onLeave(actions.subscribe(draw));
  body.appendChild(h("div", { class: "worker-actions" }, terminal, ssh));
  body.appendChild(slot);
  const list = h("ul", { class: "worker-tools" });
  for (const name of ["Services", "Scheduled tasks", "Secrets"]) {
    list.appendChild(
      h("li", {}, h("button", { class: "worker-tool", attrs: { type: "button" }, on: { click: open } }, h("span", { text: t(name) }), h("span", { class: "caption", text: t("via terminal ›") }))),
    );
  }
  body.appendChild(list);
  body.appendChild(h("p", { class: "caption", text: t("Manage these from the Worker terminal for now — graphical panels are coming later.") }));
  body.appendChild(aiBlock());
}
