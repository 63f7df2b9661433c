// The English interface reads in English and names the product once: the title bar's brand is
// "Corvella" in both languages, and the OPML export's alerts, of a written file and of a file that
// cannot be written, are in the language in force (the Chinese ones as they always were).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, openBrowser, serveSite, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-english-'));
const exportDir = path.join(work, 'out');
const exportFile = path.join(exportDir, 'subscriptions.opml');

const feed = (title) => `<?xml version="1.0"?><rss version="2.0"><channel><title>${title}</title><link>http://x/</link><description>d</description>
<item><title>${title} item</title><link>http://x/${encodeURIComponent(title)}</link><description>body</description></item></channel></rss>`;
const site = await serveSite({ '/one.xml': { type: 'application/rss+xml', body: feed('One') }, '/two.xml': { type: 'application/rss+xml', body: feed('Two') } });

const core = await startCore(buildDir, { CORVELLA_TEST_DIALOG_PATH: exportFile });
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/one.xml` } });
  const settings = await core.invoke('get_settings');
  const page = await browser.newPage({ viewport: { width: 1300, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  const exportAlert = async (button) => {
    const before = alerts.length;
    await page.getByRole('button', { name: button }).click();
    return waitFor(() => alerts.length > before && alerts.at(-1), 'the export alert');
  };
  // The brand block: the first part of the title bar that does not drag the window.
  const brand = async () => (await page.locator('[data-drag-region="false"]').first().innerText()).trim();

  for (const [language, nav, button] of [['en', 'Subscription', 'Export OPML'], ['zh', '频道', '导出 OPML']]) {
    await core.invoke('update_settings', { settings: { ...settings, language } });
    fs.mkdirSync(exportDir, { recursive: true });
    await page.goto(`${core.base}?token=${core.token}`);
    await page.getByRole('button', { name: nav }).click();
    await waitFor(async () => (await brand()) === 'Corvella', `the brand in ${language}`);
    check(true, `${language}: the title bar names the product once`);
    const bar = await page.locator('[data-drag-region="true"]').first().boundingBox();
    await page.screenshot({ path: path.join(shots, `title-bar-${language}.png`), clip: { x: 0, y: 0, width: 1300, height: bar.height } });

    const count = language === 'en' ? 1 : 2;
    const written = await exportAlert(button);
    const expected = language === 'en' ? `Exported 1 feed to:\n${exportFile}` : `成功导出 2 个订阅源到:\n${exportFile}`;
    check(written === expected, `${language}: the alert of a written file reads ${JSON.stringify(written)}`);
    check(fs.readFileSync(exportFile, 'utf8').split('<outline').length - 1 === count, `${language}: the file holds ${count} feeds`);
    if (language === 'en') {
      await core.invoke('add_feed', { input: { url: `${site.url}/two.xml` } });
      const two = await exportAlert(button);
      check(two === `Exported 2 feeds to:\n${exportFile}`, 'en: two feeds are "feeds"');
    }
    // The folder goes, so the file cannot be written.
    fs.rmSync(exportDir, { recursive: true, force: true });
    const failed = await exportAlert(button);
    const lead = language === 'en' ? 'Failed to export OPML: Failed to write file: ' : '导出失败: Failed to write file: ';
    check(failed.startsWith(lead), `${language}: the alert of a failed export reads ${JSON.stringify(failed)}`);
  }
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
