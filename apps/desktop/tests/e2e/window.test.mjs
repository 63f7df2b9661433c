// The real desktop program under Xvfb with fresh folders: the page reaches the native side through
// the window's bridge, and the window is not blank. The page loads while the core is still being
// set up: it shows before the set-up has returned, its early calls are answered once it has, and a
// failed set-up still ends the program with its message. Asked to quit while a refresh of many
// feeds waits on a server that never answers, it ends at once and leaves a whole database.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { check, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const program = path.join(buildDir, 'corvella');
if (!fs.existsSync(program) || !fs.existsSync('/usr/bin/Xvfb') || !fs.existsSync('/usr/bin/xwd')) {
  console.log('  skipped - needs the GTK program, Xvfb and xwd');
  process.exit(0);
}

// A sample of the pixel values of an XWD screen dump (big-endian header, then colour map, then
// pixels), every 16th pixel of about 200 rows.
function samplePixels(buf) {
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const height = u32(5);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const ncolors = u32(19);
  const start = headerSize + ncolors * 12;
  const pixels = [];
  const step = Math.max(1, Math.floor(height / 200));
  for (let y = 0; y < height; y += step) {
    const row = start + y * bytesPerLine;
    for (let x = 0; x + bitsPerPixel / 8 <= bytesPerLine; x += 16 * (bitsPerPixel / 8)) pixels.push(buf.readUInt32LE(row + x));
  }
  return pixels;
}
const distinct = (pixels) => new Set(pixels).size;
const brightness = (pixels) =>
  pixels.reduce((sum, p) => sum + ((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255), 0) / (3 * pixels.length);

const display = ':' + (90 + Math.floor(Math.random() * 100));
const xvfb = spawn('/usr/bin/Xvfb', [display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });

function screenshot(name) {
  const shot = spawnSync('/usr/bin/xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  if (shot.status !== 0 || shot.stdout.length < 1000) throw new Error('no screenshot');
  if (name) fs.writeFileSync(path.join(buildDir, 'e2e', name), shot.stdout);
  return samplePixels(shot.stdout);
}

// The program on fresh folders under root (or the given one, to run it again on the same data);
// prepare(dirs) may lay out files before it starts.
async function withProgram(prepare, body, root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-window-'))) {
  const dirs = { root, data: path.join(root, 'data', 'com.corvella.rss'), config: path.join(root, 'config', 'com.corvella.rss') };
  prepare?.(dirs);
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    HOME: root,
    CORVELLA_LOG: 'corvella=debug',
    CORVELLA_CONSOLE: '1',
  };
  const app = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { app, log: '', stderr: '', exit: null, signal: null, ended: null, closed: false };
  app.stdout.on('data', (d) => (run.log += d));
  app.stderr.on('data', (d) => {
    run.log += d;
    run.stderr += d;
  });
  app.on('exit', (code, signal) => {
    run.exit = code;
    run.signal = signal;
    run.ended = Date.now();
  });
  app.on('close', () => (run.closed = true));  // its output read to the end
  try {
    await body(run, dirs);
  } catch (e) {
    console.log(run.log.slice(-4000));
    throw e;
  } finally {
    if (run.ended === null) app.kill('SIGTERM');
    await waitFor(() => run.ended !== null, 'the program to end', 15000).catch(() => app.kill('SIGKILL'));
  }
}

try {
  await new Promise((r) => setTimeout(r, 1000));
  fs.mkdirSync(path.join(buildDir, 'e2e'), { recursive: true });

  await withProgram(null, async (run, dirs) => {
    await waitFor(() => fs.existsSync(path.join(dirs.data, 'sqlite.db')), 'the database', 20000);
    check(true, 'the program created its database in the fresh data folder');
    await waitFor(() => /get_settings|getSettings/.test(run.log), 'the page calling get_settings through the bridge', 30000);
    check(true, 'the page called the native side through the window bridge');
    await waitFor(() => distinct(screenshot('window.xwd')) > 20, 'the window to show more than a blank surface', 30000);
    check(true, 'the window is not blank');
  });

  // The launcher file is a pipe, so the set-up's first step waits until the test writes it; the
  // stored theme is dark, which the page only learns from its first get_settings.
  await withProgram(
    (dirs) => {
      fs.mkdirSync(dirs.data, { recursive: true });
      fs.mkdirSync(dirs.config, { recursive: true });
      const seeded = spawnSync('sqlite3', [
        path.join(dirs.data, 'sqlite.db'),
        'CREATE TABLE settings (category TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (category, key));' +
          "INSERT INTO settings VALUES ('display', 'theme', 'dark');",
      ]);
      if (seeded.status !== 0) throw new Error('cannot seed the database: ' + seeded.stderr);
      if (spawnSync('mkfifo', [path.join(dirs.config, 'launcher.json')]).status !== 0) throw new Error('mkfifo failed');
    },
    async (run, dirs) => {
      // The set-up reads the file twice (to load it, and to check it before rewriting it); each
      // read gets the record once the pipe has a reader (until then the open fails), and the file
      // it writes in the end is left alone. The window waits for the first read, which names
      // the data directory it must hold first; the second comes after the page has loaded.
      const feed = () => {
        const fd = fs.openSync(path.join(dirs.config, 'launcher.json'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        if (fs.fstatSync(fd).isFIFO()) fs.writeSync(fd, '{"data_dir": null, "previous_data_dir": null, "version": 1}');
        fs.closeSync(fd);
        return true;
      };
      await waitFor(feed, 'the set-up to read the launcher file', 30000);
      const light = await waitFor(
        () => {
          const pixels = screenshot();
          return distinct(pixels) > 20 && brightness(pixels) > 128 && pixels;
        },
        'the page to show in its light look while the set-up waits',
        60000,
      );
      check(!/Corvella started successfully/.test(run.log), 'the page showed before the set-up returned');
      await waitFor(() => feed() && /Corvella started successfully/.test(run.log), 'the set-up to return', 30000);
      check(true, 'the set-up returned once the launcher file was readable');
      await waitFor(
        () => brightness(screenshot()) < brightness(light) * 0.6,
        'the page to take the stored dark theme from its early get_settings',
        30000,
      );
      check(true, "the page's early get_settings was answered from the database once the core was ready");
    },
  );

  // A data directory inside a regular file cannot be created: the set-up fails at its third step.
  await withProgram(
    (dirs) => {
      fs.mkdirSync(dirs.config, { recursive: true });
      fs.writeFileSync(path.join(dirs.root, 'blocker'), 'a file, not a folder');
      const launcher = { data_dir: path.join(dirs.root, 'blocker', 'data'), previous_data_dir: null, version: 1 };
      fs.writeFileSync(path.join(dirs.config, 'launcher.json'), JSON.stringify(launcher));
    },
    async (run) => {
      // It says why in a message window, and ends once that is closed.
      const message = await waitFor(
        () => spawnSync('/usr/bin/xdotool', ['search', '--name', '^Corvella could not start$'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout.trim().split('\n')[0],
        'the message window',
        30000,
      );
      spawnSync('/usr/bin/xdotool', ['key', '--window', message, 'Escape'], { env: { ...process.env, DISPLAY: display } });
      await waitFor(() => run.exit !== null, 'the program to end after the failed set-up', 30000);
      check(run.exit === 1, 'a failed set-up ends the program with exit code 1');
      check(
        /^corvella: setup failed: Failed to validate data directory: /m.test(run.stderr),
        'the failing step is reported on the standard error stream',
      );
    },
  );

  // 2,000 feeds on a server that takes every connection and never answers, refreshed at start-up;
  // the signal comes while the first batch waits on it.
  const held = [];
  const stalled = net.createServer((socket) => held.push(socket));
  await new Promise((r) => stalled.listen(0, '127.0.0.1', r));
  try {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-window-'));
      let db;
      await withProgram(null, async (run, dirs) => {
        db = path.join(dirs.data, 'sqlite.db');
        await waitFor(() => /Corvella started successfully/.test(run.log), 'the set-up to return', 30000);
      }, root);
      const seeded = spawnSync('sqlite3', [
        db,
        'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) ' +
          `INSERT INTO feeds (title, url) SELECT 'Feed ' || i, 'http://127.0.0.1:${stalled.address().port}/feed/' || i || '.xml' FROM n;`,
      ]);
      if (seeded.status !== 0) throw new Error('cannot seed the database: ' + seeded.stderr);
      held.length = 0;
      await withProgram(null, async (run) => {
        await waitFor(() => held.length >= 5, 'the start-up refresh to reach the stalled server', 30000);
        await new Promise((r) => setTimeout(r, 200));
        const logged = run.log.length;
        const sent = Date.now();
        run.app.kill(signal);
        // The server holds every connection for as long as the test runs, far past this bound:
        // a quit that waited on the refresh would not end within it. Which way the program ended
        // is told by its log: the clean path once every transfer was cut, or the forced exit
        // after its quit wait when work was still stuck.
        await waitFor(() => run.ended !== null, `the program to end after ${signal}`, 10000).catch(() => {});
        const took = run.ended === null ? Infinity : run.ended - sent;
        check(took < 10000, `${signal} during a stalled refresh ends the window program (${took} ms)`);
        await waitFor(() => run.closed, `the output of the program ended by ${signal}`, 10000).catch(() => {});
        const after = run.log.slice(logged);
        check(
          /All work ended; shutting down/.test(after) && !/ending the process/.test(after),
          `${signal} ends it through the clean shutdown, not the forced exit after the quit wait`,
        );
        check(run.exit === 0 && run.signal === null, `${signal} ends it with status 0 (${run.exit}, ${run.signal})`);
      }, root);
      const checked = spawnSync('sqlite3', [db, 'PRAGMA integrity_check; PRAGMA foreign_key_check;'], { encoding: 'utf8' });
      check(checked.stdout === 'ok\n', `the database is whole after ${signal} (${checked.stdout.trim()})`);
    }
  } finally {
    for (const s of held) s.destroy();
    stalled.close();
  }
} finally {
  xvfb.kill('SIGTERM');
}
