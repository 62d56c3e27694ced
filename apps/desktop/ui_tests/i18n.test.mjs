// The translation table against the page's sources: every literal text the
// views translate has an entry, and no entry is written twice (a later
// duplicate silently replaces the first).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { ZH } from "../ui/zh.js";

const UI = new URL("../ui/", import.meta.url);

describe("translation table", () => {
  it("covers every literal text passed to t()", () => {
    const missing = [];
    for (const file of readdirSync(UI).filter((f) => f.endsWith(".js") && f !== "zh.js")) {
      const src = readFileSync(new URL(file, UI), "utf8");
      for (const m of src.matchAll(/\bt\(\s*"((?:[^"\\]|\\.)*)"/g)) {
        const key = JSON.parse('"' + m[1] + '"');
        if (!Object.hasOwn(ZH, key)) missing.push(file + ": " + key);
      }
    }
    assert.deepEqual(missing, []);
  });

  // The page shows a Worker's state as the command line reports it (the
  // schema's WORKER_STATE_ names in lower case, "unknown" for a number the
  // schema does not name), through t().
  it("covers every Worker state", () => {
    const proto = readFileSync(new URL("../../../protocol/schema/zanthera/v1/worker.proto", import.meta.url), "utf8");
    const states = [...proto.matchAll(/^\s*WORKER_STATE_([A-Z_]+)\s*=/gm)].map((m) => m[1].toLowerCase());
    assert.ok(states.length >= 8, String(states.length));
    assert.deepEqual([...states, "unknown"].filter((s) => !Object.hasOwn(ZH, s)), []);
  });

  it("writes each key once", () => {
    const keys = [...readFileSync(new URL("zh.js", UI), "utf8").matchAll(/^ {2}("(?:[^"\\]|\\.)*"):/gm)].map((m) => m[1]);
    assert.deepEqual(keys.filter((k, i) => keys.indexOf(k) !== i), []);
    assert.ok(keys.length >= 450, String(keys.length));
  });
});
