// One started page with a command line that answers from a status record
// the test changes, and per-command answers it sets.
import { advance, enableTimers, flush, install, ok } from "./harness.mjs";
import { App } from "../ui/app.js";
import { resetActivity } from "../ui/cli.js";
import { setLocale } from "../ui/i18n.js";

export const SIGNED_IN = {
  logged_in: true,
  account: "ann@example.com",
  device_id: "dev-1",
  version: "0.9.1+build",
  connection_state: "disconnected",
  tunnel_running: false,
  lifecycle_state: "stopped",
  network: "proxy",
  routing: "smart",
  rules: 2,
  overlay_ip: "100.64.0.2",
  workers: [{ id: "w1", state: "ready", overlay_ip: "100.64.0.9" }],
  profile_revision: "r1",
};

export async function startWorld({ status = SIGNED_IN, answers = {}, language, storage, setup } = {}) {
  enableTimers();
  const env = install({ language, storage });
  resetActivity();
  setLocale("en");
  const world = { ...env, status: structuredClone(status), answers: { ...answers } };
  env.ipc.cli = (args, request) => {
    const line = args.join(" ");
    if (Object.hasOwn(world.answers, line)) {
      const a = world.answers[line];
      return typeof a === "function" ? a(args, request) : a;
    }
    if (args[0] === "status") return ok(world.status, "zanthera.cli.device-status/v1");
    if (line === "exit --json") return ok({ desired: "worker", actual: "worker", status: "ready", transition_phase: "idle", allowed_regions: [] });
    return { code: 0, stdout: "", stderr: "" };
  };
  if (setup) setup(world);
  world.app = new App();
  world.started = world.app.start();
  await advance(100);
  await world.started;
  world.panel = () => world.app.homePanel;
  world.view = () => world.app.viewPanel;
  world.title = () => world.panel().querySelector("h1")?.textContent ?? null;
  world.subtitle = () => world.panel().querySelector("p.status-subtitle")?.textContent ?? null;
  world.button = () => world.panel().querySelector("button.status-button");
  world.advance = advance;
  world.flush = flush;
  return world;
}
