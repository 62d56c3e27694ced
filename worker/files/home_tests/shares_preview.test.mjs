// Share links and previews in Chromium, with Worker Home on its overlay
// origin http://10.64.1.2:9916 in a network namespace of the test's own:
//
//   namespace lo: 10.64.1.2:9916    za home serve (a fake local agent bound over /run/zanthera)
//                 127.0.0.1:18243   za files serve, the share site the publication waits for
//                 Chromium          run inside the namespace through a small wrapper
//
// The page there is not a secure context: copying takes the fallback.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { CHROMIUM, Home, haveRoot, launch, offOrigin, screenshot, skipMissing, sleep, tempDir } from './harness.mjs';

const skip = haveRoot() ? false : skipMissing('needs root for a network namespace');
const ns = `zahome${process.pid}`;
let home;
let browser;
let agent;
let share;
let dir;

const ip = (...args) => execFileSync('ip', args, { encoding: 'utf8' });

before(async () => {
  if (skip) return;
  dir = tempDir('zahome-ns-');
  ip('netns', 'add', ns);
  ip('-n', ns, 'link', 'set', 'lo', 'up');
  ip('-n', ns, 'addr', 'add', '10.64.1.2/32', 'dev', 'lo');
  const agentDir = path.join(dir, 'agent');
  fs.mkdirSync(agentDir);
  agent = spawn(process.env.FAKEAGENT_PUBLISH, [path.join(agentDir, 'agent.sock'), 'files-abc.test'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    agent.stdout.once('data', resolve);
    agent.once('exit', reject);
  });
  home = await Home.start({ host: '10.64.1.2', port: 9916, netns: ns, agentDir });
  share = home.spawn(['files', 'serve']);
  const wrapper = path.join(dir, 'chromium-in-namespace');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} ${CHROMIUM} "$@"\n`, { mode: 0o755 });
  browser = await launch({ wrapper });
  home.file('doc.txt', 'a document');
  home.file('report.pdf', '%PDF-1.4');
  // A 1×1 PNG.
  home.file(
    'dot.png',
    Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
      'base64',
    ),
  );
  home.file(
    'evil.md',
    [
      '# Evil',
      '',
      '<script>window.pwned = 1</script>',
      '',
      '<img src="http://10.9.9.9/x.png" onerror="window.pwned = 2">',
      '',
      '<style>body { display: none }</style>',
      '',
      '[js](javascript:window.pwned=3) [rel](other.md) [web](https://example.com/page) [mail](mailto:a@example.com)',
      '',
      '![the alt](http://10.9.9.9/img.png) ![](pic.png)',
      '',
      '- [x] done',
      '- [ ] todo',
      '',
    ].join('\n'),
  );
});

after(async () => {
  await browser?.close();
  if (share && share.exitCode === null) share.kill('SIGTERM');
  await home?.stop();
  agent?.stdin.end();
  if (!skip) {
    try {
      ip('netns', 'del', ns);
    } catch {
      // already gone
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

async function confirm(page) {
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
}

const card = (page, name) => page.locator('.share-card', { has: page.locator('h3', { hasText: name }) });

test('share links: no domain yet, create after publishing, reset, revoke, delete', { skip }, async () => {
  const { context, page, requests } = await home.signIn(browser);
  // A share made before anything was published has no link yet.
  const made = await page.evaluate(async () => {
    // The page's CSRF token, which it keeps beside the cookie.
    const csrf = window.localStorage.getItem('zanthera-home-session-v1');
    const r = await fetch('/home/api/v1/shares', {
      method: 'POST',
      headers: { 'X-Zanthera-CSRF': csrf, 'Content-Type': 'application/json' },
      body: JSON.stringify({ paths: ['doc.txt'], name: 'early', days: 7 }),
    });
    return r.status;
  });
  assert.equal(made, 200);
  await page.locator('#nav-links').click();
  await card(page, 'early').waitFor();
  assert.equal(await card(page, 'early').locator('.share-url').innerText(), 'The sharing domain is not ready yet');
  assert.equal(await card(page, 'early').locator('.badge').innerText(), 'Active');
  await card(page, 'early').locator('button', { hasText: 'Copy link' }).click();
  assert.equal(await page.locator('#error-area').innerText(), 'The sharing domain is not ready yet');

  // Create through the page: publish first, then the share.
  await page.locator('#nav-files').click();
  await page.locator('#file-rows tr[data-path="doc.txt"] input').check();
  await page.locator('#share-button').click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Create share link');
  assert.equal(await page.locator('#modal-body input[type="text"]').inputValue(), 'doc.txt');
  assert.equal(await page.locator('#modal-body select').inputValue(), '7');
  await page.locator('#modal-body input[type="text"]').fill('for a friend');
  await page.locator('#modal-body select').selectOption('30');
  await page.locator('#modal-buttons button', { hasText: 'Create link' }).click();
  await page.locator('#modal-title', { hasText: 'Share link created' }).waitFor();
  const url = await page.locator('#modal-body .share-url').inputValue();
  assert.match(url, /^https:\/\/files-abc\.test\/\S+$/);
  const pin = await page.locator('#modal-body .pin').innerText();
  assert.match(pin, /^[0-9]{6}$/);
  const publish = requests.indexOf(`${home.origin}/home/api/publish`);
  const create = requests.lastIndexOf(`${home.origin}/home/api/v1/shares`);
  assert.ok(publish >= 0 && publish < create, 'publish before the share');
  await screenshot(page, 'share-created');

  // No clipboard off a secure context: the selection fallback copies, and
  // the field goes again once it did.
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
  await page.locator('#modal-buttons button', { hasText: 'Copy link and code' }).click();
  assert.equal(await page.locator('#notice-text').innerText(), 'Link and access code copied');
  assert.equal(await page.locator('.copy-fallback').count(), 0);
  // What it copied, read back on a secure origin of the same browser (the
  // share site on loopback).
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://127.0.0.1:18243' });
  const reader = await context.newPage();
  await reader.goto('http://127.0.0.1:18243/');
  await reader.bringToFront();
  assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), `${url}\nAccess code: ${pin}`);
  await reader.close();
  await page.bringToFront();
  await page.locator('#modal-buttons button', { hasText: 'Done' }).click();

  await page.locator('#nav-links').click();
  await card(page, 'for a friend').waitFor();
  assert.equal(await card(page, 'for a friend').locator('.share-url').innerText(), url);
  assert.match(await card(page, 'early').locator('.share-url').innerText(), /^https:\/\/files-abc\.test\//);

  await card(page, 'for a friend').locator('button', { hasText: 'Reset access code' }).click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Reset the access code?');
  await confirm(page);
  await page.locator('#modal-title', { hasText: 'New access code' }).waitFor();
  assert.match(await page.locator('#modal-body .pin').innerText(), /^[0-9]{6}$/);
  await page.locator('#modal-buttons button', { hasText: 'Done' }).click();

  await card(page, 'for a friend').locator('button', { hasText: 'Revoke share' }).click();
  await confirm(page);
  await card(page, 'for a friend').locator('.badge', { hasText: 'Revoked' }).waitFor();
  assert.equal(await card(page, 'for a friend').locator('button', { hasText: 'Copy link' }).count(), 0);
  assert.equal(home.sql("SELECT revoked FROM shares WHERE name = 'for a friend'").trim(), '1');

  await card(page, 'for a friend').locator('button', { hasText: 'Delete copy' }).click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Delete the shared copy?');
  await confirm(page);
  await card(page, 'for a friend').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.share-card').count(), 1);
  assert.deepEqual(offOrigin(requests, home.origin), []);
  await context.close();
});

test('preview: Markdown rebuilt passively, an image, refusals in the page language', { skip }, async () => {
  const { context, page, requests, errors } = await home.signIn(browser);
  const preview = async (name) => {
    await page.locator(`#file-rows tr[data-path="${name}"] .name-button`).click();
    await page.locator('#modal-title', { hasText: name }).waitFor();
  };
  await preview('evil.md');
  const doc = page.locator('#modal-body .markdown');
  await doc.waitFor();
  assert.equal(await doc.locator('script, style, img, iframe, input, svg, [onerror], [style]').count(), 0);
  const links = await doc.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.target, a.rel]));
  assert.deepEqual(links, [
    ['web', 'https://example.com/page', '_blank', 'noopener noreferrer'],
    ['mail', 'mailto:a@example.com', '_blank', 'noopener noreferrer'],
  ]);
  const textOf = await doc.innerText();
  for (const want of ['js', 'rel', '[Image: the alt]', '[Image]', '☑ done', '☐ todo']) assert.ok(textOf.includes(want), want);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await screenshot(page, 'markdown-preview');
  await page.locator('#modal-body .tab', { hasText: 'View source' }).click();
  assert.ok((await page.locator('#modal-body pre.preview-text').innerText()).includes('<script>window.pwned = 1</script>'));
  await page.locator('#modal-buttons button', { hasText: 'Close' }).click();

  assert.deepEqual(errors, [], 'no uncaught error and nothing the policy refused');

  // The page's own copy holds even against markup the server never sends.
  // (Chromium checks the policy on the handlers and styles of that markup as
  // it parses it, inert as it is, and reports them blocked: only uncaught
  // errors count from here.)
  await page.route(/\/home\/api\/preview\?path=doc\.txt/, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        text: 'raw',
        truncated: true,
        size: 3,
        html:
          '<p onclick="window.pwned=6" style="color:red">styled</p><script>window.pwned=4</script>' +
          '<img src="http://10.9.9.9/a.png" onerror="window.pwned=5"><iframe src="http://10.9.9.9/"></iframe>' +
          '<a href="javascript:window.pwned=7">j</a><a href="//10.9.9.9/x">net</a><ol start="3"><li>three</li></ol>' +
          '<ol start="1e9"><li>x</li></ol><svg><a href="https://e.test/">in svg</a></svg><table><tr><td>cell</td></tr></table>',
      }),
    }),
  );
  await preview('doc.txt');
  await doc.waitFor();
  assert.equal(
    await page.locator('#modal-body .notice-area').innerText(),
    'Showing the first 256 KiB. Download to view the complete file.',
  );
  assert.equal(await doc.locator('a, script, img, iframe, svg, [onclick], [style]').count(), 0);
  assert.deepEqual(await doc.locator('ol').evaluateAll((ol) => ol.map((o) => o.getAttribute('start'))), ['3', null]);
  assert.equal(await doc.locator('td').innerText(), 'cell');
  await doc.locator('p').first().click();
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.locator('#modal-buttons button', { hasText: 'Close' }).click();
  await page.unrouteAll();

  await preview('dot.png');
  const img = page.locator('#modal-body img.preview-image');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^blob:/);
  assert.equal(await img.evaluate((i) => i.naturalWidth), 1);
  await page.locator('#modal-buttons button', { hasText: 'Close' }).click();

  // The server's Chinese refusal is known and shown in the page's language.
  await preview('report.pdf');
  await page.locator('#modal-body .alert').waitFor();
  assert.equal(
    await page.locator('#modal-body .alert').innerText(),
    'Preview is not supported for this file. Download it to view.',
  );
  await page.locator('#modal-buttons button', { hasText: 'Close' }).click();
  await sleep(100);
  assert.deepEqual(offOrigin(requests, home.origin), []);
  assert.deepEqual(errors.filter((e) => !/violates the following Content Security Policy.*has been blocked/.test(e)), []);
  await context.close();
});
