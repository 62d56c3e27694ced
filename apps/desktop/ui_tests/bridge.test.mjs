import { afterEach, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { enableTimers, fail, flush, install, ok, resetTimers } from "./harness.mjs";
import { CliError, activityRecords, errorFromOutput, errorText, jsonRun, operation, recordActivity, reportRun, resetActivity, scanObjects, textRun, timedRun } from "../ui/cli.js";
import { browserLocale, checkTable, setLocale, t } from "../ui/i18n.js";
import { describeError, redactAction } from "../ui/text.js";
import { ZH } from "../ui/zh.js";

let env;
beforeEach(() => {
  env = install();
  resetActivity();
  setLocale("en");
  enableTimers();
});
afterEach(() => resetTimers());

describe("error form", () => {
  const progress = JSON.stringify({ schema: "zanthera.cli.progress/v1", data: { step: "a } \" { b", note: "x\\\"}" } });
  const cases = [
    {
      name: "a progress object then the envelope",
      out: fail(7, "tunnel did not start", "start-failed", "run doctor", progress + "\n"),
      want: { message: "tunnel did not start", code: 7, reason: "start-failed", hint: "run doctor" },
    },
    {
      name: "braces and quotes inside strings",
      out: { code: 3, stdout: '{"schema":"zanthera.cli.error/v1","data":{"message":"bad {\\"x\\"} }}","reason":"r"}}', stderr: "" },
      want: { message: 'bad {"x"} }}', code: 3, reason: "r", hint: "" },
    },
    {
      name: "an object that does not parse ends the scan",
      out: { code: 4, stdout: '{"a": nope}\n{"schema":"zanthera.cli.error/v1","data":{"message":"hidden"}}', stderr: "  from stderr \n" },
      want: { message: "from stderr", code: 4, reason: "", hint: "" },
    },
    { name: "no envelope: trimmed stderr", out: { code: 1, stdout: "plain\n", stderr: "\n boom \n" }, want: { message: "boom", code: 1, reason: "", hint: "" } },
    { name: "no envelope, no stderr: trimmed stdout", out: { code: 1, stdout: "  out text \n", stderr: "  " }, want: { message: "out text", code: 1, reason: "", hint: "" } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const e = errorFromOutput(c.out);
      assert.deepEqual({ message: e.message, code: e.code, reason: e.reason, hint: e.hint }, c.want);
    });
  }

  it("scans objects in order and stops at an unfinished one", () => {
    assert.deepEqual(scanObjects('x {"a":1} y {"b":"}"} {"c":'), [{ a: 1 }, { b: "}" }]);
  });

  it("the reason table and the Chinese prefix", () => {
    const elevated = new CliError("needs root", 1, "elevation-required", "");
    const other = new CliError("disk full", 1, "", "");
    assert.equal(errorText(elevated), "Administrator access is required for this change.");
    assert.equal(errorText(other), "disk full");
    setLocale("zh-CN");
    assert.equal(errorText(elevated), "此更改需要管理员权限。");
    assert.equal(errorText(other), "操作失败：disk full");
  });
});

describe("runs", () => {
  it("a failing text run shows the envelope and logs two records", async () => {
    env.ipc.cli = () => fail(2, "no such rule", "rule-missing", "list the rules", '{"schema":"zanthera.cli.progress/v1","data":{}}\n');
    await assert.rejects(textRun(["routing", "rule", "rm", "3", "--wait", "45s"]), (e) => e instanceof CliError && e.message === "no such rule" && e.hint === "list the rules");
    assert.deepEqual(env.ipc.activity(), [
      "#0001 CLI routing rule start",
      "#0002 CLI routing rule error CliError: no such rule failed 0ms",
      "#0003 CLI routing rule error exit=2 reason=rule-missing CliError: no such rule done",
    ]);
  });

  it("names and polls", async () => {
    env.ipc.cli = (args) => (args[0] === "network" ? { code: 0, stdout: "", stderr: "" } : ok({}));
    await jsonRun(["status"]);
    await jsonRun(["status", "--local"]);
    await jsonRun(["exit"]);
    await jsonRun(["share", "status"]);
    await textRun(["network", "tun", "--json"]);
    await jsonRun(["devices"]);
    await jsonRun(["exit", "hk"]);
    assert.deepEqual(env.ipc.activity(), ["#0001 CLI network tun start", "#0002 CLI network tun done 0ms", "#0003 CLI devices start", "#0004 CLI devices done 0ms", "#0005 CLI exit start", "#0006 CLI exit done 0ms"]);
    assert.deepEqual(env.ipc.cliRuns(), ["status --json", "status --local --json", "exit --json", "share status --json", "network tun --json", "devices --json", "exit hk --json"]);
  });

  it("the report run takes the first non-error object with data, whatever the exit code", async () => {
    const doc = { schema: "zanthera.cli.doctor/v1", data: { checks: 3 } };
    env.ipc.cli = () => ({ code: 1, stdout: '{"schema":"zanthera.cli.progress/v1"}\n' + JSON.stringify(doc) + "\n" + JSON.stringify({ schema: "zanthera.cli.error/v1", data: { message: "1 check failed" } }), stderr: "" });
    assert.deepEqual(await reportRun(["doctor"]), doc);
    env.ipc.cli = () => fail(5, "doctor crashed");
    await assert.rejects(reportRun(["doctor"]), /doctor crashed/);
    assert.deepEqual(env.ipc.cliRuns(), ["doctor --json", "doctor --json"]);
    assert.equal(env.ipc.activity()[0], "#0001 CLI doctor start");
  });

  it("the timed run passes its limit", async () => {
    env.ipc.cli = () => ({ code: 0, stdout: "", stderr: "" });
    await timedRun(["disconnect", "--json"], 60000);
    assert.deepEqual(env.ipc.of("run_cli"), [{ args: ["disconnect", "--json"], timeoutMs: 60000 }]);
    assert.deepEqual(env.ipc.activity().slice(0, 1), ["#0001 CLI disconnect start"]);
  });
});

