// The real desktop program under Xvfb with fresh folders: the page reaches the native side through
// the window's bridge, and the window is not blank.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const program = path.join(buildDir, 'corvella');
if (!fs.existsSync(program) || !fs.existsSync('/usr/bin/Xvfb') || !fs.existsSync('/usr/bin/xwd')) {
  console.log('  skipped - needs the GTK program, Xvfb and xwd');
  process.exit(0);
}

// Distinct pixel values of an XWD screen dump (big-endian header, then colour map, then pixels).
function distinctPixels(buf) {
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const height = u32(5);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const ncolors = u32(19);
  const start = headerSize + ncolors * 12;
  const seen = new Set();
  const step = Math.max(1, Math.floor(height / 200));
  for (let y = 0; y < height; y += step) {
    const row = start + y * bytesPerLine;
    for (let x = 0; x + bitsPerPixel / 8 <= bytesPerLine; x += 16 * (bitsPerPixel / 8)) seen.add(buf.readUInt32LE(row + x));
  }
  return seen.size;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-window-'));
const display = ':' + (90 + Math.floor(Math.random() * 100));
const xvfb = spawn('/usr/bin/Xvfb', [display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
let log = '';
let app;
try {
  await new Promise((r) => setTimeout(r, 1000));
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    HOME: root,
    CORVELLA_LOG: 'corvella=debug',
    CORVELLA_CONSOLE: '1',
  };
  app = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  app.stdout.on('data', (d) => (log += d));
  app.stderr.on('data', (d) => (log += d));
  await waitFor(() => fs.existsSync(path.join(root, 'data', 'com.corvella.rss', 'sqlite.db')), 'the database', 20000);
  check(true, 'the program created its database in the fresh data folder');
  await waitFor(() => /get_settings|getSettings/.test(log), 'the page calling get_settings through the bridge', 30000);
  check(true, 'the page called the native side through the window bridge');
  await new Promise((r) => setTimeout(r, 3000));
  const shot = spawnSync('/usr/bin/xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  check(shot.status === 0 && shot.stdout.length > 1000, 'a screenshot was taken');
  fs.writeFileSync(path.join(buildDir, 'e2e', 'window.xwd'), shot.stdout);
  check(distinctPixels(shot.stdout) > 20, 'the window is not blank');
} catch (e) {
  console.log(log.slice(-4000));
  throw e;
} finally {
  app?.kill('SIGTERM');
  xvfb.kill('SIGTERM');
}
