// The reading statistics calendar in a fixed time zone with daylight saving (America/New_York): the
// year has one cell per calendar date, none repeated or skipped across the clock changes, and
// sessions seeded late on a change day count for that day on both sides.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { check, openBrowser, serveSite, startCore, waitFor } from './harness.mjs';

const zone = 'America/New_York';
process.env.TZ = zone;
const buildDir = process.argv[2];

const two = (n) => String(n).padStart(2, '0');
const keyOf = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
const localAt = (day, h, m) => new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, m);
// RFC 3339 with the zone's offset at that instant, as the core writes start times.
const rfc3339 = (d) => {
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${keyOf(d)}T${two(d.getHours())}:${two(d.getMinutes())}:00${sign}${two(Math.floor(Math.abs(off) / 60))}:${two(Math.abs(off) % 60)}`;
};
const nextKey = (key) => new Date(Date.parse(key + 'T00:00:00Z') + 86400000).toISOString().slice(0, 10);

// The clock-change days of the past year: noon's offset differs from the day before's.
const today = new Date();
const changes = [];
for (let k = 2; k <= 360; k++) {
  const day = localAt(new Date(today.getFullYear(), today.getMonth(), today.getDate() - k), 12, 0);
  const before = localAt(new Date(day.getFullYear(), day.getMonth(), day.getDate() - 1), 12, 0);
  if (day.getTimezoneOffset() !== before.getTimezoneOffset()) changes.push(day);
}
if (changes.length === 0) throw new Error('no daylight-saving change found in the past year');

const site = await serveSite({
  '/f.xml': {
    type: 'application/rss+xml',
    body: `<?xml version="1.0"?><rss version="2.0"><channel><title>Clock</title><link>http://x/</link><description>d</description>
<item><title>Tick</title><link>http://x/tick</link><description>b</description></item></channel></rss>`,
  },
});
const core = await startCore(buildDir, { TZ: zone });
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `${site.url}/f.xml` } });
  const [article] = await core.invoke('get_articles', { input: {} });
  const dataDir = await core.invoke('get_data_dir');
  // Per change day: a session just after midnight (before the change) and one late in the evening
  // (after it), 40 minutes together, the year's most.
  const rows = changes.flatMap((day, i) => [
    `(${1000 + 2 * i}, ${article.id}, '${rfc3339(localAt(day, 0, 30))}', 600, 600, 1)`,
    `(${1001 + 2 * i}, ${article.id}, '${rfc3339(localAt(day, 23, 30))}', 1800, 1800, 1)`,
  ]);
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dataDir, 'sqlite.db'),
    `INSERT INTO reading_sessions (id, article_id, started_at, duration_seconds, raw_duration, is_valid) VALUES ${rows.join(', ')};`]);

  const context = await browser.newContext({ timezoneId: zone, viewport: { width: 1300, height: 900 } });
  const page = await context.newPage();
  // Half past eleven at night: a calendar that stepped by 24 hours would skip a date when it crossed
  // into summer time and repeat one when it crossed back.
  await page.clock.setFixedTime(localAt(today, 23, 30));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${core.base}?token=${core.token}`);
  await page.getByRole('button', { name: 'Reading Stats' }).click();
  await page.locator('[data-day]').first().waitFor();

  const cells = await page.locator('[data-day]').evaluateAll((els) => els.map((e) => [e.dataset.day, Number(e.dataset.level)]));
  check(cells.length === 371, `the calendar draws 53 weeks of 7 days (${cells.length})`);
  const keys = cells.map(([k]) => k);
  const broken = keys.findIndex((k, i) => i > 0 && k !== nextKey(keys[i - 1]));
  check(broken === -1, `each cell is the day after the one before it${broken > 0 ? ` (${keys[broken - 1]} then ${keys[broken]})` : ''}`);
  check(new Date(keys[0] + 'T00:00:00Z').getUTCDay() === 0 && new Date(keys.at(-1) + 'T00:00:00Z').getUTCDay() === 6, 'weeks run Sunday to Saturday');
  check(keys.includes(keyOf(today)), "today's local date is in the year");
  const level = Object.fromEntries(cells);
  for (const day of changes) {
    const key = keyOf(day);
    const prev = keyOf(new Date(day.getFullYear(), day.getMonth(), day.getDate() - 1));
    check(level[key] === 4 && level[prev] === 0 && level[nextKey(key)] === 0, `the change day ${key} holds both of its sessions, its neighbours none`);
  }
  await waitFor(async () => (await page.locator('[data-card]').first().textContent()).length > 0, 'the figure cards');
  await page.screenshot({ path: path.join(buildDir, 'e2e', 'stats-dst-en.png') });
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
} finally {
  await browser.close();
  core.stop();
  site.server.close();
}