describe("activity log", () => {
  it("keeps 60 records and numbers on", () => {
    for (let i = 1; i <= 61; i++) recordActivity("step " + i, "done");
    const recs = activityRecords();
    assert.equal(recs.length, 60);
    assert.equal(recs[0].sequence, 2);
    assert.equal(recs[0].action, "step 2");
    assert.equal(recs[59].sequence, 61);
    assert.equal(env.ipc.activity()[60], "#0061 step 61 done");
  });

  it("redacts and cuts the action", () => {
    assert.equal(redactAction("a\tb\r\nc me@example.org /home/alice/x /Users/bob C:\\Users\\carol\\d"), "a b  c <redacted-email> <user-home>/x <user-home> <user-home>\\d");
    assert.equal(redactAction("x".repeat(200)).length, 96);
  });

  it("an operation records start, then done or failed with the elapsed time", async () => {
    await operation("Thing", async () => 1);
    await assert.rejects(operation("Other", async () => Promise.reject("went wrong")));
    assert.deepEqual(env.ipc.activity(), ["#0001 Thing start", "#0002 Thing done 0ms", "#0003 Other start", "#0004 Other error went wrong failed 0ms"]);
  });

  it("a failing report never reaches the page", async () => {
    env.ipc.on("record_client_activity", () => {
      throw new Error("shell gone");
    });
    recordActivity("x", "done");
    await flush();
    assert.equal(activityRecords().length, 1);
  });

  it("error descriptions", () => {
    class Weird_Name extends Error {}
    const cases = [
      [new TypeError("bad https://x.example/a?b me@x.io"), "TypeError: bad <redacted-url> <redacted-email>"],
      [Object.assign(new Weird_Name("m"), { name: "Weird_Name" }), "Error: m"],
      [new Error(""), "Error: no message"],
      ["", "empty rejection"],
      ["plain\u0001reason   here /home/u/f", "plain reason here <user-home>/f"],
      [42, "non-Error rejection"],
    ];
    for (const [err, want] of cases) assert.equal(describeError(err), want);
    assert.equal(describeError("y".repeat(400)).length, 256);
  });
});

describe("language", () => {
  it("a table whose placeholders differ from the key stops the start", () => {
    assert.throws(() => checkTable({ "Hello {name}": "你好 {nom}" }), { message: "i18n placeholder mismatch: Hello {name}" });
    assert.throws(() => checkTable({ "{a} and {b}": "{a}" }), { message: "i18n placeholder mismatch: {a} and {b}" });
    checkTable(ZH);
  });

  it("browser tags", () => {
    for (const [tag, want] of [["ZH-tw", "zh-CN"], ["zh", "zh-CN"], ["Zh-Hans-CN", "zh-CN"], ["en-US", "en"], ["", "en"], [undefined, "en"], ["xzh", "en"]]) assert.equal(browserLocale(tag), want, tag);
  });

  it("translates and fills placeholders", () => {
    assert.equal(t("{count} more issues", { count: 3 }), "3 more issues");
    assert.equal(t("Private IP {ip}", {}), "Private IP {ip}");
    setLocale("zh-CN");
    assert.equal(t("{count} more issues", { count: 3 }), "还有 3 个问题");
    assert.equal(t("A text with no entry"), "A text with no entry");
    assert.equal(env.document.documentElement.getAttribute("lang"), "zh-CN");
  });
});
