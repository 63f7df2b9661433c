// Mean time per page of Readability.js (page parsed by jsdom, as it must be) and of
// corvella-extract, each page repeated; prints both and the ratio.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { Readability } from '@mozilla/readability';

const [extractor, pagesDir] = process.argv.slice(2);
const REPEAT = 20;
const pages = fs.readdirSync(pagesDir).filter((f) => /\.html?$/.test(f)).sort();
let ours = 0;
let theirs = 0;
const ourTimes = {};
const run = spawnSync(extractor, [...pages.map((p) => path.join(pagesDir, p)), '--repeat', String(REPEAT), '--out', fs.mkdtempSync('/tmp/cx-')], {
  encoding: 'utf8',
});
if (run.status !== 0) throw new Error('corvella-extract failed: ' + run.stderr);
const out = run.stderr;
for (const line of out.trim().split('\n')) {
  const [name, ms] = line.split('\t');
  ourTimes[name] = parseFloat(ms);
}
console.log('page\treadability_ms\tcorvella_ms\tratio');
for (const p of pages) {
  const html = fs.readFileSync(path.join(pagesDir, p), 'utf8');
  const start = process.hrtime.bigint();
  for (let i = 0; i < REPEAT; i++) {
    const dom = new JSDOM(html, { url: 'https://example.com/' });
    new Readability(dom.window.document).parse();
    dom.window.close();
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / REPEAT;
  const mine = ourTimes[p];
  theirs += ms;
  ours += mine;
  console.log(`${p}\t${ms.toFixed(2)}\t${mine.toFixed(2)}\t${(ms / mine).toFixed(1)}x`);
}
console.log(`total\t${theirs.toFixed(2)}\t${ours.toFixed(2)}\t${(theirs / ours).toFixed(1)}x faster`);
