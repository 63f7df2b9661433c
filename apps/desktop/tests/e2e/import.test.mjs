// OPML import against the real core: the file chooser hands the page a document of 29 outlines; the
// page shows the progress of every imported feed from "feed:imported", then the counts of added
// and skipped feeds and of outlines that are no web addresses, and the subscriptions list pages in
// twenties as it scrolls.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, openBrowser, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-import-'));

const count = 25;
const titles = Array.from({ length: count }, (_, i) => `Station ${String(i + 1).padStart(2, '0')}`);
// The site answers one request at a time, 250 ms apart, however many fetches the core runs at
// once, so each feed's progress is drawn on its own.
let nextAnswer = 0;
const oneAtATime = () => {
  const now = Date.now();
  nextAnswer = Math.max(now, nextAnswer) + 250;
  return nextAnswer - now;
};
const routes = {};
titles.forEach((title, i) => {
  routes[`/station-${i + 1}.xml`] = {
    type: 'application/rss+xml',
    delay: oneAtATime,
    body: `<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title><link>http://x/</link><description>d</description>
<item><title>${title} bulletin</title><link>http://x/${i}</link><description>b</description></item></channel></rss>`,
  };
});
routes['/already.xml'] = { type: 'application/rss+xml', body: routes['/station-1.xml'].body.replace('Station 01', 'Already Here') };
const site = await serveSite(routes);

const outline = (title, url) => `<outline type="rss" text="${title}" title="${title}" xmlUrl="${url}"/>`;
const opml = `<?xml version="1.0" encoding="UTF-8"?><opml version="2.0"><head><title>mine</title></head><body>
<outline text="Radio">${titles.map((t, i) => outline(t, `${site.url}/station-${i + 1}.xml`)).join('\n')}</outline>
${outline('Already Here', `${site.url}/already.xml`)}
${outline('Gone Away', `${site.url}/missing.xml`)}
${outline('Typed Badly', 'not a url')}
${outline('Scripted', 'javascript:alert(1)')}
</body></opml>`;
const opmlFile = path.join(work, 'radio.opml');
fs.writeFileSync(opmlFile, opml);

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/already.xml` } });
  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Every text the progress box ever shows, recorded as the page draws it.
  await page.addInitScript(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const box = document.querySelector('[data-testid="import-progress"]');
      if (box && window.__progress.at(-1) !== box.textContent) window.__progress.push(box.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`${core.base}?token=${core.token}`);
  await page.getByRole('button', { name: 'Subscription' }).click();
  await page.locator('[data-source-id]').first().waitFor();

  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Import OPML' }).click();
  await (await chooser).setFiles(opmlFile);
  await waitFor(() => page.evaluate(() => window.__progress.length >= 10), 'ten feeds imported', 30000);
  await page.screenshot({ path: path.join(shots, 'import-progress-en.png') });
  await page.getByText('Import Complete').waitFor({ timeout: 30000 });

  const seen = await page.evaluate(() => window.__progress);
  const last = seen.at(-1);
  const total = Number(/of (\d+) feeds imported/.exec(last)?.[1]);
  check(total === count + 4, `the progress counts every outline of the file (last: ${last})`);
  // The subscribed outline is skipped: one event for each of the others, the broken one included.
  for (let k = 1; k <= count + 1; k++)
    if (!seen.some((s) => s.includes(`${k} of ${total} feeds imported`))) throw new Error(`no progress drawn for feed ${k}: ${seen.join(' | ')}`);
  check(true, 'the progress is drawn for each imported feed');
  check(titles.every((t) => seen.some((s) => s.includes(`Importing: ${t}`))), 'each imported feed is named while it lands');
  const dialog = page.getByRole('dialog');
  // A feed counts as added once subscribed, whatever its first fetch does.
  check((await dialog.getByText(`Added: ${count + 1} feeds`).count()) === 1, 'the result counts the added feeds');
  check((await dialog.getByText('Skipped: 1 (already exist)').count()) === 1, 'the subscribed one is skipped');
  check((await dialog.getByText('Invalid: 2 (not web addresses)').count()) === 1, 'the outlines that are no web addresses are named so');
  await page.screenshot({ path: path.join(shots, 'import-result-en.png') });
  await dialog.getByRole('button', { name: 'OK' }).click();
  check((await page.locator('[data-testid="import-progress"]').count()) === 0, 'the progress box is gone');

  // Paging: twenty rows first, the rest once the list is scrolled to its end.
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === 20, 'the first page of twenty');
  check(true, 'the list shows a first page of twenty');
  await page.locator('[data-testid="source-list"]').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === count + 2, 'the second page');
  check(true, 'scrolling to the end loads the rest');
  const stored = await core.invoke('get_feeds', { limit: 100, offset: 0 });
  check(stored.length === count + 2 && stored.some((f) => f.title === 'Station 25'), 'the core stored every imported feed');
  const gone = stored.find((f) => f.title === 'Gone Away');
  check(gone && /404|Failed/.test(gone.last_fetch_error ?? ''), 'the broken outline keeps its fetch error: ' + gone?.last_fetch_error);
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
