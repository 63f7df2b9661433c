// The other pages against the real core: settings apply at once and round-trip, the data-directory
// change goes through the dialog and shows the restart notice, subscriptions add, search, edit and
// delete, OPML export writes the file, and the statistics page draws its year.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, openBrowser, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-pages-'));
const exportFile = path.join(work, 'subscriptions.opml');

const feed = (title) => `<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title><link>http://x/</link><description>d</description>
<item><title>${title} item</title><link>http://x/${encodeURIComponent(title)}</link><description>body</description></item></channel></rss>`;
const routes = {};
for (const name of ['Alpha News', 'Beta Podcast', 'Gamma Video']) routes['/' + name.split(' ')[0].toLowerCase() + '.xml'] = { type: 'application/rss+xml', body: feed(name) };
const site = await serveSite(routes);

const core = await startCore(buildDir, { CORVELLA_TEST_DIALOG_PATH: exportFile });
const browser = await openBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${core.base}?token=${core.token}`);

  // Subscriptions: add through the dialog, search, edit (pin), delete.
  await page.getByRole('button', { name: 'Subscription' }).click();
  for (const name of ['alpha', 'beta', 'gamma']) {
    await page.getByRole('button', { name: 'Add Feed' }).first().click();
    await page.fill('[data-testid="add-url"]', `${site.url}/${name}.xml`);
    await page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === 3, 'three subscriptions listed');
  check(true, 'three feeds added through the dialog');
  // The statistics reload after each add, so the footer catches up a moment later.
  await waitFor(async () => (await page.locator('[data-testid="source-stats"]').textContent()).includes('3 feeds'), 'the footer count');
  check(true, 'the footer counts them');
  await page.fill('[data-testid="source-search"]', 'Bet');
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === 1, 'the search to narrow the list');
  check((await page.locator('[data-source-id]').textContent()).includes('Beta Podcast'), 'search finds by title');
  await page.fill('[data-testid="source-search"]', '');
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === 3, 'the full list back');
  const gamma = page.locator('[data-source-id]', { hasText: 'Gamma Video' });
  await gamma.getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('dialog').locator('input').first().fill('Gamma Renamed');
  await page.getByRole('dialog').getByRole('checkbox').check();
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  await waitFor(async () => (await page.locator('[data-source-id]').first().textContent()).includes('Gamma Renamed'), 'the pinned, renamed feed first');
  check(true, 'edit renames and pins (pinned feeds come first)');
  await page.locator('[data-source-id]', { hasText: 'Alpha News' }).getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await page.locator('[data-source-id]').count()) === 2, 'the deletion');
  check(true, 'delete removes the feed after the confirmation');
  await page.getByRole('button', { name: 'Export OPML' }).click();
  await waitFor(() => fs.existsSync(exportFile), 'the exported file');
  check(fs.readFileSync(exportFile, 'utf8').includes('Beta Podcast'), 'OPML export writes the file named by the save dialog');
  await page.screenshot({ path: path.join(shots, 'subscriptions-en.png') });

  // Settings: theme applies at once; language applies on save; both round-trip.
  await page.getByTitle('Settings').click();
  await page.getByRole('button', { name: 'Dark' }).click();
  check(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'a theme click applies at once');
  await page.getByRole('button', { name: '中文' }).click();
  await page.locator('[data-field="font_size_large"]').fill('24');
  await page.getByRole('button', { name: 'Save' }).click();
  await waitFor(async () => (await page.locator('[data-tab="interface"]').textContent()) !== 'Interface', 'the language switch');
  const stored = await core.invoke('get_settings');
  check(stored.theme === 'dark' && stored.language === 'zh' && stored.font_size_large === 24, 'update_settings stored theme, language and font size');
  await page.screenshot({ path: path.join(shots, 'settings-zh-dark.png') });

  // Reading statistics: a seeded session shows in the year calendar.
  const articles = await core.invoke('get_articles', { input: {} });
  const session = await core.invoke('start_reading_session', { articleId: articles[0].id });
  await core.invoke('end_reading_session', { sessionId: session, duration: 600, rawDuration: 650, isValid: true });
  await page.locator('button', { hasText: '记录' }).click();
  await page.locator('[data-day]').first().waitFor();
  check((await page.locator('[data-day]').count()) === 371, 'the calendar draws 53 weeks');
  check((await page.locator('[data-level="4"]').count()) === 1, "today's reading is the one full cell");
  await page.screenshot({ path: path.join(shots, 'stats-zh-dark.png') });
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
}

// The data-directory change: the dialog answers a folder, the page confirms and shows the notice.
const target = path.join(work, 'moved-data');
const second = await startCore(buildDir, { CORVELLA_TEST_DIALOG_PATH: target });
const browser2 = await openBrowser();
try {
  const page = await browser2.newPage();
  page.on('dialog', (d) => d.accept());
  await page.goto(`${second.base}?token=${second.token}`);
  await page.getByTitle('Settings').click();
  await page.locator('[data-tab="data"]').click();
  await page.getByRole('button', { name: /Change/ }).click();
  await page.locator('[data-testid="restart-notice"]').waitFor();
  check(true, 'the data-directory change shows the restart notice');
  check(fs.existsSync(path.join(target, 'sqlite.db')), 'the database was copied to the chosen folder');
} finally {
  await browser2.close();
  second.stop();
  site.server.close();
}
