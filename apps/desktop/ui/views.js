// The Rules, Devices and sign-in views: each wraps a small family of
// command lines.
import { CliError, errorText, jsonRun, textRun } from "./cli.js";
import { getLocale, t } from "./i18n.js";
import { append, busyButton, clear, confirmDialog, errorMessage, h, inputDialog, spinner } from "./dom.js";
import { REGISTRATION_URL } from "./build_settings.js";
const RESEND_SECONDS = 60;

function wait45(args) {
  return [...args, "--wait", "45s"];
}

// ---- Rules ----

export async function rulesView(body, ctx) {
  const env = await jsonRun(["routing"]);
  const d = (env && env.data) || {};
  clear(body);
  body.appendChild(h("p", { class: "caption", text: t("Rules apply in every routing mode. Workspace traffic stays private; unmatched private and LAN traffic goes direct.") }));
  if (d.apply_state === "pending") body.appendChild(h("p", { class: "caption notice", text: t("Settings are saved and still applying; current traffic stays on the previous policy.") }));
  else if (d.apply_state === "fail_closed" || d.apply_state === "unavailable") body.appendChild(errorMessage(t("The saved routing policy is not active. Run Diagnostics before relying on these rules.")));
  const rules = Array.isArray(d.rules) ? d.rules : [];
  const list = h("ul", { class: "rule-list" });
  const removers = [];
  if (!rules.length) body.appendChild(h("p", { class: "empty", text: t("No custom rules yet.") }));
  for (const rule of rules) {
    const index = String(rule.index);
    const row = h("li", { class: "rule" }, h("span", { class: "rule-index", text: index }), h("span", { class: "rule-match mono", text: String(rule.match ?? "") }), h("span", { class: "tag", text: String(rule.action ?? "") }));
    const remove = h("button", { class: "btn small", text: t("Remove rule {index}", { index }), attrs: { type: "button" } });
    const slot = h("div", { class: "rule-error" });
    remove.addEventListener("click", async () => {
      if (remove.disabled) return;
      for (const b of removers) b.disabled = true;
      clear(remove);
      append(remove, [spinner(), t("Removing rule {index}…", { index })]);
      clear(slot);
      try {
        await textRun(wait45(["routing", "rule", "rm", index]));
        await ctx.redraw();
      } catch (err) {
        for (const b of removers) b.disabled = false;
        remove.textContent = t("Remove rule {index}", { index });
        slot.appendChild(errorMessage(errorText(err)));
      }
    });
    removers.push(remove);
    row.appendChild(remove);
    row.appendChild(slot);
    list.appendChild(row);
  }
  if (rules.length) body.appendChild(list);

  const field = h("textarea", { class: "input mono", attrs: { rows: "3", placeholder: t("Paste Clash/Surge lines as-is (multi-line OK), or type a domain / IP / CIDR") } });
  const addSlot = h("div", { class: "add-error" });
  const add = h("button", { class: "btn primary", text: t("Add"), attrs: { type: "button" } });
  ctx.rulesInput = field;
  add.addEventListener("click", async () => {
    if (add.disabled) return;
    const lines = field.value.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");
    if (!lines.length) return;
    add.disabled = true;
    field.disabled = true;
    clear(add);
    append(add, [spinner(), t("Adding…")]);
    clear(addSlot);
    for (let i = 0; i < lines.length; i++) {
      try {
        await textRun(wait45(["routing", "rule", "add", lines[i]]));
      } catch (err) {
        const rest = lines.slice(i).join("\n");
        const failure = lines[i] + "\n" + errorText(err);
        if (i > 0) {
          // The lines before it were added: the list is drawn again with
          // them, the rest kept in the field with the failure below it.
          ctx.app.rulesCarry = { rest, failure };
          await ctx.redraw();
          return;
        }
        field.value = rest;
        field.disabled = false;
        add.disabled = false;
        add.textContent = t("Add");
        addSlot.appendChild(errorMessage(failure));
        return;
      }
    }
    field.value = "";
    await ctx.redraw();
  });
  const carry = ctx.app.rulesCarry;
  ctx.app.rulesCarry = null;
  if (carry) {
    field.value = carry.rest;
    addSlot.appendChild(errorMessage(carry.failure));
  }
  body.appendChild(h("section", { class: "rule-add" }, field, add, addSlot));

  const dest = h("input", { class: "input", attrs: { type: "text", placeholder: "example.com" } });
  const result = h("div", { class: "test-result" });
  const test = h("button", { class: "btn", text: t("Test"), attrs: { type: "button" } });
  const runTest = async () => {
    const target = dest.value.trim();
    if (!target || test.disabled) return;
    test.disabled = true;
    test.textContent = t("Testing…");
    clear(result);
    try {
      const r = ((await jsonRun(wait45(["routing", "test", target]))) || {}).data || {};
      const source = r.matched_by === "user-rule" ? t("rule {index} ({match})", { index: r.rule_index, match: r.match }) : String(r.matched_by ?? "");
      const note = { "not-running": "applies after connect", "manual-proxy": "automatic capture off; manual proxy only", "captive-sign-in": "automatic capture paused for Wi-Fi sign-in" }[r.runtime];
      result.appendChild(h("p", { class: "mono", text: "→ " + source + " → " + String(r.action ?? "") + (note ? " · " + t(note) : "") }));
      let reason = t("Reason: {reason}", { reason: String(r.reason || r.matched_by || "") });
      if (r.smart_policy) reason += " · " + r.smart_policy + (r.smart_policy_revision ? " r" + r.smart_policy_revision : "");
      result.appendChild(h("p", { class: "caption", text: reason }));
    } catch (err) {
      result.appendChild(errorMessage(errorText(err)));
    } finally {
      test.disabled = false;
      test.textContent = t("Test");
    }
  };
  test.addEventListener("click", runTest);
  dest.addEventListener("keydown", (e) => {
    if (e.key === "Enter") runTest();
  });
  body.appendChild(h("section", { class: "rule-test" }, h("label", { class: "control-label", text: t("Test a destination") }), h("div", { class: "row" }, dest, test), result));
}

