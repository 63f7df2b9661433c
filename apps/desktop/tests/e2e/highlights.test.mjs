// The highlights page against the real core: stored highlights are listed newest first with their
// article and feed, a click opens the article beside the list with the quote marked, and the
// context menu deletes one.
import fs from 'node:fs';
import path from 'node:path';
import { allowViewSwitch, check, openBrowser, serveSite, showView, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const item = (n, text) => `<item><title>Essay ${n}</title><link>http://x/essay-${n}</link><guid>essay-${n}</guid>
<description>Essay ${n} in short.</description>
<content:encoded><![CDATA[<p>${text}</p><p>A second paragraph that closes essay ${n}.</p>]]></content:encoded></item>`;
const site = await serveSite({
  '/essays.xml': {
    type: 'application/rss+xml',
    body: `<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel><title>Slow Essays</title><link>http://x/</link><description>d</description>
${item(1, 'The lighthouse keeper counted the ships that never came back to harbour.')}
${item(2, 'Rivers remember every stone they have ever carried down to the sea.')}
</channel></rss>`,
  },
});

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/essays.xml` } });
  const articles = await core.invoke('get_articles', { input: {} });
  const byTitle = Object.fromEntries(articles.map((a) => [a.title, a]));
  const quote = async (article, text, color) => {
    const body = article.title === 'Essay 1' ? 'The lighthouse keeper counted the ships that never came back to harbour.' : 'Rivers remember every stone they have ever carried down to the sea.';
    const at = body.indexOf(text);
    return core.invoke('create_highlight', {
      input: {
        article_id: article.id, text, prefix: body.slice(Math.max(0, at - 32), at), suffix: body.slice(at + text.length, at + text.length + 32),
        context: body, color, start_offset: at, end_offset: at + text.length,
      },
    });
  };
  await quote(byTitle['Essay 1'], 'counted the ships', '#fde68a');
  // Creation times are kept to the second.
  await new Promise((r) => setTimeout(r, 1100));
  const newest = await quote(byTitle['Essay 2'], 'every stone they have ever carried', '#99f6e4');

  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (process.env.E2E_CONSOLE) page.on('console', (m) => console.log('console:', m.text()));
  await allowViewSwitch(page);
  await page.goto(`${core.base}?token=${core.token}`);
  await page.getByRole('button', { name: 'Subscription' }).waitFor();
  await showView(page, 'highlights');

  await page.locator('[data-highlight-entry]').first().waitFor();
  const entries = page.locator('[data-highlight-entry]');
  check((await entries.count()) === 2, 'both highlights are listed');
  check((await page.getByText('2 highlights saved').count()) === 1, 'the count line');
  const first = await entries.first().textContent();
  check(first.includes('every stone they have ever carried') && first.includes('Essay 2') && first.includes('Slow Essays'), 'newest first, with article and feed titles');
  check((await page.getByText('Select a highlight to view context').count()) === 1, 'nothing open before a click');

  await entries.nth(1).click();
  const mark = page.locator('span.highlight-mark');
  await mark.first().waitFor();
  check((await page.locator('h2', { hasText: 'Essay 1' }).count()) === 1, 'a click opens the article of the highlight');
  check((await mark.first().textContent()) === 'counted the ships', 'the stored quote is marked in the article');
  check((await page.locator('article, .article-content').first().textContent()).includes('closes essay 1'), 'the whole article is shown');
  await page.screenshot({ path: path.join(shots, 'highlights-open-en.png') });

  await entries.first().click();
  await waitFor(async () => (await mark.first().textContent()) === 'every stone they have ever carried', 'the second article with its mark');
  check((await page.locator(`span.highlight-mark[data-highlight-id="${newest.id}"]`).count()) === 1, 'the mark carries the highlight id');

  await entries.first().click({ button: 'right' });
  await page.locator('[data-highlight-menu]').getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await entries.count()) === 1, 'the deletion');
  check((await core.invoke('get_highlights')).length === 1, 'delete removes the highlight from the store');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
