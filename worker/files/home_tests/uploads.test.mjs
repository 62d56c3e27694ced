// Browser uploads in Chromium against `za home serve` on loopback: the
// stored bytes against sha256sum, the conflict rules, duplicates, resuming
// after a reload, pause and resume in both phases, cancel, a dropped tree,
// the 2 GiB bound, and an upload whose row the server lost.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Home, launch, screenshot, sha256sum, sleep, tempDir } from './harness.mjs';

const MiB = 1024 * 1024;
let home;
let browser;
let src;

before(async () => {
  home = await Home.start();
  src = tempDir('zahome-src-');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await home?.stop();
  fs.rmSync(src, { recursive: true, force: true });
});

function source(name, bytes) {
  const f = path.join(src, name);
  fs.mkdirSync(path.dirname(f), { recursive: true });
  fs.writeFileSync(f, bytes);
  return f;
}

function sparse(name, size) {
  const f = path.join(src, name);
  const fd = fs.openSync(f, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
  return f;
}

// A signed-in page that logs every request as "METHOD url" and keeps the
// Upload-Offset of every chunk.
async function open() {
  const p = await home.signIn(browser);
  p.calls = [];
  p.offsets = [];
  p.page.on('request', (r) => {
    p.calls.push(`${r.method()} ${r.url()}`);
    if (r.method() === 'PATCH') p.offsets.push(Number(r.headers()['upload-offset']));
  });
  await p.page.locator('#file-rows').waitFor({ state: 'attached' });
  return p;
}

const row = (page, rel) => page.locator('.upload-row', { has: page.locator('.upload-name', { hasText: rel }) }).last();

async function statusOf(page, rel) {
  return (await row(page, rel).getAttribute('class')).replace('upload-row status-', '');
}

async function waitStatus(page, rel, want, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await statusOf(page, rel).catch(() => '');
    if (want.includes(got)) return got;
    if (Date.now() > end) throw new Error(`${rel}: status ${got}, want ${want}`);
    await sleep(25);
  }
}

async function pick(page, files, policy = 'keep') {
  await page.locator('#conflict-policy').selectOption(policy);
  await page.locator('#file-input').setInputFiles(files);
}

const begun = (calls) => calls.filter((c) => /^POST .*\/home\/api\/v1\/uploads$/.test(c)).length;

// Holds chunk requests while `hold()` says so; `seen` counts the ones held.
async function holdChunks(page, hold) {
  const held = [];
  await page.route(/\/home\/api\/v1\/uploads\/[0-9a-f]{48}$/, async (route) => {
    if (route.request().method() !== 'PATCH' || !hold(route.request())) return route.continue();
    held.push(route);
  });
  return held;
}

