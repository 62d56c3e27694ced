// A leaked cookie opens nothing. Chromium signs in to `za home serve` on
// 127.0.0.1:<home>, then visits another server on the same address,
// 127.0.0.1:<other> (a dev server the owner opens): browsers send cookies
// to every port of a host, so that server receives the session cookie.
// Replayed with curl, that cookie gets 401 or 403 on every route, while the
// page, holding its own half of the session, keeps working.
//
//   chromium ── 127.0.0.1:<home>  za home serve
//            └─ 127.0.0.1:<other> node http server (records Cookie)
//   curl (the replay) ── 127.0.0.1:<home>

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';

import { Home, launch } from './harness.mjs';

let home;
let browser;
let other;
const received = [];

before(async () => {
  home = await Home.start();
  home.file('notes.txt', 'hello home\n');
  home.file('keep/k.txt', 'k');
  other = http.createServer((req, res) => {
    received.push(req.headers.cookie || '');
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('another service\n');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
  await home?.stop();
});

function replay(cookie, method, target, body) {
  const args = ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '20', '--path-as-is', '-H', `Cookie: ${cookie}`,
    '-H', `Origin: ${home.origin}`];
  if (method === 'HEAD') args.push('-I');
  else args.push('-X', method);
  if (body !== undefined) args.push('--data-binary', body);
  args.push(`${home.origin}${target}`);
  const r = spawnSync('curl', args, { encoding: 'utf8' });
  return Number(r.stdout);
}

test('the cookie another port receives, replayed, gets 401 or 403 on every route', async () => {
  const { context, page } = await home.signIn(browser);
  await page.locator('#file-rows tr[data-path="notes.txt"]').waitFor();

  const visit = await context.newPage();
  await visit.goto(`http://127.0.0.1:${other.address().port}/`);
  assert.equal((await visit.locator('body').innerText()).trim(), 'another service');
  const cookie = received.at(-1);
  assert.match(cookie, /zanthera-home=[0-9a-f]{48}/, 'the other port received the session cookie');
  // The page's half of the session stays with Home's origin.
  assert.equal(await visit.evaluate(() => window.localStorage.length), 0);

  const id = 'a'.repeat(48);
  const routes = [
    ['GET', '/home/api/session'],
    ['GET', '/home/api/v1/list?path=.'],
    ['GET', '/home/api/v1/read?path=notes.txt'],
    ['HEAD', '/home/api/v1/read?path=notes.txt'],
    ['GET', '/home/api/v1/%72ead?path=notes.txt'],
    ['GET', '/home/api/preview?path=notes.txt'],
    ['GET', '/home/api/archive?path=notes.txt'],
    ['GET', '/home/api/v1/shares'],
    ['GET', '/home/api/v1/uploads'],
    ['POST', '/home/api/grant', '{"url":"/home/api/v1/read?path=notes.txt"}'],
    ['POST', '/home/api/v1/mkdir', '{"Path":"made"}'],
    ['POST', '/home/api/v1/rename', '{"From":"keep","To":"moved"}'],
    ['DELETE', `/home/api/v1/shares/${id}`],
    ['POST', '/home/api/v1/shares', '{"Paths":["notes.txt"],"Days":1}'],
    ['POST', '/home/api/v1/uploads', '{"Path":"up.txt","Size":1}'],
    ['PATCH', `/home/api/v1/uploads/${id}`, 'x'],
    ['DELETE', `/home/api/v1/uploads/${id}`],
    ['POST', `/home/api/v1/uploads/${id}/commit`, '{}'],
    ['POST', '/home/api/publish'],
    ['POST', '/home/api/logout'],
  ];
  for (const [method, target, body] of routes) {
    const status = replay(cookie, method, target, body);
    assert.ok(status === 401 || status === 403, `${method} ${target}: ${status}`);
  }
  assert.equal(home.sql('SELECT count(*) FROM shares; SELECT count(*) FROM uploads;'), '0\n0\n');
  assert.equal(spawnSync('test', ['-e', `${home.home}/made`]).status, 1);
  assert.equal(spawnSync('test', ['-d', `${home.home}/keep`]).status, 0);

  // The page itself still lists, downloads and reloads.
  await page.locator('#file-rows tr[data-path="notes.txt"] input').check();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#download-button').click()]);
  assert.equal(download.suggestedFilename(), 'notes.txt');
  assert.match(download.url(), /\/home\/api\/v1\/read\?path=notes\.txt&version=[^&]+&grant=\d+\.[0-9a-f]{64}$/);
  await page.reload();
  await page.locator('#file-rows tr[data-path="notes.txt"]').waitFor();
  assert.equal(await page.locator('#app-screen').isVisible(), true);
  await context.close();
});
