// The page's languages in Chromium: "Follow system" against the browser's
// preferred languages, and a switch in the middle of an upload with a
// dialog open, which rewrites the labels and keeps everything else.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Home, launch, screenshot, setLanguages, sha256sum, sleep, tempDir } from './harness.mjs';

let home;
let browser;
let src;

before(async () => {
  home = await Home.start();
  home.file('docs/readme.txt', 'hello');
  src = tempDir('zahome-src-');
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await home?.stop();
  fs.rmSync(src, { recursive: true, force: true });
});

test('Follow system takes the first of the browser languages that the page speaks', async () => {
  const cases = [
    { languages: ['de-DE', 'zh-TW'], lang: 'zh-CN', files: '文件', title: '你的 Worker · Zanthera' },
    { languages: ['de-DE'], lang: 'en', files: 'Files', title: 'Your Worker · Zanthera' },
    { languages: ['fr-FR', 'en-GB', 'zh-CN'], lang: 'en', files: 'Files', title: 'Your Worker · Zanthera' },
  ];
  for (const c of cases) {
    const { context, page } = await home.page(browser);
    await setLanguages(context, page, c.languages);
    await page.goto(home.link());
    await page.locator('#app-screen').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.languages.join());
    assert.equal(await page.locator('#nav-files').innerText(), c.files);
    assert.equal(await page.title(), c.title);
    assert.equal(await page.locator('.workspace-header select.language-picker').inputValue(), 'system');
    await context.close();
  }
});

test('switching during an upload with a dialog open keeps the input and the upload', async () => {
  const { context, page, errors } = await home.signIn(browser);
  await page.locator('#file-rows tr[data-path="docs"]').waitFor();
  const file = path.join(src, 'big.bin');
  fs.writeFileSync(file, crypto.randomBytes(9 * 1024 * 1024));
  let n = 0;
  const held = [];
  await page.route(/\/home\/api\/v1\/uploads\/[0-9a-f]{48}$/, (route) => {
    if (route.request().method() === 'PATCH' && ++n === 2) held.push(route);
    else route.continue();
  });
  await page.locator('#file-input').setInputFiles([file]);
  while (held.length === 0) await sleep(20);
  const status = page.locator('.upload-row .upload-status');
  assert.equal(await status.innerText(), 'Uploading');

  await page.locator('#new-folder').click();
  const input = page.locator('#modal-body input');
  await input.fill('draft');
  await page.locator('.workspace-header select.language-picker').selectOption('zh-CN', { force: true });
  assert.equal(await page.locator('#modal-title').innerText(), '新建文件夹');
  assert.equal(await page.locator('#modal-body .field span').innerText(), '文件夹名称');
  assert.equal(await input.inputValue(), 'draft');
  assert.equal(await input.evaluate((i) => document.activeElement === i), true, 'the focus stays in the field');
  assert.equal(await status.innerText(), '正在上传');
  assert.equal(await page.locator('#upload-rows .upload-row').count(), 1);
  assert.equal(await page.locator('.col-name .sort span').first().innerText(), '名称');
  assert.equal(await page.evaluate(() => localStorage.getItem('zanthera-home-language-v1')), 'zh-CN');
  assert.equal(await page.locator('#search').getAttribute('placeholder'), '搜索此文件夹');

  // The upload goes on where it was.
  for (const r of held) await r.continue();
  await page.locator('.upload-row.status-done').waitFor();
  assert.equal(await status.innerText(), '完成');
  assert.equal(sha256sum(path.join(home.home, 'big.bin')), sha256sum(file));
  await page.locator('#modal-buttons .primary').click();
  await page.locator('#file-rows tr[data-path="draft"]').waitFor();
  assert.equal(await page.locator('#item-count').innerText(), '3 项');
  await screenshot(page, 'chinese');

  // Another tab of the same origin changes the preference: this one follows.
  const other = await context.newPage();
  await other.goto(`${home.origin}/home`);
  await other.locator('#app-screen').waitFor({ state: 'visible' });
  assert.equal(await other.locator('#nav-files').innerText(), '文件');
  await other.locator('.workspace-header select.language-picker').selectOption('en');
  await page.locator('#nav-files', { hasText: 'Files' }).waitFor();
  assert.equal(await page.locator('.upload-row .upload-status').innerText(), 'Done');
  await other.locator('.workspace-header select.language-picker').selectOption('zh-CN');
  await page.locator('#nav-files', { hasText: '文件' }).waitFor();

  // A 401 in Chinese: the server's own text.
  assert.equal(home.run(['home', 'logout-all']).status, 0);
  await page.locator('#refresh').click();
  await page.locator('#login-screen').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#login-error').innerText(), '请从 Worker 终端运行 za home login，获取新的登录链接');
  assert.equal(await page.locator('.login-card h1').innerText(), '打开你的 Worker');
  assert.deepEqual(errors, [], 'no uncaught error and nothing the policy refused');
  await context.close();
});
