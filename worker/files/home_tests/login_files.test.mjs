// Worker Home in Chromium against `za home serve` on loopback: the login
// link and its one use, the login screen's messages, a later 401; the file
// browser's addresses, tree, stale listings, name rules, selection, search,
// order and downloads.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { Home, launch, screenshot, sleep } from './harness.mjs';

let home;
let browser;

before(async () => {
  home = await Home.start();
  home.file('a/b/inside.txt', 'deep');
  home.file('a/b/empty/.keep', '');
  home.file('a/sibling/x.txt', 'x');
  home.file('file2.txt', '2');
  home.file('file10.txt', '10');
  home.file('notes.md', '# Notes\n');
  home.file('report.pdf', '%PDF');
  home.file('slow/s.txt', 's');
  home.file('fast/f-only-here.txt', 'f');
  home.file('.secret', 'hidden');
  for (let i = 0; i < 201; i++) home.file(`many/d${String(i).padStart(3, '0')}/.keep`, '');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await home?.stop();
});

const visible = (page, sel) => page.locator(sel).isVisible();

async function history(context, page) {
  const cdp = await context.newCDPSession(page);
  const { entries } = await cdp.send('Page.getNavigationHistory');
  return entries.map((e) => e.url);
}

test('a login link opens the app once and leaves no ticket behind', async () => {
  const link = home.link();
  const ticket = link.split('#login=')[1];
  assert.match(ticket, /^[0-9a-f]{48}$/);
  const { context, page, requests } = await home.page(browser);
  await page.goto(link);
  await page.locator('#app-screen').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => window.location.hash), '');
  assert.equal(new URL(page.url()).pathname, '/home');
  for (const url of await history(context, page)) assert.ok(!url.includes(ticket), url);
  // The fragment never reached the server; the ticket went once, in the body.
  assert.ok(requests.every((u) => !u.includes(ticket)));
  await page.locator('#file-rows tr').first().waitFor();

  // A reload falls back to the session cookie.
  await page.reload();
  await page.locator('#app-screen').waitFor({ state: 'visible' });

  // The same link again, in a browser without the session: refused with
  // its message on the login screen.
  const second = await home.page(browser);
  await second.page.goto(link);
  await second.page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(
    await second.page.locator('#login-error').innerText(),
    'This login link has expired or was already used. Run za home login in your Worker terminal to get a new one.',
  );
  assert.equal(await second.page.evaluate(() => window.location.hash), '');
  for (const url of await history(second.context, second.page)) assert.ok(!url.includes(ticket), url);

  // No ticket and no session: a 401, shown without a message.
  const fresh = await home.page(browser);
  await fresh.page.goto(`${home.origin}/home`);
  await fresh.page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(await visible(fresh.page, '#login-error'), false);
  assert.equal(await fresh.page.locator('.login-card h1').innerText(), 'Open your Worker');
  await screenshot(fresh.page, 'login');

  // A later 401 (every session ended) returns to the login screen with the
  // server's text as the page knows it.
  assert.equal(home.run(['home', 'logout-all']).status, 0);
  await page.locator('#refresh').click();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(
    await page.locator('#login-error').innerText(),
    'Run za home login in your Worker terminal to get a new login link.',
  );
  await Promise.all([context.close(), second.context.close(), fresh.context.close()]);
});