// ---- Devices ----

// "active now", minutes, whole hours or whole days, in the interface language.
export function lastSeenText(unix, nowMs) {
  const seen = Number(unix);
  if (!seen) return t("never seen");
  const minutes = Math.max(0, (nowMs / 1000 - seen) / 60);
  if (minutes < 2) return t("active now");
  const fmt = new Intl.RelativeTimeFormat(getLocale(), { numeric: "always" });
  if (minutes < 60) return fmt.format(-Math.floor(minutes), "minute");
  if (minutes < 2880) return fmt.format(-Math.floor(minutes / 60), "hour");
  return fmt.format(-Math.floor(minutes / 1440), "day");
}

export async function devicesView(body, ctx) {
  const status = ((await jsonRun(["status"])) || {}).data || {};
  clear(body);
  if (!status.logged_in) {
    body.appendChild(h("p", { class: "empty", text: t("Sign in to see the devices on your network.") }));
    body.appendChild(h("button", { class: "btn primary", text: t("Sign in"), attrs: { type: "button" }, on: { click: () => ctx.app.openView("login") } }));
    return;
  }
  const d = ((await jsonRun(["devices"])) || {}).data || {};
  clear(body);
  const list = h("ul", { class: "device-list" });
  const now = Date.now();
  for (const dev of Array.isArray(d.devices) ? d.devices : []) {
    const id = String(dev.id ?? "");
    const name = String(dev.name || id);
    const mine = id !== "" && id === String(status.device_id ?? "");
    const slot = h("div", { class: "device-error" });
    const row = h("li", { class: "device" });
    const head = h("div", { class: "device-head" }, h("span", { class: "device-name", text: name }));
    if (mine) head.appendChild(h("span", { class: "tag", text: t("this device") }));
    row.appendChild(head);
    row.appendChild(h("p", { class: "caption", text: String(dev.overlayIp ?? "") + " · " + lastSeenText(dev.lastSeenUnix, now) }));
    const actions = h("div", { class: "device-actions" });
    const rename = h("button", { class: "btn small", text: t("Rename"), attrs: { type: "button" } });
    rename.addEventListener("click", async () => {
      const answer = await inputDialog({
        title: t("Rename") + " \"" + name + "\"?",
        text: t("This is the name you see in the app, on the web console, and in the terminal. Anything readable works — spaces and emoji are fine. Nothing about the network changes."),
        confirm: t("Save name"),
        cancel: t("Cancel"),
        placeholder: t("Study desktop"),
        value: name,
        maxLength: 128,
        danger: false,
        enterConfirms: true,
        validate: (v) => v.trim() !== "",
      });
      if (answer === null || answer === undefined || answer.trim() === name) return;
      rename.disabled = true;
      rename.textContent = t("Saving…");
      clear(slot);
      try {
        await textRun(["devices", "rename", id, answer.trim()]);
        await ctx.redraw();
      } catch (err) {
        rename.disabled = false;
        rename.textContent = t("Rename");
        slot.appendChild(errorMessage(errorText(err)));
      }
    });
    actions.appendChild(rename);
    if (!mine) {
      const remove = h("button", { class: "btn small danger", text: t("Remove"), attrs: { type: "button" } });
      remove.addEventListener("click", async () => {
        const ok = await confirmDialog({
          title: t("Remove") + " \"" + name + "\"?",
          text: t("It loses private-network and SSH access immediately, and every account session signs out. This can't be undone."),
          confirm: t("Remove device"),
          cancel: t("Cancel"),
          danger: true,
        });
        if (!ok) return;
        remove.disabled = true;
        remove.textContent = t("Removing…");
        clear(slot);
        try {
          await textRun(["devices", "revoke", id]);
          await ctx.redraw();
        } catch (err) {
          remove.disabled = false;
          remove.textContent = t("Remove");
          slot.appendChild(errorMessage(errorText(err)));
        }
      });
      actions.appendChild(remove);
    }
    row.appendChild(actions);
    row.appendChild(slot);
    list.appendChild(row);
  }
  body.appendChild(list);
  ctx.footer.appendChild(h("p", { class: "caption", text: t("Removing a device revokes its network and SSH access immediately and signs every account session out. This can't be undone.") }));
}

