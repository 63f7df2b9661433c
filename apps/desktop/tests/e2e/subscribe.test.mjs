// Subscribing as a new user does, in the add dialog against the real core: a blog's page and its
// address without a scheme subscribe to the feed the page names; a second subscription, a page
// naming no feed, a 404, a refused port, a name that is not found and a slip in the scheme each
// say why in the alert, in English and in Chinese.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { check, openBrowser, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const feed = (title) => `<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title><link>http://x/</link><description>d</description>
<item><title>${title} post</title><link>http://x/${encodeURIComponent(title)}</link><description>body</description></item></channel></rss>`;
const page = (head) => `<!doctype html><html><head><meta charset="utf-8"><title>A blog</title>${head}</head><body><h1>Posts</h1></body></html>`;
const names = (href) => `<link rel="stylesheet" href="/style.css"><link rel="alternate" type="application/rss+xml" title="Posts" href="${href}">`;
const site = await serveSite({
  '/blog': { type: 'text/html; charset=utf-8', body: page(names('/blog/feed.xml')) },
  '/blog/feed.xml': { type: 'application/rss+xml', body: feed('Tea Blog') },
  '/notes/': { type: 'text/html', body: page(names('feed.xml')) },
  '/notes/feed.xml': { type: 'application/rss+xml', body: feed('Field Notes') },
  '/plain': { type: 'text/html', body: page('<link rel="icon" href="/icon.png">') },
});
const port = new URL(site.url).port;

// A port that refuses: bound by a child that never listens, so nothing else takes it meanwhile.
const holder = spawn('python3', ['-c', 'import socket,sys\ns=socket.socket()\ns.bind(("127.0.0.1",0))\nprint(s.getsockname()[1],flush=True)\nsys.stdin.read()'], { stdio: ['pipe', 'pipe', 'inherit'] });
const refusing = await new Promise((resolve) => readline.createInterface({ input: holder.stdout }).once('line', resolve));

// Names under none.test are not found, at once and without a name server.
const core = await startCore(buildDir, { LD_PRELOAD: path.join(buildDir, 'libstalling_resolver.so') });
const browser = await openBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  await page.goto(`${core.base}?token=${core.token}`);
  await page.getByRole('button', { name: 'Subscription' }).click();

  const add = async (typed, button = 'Add') => {
    const seen = alerts.length;
    if ((await page.getByRole('dialog').count()) === 0) await page.getByRole('button', { name: /Add Feed|添加频道/ }).first().click();
    await page.fill('[data-testid="add-url"]', typed);
    await page.getByRole('dialog').getByRole('button', { name: button, exact: true }).click();
    await waitFor(async () => alerts.length > seen || (await page.getByRole('dialog').count()) === 0, `the add of ${typed} to end`);
    return alerts.length > seen ? alerts.at(-1) : null;
  };

  check((await add(`${site.url}/blog`)) === null, "a blog's page subscribes");
  const row = page.locator('[data-source-id]', { hasText: 'Tea Blog' });
  await row.waitFor();
  check((await row.textContent()).includes(`${site.url}/blog/feed.xml`), 'to the feed its head names, by the feed’s own address');
  check((await add(`localhost:${port}/notes/`)) === null, 'an address typed without a scheme subscribes');
  await page.locator('[data-source-id]', { hasText: 'Field Notes' }).waitFor();
  const stored = await core.invoke('get_feeds', {});
  check(stored.some((f) => f.url === `http://localhost:${port}/notes/feed.xml`), 'tried over https, then http, and the page’s feed stored');
  await page.screenshot({ path: path.join(shots, 'subscribe-blog-en.png') });

  const said = {};
  const fails = async (what, typed, reason) => {
    const alert = await add(typed);
    said[what] = alert;
    check(alert === `Failed to add feed\n${reason}`, `${what} says why: ${JSON.stringify(alert)}`);
  };
  await fails('subscribing again', `${site.url}/blog`, 'You are already subscribed to this feed.');
  await fails('a page naming no feed', `${site.url}/plain`, `The page ${site.url}/plain names no feed, and its site has none at the usual addresses.`);
  await fails('a 404', `${site.url}/gone.xml`, `The server answered 404 Not Found for ${site.url}/gone.xml.`);
  await fails('a refused port', `http://127.0.0.1:${refusing}/feed`, `127.0.0.1:${refusing} refused the connection.`);
  await fails('a name not found', 'http://blog.none.test/feed', 'No server named blog.none.test was found. Check the address for a typing slip.');
  await fails('a slip in the scheme', 'htps://example.com/feed', 'This is not a web address. Enter one such as https://example.com/blog.');
  check((await page.getByRole('dialog').count()) === 1, 'the dialog stays open with the address after a failure');
  await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();

  // In Chinese, the alert is Chinese throughout.
  await core.invoke('update_settings', { settings: { ...(await core.invoke('get_settings')), language: 'zh' } });
  await page.reload();
  await page.locator('button', { hasText: '频道' }).first().click();
  await page.getByRole('button', { name: '添加频道' }).first().click();
  const zh = await add(`${site.url}/gone.xml`, '添加');
  said['a 404, in Chinese'] = zh;
  check(zh === `添加频道失败\n服务器对 ${site.url}/gone.xml 的应答是 404 Not Found。`, `in Chinese: ${JSON.stringify(zh)}`);
  const zhNone = await add('http://blog.none.test/feed', '添加');
  said['a name not found, in Chinese'] = zhNone;
  check(zhNone === '添加频道失败\n找不到名为 blog.none.test 的服务器，请检查地址是否输错。', `in Chinese: ${JSON.stringify(zhNone)}`);
  for (const [what, text] of Object.entries(said)) console.log(`  alert for ${what}: ${JSON.stringify(text)}`);
  check((await core.invoke('get_feeds', {})).length === 2, 'nothing was stored by the failures');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
  holder.stdin.end();
}
