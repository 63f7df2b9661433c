// The players: an audio enclosure plays and resumes at its saved position; a YouTube article shows
// the embed.
import http from 'node:http';
import { check, openBrowser, startCore, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
// Ten seconds of a quiet 440 Hz tone, 8 kHz mono 16-bit PCM.
function wav(seconds = 10, rate = 8000) {
  const n = seconds * rate;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(800 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return b;
}
const audio = wav();
const server = http.createServer((req, res) => {
  if (req.url === '/tone.wav') {
    // Byte ranges, so the player can seek to a saved position.
    const m = /bytes=(\d+)-(\d*)/.exec(req.headers.range ?? '');
    if (m) {
      const start = Number(m[1]);
      const end = m[2] ? Number(m[2]) : audio.length - 1;
      res.writeHead(206, { 'Content-Type': 'audio/wav', 'Content-Range': `bytes ${start}-${end}/${audio.length}`, 'Content-Length': end - start + 1, 'Accept-Ranges': 'bytes' });
      res.end(audio.subarray(start, end + 1));
    } else {
      res.writeHead(200, { 'Content-Type': 'audio/wav', 'Content-Length': audio.length, 'Accept-Ranges': 'bytes' });
      res.end(audio);
    }
  } else if (req.url === '/feed.xml') {
    res.writeHead(200, { 'Content-Type': 'application/rss+xml' });
    res.end(`<?xml version="1.0"?><rss version="2.0"><channel><title>Players</title><link>http://x/</link><description>d</description>
<item><title>Episode one</title><link>http://x/ep1</link><description>Show notes of the episode.</description>
<enclosure url="http://127.0.0.1:${server.address().port}/tone.wav" type="audio/wav" length="${audio.length}"/></item>
<item><title>A video</title><link>https://www.youtube.com/watch?v=dQw4w9WgXcQ</link><description>Watch it.</description></item>
</channel></rss>`);
  } else res.writeHead(404).end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const core = await startCore(buildDir);
const browser = await openBrowser();
try {
  await core.invoke('add_feed', { input: { url: `http://127.0.0.1:${server.address().port}/feed.xml` } });
  const page = await browser.newPage();
  await page.goto(`${core.base}?token=${core.token}`);
  const episode = page.locator('[data-article-id]', { hasText: 'Episode one' });
  await episode.click();
  await page.locator('[data-testid="podcast-player"]').waitFor();
  const play = page.locator('[data-testid="play-button"]');
  await waitFor(async () => !(await play.isDisabled()), 'the episode metadata');
  await play.click();
  await waitFor(() => page.evaluate(() => !document.querySelector('audio').paused), 'playback');
  check(true, 'the audio enclosure plays');
  const id = await episode.getAttribute('data-article-id');
  await waitFor(() => page.evaluate((k) => parseFloat(localStorage.getItem(k) ?? '0') > 0, 'podcast-progress-' + id), 'the saved position', 9000);
  const saved = await page.evaluate((k) => parseFloat(localStorage.getItem(k)), 'podcast-progress-' + id);
  check(saved > 0, 'the position is saved while playing');
  await page.locator('[data-article-id]', { hasText: 'A video' }).click();
  const frame = page.locator('[data-testid="youtube-player"] iframe');
  await frame.waitFor();
  check((await frame.getAttribute('src')) === 'https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0', 'a YouTube article shows the embed');
  const last = await page.evaluate((k) => parseFloat(localStorage.getItem(k)), 'podcast-progress-' + id);
  await episode.click();
  await page.locator('[data-testid="podcast-player"]').waitFor();
  await waitFor(() => page.evaluate((s) => Math.abs(document.querySelector('audio').currentTime - s) < 0.5, last), 'the resume');
  check(true, 'the episode resumes at its saved position');
} finally {
  await browser.close();
  core.stop();
  server.close();
}