test('uploads: bytes, conflicts, skip, duplicates', async () => {
  const { context, page, calls, offsets } = await open();
  // 9 MiB in three chunks, stored as sha256sum sees the source.
  const nine = source('nine.bin', crypto.randomBytes(9 * MiB));
  await pick(page, [nine]);
  await waitStatus(page, 'nine.bin', ['done']);
  assert.equal(sha256sum(path.join(home.home, 'nine.bin')), sha256sum(nine));
  assert.deepEqual(offsets, [0, 4 * MiB, 8 * MiB]);
  assert.match(await row(page, 'nine.bin').locator('.upload-line').innerText(), /Done · 9\.0 MiB \/ 9\.0 MiB/);

  // An empty file: created and committed without a chunk.
  const empty = source('empty.txt', '');
  await pick(page, [empty]);
  await waitStatus(page, 'empty.txt', ['done']);
  assert.equal(fs.statSync(path.join(home.home, 'empty.txt')).size, 0);
  assert.equal(offsets.length, 3);

  // Keep both beside a.txt and a (2).txt gives a (3).txt.
  home.file('a.txt', 'old');
  home.file('a (2).txt', 'older');
  const a = source('a.txt', 'new content');
  await page.locator('#refresh').click();
  await pick(page, [a]);
  await waitStatus(page, 'a.txt', ['done']);
  assert.equal(fs.readFileSync(path.join(home.home, 'a (3).txt'), 'utf8'), 'new content');
  assert.equal(fs.readFileSync(path.join(home.home, 'a.txt'), 'utf8'), 'old');

  // Skip sends nothing.
  const before = begun(calls);
  const patches = offsets.length;
  await pick(page, [a], 'skip');
  await waitStatus(page, 'a.txt', ['skipped']);
  assert.equal(begun(calls), before);
  assert.equal(offsets.length, patches);

  // Replace asks first; onto a folder it fails, onto a file it replaces.
  fs.mkdirSync(path.join(home.home, 'clash'));
  const clash = source('clash', 'file');
  await pick(page, [clash], 'replace');
  assert.equal(await page.locator('#modal-title').innerText(), 'Replace files with the same name?');
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await waitStatus(page, 'clash', ['failed']);
  assert.equal(await row(page, 'clash').locator('.upload-status').innerText(), 'Cannot replace a folder with a file');
  assert.ok(fs.statSync(path.join(home.home, 'clash')).isDirectory());
  const a2 = source('second/a.txt', 'replaced');
  await pick(page, [a2], 'replace');
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await waitStatus(page, 'a.txt', ['done']);
  assert.equal(fs.readFileSync(path.join(home.home, 'a.txt'), 'utf8'), 'replaced');

  // The same file queued twice while the first is unfinished: one job.
  let holding = true;
  const held = await holdChunks(page, () => holding);
  const twice = source('twice.bin', crypto.randomBytes(MiB));
  await pick(page, [twice]);
  await waitStatus(page, 'twice.bin', ['uploading']);
  await pick(page, [twice]);
  await pick(page, [twice]);
  assert.equal(await page.locator('.upload-row', { hasText: 'twice.bin' }).count(), 1);
  holding = false;
  for (const r of held) await r.continue();
  await waitStatus(page, 'twice.bin', ['done']);
  assert.equal(sha256sum(path.join(home.home, 'twice.bin')), sha256sum(twice));
  assert.equal(await page.locator('#upload-count').innerText(), '(7)');
  await page.locator('#uploads-panel').scrollIntoViewIfNeeded();
  await screenshot(page, 'uploads');
  await context.close();
});

