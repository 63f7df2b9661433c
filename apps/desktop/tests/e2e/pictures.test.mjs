// The pictures of a fetched article are the page's real ones: an article whose feed carries a
// line of summary is opened, its page is downloaded and its main content extracted. The page
// writes stand-ins (a framework's transparent pixel, a platform's blurred thumbnail, a lazy
// image's blank) with the real picture in a noscript beside each, a tracking pixel, a list of
// share buttons, an encyclopedia's picture boxes with a short and a linked caption, and an
// image given by a script's srcset. The reader draws the real pictures from their downloaded
// files with their captions, the stand-ins and the furniture are never fetched, and the note
// exported of it, read by a CommonMark reader, shows the same pictures from the vault.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { check, openArticle, openBrowser, png, startCore, waitFor } from './harness.mjs';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const MarkdownIt = require('markdown-it');
const { JSDOM } = require('jsdom');

const buildDir = process.argv[2];
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
const pictures = {}; // path -> the PNG served there
const picture = (p, colour) => (pictures[p] = png(24, colour));
picture('/_next/image', [200, 40, 40]);
picture('/max/3788/1*quay.png', [40, 160, 40]);
picture('/max/60/1*quay.png', [230, 230, 230]);
picture('/uploads/rose.jpg', [200, 60, 160]);
picture('/upload/gull.jpg', [40, 40, 200]);
picture('/upload/ferry.jpg', [200, 160, 40]);
picture('/track/p.gif', [0, 0, 0]);
picture('/icons/facebook.png', [20, 20, 120]);
picture('/icons/twitter.png', [20, 120, 220]);

const para = (n) =>
  `<p>Paragraph ${n} of the story: the ferries stayed at the quay for a week, and the harbour was quiet while the crews and the owners talked, until the first boat went out again this morning.</p>`;
const story = (site) => `<!DOCTYPE html><html><head><title>Ferry strike ends</title></head><body>
<header class="site-header"><nav class="menu"><a href="/">Home</a> <a href="/news">News</a></nav></header>
<main><article class="story"><h1>Ferry strike ends</h1>
<span style="display:inline-block;position:relative"><img alt="Crane" src="${GIF}" decoding="async" data-nimg="responsive" style="position:absolute"><noscript><img alt="Crane" srcSet="/_next/image?url=%2Fcrane.png&amp;w=1080 1x, /_next/image?url=%2Fcrane.png&amp;w=2048 2x" src="/_next/image?url=%2Fcrane.png&amp;w=2048" decoding="async"></noscript></span>
${para(1)}
<figure class="paragraph-image"><div role="button"><div class="dw kv"><img alt="Quay" src="${site}/max/60/1*quay.png?q=20" width="1894" height="1224" role="presentation"></div><img alt="Quay" width="1894" height="1224" role="presentation"><noscript><img alt="Quay" src="${site}/max/3788/1*quay.png" width="1894" height="1224" role="presentation"></noscript></div><figcaption>Harbour crane</figcaption></figure>
${para(2)}
<p><img class="lazyload" data-src="/uploads/rose.jpg" src="${GIF}" alt="Rose" width="24" height="24"><noscript><img src="/uploads/rose.jpg" alt="Rose" width="24" height="24"></noscript></p>
<div><img src="/track/p.gif?id=7" width="1" height="1" alt=""></div>
${para(3)}
<div class="thumb tright"><div class="thumbinner"><a href="/wiki/File:Gull.jpg" class="image"><img alt="Gull" src="/upload/gull.jpg" width="24" height="24"></a><div class="thumbcaption"><div class="magnify"><a href="/wiki/File:Gull.jpg" title="Enlarge"></a></div>Gulls at rest</div></div></div>
${para(4)}
<div class="thumb tleft"><div class="thumbinner"><a href="/wiki/File:Ferry.jpg" class="image"><img alt="Ferry" src="/upload/ferry.jpg" width="24" height="24"></a><div class="thumbcaption">The <a href="/wiki/Ferry">morning ferry</a> leaving the <a href="/wiki/Quay">old quay</a></div></div></div>
${para(5)}
<ul class="share"><li><a href="https://www.facebook.com/sharer/sharer.php?u=x"><img src="/icons/facebook.png" alt="Facebook"></a></li><li><a href="https://twitter.com/intent/tweet?url=x"><img src="/icons/twitter.png" alt="Twitter"></a></li></ul>
<p>The end, with <img srcset="javascript:alert(1) 2x" alt="script"> nothing more.</p>
${para(6)}
</article></main></body></html>`;