// ---- Sign-in ----

function registrationLink(label) {
  return h("a", { class: "link", text: label, attrs: { href: REGISTRATION_URL, target: "_blank", rel: "noopener noreferrer" } });
}

export async function loginView(body, ctx) {
  let remembered = "";
  try {
    const env = await jsonRun(["remembered-account"]);
    remembered = env && env.data && typeof env.data.email === "string" ? env.data.email : "";
  } catch {
    remembered = "";
  }
  let countdown = null;
  const stopCountdown = () => {
    if (countdown !== null) clearTimeout(countdown);
    countdown = null;
  };
  ctx.onLeave(stopCountdown);

  const addressStep = (prefill) => {
    stopCountdown();
    clear(body);
    body.appendChild(h("p", { class: "caption" }, t("New here? "), registrationLink(t("Create account on Web"))));
    body.appendChild(h("p", { class: "caption", text: t("Enter your email and we'll send you a 6-digit code.") }));
    const input = h("input", { class: "input", attrs: { type: "email", autocomplete: "email", placeholder: "you@example.com", required: "" } });
    input.value = prefill || "";
    const send = h("button", { class: "btn primary", text: t("Send code"), attrs: { type: "button" } });
    const have = h("button", { class: "link", text: t("I already have a code"), attrs: { type: "button" } });
    const slot = h("div", { class: "login-error" });
    const validAddress = () => {
      const v = input.value.trim();
      const ok = v !== "" && (typeof input.checkValidity === "function" ? input.checkValidity() : /^[^@\s]+@[^@\s]+$/.test(v));
      if (!ok && typeof input.reportValidity === "function") input.reportValidity();
      return ok ? v : null;
    };
    const controls = [input, send, have];
    const doSend = async () => {
      const email = validAddress();
      if (!email || send.disabled) return;
      for (const c of controls) c.disabled = true;
      send.textContent = t("Sending…");
      clear(slot);
      try {
        await textRun(["login", "--email", email, "--send-code", "--json"]);
        codeStep(email, true);
      } catch (err) {
        for (const c of controls) c.disabled = false;
        send.textContent = t("Send code");
        slot.appendChild(errorMessage(errorText(err)));
      }
    };
    send.addEventListener("click", doSend);
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") doSend();
    });
    have.addEventListener("click", () => {
      const email = validAddress();
      if (email) codeStep(email, false);
    });
    body.appendChild(input);
    body.appendChild(send);
    body.appendChild(have);
    if (remembered) {
      const row = h("div", { class: "remembered" }, h("span", { class: "caption", text: t("Account remembered on this device") }));
      const forget = busyButton(t("Forget"), t("Forgetting…"), async () => {
        try {
          await textRun(["remembered-account", "forget"]);
          remembered = "";
          input.value = "";
          row.remove();
        } catch (err) {
          clear(slot);
          slot.appendChild(errorMessage(errorText(err)));
        }
      }, "link");
      row.appendChild(forget);
      body.appendChild(row);
    }
    body.appendChild(slot);
    body.appendChild(h("p", { class: "caption small", text: t("Keys are generated on this device. Your private key never leaves it.") }));
    if (typeof input.focus === "function") input.focus();
  };

  const codeStep = (email, sent) => {
    clear(body);
    body.appendChild(
      h("p", { class: "caption", text: sent ? t("We sent a 6-digit code to {email} (give it a minute; check spam too).", { email }) : t("Enter the latest 6-digit code from your email for {email}.", { email }) }),
    );
    body.appendChild(h("button", { class: "link", text: t("Change email"), attrs: { type: "button" }, on: { click: () => addressStep(email) } }));
    const input = h("input", { class: "input code", attrs: { type: "text", inputmode: "numeric", autocomplete: "one-time-code", maxlength: "6", placeholder: "••••••" } });
    const signIn = h("button", { class: "btn primary", text: t("Sign in"), attrs: { type: "button" } });
    const resend = h("button", { class: "link", attrs: { type: "button" } });
    const slot = h("div", { class: "login-error" });
    let seconds = 0;
    const showResend = () => {
      resend.textContent = seconds > 0 ? t("Resend code ({seconds} s)", { seconds }) : t("Resend code");
      resend.disabled = seconds > 0;
    };
    const startCountdown = () => {
      stopCountdown();
      seconds = RESEND_SECONDS;
      showResend();
      // One step a second, each armed by the last.
      const step = () => {
        countdown = setTimeout(() => {
          seconds = Math.max(0, seconds - 1);
          showResend();
          if (seconds > 0) step();
          else countdown = null;
        }, 1000);
      };
      step();
    };
    // Digits only: the shell passes no other code to the command line.
    const digits = () => input.value.replace(/[^0-9]/g, "").slice(0, 6);
    input.addEventListener("input", () => {
      if (digits() !== input.value) input.value = digits();
    });
    const doSignIn = async () => {
      const code = digits();
      if (code.length !== 6 || signIn.disabled) return;
      signIn.disabled = true;
      input.disabled = true;
      clear(slot);
      try {
        await textRun(["login", "--email", email, "--code", code, "--json"]);
        stopCountdown();
        await ctx.app.goHome();
      } catch (err) {
        signIn.disabled = false;
        input.disabled = false;
        const reason = err instanceof CliError ? err.reason : "";
        if (reason === "registration-required" || reason === "invite-required") {
          slot.appendChild(errorMessage(errorText(err), null, registrationLink(t("Open registration"))));
        } else {
          slot.appendChild(errorMessage(errorText(err)));
          if (reason === "login-code-rejected" && typeof input.focus === "function") input.focus();
        }
      }
    };
    signIn.addEventListener("click", doSignIn);
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") doSignIn();
    });
    resend.addEventListener("click", async () => {
      if (resend.disabled) return;
      resend.disabled = true;
      resend.textContent = t("Sending…");
      clear(slot);
      try {
        await textRun(["login", "--email", email, "--send-code", "--json"]);
        input.value = "";
        startCountdown();
      } catch (err) {
        stopCountdown();
        seconds = 0;
        showResend();
        slot.appendChild(errorMessage(errorText(err)));
      }
    });
    body.appendChild(input);
    body.appendChild(signIn);
    body.appendChild(resend);
    body.appendChild(slot);
    body.appendChild(h("p", { class: "caption small", text: t("Keys are generated on this device. Your private key never leaves it.") }));
    if (sent) startCountdown();
    else showResend();
    if (typeof input.focus === "function") input.focus();
  };

  addressStep(remembered);
}