test('after a reload, reselecting continues at the server offset; a purged row gives way', async () => {
  const file = source('resume.bin', crypto.randomBytes(9 * MiB));
  const first = await open();
  let n = 0;
  await holdChunks(first.page, () => ++n >= 2);
  await pick(first.page, [file]);
  while (n < 2) await sleep(20);
  assert.equal(home.sql("SELECT offset FROM uploads WHERE path = 'resume.bin'").trim(), String(4 * MiB));
  const records = await first.page.evaluate(() => JSON.parse(localStorage.getItem('zanthera-home-uploads-v1')));
  assert.equal(Object.keys(records).length, 1);
  const [key] = Object.keys(records);
  assert.equal(JSON.parse(key)[1], 'resume.bin');
  assert.equal(records[key].path, 'resume.bin');
  await first.context.close();

  // The same browser profile (storage) after a reload: a new page in the
  // same context keeps localStorage, so reload in place instead.
  const again = await open();
  n = 0;
  await holdChunks(again.page, () => ++n >= 2);
  await pick(again.page, [file]);
  while (n < 2) await sleep(20);
  await again.page.reload();
  await again.page.locator('#app-screen').waitFor({ state: 'visible' });
  await again.page.unrouteAll({ behavior: 'ignoreErrors' });
  again.offsets.length = 0;
  const begunBefore = begun(again.calls);
  await pick(again.page, [file]);
  await waitStatus(again.page, 'resume.bin', ['done']);
  assert.equal(begun(again.calls), begunBefore, 'no new upload');
  assert.deepEqual(again.offsets, [4 * MiB, 8 * MiB]);
  assert.equal(sha256sum(path.join(home.home, 'resume.bin')), sha256sum(file));

  // Lost on the server (its row purged) while the page was away: the same
  // file selected again starts a new upload instead of failing.
  const lost = source('lost.bin', crypto.randomBytes(6 * MiB));
  n = 0;
  await holdChunks(again.page, () => ++n >= 2);
  await pick(again.page, [lost]);
  while (n < 2) await sleep(20);
  await again.page.reload();
  await again.page.locator('#app-screen').waitFor({ state: 'visible' });
  await again.page.unrouteAll({ behavior: 'ignoreErrors' });
  home.sql("DELETE FROM uploads WHERE path = 'lost.bin'");
  again.offsets.length = 0;
  const b2 = begun(again.calls);
  await pick(again.page, [lost]);
  await waitStatus(again.page, 'lost.bin', ['done']);
  assert.equal(begun(again.calls), b2 + 1);
  assert.deepEqual(again.offsets, [0, 4 * MiB]);
  assert.equal(sha256sum(path.join(home.home, 'lost.bin')), sha256sum(lost));

  // Lost while paused: Resume gives way to a new upload too.
  const paused = source('paused.bin', crypto.randomBytes(6 * MiB));
  n = 0;
  const held = await holdChunks(again.page, () => ++n === 2);
  await pick(again.page, [paused]);
  while (n < 2) await sleep(20);
  await row(again.page, 'paused.bin').locator('button', { hasText: 'Pause' }).click();
  await waitStatus(again.page, 'paused.bin', ['paused']);
  for (const r of held) await r.abort().catch(() => {});
  home.sql("DELETE FROM uploads WHERE path = 'paused.bin'");
  const b3 = begun(again.calls);
  await row(again.page, 'paused.bin').locator('button', { hasText: 'Resume' }).click();
  await waitStatus(again.page, 'paused.bin', ['done']);
  assert.equal(begun(again.calls), b3 + 1);
  assert.equal(sha256sum(path.join(home.home, 'paused.bin')), sha256sum(paused));
  await again.context.close();
});

test('pause while uploading continues; pause while hashing hashes again; cancel before an upload calls nothing', async () => {
  const { context, page, calls, offsets } = await open();
  // The statuses a row shows, as they change.
  await page.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => {
      for (const s of document.querySelectorAll('.upload-status')) {
        if (window.seen[window.seen.length - 1] !== s.textContent) window.seen.push(s.textContent);
      }
    }).observe(document.getElementById('upload-rows'), { childList: true, subtree: true, characterData: true });
  });
  const file = source('pausing.bin', crypto.randomBytes(9 * MiB));
  let n = 0;
  const held = await holdChunks(page, () => ++n === 2);
  await pick(page, [file]);
  while (n < 2) await sleep(20);
  await row(page, 'pausing.bin').locator('button', { hasText: 'Pause' }).click();
  await waitStatus(page, 'pausing.bin', ['paused']);
  for (const r of held) await r.abort().catch(() => {});
  await page.evaluate(() => (window.seen = []));
  await row(page, 'pausing.bin').locator('button', { hasText: 'Resume' }).click();
  await waitStatus(page, 'pausing.bin', ['done']);
  assert.ok(!(await page.evaluate(() => window.seen)).includes('Calculating checksum'));
  assert.deepEqual(offsets.slice(-2), [4 * MiB, 8 * MiB]);
  assert.equal(sha256sum(path.join(home.home, 'pausing.bin')), sha256sum(file));

  // A large sparse file keeps the checksum busy long enough to pause it.
  const slow = sparse('slow.bin', 768 * MiB);
  const before = begun(calls);
  await pick(page, [slow]);
  await waitStatus(page, 'slow.bin', ['checking-file']);
  await row(page, 'slow.bin').locator('button', { hasText: 'Pause' }).click();
  await waitStatus(page, 'slow.bin', ['paused']);
  await page.evaluate(() => (window.seen = []));
  await row(page, 'slow.bin').locator('button', { hasText: 'Resume' }).click();
  await waitStatus(page, 'slow.bin', ['checking-file']);
  assert.ok((await page.evaluate(() => window.seen)).includes('Calculating checksum'));

  // Leaving asks first while a job is active.
  const dialog = page.waitForEvent('dialog');
  await page.close({ runBeforeUnload: true });
  const asked = await dialog;
  assert.equal(asked.type(), 'beforeunload');
  await asked.dismiss();

  const n0 = calls.length;
  await row(page, 'slow.bin').locator('button', { hasText: 'Cancel' }).click();
  await waitStatus(page, 'slow.bin', ['cancelled']);
  await sleep(300);
  assert.deepEqual(calls.slice(n0).filter((c) => c.includes('/uploads')), []);
  assert.equal(begun(calls), before);
  await context.close();
});