const served = [];
const host = http.createServer((req, res) => {
  served.push(req.url);
  const p = req.url.split('?')[0];
  if (p === '/feed.xml') res.writeHead(200, { 'Content-Type': 'application/rss+xml' }).end(rss);
  else if (p === '/story.html') res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(story(site));
  else if (pictures[p]) res.writeHead(200, { 'Content-Type': 'image/png' }).end(pictures[p]);
  else res.writeHead(404).end('nope');
});
await new Promise((resolve) => host.listen(0, '127.0.0.1', resolve));
const site = `http://127.0.0.1:${host.address().port}`;
const rss = `<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Harbour News</title><link>${site}/</link><description>d</description>
<item><title>Ferry strike ends</title><link>${site}/story.html</link><guid>${site}/story.html</guid><pubDate>Mon, 14 Dec 2026 10:00:00 GMT</pubDate><description>The strike is over.</description></item>
</channel></rss>`;

const real = ['/_next/image', '/max/3788/1*quay.png', '/uploads/rose.jpg', '/upload/gull.jpg', '/upload/ferry.jpg'];
const furniture = ['/max/60/1*quay.png', '/track/p.gif', '/icons/facebook.png', '/icons/twitter.png'];
const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  const feed = await core.invoke('add_feed', { input: { url: `${site}/feed.xml` } });
  const { page, content, drawn } = await openArticle(browser, core, feed.id, 'Ferry strike ends');
  const images = await waitFor(async () => {
    const now = await drawn();
    return now.length === 5 && now.every((i) => i.width > 0 && i.current.startsWith(core.base + 'asset/')) ? now : null;
  }, 'the five real pictures drawn from their downloaded files');
  check(images.map((i) => i.alt).join(' ') === 'Crane Quay Rose Gull Ferry', 'the pictures are the page\'s real ones, each once: ' + images.map((i) => i.alt).join(' '));
  const paths = served.map((u) => u.split('?')[0]);
  check(real.every((p) => paths.includes(p)), 'every real picture was downloaded');
  check(!furniture.some((p) => paths.includes(p)), 'no stand-in, pixel or share button was fetched: ' + served.join(' '));
  const text = (await content.innerText()).replace(/\s+/g, ' ');
  check(text.includes('Harbour crane') && text.includes('Gulls at rest') && text.includes('The morning ferry leaving the old quay'), 'every caption is under its picture');
  const stored = (await core.invoke('get_article', { id: (await core.invoke('get_articles', { input: {} }))[0].id })).content_html;
  check(!/javascript:|data:image\/gif/.test(stored), 'the stored article holds no stand-in and no script address');
  await content.locator('img[alt="Ferry"]').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'pictures-captions.png') });

  // The note, with its images copied into the vault, read back by a CommonMark reader.
  const vault = path.join(core.root, 'vault');
  await core.invoke('get_settings', {});
  await core.invoke('update_obsidian_settings', {
    settings: { enabled: true, vault_path: vault, default_folder: '', template: '{{content}}', filename_template: 'ferry', include_images: true, open_after_save: false },
  });
  const exported = await core.invoke('export_article_to_obsidian', { articleId: (await core.invoke('get_articles', { input: {} }))[0].id });
  const note = fs.readFileSync(exported.file_path, 'utf8');
  const md = new MarkdownIt({ html: true });
  const doc = new JSDOM(md.render(note)).window.document;
  const sources = [...doc.querySelectorAll('img')].map((img) => img.getAttribute('src'));
  check(sources.length === 5 && !/javascript:|data:/.test(note), 'the note links five pictures and no script or stand-in: ' + sources.join(' '));
  const files = sources.map((s) => fs.readFileSync(path.join(path.dirname(exported.file_path), decodeURI(s))));
  check(files.every((bytes, k) => bytes.equals(pictures[real[k]])), 'each of the note\'s pictures is the real one, copied into the vault');
  const noteText = doc.body.textContent.replace(/\s+/g, ' ');
  check(noteText.includes('Gulls at rest') && noteText.includes('The morning ferry leaving the old quay'), 'the note keeps the captions');
} finally {
  await browser.close();
  core.stop();
  host.close();
}
