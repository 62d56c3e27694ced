import { afterEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { button, fail, ok, resetTimers, texts } from "./harness.mjs";
import { SIGNED_IN, startWorld } from "./world.mjs";
import { lastSeenText } from "../ui/views.js";
import { setLocale } from "../ui/i18n.js";

afterEach(() => resetTimers());

async function openView(w, name) {
  await w.app.openView(name);
  await w.flush();
  return w.view();
}

const RULES = ok({ apply_state: "applied", rules: [{ index: 1, match: "DOMAIN-SUFFIX,a.example", action: "Worker" }, { index: 2, match: "<b onmouseover=x>bold</b>", action: "DIRECT" }] });

describe("rules view", () => {
  it("lists rules as text, markup included, and the activity entry", async () => {
    const w = await startWorld({ answers: { "routing --json": RULES } });
    const before = w.document.created.length;
    const v = await openView(w, "rules");
    assert.deepEqual(texts(v, "span.rule-match"), ["DOMAIN-SUFFIX,a.example", "<b onmouseover=x>bold</b>"]);
    assert.equal(w.document.created.slice(before).filter((e) => e.tagName === "B").length, 0);
    assert.deepEqual(texts(v, "li.rule button"), ["Remove rule 1", "Remove rule 2"]);
    assert.ok(w.ipc.activity().includes("#0001 Open rules view done"));
    assert.equal(w.app.header.querySelector("span.title").textContent, "Rules");
  });

  const states = [
    ["pending", "Settings are saved and still applying; current traffic stays on the previous policy."],
    ["fail_closed", "The saved routing policy is not active. Run Diagnostics before relying on these rules."],
    ["unavailable", "The saved routing policy is not active. Run Diagnostics before relying on these rules."],
  ];
  for (const [state, text] of states) {
    it("apply state " + state, async () => {
      const w = await startWorld({ answers: { "routing --json": ok({ apply_state: state, rules: [] }) } });
      const v = await openView(w, "rules");
      assert.ok(v.textContent.includes(text));
      assert.ok(v.textContent.includes("No custom rules yet."));
    });
  }

  it("three pasted lines whose second fails: the list shows the first, lines two and three stay with the error", async () => {
    const added = [];
    const accepted = [];
    const w = await startWorld({
      answers: { "routing --json": () => ok({ rules: accepted.map((match, i) => ({ index: i + 1, match, action: "Worker" })) }) },
      setup: (w) => {
        const cli = w.ipc.cli;
        w.ipc.cli = (args, r) => {
          if (args[2] === "add") {
            added.push(args[3]);
            if (args[3] === "bad line") return fail(2, "cannot parse rule");
            accepted.push(args[3]);
            return { code: 0, stdout: "", stderr: "" };
          }
          return cli(args, r);
        };
      },
    });
    await openView(w, "rules");
    const view = () => w.app.viewPanel.querySelector("div.page-body");
    view().querySelector("textarea").value = "  DOMAIN,a.example  \n\n bad line\nIP-CIDR,10.0.0.0/8,DIRECT\n";
    button(view(), "Add").click();
    await w.flush();
    assert.deepEqual(added, ["DOMAIN,a.example", "bad line"]);
    assert.deepEqual(texts(view(), "span.rule-match"), ["DOMAIN,a.example"]);
    assert.equal(view().querySelector("textarea").value, "bad line\nIP-CIDR,10.0.0.0/8,DIRECT");
    assert.equal(view().querySelector("textarea").disabled, false);
    assert.equal(button(view(), "Add").disabled, false);
    assert.equal(view().querySelector("div.add-error p.error-text").textContent, "bad line\ncannot parse rule");
    assert.ok(w.ipc.cliRuns().includes("routing rule add DOMAIN,a.example --wait 45s"));
    // Left and opened again, the view starts empty.
    await w.app.goHome();
    await openView(w, "rules");
    assert.equal(view().querySelector("textarea").value, "");
    assert.equal(view().querySelector("div.add-error").textContent, "");
  });

  it("a first line that fails leaves the list and keeps every line", async () => {
    const w = await startWorld({ answers: { "routing --json": RULES, "routing rule add bad line --wait 45s": fail(2, "cannot parse rule") } });
    const v = await openView(w, "rules");
    v.querySelector("textarea").value = "bad line\nDOMAIN,a.example";
    button(v, "Add").click();
    await w.flush();
    assert.equal(v.querySelector("textarea").value, "bad line\nDOMAIN,a.example");
    assert.equal(v.querySelector("div.add-error p.error-text").textContent, "bad line\ncannot parse rule");
    assert.equal(w.ipc.cliRuns().filter((r) => r === "routing --json").length, 1);
  });

  it("a removal disables the other remove buttons; a failure restores them", async () => {
    let release;
    const w = await startWorld({ answers: { "routing --json": RULES, "routing rule rm 1 --wait 45s": () => new Promise((r) => (release = r)) } });
    const v = await openView(w, "rules");
    const [first, second] = v.querySelectorAll("li.rule button");
    first.click();
    await w.flush();
    assert.equal(first.textContent, "Removing rule 1…");
    assert.equal(first.disabled, true);
    assert.equal(second.disabled, true);
    second.click();
    release(fail(5, "policy locked"));
    await w.flush();
    assert.equal(second.disabled, false);
    assert.equal(first.textContent, "Remove rule 1");
    assert.equal(v.querySelector("li.rule div.rule-error p.error-text").textContent, "policy locked");
    assert.ok(!w.ipc.cliRuns().some((r) => r.startsWith("routing rule rm 2")));
  });

  const tests = [
    [{ matched_by: "user-rule", rule_index: 2, match: "DOMAIN,a.example", action: "worker", runtime: "not-running", reason: "", smart_policy: "smart-cn-v1", smart_policy_revision: "7" }, ["→ rule 2 (DOMAIN,a.example) → worker · applies after connect", "Reason: user-rule · smart-cn-v1 r7"]],
    [{ matched_by: "smart", action: "direct", runtime: "manual-proxy", reason: "lan" }, ["→ smart → direct · automatic capture off; manual proxy only", "Reason: lan"]],
    [{ matched_by: "default", action: "worker", runtime: "running", reason: "<i>x</i>" }, ["→ default → worker", "Reason: <i>x</i>"]],
  ];
  for (const [data, want] of tests) {
    it("testing a destination: " + data.matched_by, async () => {
      const w = await startWorld({ answers: { "routing --json": ok({ rules: [] }), "routing test a.example --wait 45s --json": ok(data) } });
      const v = await openView(w, "rules");
      const input = v.querySelector("section.rule-test input");
      input.value = " a.example ";
      input.dispatchEvent({ type: "keydown", key: "Enter" });
      await w.flush();
      assert.deepEqual(texts(v, "div.test-result p"), want);
    });
  }

  it("an empty destination runs nothing", async () => {
    const w = await startWorld({ answers: { "routing --json": ok({ rules: [] }) } });
    const v = await openView(w, "rules");
    button(v, "Test").click();
    await w.flush();
    assert.ok(!w.ipc.cliRuns().some((r) => r.startsWith("routing test")));
  });

  it("a failed read shows one dismissible error", async () => {
    const w = await startWorld({ answers: { "routing --json": fail(5, "daemon not running") } });
    const v = await openView(w, "rules");
    assert.equal(v.querySelector("div.error p.error-text").textContent, "daemon not running");
    button(v, "×").click();
    assert.equal(v.querySelector("div.error"), null);
  });
});

describe("devices view", () => {
  const now = Date.UTC(2026, 11, 17) / 1000;
  const DEVICES = ok({
    devices: [
      { id: "dev-1", name: "Laptop", overlayIp: "100.64.0.2", lastSeenUnix: String(now - 30) },
      { id: "dev-2", name: '<img src=x onerror="alert(1)">', overlayIp: "100.64.0.3", lastSeenUnix: now - 90 * 60 },
      { id: "dev-3", name: "", overlayIp: "100.64.0.4", lastSeenUnix: 0 },
    ],
  });

  it("names as text, this device, last seen, no Remove for this device", async () => {
    const w = await startWorld({ answers: { "devices --json": DEVICES } });
    const before = w.document.created.length;
    const v = await openView(w, "devices");
    assert.deepEqual(texts(v, "span.device-name"), ["Laptop", '<img src=x onerror="alert(1)">', "dev-3"]);
    assert.equal(w.document.created.slice(before).filter((e) => e.tagName === "IMG").length, 0);
    assert.deepEqual(texts(v, "li.device span.tag"), ["this device"]);
    assert.deepEqual(texts(v, "li.device p.caption"), ["100.64.0.2 · active now", "100.64.0.3 · 1 hour ago", "100.64.0.4 · never seen"]);
    const rows = v.querySelectorAll("li.device");
    assert.deepEqual(texts(rows[0], "button"), ["Rename"]);
    assert.deepEqual(texts(rows[1], "button"), ["Rename", "Remove"]);
  });

  it("last seen in the interface language", () => {
    const nowMs = now * 1000;
    const cases = [
      ["en", now - 119, "active now"],
      ["en", now - 121, "2 minutes ago"],
      ["en", now - 59 * 60, "59 minutes ago"],
      ["en", now - 2879 * 60, "47 hours ago"],
      ["en", now - 2880 * 60, "2 days ago"],
      ["zh-CN", now - 90 * 60, "1小时前"],
      ["zh-CN", now - 30, "当前在线"],
      ["en", 0, "never seen"],
    ];
    for (const [locale, seen, want] of cases) {
      setLocale(locale);
      assert.equal(lastSeenText(seen, nowMs), want);
    }
    setLocale("en");
  });

  it("signed out asks to sign in", async () => {
    const w = await startWorld({ status: { logged_in: false } });
    const v = await openView(w, "devices");
    assert.ok(v.textContent.includes("Sign in to see the devices on your network."));
    assert.ok(!w.ipc.cliRuns().includes("devices --json"));
    button(v, "Sign in").click();
    await w.flush();
    assert.equal(w.app.view, "login");
  });

  it("rename: the dialog, the same name does nothing, a failure under the row", async () => {
    const w = await startWorld({ answers: { "devices --json": DEVICES, "devices rename dev-2 Study desktop": fail(2, "name taken") } });
    const v = await openView(w, "devices");
    const row = v.querySelectorAll("li.device")[1];
    button(row, "Rename").click();
    await w.flush();
    let dialog = w.document.body.querySelector("div.dialog");
    assert.equal(dialog.querySelector("h2").textContent, 'Rename "<img src=x onerror="alert(1)">"?');
    const input = dialog.querySelector("input");
    assert.equal(input.getAttribute("maxlength"), "128");
    assert.equal(input.className, "input");
    input.value = "   ";
    input.dispatchEvent({ type: "input" });
    assert.equal(button(dialog, "Save name").disabled, true);
    input.value = "Study desktop";
    input.dispatchEvent({ type: "input" });
    w.document.dispatchEvent({ type: "keydown", key: "Enter", preventDefault() {} });
    await w.flush();
    assert.equal(row.querySelector("div.device-error p.error-text").textContent, "name taken");
    button(v.querySelectorAll("li.device")[0], "Rename").click();
    await w.flush();
    dialog = w.document.body.querySelector("div.dialog");
    button(dialog, "Save name").click();
    await w.flush();
    assert.ok(!w.ipc.cliRuns().some((r) => r.startsWith("devices rename dev-1")));
  });

  it("remove confirms as dangerous, then revokes", async () => {
    const w = await startWorld({ answers: { "devices --json": DEVICES } });
    const v = await openView(w, "devices");
    button(v.querySelectorAll("li.device")[2], "Remove").click();
    await w.flush();
    const dialog = w.document.body.querySelector("div.dialog");
    assert.equal(dialog.querySelector("h2").textContent, 'Remove "dev-3"?');
    assert.equal(button(dialog, "Remove device").className, "btn danger");
    w.document.dispatchEvent({ type: "keydown", key: "Enter", preventDefault() {} });
    assert.ok(w.document.body.querySelector("div.dialog"), "Enter does not confirm a dangerous dialog");
    button(dialog, "Remove device").click();
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("devices revoke dev-3"));
  });
});

