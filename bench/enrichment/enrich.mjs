// Opens an article holding TeX, a code block and a diagram on a fresh page (new browser context, so
// nothing is cached) and prints, from the click on the article, the time until the body is in the
// page and until each enrichment is drawn; then the same for a second such article on that page.
// The libraries start loading once someone is at the window, so the first article is timed twice:
// clicked the moment the list shows (the pointer enters with the click), and clicked a second after
// the pointer came into the window, as someone glancing over the list first.
import { openBrowser, serveSite, startCore } from '../../apps/desktop/tests/e2e/harness.mjs';

const buildDir = process.argv[2];
const ROUNDS = 10; // alternately a cold round and a round with the pointer in first

const body = (n) => `<p>Article ${n}: the energy $E = mc^2$ and the sum $$\\sum_{i=1}^{${n}} i$$ in one paragraph.</p>
<pre><code class="language-python">def area(r):\n    return 3.14159 * r * r  # round ${n}</code></pre>
<pre><code class="language-mermaid">graph TD; A${n}[Start]--&gt;B${n}[Finish];</code></pre>
<p>A closing paragraph with enough words to be read as the body of the article.</p>`;
const items = [1, 2, 3]
  .map((n) => `<item><title>Rich ${n}</title><link>http://x/rich-${n}</link><guid>rich-${n}</guid><pubDate>Mon, 14 Dec 2026 1${n}:00:00 GMT</pubDate><content:encoded><![CDATA[${body(n)}]]></content:encoded></item>`)
  .join('\n');
const site = await serveSite({
  '/rich.xml': { type: 'application/rss+xml', body: `<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel><title>Rich</title><link>http://x/</link><description>d</description>${items}</channel></rss>` },
});

// In the page: the moment each piece first shows inside the article body.
function watch(tag) {
  const marks = {};
  // Timed from the click event itself, not from when the driver was asked to click.
  document.addEventListener('click', () => (marks.start ??= performance.now()), { capture: true, once: true });
  const probes = { body: 'p', math: '.katex', code: 'code.hljs', diagram: '.mermaid-container svg' };
  new MutationObserver(() => {
    const root = [...document.querySelectorAll('.article-content')].find((el) => el.textContent.includes(tag));
    for (const [name, sel] of Object.entries(probes)) if (root && !(name in marks) && root.querySelector(sel)) marks[name] = performance.now();
  }).observe(document, { childList: true, subtree: true });
  window.__enrichMarks = marks;
}

const core = await startCore(buildDir);
const browser = await openBrowser();
const rows = { cold: [], first: [], later: [] };
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/rich.xml` } });
  for (let round = 0; round < ROUNDS; round++) {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await context.newPage();
    await page.goto(`${core.base}?token=${core.token}`);
    await page.locator('[data-article-id]').first().waitFor();
    const kinds = round % 2 === 0 ? [['cold', 3]] : [['first', 3], ['later', 2]];
    if (round % 2 === 1) {
      await page.mouse.move(600, 400);
      await page.waitForTimeout(1000);
    }
    for (const [kind, n] of kinds) {
      await page.evaluate(watch, `Article ${n}:`);
      await page.locator('[data-article-id]', { hasText: `Rich ${n}` }).click();
      await page.waitForFunction(() => ['body', 'math', 'code', 'diagram'].every((k) => k in window.__enrichMarks), null, { timeout: 20000 });
      const marks = await page.evaluate(() => window.__enrichMarks);
      rows[kind].push(Object.fromEntries(Object.entries(marks).map(([k, v]) => [k, v - marks.start])));
    }
    await context.close();
  }
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`enrichment: ms from the click on the article, median (max) of ${ROUNDS / 2} fresh pages each`);
for (const [kind, label] of [
  ['cold', 'first article, clicked at once'],
  ['first', 'first article, 1 s after pointer'],
  ['later', 'a later article on that page'],
]) {
  const cell = (k) => `${k} ${Math.round(median(rows[kind].map((r) => r[k])))} (${Math.round(Math.max(...rows[kind].map((r) => r[k])))})`;
  console.log(`  ${label.padEnd(33)} ${['body', 'math', 'code', 'diagram'].map(cell).join('  ')}`);
}
