// An article whose page could not be reached is tried again. Opened while its host is down, the
// reader shows the feed's teaser with its notice; the host comes up, the article is opened again
// and the reader shows the whole page. A page answered 404 and a page that holds no article are
// downloaded once, however often they are opened; the list's prefetch, run at every load of the
// list, knocks at the down host once and not again at the next load.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, openBrowser, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));

// The story's host: while down it drops every connection as it comes, before any byte, as a host
// that is not there; up, it serves the story. The port stays the same.
const story = { down: true, connections: 0, requests: 0 };
const storyHost = http.createServer((req, res) => {
  story.requests++;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!DOCTYPE html><html><head><title>The lighthouse keeper</title></head><body>
<nav><a href="/">Home</a> <a href="/about">About</a></nav>
<article><h1>The lighthouse keeper</h1>
${'<p>He climbed the hundred and twelve steps every evening at dusk, wound the clockwork and trimmed the wick, and the beam swept out over the rocks where the fishing boats came home. </p>'.repeat(6)}
<p>The whole story ends here, with the lamp lit.</p></article>
<footer>Copyright the harbour paper</footer></body></html>`);
});
storyHost.on('connection', (socket) => {
  story.connections++;
  if (story.down) socket.destroy();
});
const storySite = await listen(storyHost);

// The feed's own site, which also serves a missing page and a page without an article.
const served = [];
const teaser = (what) => `${what}: a teaser of the article that the feed carries in place of its text, long enough to stand as its summary.`;
let site = '';
const feedHost = http.createServer((req, res) => {
  served.push(req.url);
  if (req.url === '/feed.xml') {
    const item = (title, link, date) =>
      `<item><title>${title}</title><link>${link}</link><guid>${link}</guid><pubDate>${date}</pubDate><description>${teaser(title)}</description></item>`;
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' }).end(`<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel>
<title>Harbour Paper</title><link>${site}/</link><description>d</description>
${item('The lighthouse keeper', `${storySite}/story`, 'Mon, 14 Dec 2026 10:00:00 GMT')}
${item('A page gone missing', `${site}/missing`, 'Sun, 13 Dec 2026 10:00:00 GMT')}
${item('A page of links only', `${site}/links`, 'Sat, 12 Dec 2026 10:00:00 GMT')}
</channel></rss>`);
  } else if (req.url === '/missing') {
    res.writeHead(404, { 'Content-Type': 'text/html' }).end(`<html><body><article><h1>Not found</h1><p>${'This page is not here. '.repeat(40)}</p></article></body></html>`);
  } else if (req.url === '/links') {
    res.writeHead(200, { 'Content-Type': 'text/html' }).end('<html><body><nav><a href="/">Home</a> <a href="/a">A</a></nav></body></html>');
  } else {
    res.writeHead(404).end('nope');
  }
});
site = await listen(feedHost);

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  const feed = await core.invoke('add_feed', { input: { url: `${site}/feed.xml` } });
  const page = await browser.newPage({ viewport: { width: 1300, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // Each load of the list prefetches its summary-only rows; the answer tells that it has run.
  let prefetches = 0;
  page.on('response', (r) => r.url().includes('/invoke/prefetch_article_content') && prefetches++);
  await page.goto(`${core.base}?token=${core.token}`);
  await page.locator(`[data-feed-id="${feed.id}"]`).click();
  await page.locator('[data-article-id]').first().waitFor();
  await waitFor(() => prefetches === 1, 'the prefetch of the loaded list');
  check(story.connections === 1 && story.requests === 0, 'the prefetch tried the down host once');

  const row = (title) => page.locator('[data-article-id]', { hasText: title });
  const reader = page.locator('[data-testid="article-scroll"]');
  const notice = 'Full content is being fetched or unavailable.';
  const openKeeper = async () => {
    const before = story.connections;
    await row('A page gone missing').click();
    await waitFor(async () => (await reader.textContent()).includes(teaser('A page gone missing')), 'the missing page shown');
    await row('The lighthouse keeper').click();
    await waitFor(() => story.connections > before, 'an open to knock at the story host');
  };

  await openKeeper();
  await waitFor(async () => (await reader.textContent()).includes(teaser('The lighthouse keeper')), 'the teaser');
  check((await reader.textContent()).includes(notice), 'opened while its host is down: the teaser with the notice');
  await page.screenshot({ path: path.join(shots, 'refetch-host-down.png') });
  let stored = await core.invoke('get_article', { id: (await core.invoke('get_articles', { input: {} })).find((a) => a.title === 'The lighthouse keeper').id });
  check(stored.content_source === 'summary', 'the article keeps its source, not "failed"');

  // The list loads again (as at a refresh): its prefetch passes the host it missed a moment ago.
  // Another article is the one open, so that the reload brings back that one.
  await row('A page gone missing').click();
  await waitFor(async () => (await reader.textContent()).includes(teaser('A page gone missing')), 'the missing page shown');
  const knocked = story.connections;
  await page.reload();
  await page.locator(`[data-feed-id="${feed.id}"]`).click();
  await page.locator('[data-article-id]').first().waitFor();
  await waitFor(() => prefetches >= 2, 'the prefetch of the list loaded again');
  check(story.connections === knocked, 'the prefetch does not try the down host again at the next load');

  // The host comes up on the same port; the next open gets the whole page.
  story.down = false;
  await openKeeper();
  const content = page.locator('[data-testid="article-content"]');
  await waitFor(async () => (await content.count()) > 0 && (await content.textContent()).includes('The whole story ends here'), 'the whole story');
  check(!(await reader.textContent()).includes(notice), 'opened once the host is up: the whole article, no notice');
  check(!(await content.textContent()).includes('Copyright the harbour paper'), "the page's main content, without its footer");
  await page.screenshot({ path: path.join(shots, 'refetch-host-up.png') });
  await row('A page of links only').click();
  await row('The lighthouse keeper').click();
  await waitFor(async () => (await content.count()) > 0 && (await content.textContent()).includes('The whole story ends here'), 'the story again');
  check(story.requests === 1, `the fetched story is downloaded once (${story.requests})`);
  stored = await core.invoke('get_article', { id: stored.id });
  check(stored.content_source === 'fetched', 'through the bridge: the article is fetched');

  // A 404 and a page holding no article: downloaded once, by the prefetch or the first open.
  for (const [title, url] of [['A page gone missing', '/missing'], ['A page of links only', '/links']]) {
    await row(title).click();
    await waitFor(async () => (await reader.textContent()).includes(teaser(title)), `${title} shown`);
    await row('The lighthouse keeper').click();
    await content.waitFor();
    await row(title).click();
    await waitFor(async () => (await reader.textContent()).includes(teaser(title)), `${title} shown again`);
    check((await reader.textContent()).includes(notice), `${title}: the teaser with the notice`);
    check(served.filter((u) => u === url).length === 1, `${url} is downloaded once (${served.join(' ')})`);
  }
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  storyHost.close();
  feedHost.close();
}
