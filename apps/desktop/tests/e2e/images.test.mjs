// Downloaded images are what the reader shows: an article whose images carry srcset, sizes and a
// <picture> with sources, and lazy-loaded images whose address stands in a data- attribute
// beside a stand-in source, is opened, its images download, the page is reloaded, the image host
// stops, and the article opened again draws every image from the asset route without a request
// to the host.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, openArticle, openBrowser, png, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const served = [];
const host = http.createServer((req, res) => {
  served.push(req.url);
  if (req.url === '/feed.xml') res.writeHead(200, { 'Content-Type': 'application/rss+xml' }).end(rss);
  else if (req.url.startsWith('/img/')) res.writeHead(200, { 'Content-Type': 'image/png' }).end(png(16, [(req.url.length * 37) % 256, 90, 160]));
  else res.writeHead(404).end('nope');
});
await new Promise((resolve) => host.listen(0, '127.0.0.1', resolve));
const site = `http://127.0.0.1:${host.address().port}`;
const article = `<p>Three pictures of the harbour at dawn, taken from the old lighthouse.</p>
<p><img src="${site}/img/plain.png" alt="plain" width="160" height="160"></p>
<p><img src="${site}/img/wide.png" srcset="${site}/img/wide-1x.png 1x, ${site}/img/wide-2x.png 2x" sizes="160px" data-srcset="${site}/img/lazy.png 1x" alt="wide" width="160" height="160"></p>
<picture><source srcset="${site}/img/boat.webp" type="image/webp"><source srcset="${site}/img/boat-any.png"><img src="${site}/img/boat.png" alt="boat" width="160" height="160"></picture>
<p><img class="lazy" data-src="${site}/img/gull.png" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" srcset="${site}/img/gull-1x.png 1x" alt="gull" width="160" height="160"></p>
<p><img class="lazyload" src="${site}/img/blank.png" data-src="${site}/img/net.png" alt="net" width="160" height="160"></p>
<p><IMG DATA-SRC=${site}/img/rope.png SRC="" ALT="rope" width="160" height="160"></p>
<p>The boats went out before the sun was up.</p>`;
const rss = `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"><channel>
<title>Harbour Feed</title><link>${site}/</link><description>d</description>
<item><title>Harbour at dawn</title><link>${site}/a0</link><guid>${site}/a0</guid><pubDate>Mon, 14 Dec 2026 10:00:00 GMT</pubDate>
<content:encoded><![CDATA[${article}]]></content:encoded></item>
</channel></rss>`;

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  const feed = await core.invoke('add_feed', { input: { url: `${site}/feed.xml` } });
  const { page, content, drawn } = await openArticle(browser, core, feed.id, 'Harbour at dawn');
  const fromAssets = (images) => images.length === 6 && images.every((i) => i.width > 0 && i.current.startsWith(core.base + 'asset/'));
  await waitFor(async () => fromAssets(await drawn()), 'the six images drawn from their downloaded files');
  const real = '/img/boat.png /img/gull.png /img/net.png /img/plain.png /img/rope.png /img/wide.png';
  check(served.filter((u) => u.startsWith('/img/')).sort().join(' ') === real, 'only the six real sources were fetched, by their downloads: ' + served.join(' '));

  // A reload opens the article again while the host is up: the images come from their files.
  const imageRequests = () => served.filter((u) => u.startsWith('/img/'));
  const servedBefore = imageRequests().length;
  const toHost = [];
  page.on('request', (r) => r.url().startsWith(site) && toHost.push(r.url()));
  await page.reload();
  await page.locator('[data-article-id]', { hasText: 'Harbour at dawn' }).click();
  await content.waitFor();
  await waitFor(async () => fromAssets(await drawn()), 'the six images drawn from their files after a reload');
  check(toHost.length === 0 && imageRequests().length === servedBefore, 'no image request reached the host after the reload: ' + toHost.join(' ') + imageRequests().slice(servedBefore).join(' '));

  // The host stops; the article opened again draws from the asset route alone.
  await new Promise((resolve) => {
    host.close(resolve);
    host.closeAllConnections();
  });
  await page.reload();
  await page.locator('[data-article-id]', { hasText: 'Harbour at dawn' }).click();
  await content.waitFor();
  const images = await waitFor(async () => {
    const now = await drawn();
    return fromAssets(now) ? now : null;
  }, 'the six images drawn again with the host stopped');
  check(images.map((i) => i.alt).join(' ') === 'plain wide boat gull net rope', 'every image of the article is there');
  const stored = (await core.invoke('get_article', { id: (await core.invoke('get_articles', { input: {} }))[0].id })).content_html;
  check(!/ srcset=|sizes=|<source/.test(stored) && stored.includes(`data-srcset="${site}/img/lazy.png 1x"`), 'the stored HTML keeps no candidate but the one the browser does not read');
  check(toHost.length === 0, 'no request reached the image host: ' + toHost.join(' '));
  await content.screenshot({ path: path.join(shots, 'images-offline.png') });
} finally {
  await browser.close();
  core.stop();
  host.close();
}
