// The AI summary card against a loopback chat-completion service (CORVELLA_AI_BASE_URL), and the
// AI settings tab validating a key and listing models.
import http from 'node:http';
import { check, openBrowser, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const answer = {
  summary: '一句话的总结',
  keyPoints: ['第一点', '第二点'],
  dimensions: { information_density: 8, novelty: 7, practicality: 6, timeliness: 9 },
  reasons: { information_density: 'r1', novelty: 'r2', practicality: 'r3', timeliness: 'r4' },
};
const chats = [];
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    if (req.url === '/v1/chat/completions') {
      chats.push(body);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: JSON.stringify(answer) } }], usage: { total_tokens: 321 } }));
    } else if (req.url === '/feed.xml') {
      const text = 'A long article body with plenty of words to pass the minimum length. '.repeat(20);
      res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
      res.end(`<?xml version="1.0"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel><title>AI Feed</title><link>http://x/</link><description>d</description>
<item><title>Summarise me</title><link>http://x/1</link><content:encoded><![CDATA[<p>${text}</p>]]></content:encoded></item></channel></rss>`);
    } else res.writeHead(404).end();
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const core = await startCore(buildDir, { CORVELLA_AI_BASE_URL: base });
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${base}/feed.xml` } });
  const settings = await core.invoke('get_ai_settings');
  await core.invoke('update_ai_settings', { settings: { ...settings, enabled: true, provider: 'deepseek', api_key: 'sk-test-0123456789abcdef0123456789', min_content_length: 100 } });
  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  page.on('dialog', (d) => d.accept());
  await page.goto(`${core.base}?token=${core.token}`);
  await page.locator('[data-article-id]').first().click();
  await page.getByTitle('Generate AI Summary').click();
  const card = page.locator('[data-testid="ai-result"]');
  await card.waitFor();
  const text = await card.textContent();
  check(text.includes('一句话的总结') && text.includes('第一点') && text.includes('第二点'), 'the card shows the summary and the key points');
  check(/阅读价值：\d+(\.\d)?\/10/.test(text) && text.includes('Token: 321'), 'the card shows the score and the tokens used');
  check(chats.length === 1 && !chats[0].includes('sk-test'), 'one chat request, the key only in its header');
  await page.getByTitle('Generate AI Summary').click();
  await waitFor(async () => (await card.textContent()).includes('已缓存'), 'the cached badge');
  check(chats.length === 1, 'the second summary comes from the cache');

  await page.getByTitle('Settings').click();
  await page.locator('[data-tab="ai"]').click();
  await page.getByRole('button', { name: 'Validate API Key' }).click();
  await page.getByText('API Key validated successfully!').waitFor();
  check(true, 'the key validates');
  const options = await page.locator('select option').count();
  check(options > 0 && !(await page.locator('select').isDisabled()), 'the model list is offered after validation');
} finally {
  await browser.close();
  core.stop();
  server.close();
}