test('a dropped tree keeps its empty folders; 10,000 items and 2 GiB are the bounds', async () => {
  const { context, page } = await open();
  const tree = path.join(src, 'dropped');
  fs.mkdirSync(path.join(tree, 'sub/empty'), { recursive: true });
  fs.mkdirSync(path.join(tree, 'hollow'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'sub/f.txt'), 'in sub');
  fs.writeFileSync(path.join(tree, 'top.txt'), 'on top');
  const cdp = await context.newCDPSession(page);
  const box = await page.locator('#drop-zone').boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: [tree], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  assert.equal(await page.locator('#drop-overlay').isVisible(), true);
  await cdp.send('Input.dispatchDragEvent', { type: 'drop', ...at, data });
  await waitStatus(page, 'dropped/sub/f.txt', ['done']);
  await waitStatus(page, 'dropped/top.txt', ['done']);
  for (const dir of ['dropped/sub/empty', 'dropped/hollow']) assert.ok(fs.statSync(path.join(home.home, dir)).isDirectory(), dir);
  assert.equal(fs.readFileSync(path.join(home.home, 'dropped/sub/f.txt'), 'utf8'), 'in sub');
  assert.equal(await page.locator('#drop-overlay').isVisible(), false);

  // More than 10,000 items in one selection: refused whole.
  const many = [];
  for (let i = 0; i <= 10000; i++) many.push(source(`many/f${i}`, ''));
  await pick(page, many);
  await page.locator('#error-area', { hasText: 'Upload up to 10,000 items at a time' }).waitFor();
  assert.equal(await page.locator('.upload-row', { hasText: 'many' }).count(), 0);

  const over = sparse('over.bin', 2 ** 31 + 1);
  await pick(page, [over]);
  await page.locator('#error-area', { hasText: 'over.bin' }).waitFor();
  assert.equal(await page.locator('#error-area').innerText(), 'over.bin exceeds 2 GiB');
  assert.equal(await page.locator('.upload-row', { hasText: 'over.bin' }).count(), 0);
  const exact = sparse('exact.bin', 2 ** 31);
  await pick(page, [exact]);
  await waitStatus(page, 'exact.bin', ['queued', 'checking-file']);
  assert.match(await row(page, 'exact.bin').locator('.upload-line').innerText(), /\/ 2\.0 GiB/);
  await row(page, 'exact.bin').locator('button', { hasText: 'Cancel' }).click();
  await waitStatus(page, 'exact.bin', ['cancelled']);
  await context.close();
});