describe("sign-in view", () => {
  async function codeStep(w) {
    const v = await openView(w, "login");
    v.querySelector("input").value = "ann@example.com";
    button(v, "Send code").click();
    await w.flush();
    return v;
  }

  it("only six digits are sent as a code", async () => {
    const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": ok({ email: "" }), "login --email ann@example.com --code 123456 --json": fail(2, "code expired") } });
    const v = await codeStep(w);
    assert.equal(v.querySelector("p.caption").textContent, "We sent a 6-digit code to ann@example.com (give it a minute; check spam too).");
    const input = v.querySelector("input");
    assert.equal(input.getAttribute("inputmode"), "numeric");
    assert.equal(input.getAttribute("autocomplete"), "one-time-code");
    for (const typed of ["12345", "12345a", "1234567"]) {
      input.value = typed;
      input.dispatchEvent({ type: "input" });
      button(v, "Sign in").click();
      await w.flush();
    }
    assert.equal(input.value, "123456", "a seventh digit is not kept");
    input.value = "1 2 3 4 5 6";
    input.dispatchEvent({ type: "input" });
    input.dispatchEvent({ type: "keydown", key: "Enter" });
    await w.flush();
    assert.deepEqual(w.ipc.cliRuns().filter((r) => r.startsWith("login")), [
      "login --email ann@example.com --send-code --json",
      "login --email ann@example.com --code 123456 --json",
      "login --email ann@example.com --code 123456 --json",
    ]);
    assert.equal(v.querySelector("div.login-error p.error-text").textContent, "code expired");
  });

  const failures = [
    ["registration-required", "No Zanthera account was found for this email. Finish registration on the Web, then return here to sign in.", "Open registration"],
    ["invite-required", "No Zanthera account was found for this email. Finish registration on the Web, then return here to sign in.", "Open registration"],
    ["login-code-rejected", "That code didn't match — check the email and try again.", null],
  ];
  for (const [reason, text, link] of failures) {
    it("sign-in failure " + reason, async () => {
      const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": ok({}), "login --email ann@example.com --code 123456 --json": fail(2, "nope", reason) } });
      const v = await codeStep(w);
      const input = v.querySelector("input");
      input.value = "123456";
      button(v, "Sign in").click();
      await w.flush();
      assert.equal(v.querySelector("div.login-error p.error-text").textContent, text);
      const a = v.querySelector("div.login-error a");
      assert.equal(a ? a.textContent : null, link);
      if (a) assert.equal(a.getAttribute("target"), "_blank");
      if (reason === "login-code-rejected") assert.equal(w.document.activeElement, input);
    });
  }

  it("success goes home and leaves the sign-in frame", async () => {
    const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": ok({ email: "ann@example.com" }) } });
    const v = await openView(w, "login");
    assert.deepEqual(w.ipc.of("set_login_frame"), [{ active: true }]);
    assert.equal(v.querySelector("input").value, "ann@example.com");
    button(v, "I already have a code").click();
    assert.equal(v.querySelector("p.caption").textContent, "Enter the latest 6-digit code from your email for ann@example.com.");
    assert.equal(button(v, "Resend code").disabled, false);
    v.querySelector("input").value = "654321";
    button(v, "Sign in").click();
    await w.flush();
    assert.equal(w.app.view, "home");
    assert.deepEqual(w.ipc.of("set_login_frame"), [{ active: true }, { active: false }]);
  });

  it("an invalid address is not sent", async () => {
    const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": fail(1, "none") } });
    const v = await openView(w, "login");
    for (const address of ["", "not-an-address"]) {
      v.querySelector("input").value = address;
      button(v, "Send code").click();
      await w.flush();
    }
    assert.ok(!w.ipc.cliRuns().some((r) => r.startsWith("login")));
  });

  it("forget the remembered account", async () => {
    const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": ok({ email: "ann@example.com" }) } });
    const v = await openView(w, "login");
    assert.ok(v.querySelector("div.remembered"));
    button(v, "Forget").click();
    await w.flush();
    assert.ok(w.ipc.cliRuns().includes("remembered-account forget"));
    assert.equal(v.querySelector("div.remembered"), null);
    assert.equal(v.querySelector("input").value, "");
  });

  it("the 60 s resend countdown, a resend, and leaving stops it", async () => {
    const w = await startWorld({ status: { logged_in: false }, answers: { "remembered-account --json": ok({}) } });
    const v = await codeStep(w);
    const resend = () => v.querySelectorAll("button").find((b) => b.textContent.startsWith("Resend code"));
    assert.equal(resend().textContent, "Resend code (60 s)");
    assert.equal(resend().disabled, true);
    await w.advance(1000, 1000);
    assert.equal(resend().textContent, "Resend code (59 s)");
    await w.advance(59000, 1000);
    assert.equal(resend().textContent, "Resend code");
    v.querySelector("input").value = "111";
    resend().click();
    await w.flush();
    assert.equal(w.ipc.cliRuns().filter((r) => r === "login --email ann@example.com --send-code --json").length, 2);
    assert.equal(v.querySelector("input").value, "");
    assert.equal(resend().textContent, "Resend code (60 s)");
    const link = resend();
    await w.app.goHome();
    await w.advance(5000, 1000);
    assert.equal(link.textContent, "Resend code (60 s)");
  });
});
