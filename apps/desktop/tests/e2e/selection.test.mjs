// Creating a highlight from a mouse selection, on a test page that mounts the article renderer with
// selection reporting on (the reader keeps it off): the toolbar opens under the selection, the chosen
// colour and the trimmed quote with its prefix and suffix reach the real core, the mark is drawn, and
// after a reload the stored highlight is drawn again over the occurrence it was made on.
import { buildTestPages, check, openBrowser, routeTestPages, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const pages = buildTestPages(buildDir);

// "seven boats" occurs twice; the first starts inside an em element.
const body = '<p>At dawn the harbour master counted <em>seven</em> boats at the pier.</p><p>By noon he counted seven boats again.</p>';
const site = await serveSite({
  '/harbour.xml': {
    type: 'application/rss+xml',
    body: `<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel><title>Harbour Log</title><link>http://x/</link><description>d</description>
<item><title>Boats</title><link>http://x/boats</link><guid>boats</guid><content:encoded><![CDATA[${body}]]></content:encoded></item>
</channel></rss>`,
  },
});

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/harbour.xml` } });
  const [article] = await core.invoke('get_articles', { input: {} });
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await routeTestPages(page, core, pages);
  await page.goto(`${core.base}test-pages/test-pages/selection.html?token=${core.token}&article=${article.id}`);
  const content = page.locator('[data-testid="article-content"]');
  await content.locator('em').waitFor();

  // From the space before the first "seven" to the end of the "boats" after it, with the real mouse.
  const { from, to, full } = await content.evaluate((root) => {
    const em = root.querySelector('em');
    const before = em.previousSibling; // "At dawn the harbour master counted "
    const after = em.nextSibling; // " boats at the pier."
    const box = (node, start, end) => {
      const r = document.createRange();
      r.setStart(node, start);
      r.setEnd(node, end);
      const b = r.getBoundingClientRect();
      return { left: b.left, right: b.right, y: b.top + b.height / 2 };
    };
    const space = box(before, before.data.length - 1, before.data.length);
    const s = box(after, ' boats'.length - 1, ' boats'.length);
    return { from: { x: space.left + 1, y: space.y }, to: { x: s.right - 1, y: s.y }, full: root.textContent };
  });
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, to.y, { steps: 5 });
  await page.mouse.move(to.x, to.y, { steps: 5 });
  await page.mouse.up();
  check((await page.evaluate(() => window.getSelection().toString())) === ' seven boats', 'the mouse selected the phrase with the space before it');

  const toolbar = page.locator('[data-testid="highlight-toolbar"]');
  await toolbar.waitFor();
  const [barBox, emBox] = [await toolbar.boundingBox(), await content.locator('em').boundingBox()];
  check(barBox.y > emBox.y + emBox.height, 'the toolbar opens below the selection');
  await toolbar.locator('button[title="Green"]').click();
  check((await toolbar.locator('button[title="Green"]').getAttribute('aria-pressed')) === 'true', 'a click picks the colour');
  await toolbar.locator('.highlight-create').click();
  await toolbar.waitFor({ state: 'detached' });

  const at = full.indexOf('seven boats');
  const stored = await waitFor(async () => (await core.invoke('get_highlights_by_article', { articleId: article.id }))[0], 'the stored highlight');
  check(stored.text === 'seven boats', 'the core stored the trimmed quote');
  check(stored.prefix === full.slice(Math.max(0, at - 32), at) && stored.suffix === full.slice(at + 11, at + 11 + 32), 'and the 32 characters on each side');
  check(stored.start_offset === at && stored.end_offset === at + 11, 'and its offsets in the article text');
  check(stored.color === '#4CAF50', 'and the chosen colour');
  check((await content.locator('.highlight-mark').textContent()) === 'seven boats', 'the mark is drawn over the selection');
  check((await page.evaluate(() => window.getSelection().toString())) === '', 'the selection is cleared');

  await page.reload();
  const mark = content.locator('.highlight-mark');
  await mark.waitFor();
  check((await mark.textContent()) === 'seven boats', 'after a reload the stored highlight is drawn again');
  check(await mark.evaluate((m) => m.closest('p') === m.closest('.article-content').firstElementChild), 'over the occurrence it was made on');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
