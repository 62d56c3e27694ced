// What the browser tests of Worker Home share: the built program as `za`
// over a temporary home, `za home serve` on a loopback port (or inside a
// network namespace), login links, and one headless Chromium per test file
// driven by playwright-core, with every request of a page logged.
//
//   const home = await Home.start();            // za home serve on 127.0.0.1:<port>
//   const browser = await launch();
//   const { page, requests } = await home.page(browser);
//   await page.goto(home.link());               // the first line of `za home login`
//   ...
//   await browser.close(); await home.stop();
//
// ZANTHERA_BINARY names the built program (CTest sets it);
// ZANTHERA_HOME_SCREENSHOTS, when set, is where screenshots go.

import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const driver = path.join(here, '../../../testing/web/node_modules/playwright-core/index.mjs');
const { chromium } = await import(driver);

export const CHROMIUM = '/usr/bin/chromium';

export function binary() {
  const b = process.env.ZANTHERA_BINARY;
  if (!b) throw new Error('ZANTHERA_BINARY is not set (CTest sets it to the built zanthera)');
  return b;
}

export function tempDir(prefix = 'zahome-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Chromium, headless; `wrapper` runs it through another program (a network
// namespace) while it stays Debian's chromium.
export async function launch({ wrapper = null } = {}) {
  return chromium.launch({
    executablePath: wrapper || CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--lang=en-US'],
  });
}

// Sets the page's preferred browser languages (navigator.languages), as
// the browser's settings would.
export async function setLanguages(context, page, languages) {
  const cdp = await context.newCDPSession(page);
  const userAgent = await page.evaluate(() => navigator.userAgent);
  await cdp.send('Emulation.setUserAgentOverride', { userAgent, acceptLanguage: languages.join(',') });
}

export function screenshotDir() {
  const d = process.env.ZANTHERA_HOME_SCREENSHOTS || path.join(os.tmpdir(), 'zanthera-home-screenshots');
  fs.mkdirSync(d, { recursive: true });
  return d;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir(), `${name}.png`) });
}

export class Home {
  // `netns`: the name of a network namespace to serve in; `agentDir`: a
  // directory bound over /run/zanthera for the server (a fake agent's).
  static async start({ host = '127.0.0.1', port = null, netns = null, agentDir = null } = {}) {
    const h = new Home();
    h.dir = tempDir();
    h.home = path.join(h.dir, 'home');
    fs.mkdirSync(h.home);
    h.za = path.join(h.dir, 'za');
    fs.symlinkSync(binary(), h.za);
    h.netns = netns;
    h.port = port || (await freePort());
    h.origin = `http://${host}:${h.port}`;
    const args = ['home', 'serve', '--listen', `${host}:${h.port}`];
    h.server = h.spawn(args, { agentDir });
    h.serverLog = '';
    h.server.stdout.on('data', (d) => (h.serverLog += d));
    h.server.stderr.on('data', (d) => (h.serverLog += d));
    await h.waitUp();
    return h;
  }

  env() {
    return ['env', '-i', `HOME=${this.home}`, 'PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'LANG=C.UTF-8'];
  }

  // argv of `za args` (inside the namespace when there is one).
  argv(args, { agentDir = null } = {}) {
    let argv = [...this.env(), this.za, ...args];
    if (agentDir) {
      argv = [
        'unshare', '-m', '--propagation', 'private', 'sh', '-c',
        'mount -t tmpfs tmpfs /run && mkdir -p /run/zanthera && mount --bind "$0" /run/zanthera && exec "$@"',
        agentDir, ...argv,
      ];
    }
    if (this.netns) argv = ['ip', 'netns', 'exec', this.netns, ...argv];
    return argv;
  }

  spawn(args, opts = {}) {
    const [cmd, ...rest] = this.argv(args, opts);
    return spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
  }

  run(args) {
    const [cmd, ...rest] = this.argv(args);
    const r = spawnSync(cmd, rest, { encoding: 'utf8' });
    return { status: r.status, out: r.stdout, err: r.stderr };
  }

  // A fresh login link: the first line of `za home login`.
  link() {
    const r = this.run(['home', 'login']);
    if (r.status !== 0) throw new Error(`za home login: ${r.status} ${r.err}`);
    return r.out.split('\n')[0];
  }

  async waitUp() {
    for (let i = 0; i < 200; i++) {
      if (this.server.exitCode !== null) break;
      const probe = this.netns
        ? spawnSync('ip', ['netns', 'exec', this.netns, 'curl', '-s', '-o', '/dev/null', '--max-time', '1', `${this.origin}/home/brand.svg`])
        : spawnSync('curl', ['-s', '-o', '/dev/null', '--max-time', '1', `${this.origin}/home/brand.svg`]);
      if (probe.status === 0) return;
      await sleep(50);
    }
    throw new Error(`za home serve did not come up: ${this.serverLog}`);
  }

  // A page in a context of its own; `requests` lists every URL it asked
  // for, `errors` every uncaught error and policy violation of the page.
  async page(browser, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
    const page = await context.newPage();
    const requests = [];
    const errors = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) errors.push(m.text());
    });
    return { context, page, requests, errors };
  }

  // Opens the app through a fresh link and waits for the files view.
  async signIn(browser, options = {}) {
    const p = await this.page(browser, options);
    await p.page.goto(this.link());
    await p.page.locator('#app-screen').waitFor({ state: 'visible' });
    return p;
  }

  file(rel, content) {
    const f = path.join(this.home, rel);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, content);
    return f;
  }

  db() {
    return path.join(this.home, '.zanthera/files/files.db');
  }

  sql(statement) {
    return execFileSync('sqlite3', [this.db(), statement], { encoding: 'utf8' });
  }

  async stop() {
    if (this.server && this.server.exitCode === null) {
      const done = new Promise((r) => this.server.once('exit', r));
      this.server.kill('SIGTERM');
      await done;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Every request of the log went to `origin` (or was a blob of the page).
export function offOrigin(requests, origin) {
  return requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('blob:') && !u.startsWith('data:'));
}

export function haveRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

// CI set to anything but "", "0" or "false" (.ci/run sets it).
export function underCI() {
  const v = (process.env.CI || '').toLowerCase();
  return v !== '' && v !== '0' && v !== 'false';
}

// The skip reason for something CI always has; under CI a missing one is
// a failure instead, so that no check is lost there.
export function skipMissing(reason) {
  if (underCI()) throw new Error(`${reason} (CI always has it)`);
  return reason;
}

export function sha256sum(file) {
  return execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];
}
