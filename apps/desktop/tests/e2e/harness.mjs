// Starts a loopback feed site, corvella-headless on fresh folders, and Chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, '../../ui');
const require = createRequire(path.join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');

export function serveSite(routes) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const route = routes[req.url.split('?')[0]];
      if (!route) {
        res.writeHead(404).end('not found');
        return;
      }
      const delay = typeof route.delay === 'function' ? route.delay() : route.delay ?? 0;
      setTimeout(() => {
        res.writeHead(route.status ?? 200, { 'Content-Type': route.type, ...route.headers });
        res.end(route.body);
      }, delay);
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

export async function startCore(buildDir, extraEnv = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-e2e-'));
  const env = { ...process.env, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'), HOME: root, ...extraEnv };
  const proc = spawn(path.join(buildDir, 'corvella-headless'), ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stderr.on('data', (d) => (output += d));
  const ready = await new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('corvella-headless did not get ready:\n' + output)), 20000);
    proc.stdout.on('data', (d) => {
      buf += d;
      output += d;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)/.exec(buf);
      if (m) {
        clearTimeout(timer);
        resolve({ base: m[1], token: m[2] });
      }
    });
    proc.on('exit', (code) => reject(new Error(`corvella-headless exited with ${code}:\n${output}`)));
  });
  const invoke = async (cmd, args = {}) => {
    const res = await fetch(ready.base + 'invoke/' + cmd, {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + ready.token, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(`${cmd}: ${body}`);
    return body;
  };
  return { ...ready, root, proc, invoke, output: () => output, stop: () => proc.kill('SIGTERM') };
}

// Every page the browser opens is watched for content-policy refusals (Chromium reports each as a console
// error); closing the browser prints them and marks the test failed, after the test's own clean-up has run.
export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const violations = [];
  const watched = new WeakSet();
  const watch = (page) => {
    if (watched.has(page)) return;
    watched.add(page);
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) violations.push(`${page.url()}: ${m.text().slice(0, 200)}`);
    });
  };
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.on('page', watch);
    context.pages().forEach(watch);
    return context;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    watch(page);
    return page;
  };
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    if (violations.length === 0) return;
    console.error('not ok - the page broke its own content policy:\n  ' + violations.join('\n  '));
    process.exitCode = 1;
  };
  return browser;
}

// The test-only pages of ui/test-pages, built into the build folder and served by the browser itself
// under /test-pages/ of the headless shell's origin, with the real page's content policy: so they reach
// the real core exactly as the product page does.
export function buildTestPages(buildDir) {
  const out = path.join(buildDir, 'e2e-test-pages');
  const vite = path.join(uiDir, 'node_modules', '.bin', 'vite');
  const r = spawnSync(vite, ['build', '--config', 'vite.test-pages.config.ts', '--outDir', out, '--logLevel', 'warn'], { cwd: uiDir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('building the test pages failed:\n' + r.stdout + r.stderr);
  return out;
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

export async function routeTestPages(page, core, dir) {
  const policy = (await fetch(core.base)).headers.get('content-security-policy');
  await page.route(`${core.base}test-pages/**`, (route) => {
    const rel = decodeURIComponent(new URL(route.request().url()).pathname).replace(/^\/test-pages\//, '');
    const file = path.join(dir, rel);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    route.fulfill({ status: 200, headers: { 'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': policy }, body: fs.readFileSync(file) });
  });
}

// A real PNG of one colour, size by size pixels: large enough for the image download's checks,
// and told apart from another colour on a screenshot.
export function png(size = 64, [r, g, b] = [0x80, 0x80, 0x80]) {
  return encodePng(size, size, () => [r, g, b]);
}

// A PNG of width by height pixels, each [r, g, b] as pixelAt(x, y) gives it.
export function encodePng(width, height, pixelAt) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) rows.set(pixelAt(x, y), y * (1 + width * 3) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// Opens the reader on the article of a feed with this title: the page, the article's content, and
// what the content's images draw (alt, the source drawn, the natural width once loaded).
export async function openArticle(browser, core, feedId, title) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(`${core.base}?token=${core.token}`);
  await page.locator(`[data-feed-id="${feedId}"]`).click();
  await page.locator('[data-article-id]', { hasText: title }).click();
  const content = page.locator('[data-testid="article-content"]');
  await content.waitFor();
  const drawn = () =>
    content.evaluate((el) =>
      [...el.querySelectorAll('img')].map((img) => ({ alt: img.alt, current: img.currentSrc, width: img.complete ? img.naturalWidth : 0 })),
    );
  return { page, content, drawn };
}

export function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
  console.log('  ok - ' + what);
}

// The default is long for a page under a loaded machine; a wait that ends well returns at once.
export async function waitFor(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      /* retry */
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The shell has no title-bar control for every view (the highlights view has none). Tests reach such
// views the way React's developer tools would: a minimal devtools hook records the committed roots,
// and showView() finds the shell's view state (the top-most state hook holding a view id) and sets it.
export async function allowViewSwitch(page) {
  await page.addInitScript(() => {
    const roots = new Set();
    window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      supportsFiber: true,
      renderers: new Map(),
      inject(renderer) {
        this.renderers.set(1, renderer);
        return 1;
      },
      onCommitFiberRoot(_id, root) {
        roots.add(root);
      },
      onCommitFiberUnmount() {},
      onPostCommitFiberRoot() {},
      checkDCE() {},
    };
    const views = ['feed', 'article', 'highlights', 'recentReading', 'readingStats', 'sources', 'settings'];
    window.__showView = (id) => {
      for (const root of roots) {
        const queue = [root.current];
        while (queue.length) {
          const fiber = queue.shift();
          for (let hook = typeof fiber.type === 'function' ? fiber.memoizedState : null; hook; hook = hook.next) {
            if (hook.queue?.dispatch && views.includes(hook.memoizedState)) {
              hook.queue.dispatch(id);
              return true;
            }
          }
          for (let child = fiber.child; child; child = child.sibling) queue.push(child);
        }
      }
      return false;
    };
  });
}

export async function showView(page, id) {
  if (!(await page.evaluate((v) => window.__showView(v), id))) throw new Error('no view state found for ' + id);
}