test('addresses open views in place and history restores them', async () => {
  const { context, page, errors } = await home.signIn(browser);
  await page.goto(`${home.origin}/home/links`);
  await page.locator('#links-view').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#view-title').innerText(), 'Share links');
  assert.equal(await visible(page, '#files-view'), false);

  await page.goto(`${home.origin}/home/files?path=a%2Fb`);
  await page.locator('#file-rows tr[data-path="a/b/inside.txt"]').waitFor();
  assert.deepEqual(
    await page.locator('#breadcrumbs button').allInnerTexts(),
    ['Home', 'a', 'b'],
  );
  // "a" is expanded in the tree and shows its children; the current row is b.
  const openA = page.locator('.tree-open[data-path="a"]');
  assert.equal(await openA.getAttribute('aria-expanded'), 'true');
  assert.equal(await page.locator('.tree-open[data-path="a/b"]').count(), 1);
  assert.equal(await page.locator('.tree-open[data-path="a/sibling"]').count(), 1);
  assert.equal(await page.locator('.tree-row.current .tree-open').getAttribute('data-path'), 'a/b');
  // The tree's indentation: 12 px a level and 4.
  assert.equal(await page.locator('.tree-open[data-path="a/b"]').evaluate((b) => b.parentElement.style.paddingLeft), '28px');
  await screenshot(page, 'files-tree');

  // Navigation links push addresses; back restores folder and view.
  await page.locator('#nav-links').click();
  await page.waitForURL(`${home.origin}/home/links`);
  await page.goBack();
  await page.locator('#file-rows tr[data-path="a/b/inside.txt"]').waitFor();
  assert.equal(await visible(page, '#files-view'), true);
  await page.locator('#parent-button').click();
  await page.waitForURL(`${home.origin}/home/files?path=a`);
  await page.locator('.breadcrumbs button', { hasText: 'Home' }).click();
  await page.waitForURL(`${home.origin}/home/files`);
  assert.equal(await page.locator('#parent-button').isDisabled(), true);

  // Keys on the tree: down moves the focus, right expands, left collapses.
  await page.locator('.tree-open[data-path="."]').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path), 'a');
  await page.keyboard.press('ArrowLeft'); // expanded: collapses
  await page.locator('.tree-open[data-path="a/b"]').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path), 'a', 'the focus survives the redraw');
  await page.keyboard.press('ArrowRight');
  await page.locator('.tree-open[data-path="a/b"]').waitFor();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.locator('.tree-open[data-path="a/b/empty"]').waitFor();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path), 'a/b/empty');
  await page.keyboard.press('ArrowLeft'); // collapsed: opens the parent folder
  await page.waitForURL(`${home.origin}/home/files?path=a%2Fb`);

  // A node draws at most 200 children, then a way to the file list.
  await page.locator('.tree-toggle[aria-label="Expand folder: many"]').click();
  await page.locator('.tree-more').waitFor();
  assert.equal(await page.locator('.tree-open[data-path^="many/"]').count(), 200);
  await page.locator('.tree-more').click();
  await page.waitForURL(`${home.origin}/home/files?path=many`);
  assert.equal(await page.locator('#item-count').innerText(), '201 items');

  // Narrow: the tree hides, the sidebar becomes a top bar.
  await page.setViewportSize({ width: 600, height: 900 });
  await page.locator('#tree-panel').waitFor({ state: 'hidden' });
  assert.equal(await visible(page, '.worker-card'), false);
  await screenshot(page, 'narrow-600');
  await page.locator('#tree-toggle').click();
  await page.locator('#tree-panel').waitFor({ state: 'visible' });
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.deepEqual(errors, [], 'no uncaught error and nothing the policy refused');
  await context.close();
});

test('a slow listing answering after a newer one leaves the newer table', async () => {
  const { context, page } = await home.signIn(browser);
  let release;
  const held = new Promise((r) => (release = r));
  let heldSeen = false;
  await page.route(/\/home\/api\/v1\/list\?path=slow&hidden=false$/, async (route) => {
    heldSeen = true;
    await held;
    await route.continue();
  });
  await page.locator('#file-rows tr[data-path="slow"] .name-button').click();
  while (!heldSeen) await sleep(10);
  await page.locator('#file-rows tr[data-path="fast"] .name-button').click();
  await page.locator('#file-rows tr[data-path="fast/f-only-here.txt"]').waitFor();
  release();
  await sleep(500);
  assert.deepEqual(await page.locator('#file-rows tr').evaluateAll((rows) => rows.map((r) => r.dataset.path)), [
    'fast/f-only-here.txt',
  ]);
  assert.equal(new URL(page.url()).search, '?path=fast');
  await context.close();
});

test('names with separators, dots or blanks are refused before any call', async () => {
  const { context, page, requests } = await home.signIn(browser);
  const error = 'Enter a valid name without path separators.';
  const bad = ['', '   ', '/', 'x/y', '\\', 'x\\y', ':', 'x:y', '.', '..'];
  for (const opener of ['#new-folder', '#rename-button']) {
    if (opener === '#rename-button') await page.locator('#file-rows tr[data-path="notes.md"] input').check();
    for (const name of bad) {
      await page.locator(opener).click();
      await page.locator('#modal-body input').fill(name);
      await page.locator('#modal-buttons .primary').click();
      assert.equal(await page.locator('#modal-error').innerText(), error, `${opener} ${JSON.stringify(name)}`);
      await page.locator('#modal-buttons button', { hasText: 'Cancel' }).click();
    }
  }
  assert.deepEqual(requests.filter((u) => /\/v1\/(mkdir|rename)/.test(u)), []);

  // Valid names go through: a new folder, then a rename of it.
  await page.locator('#new-folder').click();
  await page.locator('#modal-body input').fill('made here');
  await page.locator('#modal-buttons .primary').click();
  await page.locator('#file-rows tr[data-path="made here"]').waitFor();
  await page.locator('#file-rows tr[data-path="made here"] input').check();
  await page.locator('#rename-button').click();
  assert.equal(await page.locator('#modal-body input').inputValue(), 'made here');
  await page.locator('#modal-body input').fill('renamed');
  await page.locator('#modal-buttons .primary').click();
  await page.locator('#file-rows tr[data-path="renamed"]').waitFor();
  await context.close();
});

