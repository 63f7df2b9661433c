// The reading road: sidebar counts, filters, opening an article, rendering, placeholders, links,
// font size across a reload, both languages and themes.
import fs from 'node:fs';
import path from 'node:path';
import { check, openBrowser, png, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const site = await serveSite({});
const rich = `<p>Math $x^2 + y^2$ and a price of $5 and $10.</p>
<pre><code class="language-js">const answer = 42;</code></pre>
<pre><code class="language-js" id="parted">const a = 1;<br>const b = 2;<br><br>f(a, b);</code></pre>
<pre><code class="language-mermaid">graph TD; A--&gt;B;</code></pre>
<p><img src="${site.url}/pic.png" alt="pic"></p>
<p><a href="https://example.org/outside">outside link</a> and <a href="#part2">inside</a></p>
<script>window.__articleScript = 1</script><img src="x" onerror="window.__articleOnerror = 1">
<h2 id="part2">Part two</h2>${'<p>Long paragraph of text to make the article scroll. </p>'.repeat(40)}`;
const items = [
  { title: 'Rich article', html: rich, date: 'Mon, 14 Dec 2026 10:00:00 GMT' },
  { title: 'Second article', html: '<p>Second body with enough text.</p>', date: 'Sun, 13 Dec 2026 10:00:00 GMT' },
  { title: 'Third article', html: '<p>Third body with enough text.</p>', date: 'Sat, 12 Dec 2026 10:00:00 GMT' },
];
const rss = `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel>
<title>Loopback Feed</title><link>${site.url}/</link><description>d</description>
${items
  .map(
    (it, i) => `<item><title>${it.title}</title><link>${site.url}/a${i}</link><guid>${site.url}/a${i}</guid><pubDate>${it.date}</pubDate>
<description>summary ${i}</description><content:encoded><![CDATA[${it.html}]]></content:encoded></item>`,
  )
  .join('\n')}
</channel></rss>`;
site.server.removeAllListeners('request');
site.server.on('request', (req, res) => {
  if (req.url === '/feed.xml') res.writeHead(200, { 'Content-Type': 'application/rss+xml' }).end(rss);
  else if (req.url === '/pic.png') res.writeHead(200, { 'Content-Type': 'image/png' }).end(png());
  else res.writeHead(404).end('nope');
});

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  const feed = await core.invoke('add_feed', { input: { url: `${site.url}/feed.xml` } });
  check(typeof feed.id === 'string', 'add_feed answers the id as a string');

  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${core.base}?token=${core.token}`);

  const row = page.locator(`[data-feed-id="${feed.id}"]`);
  await row.waitFor();
  check((await row.textContent()).includes('3'), 'the sidebar lists the feed with 3 unread');

  const requests = [];
  page.on('request', (r) => r.url().includes('/invoke/get_articles') && requests.push(r.postDataJSON()));
  await page.click('[data-entry="-1"]');
  await waitFor(() => requests.length > 0, 'a get_articles call');
  check(requests.at(-1).input.onlyUnread === true && !('feedId' in requests.at(-1).input), 'Unread sends onlyUnread without a feed id');
  await row.click();
  await waitFor(() => requests.at(-1)?.input.feedId === feed.id, 'a get_articles call for the feed');
  check(requests.at(-1).input.onlyUnread === true, 'the unread filter stays in force for a feed chosen after it');
  await page.click('[data-entry="all"]');
  await row.click();
  await waitFor(() => requests.at(-1)?.input.feedId === feed.id && requests.at(-1).input.onlyUnread === false, 'all articles of the feed');

  await page.locator('[data-article-id]').first().waitFor();
  check((await page.locator('[data-article-id]').count()) === 3, 'the list shows the three articles');
  await page.locator('[data-article-id]', { hasText: 'Rich article' }).click();
  await waitFor(async () => (await row.textContent()).includes('2'), 'the unread count to drop to 2');

  const content = page.locator('[data-testid="article-content"]');
  await content.waitFor();
  await waitFor(() => content.locator('.katex').count(), 'typeset math');
  check((await content.textContent()).includes('$5 and $10'), 'a price pair stays text');
  await waitFor(() => content.locator('code.hljs').count(), 'highlighted code');
  // A block whose lines a feed parted with <br> shows them as lines once highlighted.
  await waitFor(() => content.locator('#parted.hljs').count(), 'the block of parted lines highlighted');
  check(
    (await content.locator('#parted').innerText()) === 'const a = 1;\nconst b = 2;\n\nf(a, b);',
    'a highlighted block keeps the lines that <br> parts',
  );
  await waitFor(() => content.locator('.mermaid-container svg').count(), 'a rendered diagram');
  await waitFor(async () => (await content.locator('img[alt="pic"]').getAttribute('src'))?.startsWith('/asset/'), 'the image placeholder upgraded to the downloaded file');
  check(!(await page.evaluate(() => window.__articleScript || window.__articleOnerror)), "the article's script and onerror did not run");

  const before = page.url();
  await content.locator('a', { hasText: 'outside link' }).click();
  await page.waitForTimeout(300);
  check(page.url() === before, 'a link click does not navigate the page');
  await waitFor(() => core.output().includes('https://example.org/outside'), 'the link handed to the shell to open outside');

  // Gallery: a double click opens it on that image; keys move and close it.
  await content.locator('img[alt="pic"]').dblclick();
  const gallery = page.locator('[data-testid="image-gallery"]');
  await gallery.waitFor();
  check((await gallery.textContent()).includes('1 / 2'), 'the gallery opens on the clicked image');
  await page.keyboard.press('ArrowRight');
  check((await gallery.textContent()).includes('2 / 2'), 'ArrowRight moves to the next image');
  await page.keyboard.press('ArrowRight');
  check((await gallery.textContent()).includes('2 / 2'), 'no wrap-around at the end');
  await page.keyboard.press('Escape');
  await gallery.waitFor({ state: 'detached' });

  // A stored highlight is re-anchored by its quote and drawn.
  const rich = (await core.invoke('get_articles', { input: { feedId: feed.id } })).find((a) => a.title === 'Rich article');
  await core.invoke('create_highlight', {
    input: { article_id: rich.id, text: 'outside link', prefix: '', suffix: ' and inside', context: '', color: '#2196F3', start_offset: 0, end_offset: 12 },
  });
  await page.locator('[data-article-id]', { hasText: 'Second article' }).click();
  await page.locator('[data-article-id]', { hasText: 'Rich article' }).click();
  await waitFor(() => page.locator('[data-testid="article-content"] .highlight-mark').count(), 'the highlight mark');
  check((await page.locator('.highlight-mark').first().textContent()) === 'outside link', 'the stored highlight is drawn over its quote');
  const stats = await waitFor(async () => {
    const s = await core.invoke('get_reading_stats');
    return s.total_articles > 0 ? s : null;
  }, 'a closed reading session');
  check(stats.total_articles >= 1, 'leaving an article ends its reading session, which the statistics count');

  await page.click('[data-font-size="large"]');
  check((await content.evaluate((el) => el.style.fontSize)) === '20px', 'the large size applies at once');
  await page.reload();
  await page.locator('[data-testid="article-content"]').waitFor();
  check((await page.locator('[data-font-size="large"]').getAttribute('aria-pressed')) === 'true', 'font size survives a reload');
  check((await page.locator('[data-article-id]', { hasText: 'Rich article' }).count()) === 1, 'reading progress brings back the feed and article');

  const settings = await core.invoke('get_settings');
  for (const [language, theme] of [['en', 'light'], ['en', 'dark'], ['zh', 'light'], ['zh', 'dark']]) {
    await core.invoke('update_settings', { settings: { ...settings, language, theme } });
    // The system asks for the other look, which the page shows until it has the stored theme:
    // the look waited for comes from the setting alone.
    await page.emulateMedia({ colorScheme: theme === 'dark' ? 'light' : 'dark' });
    await page.reload();
    await page.locator('[data-testid="article-content"]').waitFor();
    const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    await waitFor(async () => (await isDark()) === (theme === 'dark'), `the stored theme ${theme}`);
    check(true, `theme ${theme} applies`);
    await page.screenshot({ path: path.join(shots, `feed-page-${language}-${theme}.png`) });
  }
  await page.emulateMedia({ colorScheme: null });
  check((await page.locator('[data-entry="all"]').textContent()).includes('全部'), 'the Chinese texts show');

  // The narrowest window: the header row stays one line, keeps some of the feed title, cuts no control.
  await page.setViewportSize({ width: 900, height: 600 });
  const header = await page.locator('[data-testid="reader-header-row"]').evaluate((el) => {
    const title = el.querySelector('[data-testid="reader-feed-title"]').getBoundingClientRect();
    const last = el.lastElementChild.getBoundingClientRect();
    return { fits: el.scrollWidth <= el.clientWidth && last.right <= el.getBoundingClientRect().right, oneLine: el.getBoundingClientRect().height < 40, title: title.width };
  });
  check(header.fits && header.oneLine && header.title >= 30, 'at 900 px the reader header is one line with the feed title and every control');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
