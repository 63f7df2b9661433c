// Time per page of Readability.js (page parsed by jsdom, as it must be) and of corvella-extract
// (parsing included), each page repeated after one untimed warm-up run; prints both means, the
// ratio, the slowest page and the 90th percentile of the page means of each side, our slowest
// single run and the peak memory of each side.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { Readability } from '@mozilla/readability';

const [extractor, pagesDir] = process.argv.slice(2);
const REPEAT = 20;
const pages = fs.readdirSync(pagesDir).filter((f) => /\.html?$/.test(f)).sort();
const outDir = fs.mkdtempSync('/tmp/cx-');

// One process per page, so that its peak memory is that page's.
function ours(page) {
  const run = spawnSync(extractor, [path.join(pagesDir, page), '--repeat', String(REPEAT), '--out', outDir], {
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error('corvella-extract failed: ' + run.stderr);
  const [, mean, slowest, rss] = run.stderr.trim().split('\t');
  return { mean: parseFloat(mean), slowest: parseFloat(slowest), rss: parseFloat(rss) };
}

function readability(html) {
  const dom = new JSDOM(html, { url: 'https://example.com/' });
  new Readability(dom.window.document).parse();
  dom.window.close();
}

let theirs = 0;
let mine = 0;
let slowest = 0;
let peak = 0;
const perPage = [];  // [page, readability_ms, corvella_ms]
console.log('page\treadability_ms\tcorvella_ms\tratio\tcorvella_slowest_ms\tcorvella_peak_MiB');
for (const p of pages) {
  const html = fs.readFileSync(path.join(pagesDir, p), 'utf8');
  readability(html);
  const start = process.hrtime.bigint();
  for (let i = 0; i < REPEAT; i++) readability(html);
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / REPEAT;
  const o = ours(p);
  theirs += ms;
  mine += o.mean;
  slowest = Math.max(slowest, o.slowest);
  peak = Math.max(peak, o.rss);
  perPage.push([p, ms, o.mean]);
  console.log(`${p}\t${ms.toFixed(2)}\t${o.mean.toFixed(2)}\t${(ms / o.mean).toFixed(1)}x\t${o.slowest.toFixed(2)}\t${o.rss.toFixed(1)}`);
}
// The slowest page and the nearest-rank 90th percentile of one side's page means.
function spread(side) {
  const sorted = perPage.map((r) => [r[0], r[side]]).sort((a, b) => a[1] - b[1]);
  const [name, worst] = sorted[sorted.length - 1];
  const p90 = sorted[Math.ceil(0.9 * sorted.length) - 1][1];
  return `slowest ${name} ${worst.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms`;
}
fs.rmSync(outDir, { recursive: true, force: true });
console.log(`total\t${theirs.toFixed(2)}\t${mine.toFixed(2)}\t${(theirs / mine).toFixed(1)}x faster`);
console.log(`corvella slowest single run ${slowest.toFixed(2)} ms, peak ${peak.toFixed(1)} MiB; ` +
  `node+jsdom peak ${(process.resourceUsage().maxRSS / 1024).toFixed(1)} MiB`);
if (perPage.length) {
  console.log(`readability: ${spread(1)}`);
  console.log(`corvella:    ${spread(2)}`);
}