test('selection, search, select-all, order and downloads', async () => {
  const { context, page } = await home.signIn(browser);
  const buttons = async () => ({
    preview: await page.locator('#preview-button').isEnabled(),
    rename: await page.locator('#rename-button').isEnabled(),
    download: await page.locator('#download-button').isEnabled(),
    share: await page.locator('#share-button').isEnabled(),
  });
  const row = (p) => page.locator(`#file-rows tr[data-path="${p}"] input`);
  assert.deepEqual(await buttons(), { preview: false, rename: false, download: false, share: false });
  assert.equal(await page.locator('#selection-text').innerText(), 'Select files to download or share');
  await row('a').check();
  assert.deepEqual(await buttons(), { preview: false, rename: true, download: true, share: true });
  assert.equal(await page.locator('#selection-text').innerText(), '1 selected');
  assert.equal(await page.locator('#select-all').evaluate((b) => b.indeterminate), true);
  await row('a').uncheck();
  await row('notes.md').check();
  assert.deepEqual(await buttons(), { preview: true, rename: true, download: true, share: true });
  await row('report.pdf').check();
  assert.deepEqual(await buttons(), { preview: false, rename: false, download: true, share: true });

  // Folders first, then names in numeric order, either way.
  const order = () => page.locator('#file-rows tr').evaluateAll((rows) => rows.map((r) => r.dataset.path));
  assert.deepEqual(await order(), ['a', 'fast', 'many', 'renamed', 'slow', 'file2.txt', 'file10.txt', 'notes.md', 'report.pdf']);
  await page.locator('#sort-name').click();
  assert.deepEqual(await order(), ['slow', 'renamed', 'many', 'fast', 'a', 'report.pdf', 'notes.md', 'file10.txt', 'file2.txt']);
  await page.locator('#sort-name').click();

  // Search, then select-all takes only the matches.
  await row('notes.md').uncheck();
  await row('report.pdf').uncheck();
  await page.locator('#search').fill('FILE');
  assert.deepEqual(await order(), ['file2.txt', 'file10.txt']);
  await page.locator('#select-all').check();
  assert.equal(await page.locator('#selection-text').innerText(), '2 selected');
  await page.locator('#search').fill('');
  assert.equal(await page.locator('#file-rows tr.selected').count(), 2);
  assert.equal(await page.locator('#select-all').evaluate((b) => b.indeterminate), true);
  await page.locator('#search').fill('nothing-like-this');
  assert.equal(await page.locator('#empty-title').innerText(), 'No matching files');
  assert.equal(await page.locator('#item-count').innerText(), '9 items');
  await page.locator('#search').fill('');

  // Hidden files on: listed again with them (and the selection emptied).
  await page.locator('#hidden-toggle').check();
  await page.locator('#file-rows tr[data-path=".secret"]').waitFor();
  assert.equal(await page.locator('#item-count').innerText(), '10 items'); // .secret; the store's own folder never shows
  assert.equal(await page.locator('#selection-text').innerText(), 'Select files to download or share');
  await page.locator('#hidden-toggle').uncheck();
  await page.locator('#file-rows tr[data-path=".secret"]').waitFor({ state: 'detached' });
  await row('file2.txt').check();
  await row('file10.txt').check();

  // Several items download as one archive; one file from the read route.
  const [zip] = await Promise.all([page.waitForEvent('download'), page.locator('#download-button').click()]);
  assert.equal(zip.suggestedFilename(), 'worker-files.zip');
  assert.equal(await page.locator('#notice-text').innerText(), "Download started. Check progress in your browser's downloads.");
  await row('file10.txt').uncheck();
  const [one] = await Promise.all([page.waitForEvent('download'), page.locator('#download-button').click()]);
  assert.equal(one.suggestedFilename(), 'file2.txt');
  await context.close();
});

test('signing out asks, ends the session and shows the login screen', async () => {
  const { context, page, requests } = await home.signIn(browser);
  await page.locator('#sign-out').click();
  assert.equal(await page.locator('#modal-title').innerText(), 'Sign out?');
  assert.equal(await page.locator('#modal-body').innerText(), 'Uploads on this page will pause.');
  await page.locator('#modal-buttons button', { hasText: 'Cancel' }).click();
  assert.equal(await page.locator('#app-screen').isVisible(), true);
  await page.locator('#sign-out').click();
  await page.locator('#modal-buttons button', { hasText: 'Confirm' }).click();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-error').isVisible(), false);
  assert.ok(requests.includes(`${home.origin}/home/api/logout`));
  // The cookie is gone: a reload stays on the login screen.
  await page.reload();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-error').isVisible(), false);
  await context.close();
});