test('signing out pauses the uploads; replace asks and Cancel queues nothing', async () => {
  const { context, page, calls } = await open();
  const file = source('signout.bin', crypto.randomBytes(6 * MiB));
  home.file('keep-me.txt', 'kept');
  const mine = source('keep-me.txt', 'would replace');
  await pick(page, [mine], 'replace');
  await page.locator('#modal-buttons button', { hasText: 'Cancel' }).click();
  assert.equal(await page.locator('.upload-row').count(), 0);
  assert.equal(fs.readFileSync(path.join(home.home, 'keep-me.txt'), 'utf8'), 'kept');

  let n = 0;
  const held = await holdChunks(page, () => ++n === 2);
  await pick(page, [file]);
  while (n < 2) await sleep(20);
  await page.locator('#sign-out').click();
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  for (const r of held) await r.abort().catch(() => {});
  assert.equal(await statusOf(page, 'signout.bin'), 'paused');
  assert.ok(calls.some((c) => c.endsWith('/home/api/logout')));
  await context.close();
});

test('the Worker\'s unfinished uploads are listed with size and age, and cancelled', async () => {
  const { context, page } = await open();
  // Two 2 GiB uploads another client began and left: the Worker is full.
  const begun = await page.evaluate(async () => {
    const csrf = window.localStorage.getItem('zanthera-home-session-v1');
    const headers = { 'X-Zanthera-CSRF': csrf };
    // What the tests before left behind goes first.
    for (const u of await (await fetch('/home/api/v1/uploads', { headers })).json()) {
      await fetch(`/home/api/v1/uploads/${u.id}`, { method: 'DELETE', headers });
    }
    const ids = [];
    for (const name of ['left-a.bin', 'left-b.bin']) {
      const r = await fetch('/home/api/v1/uploads', {
        method: 'POST',
        headers: { 'X-Zanthera-CSRF': csrf, 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: name, size: 2 ** 31, sha256: 'a'.repeat(64) }),
      });
      ids.push((await r.json()).id);
    }
    return ids;
  });
  assert.equal(begun.length, 2);
  home.sql(`UPDATE uploads SET created = created - 3 * 3600 WHERE id = '${begun[0]}'`);
  const small = source('after.txt', 'after');
  await pick(page, [small]);
  await waitStatus(page, 'after.txt', ['failed']);
  assert.match(await row(page, 'after.txt').innerText(), /Worker Home lists them/);

  const unfinished = page.locator('#unfinished-panel .unfinished-row');
  await page.locator('#unfinished-panel').waitFor({ state: 'visible' });
  assert.equal(await unfinished.count(), 2);
  assert.equal(await unfinished.nth(0).locator('.upload-name').innerText(), 'left-a.bin');
  assert.equal(await unfinished.nth(0).locator('.unfinished-size').innerText(), '0 B / 2.0 GiB');
  assert.equal(await unfinished.nth(0).locator('.unfinished-age').innerText(), 'Started 3 hours ago');
  assert.equal(await unfinished.nth(1).locator('.unfinished-age').innerText(), 'Started less than a minute ago');
  await page.locator('.workspace-header select.language-picker').selectOption('zh-CN', { force: true });
  assert.equal(await unfinished.nth(0).locator('.unfinished-age').innerText(), '3 小时前开始');
  await page.locator('.workspace-header select.language-picker').selectOption('en', { force: true });

  await unfinished.nth(0).locator('button', { hasText: 'Cancel' }).click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Cancel this upload?');
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await page.locator('#unfinished-panel .unfinished-row').nth(1).waitFor({ state: 'detached' });
  assert.equal(await unfinished.locator('.upload-name').innerText(), 'left-b.bin');
  assert.equal(home.sql(`SELECT count(*) FROM uploads WHERE id = '${begun[0]}'`), '0\n');
  assert.equal(fs.existsSync(path.join(home.home, `.za-upload-${begun[0]}`)), false);
  // Room again: the same file goes up.
  await row(page, 'after.txt').locator('button', { hasText: 'Resume' }).click();
  await waitStatus(page, 'after.txt', ['done']);
  await page.locator('#unfinished-panel .unfinished-row').first().locator('button', { hasText: 'Cancel' }).click();
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await page.locator('#unfinished-panel').waitFor({ state: 'hidden' });
  await context.close();
});
