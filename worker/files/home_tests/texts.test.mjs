// What the page says, in English and in Simplified Chinese, where it used
// to say the wrong thing: a spent login link, counts of one, the sidebar
// while signed in, the created share link shown from its host, and a name
// too long for the Worker's file system.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { Home, launch, setLanguages } from './harness.mjs';

let home;
let browser;

before(async () => {
  home = await Home.start();
  home.file('one/only.txt', '1');
  home.file('two/a.txt', 'a');
  home.file('two/b.txt', 'b');
  home.file('notes.txt', 'n');
  // A long public host name, as the agent gives them.
  home.sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('hostname', 'files-a1b2c3d4e5f6.workspace-example.test')");
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await home?.stop();
});

const LANGUAGES = [
  {
    tag: 'en-US',
    spent: 'This login link has expired or was already used. Run za home login in your Worker terminal to get a new one.',
    one: '1 item',
    two: '2 items',
    signedIn: 'Signed in',
    tooLong: 'name is too long; use at most 255 bytes',
    oneDay: '1 day',
    created: 'Share link created',
  },
  {
    tag: 'zh-CN',
    spent: '此登录链接已过期或已被使用。请在 Worker 终端运行 za home login，获取新的登录链接。',
    one: '1 项',
    two: '2 项',
    signedIn: '已登录',
    tooLong: '名称过长，最多 255 字节',
    oneDay: '1 天',
    created: '分享链接已创建',
  },
];

for (const L of LANGUAGES) {
  test(`the page's own texts in ${L.tag}`, async () => {
    const link = home.link();
    const first = await home.page(browser);
    await setLanguages(first.context, first.page, [L.tag]);
    await first.page.goto(link);
    await first.page.locator('#app-screen').waitFor({ state: 'visible' });
    const { context, page } = first;

    // The same link again, from a browser without the session.
    const second = await home.page(browser);
    await setLanguages(second.context, second.page, [L.tag]);
    await second.page.goto(link);
    await second.page.locator('#login-screen').waitFor({ state: 'visible' });
    assert.equal(await second.page.locator('#login-error').innerText(), L.spent);
    await second.context.close();

    // Counts of one and of two.
    await page.goto(`${home.origin}/home/files?path=one`);
    await page.locator('#file-rows tr[data-path="one/only.txt"]').waitFor();
    assert.equal(await page.locator('#item-count').innerText(), L.one);
    await page.goto(`${home.origin}/home/files?path=two`);
    await page.locator('#file-rows tr[data-path="two/b.txt"]').waitFor();
    assert.equal(await page.locator('#item-count').innerText(), L.two);

    // Signed in, the sidebar says so.
    assert.equal(await page.locator('.sidebar-foot .tag').innerText(), L.signedIn);

    // A name the file system cannot hold is answered as too long.
    await page.goto(`${home.origin}/home/files`);
    const row = (p) => page.locator(`#file-rows tr[data-path="${p}"] input`);
    await row('notes.txt').check();
    await page.locator('#rename-button').click();
    await page.locator('#modal-body input').fill('n'.repeat(300));
    await page.locator('#modal-buttons .primary').click();
    await page.locator('#modal-error').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#modal-error').innerText(), L.tooLong);
    await page.locator('#modal-buttons button').first().click();

    // The share dialog: one day, and the new link shown from its start.
    // Publishing needs the Worker's agent, which this test has not: the
    // page is told the site is published (the store already has its name);
    // the share itself is the server's.
    await page.route('**/home/api/publish', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"hostname":"files-a1b2c3d4e5f6.workspace-example.test"}' }),
    );
    await page.locator('#share-button').click();
    const days = await page.locator('#modal-body select option').allInnerTexts();
    assert.equal(days[0], L.oneDay);
    await page.locator('#modal-buttons .primary').click();
    await page.locator('#modal-title', { hasText: L.created }).waitFor();
    const url = page.locator('#modal-body input.share-url');
    assert.match(await url.inputValue(), /^https:\/\/files-a1b2c3d4e5f6\.workspace-example\.test\/links\/[0-9a-f]{48}$/);
    const view = await url.evaluate((i) => ({ left: i.scrollLeft, overflow: i.scrollWidth > i.clientWidth, start: i.selectionStart }));
    assert.ok(view.overflow, 'the link is wider than its field, so where it starts matters');
    assert.equal(view.left, 0);
    assert.equal(view.start, 0);
    await context.close();
  });
}
