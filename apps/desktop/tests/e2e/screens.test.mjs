// Every page in both languages, drawn by the real core and saved to build/e2e for a look: the feed
// page with an article open, the full-page article, subscriptions, reading statistics, highlights,
// recent reading, and each settings tab (debug included). Each page must show its own language's
// texts and none of the other's navigation labels.
import fs from 'node:fs';
import path from 'node:path';
import { allowViewSwitch, check, openBrowser, serveSite, showView, startCore } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const site = await serveSite({
  '/news.xml': {
    type: 'application/rss+xml',
    body: `<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel><title>Harbour Gazette</title><link>http://x/</link><description>d</description>
<item><title>Tides of the week</title><link>http://x/tides</link><guid>tides</guid><pubDate>Mon, 14 Dec 2026 08:00:00 GMT</pubDate>
<content:encoded><![CDATA[<p>The spring tide reached its highest mark on Tuesday morning, and the ferries ran late.</p><h2>Next week</h2><p>Calmer water is expected.</p>]]></content:encoded></item>
<item><title>港口新闻</title><link>http://x/cn</link><guid>cn</guid><pubDate>Sun, 13 Dec 2026 08:00:00 GMT</pubDate>
<content:encoded><![CDATA[<p>本周港口迎来了今年最大的潮水，渡轮晚点。</p>]]></content:encoded></item>
</channel></rss>`,
  },
});

const labels = {
  en: { feed: 'Feed', sources: 'Subscription', stats: 'Reading Stats' },
  zh: { feed: '内容', sources: '频道', stats: '记录' },
};

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/news.xml` } });
  const articles = await core.invoke('get_articles', { input: {} });
  const tides = articles.find((a) => a.title === 'Tides of the week');
  const text = 'The spring tide reached its highest mark on Tuesday morning, and the ferries ran late.';
  const quote = 'highest mark';
  const at = text.indexOf(quote);
  await core.invoke('create_highlight', {
    input: { article_id: tides.id, text: quote, prefix: text.slice(0, at), suffix: text.slice(at + quote.length, at + quote.length + 32), context: text, color: '#fde68a', start_offset: at, end_offset: at + quote.length },
  });
  const session = await core.invoke('start_reading_session', { articleId: tides.id });
  await core.invoke('end_reading_session', { sessionId: session, duration: 420, rawDuration: 450, isValid: true });

  for (const lang of ['en', 'zh']) {
    const settings = await core.invoke('get_settings');
    await core.invoke('update_settings', { settings: { ...settings, language: lang, theme: 'light' } });
    const page = await browser.newPage({ viewport: { width: 1300, height: 860 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => d.dismiss());
    await allowViewSwitch(page);
    await page.goto(`${core.base}?token=${core.token}`);
    const own = labels[lang];
    const other = labels[lang === 'en' ? 'zh' : 'en'];
    await page.getByRole('button', { name: own.sources, exact: true }).waitFor();
    const shot = async (name) => {
      const nav = await page.locator('nav').textContent();
      check(nav.includes(own.feed) && !nav.includes(other.sources), `${name} (${lang}): the title bar speaks ${lang}`);
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(shots, `${name}-${lang}.png`) });
    };

    await page.locator('[data-article-id]', { hasText: 'Tides of the week' }).click();
    await page.locator('[data-testid="article-content"] .highlight-mark').waitFor();
    await shot('feed');
    await page.locator('[data-article-id]', { hasText: 'Tides of the week' }).dblclick();
    await page.locator('article').getByText('Calmer water').waitFor();
    await shot('article');
    await page.getByRole('button', { name: own.sources, exact: true }).click();
    await page.locator('[data-source-id]').first().waitFor();
    await shot('subscriptions');
    await page.getByRole('button', { name: own.stats, exact: true }).click();
    await page.locator('[data-level="4"]').waitFor();
    await shot('stats');
    await showView(page, 'highlights');
    await page.locator('[data-highlight-entry]').first().click();
    await page.locator('span.highlight-mark').waitFor();
    await shot('highlights');
    await showView(page, 'recentReading');
    await page.waitForTimeout(200);
    await shot('recent');
    await showView(page, 'settings');
    await page.locator('[data-tab="interface"]').waitFor();
    await page.keyboard.press('Control+Shift+D');
    await page.locator('[data-tab="debug"]').waitFor();
    for (const tab of ['interface', 'data', 'ai', 'integration', 'debug']) {
      await page.locator(`[data-tab="${tab}"]`).click();
      await shot(`settings-${tab}`);
    }
    check(errors.length === 0, `no page errors (${lang}): ` + errors.join('; '));
    await page.close();
  }
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
