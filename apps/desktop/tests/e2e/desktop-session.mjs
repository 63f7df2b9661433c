// The real desktop program under Xvfb, with a window manager (openbox) and a session bus of the
// test's own: starting the program on fresh folders, and what the X server says of its windows.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { encodePng, waitFor } from './harness.mjs';

export const session = { display: null, bus: null, children: [] };

// A long-running helper whose output is collected; it ends with the test. A group of its own
// (detached) lets a signal reach the program and its web processes at once.
export function start(cmd, args, env = process.env, { group = false } = {}) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: group });
  const run = { child, out: '', log: '', stderr: '', exit: null, ended: false };
  child.stdout.on('data', (d) => {
    run.out += d;
    run.log += d;
  });
  child.stderr.on('data', (d) => {
    run.log += d;
    run.stderr += d;
  });
  child.on('exit', (code) => (run.exit = code));
  // Once its output has all been read, which 'exit' does not wait for.
  child.on('close', () => (run.ended = true));
  session.children.push(run);
  return run;
}

export function x(cmd, ...args) {
  const r = spawnSync(cmd, args, { env: { ...process.env, DISPLAY: session.display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// X server, window manager, session bus.
export async function startSession() {
  for (const tool of ['/usr/bin/xdotool', '/usr/bin/xprop', '/usr/bin/xwd', '/usr/bin/openbox', '/usr/bin/dbus-daemon']) {
    if (!fs.existsSync(tool)) throw new Error(`${tool} is missing (scripts/setup installs it)`);
  }
  // The server picks a display no other server on the machine uses, and says which.
  const server = start('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp']);
  session.display = ':' + (await waitFor(() => /^(\d+)\n/.exec(server.out)?.[1], 'the X server', 20000));
  start('/usr/bin/openbox', ['--sm-disable'], { ...process.env, DISPLAY: session.display });
  await waitFor(() => /window id/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')), 'the window manager', 20000);
  const daemon = start('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  session.bus = await waitFor(() => /^(unix:\S+)/m.exec(daemon.out)?.[1], 'the session bus', 20000);
}

export function endSession(error) {
  if (error) for (const run of session.children) if (run.log) console.log(run.log.slice(-3000));
  for (const run of [...session.children].reverse()) {
    if (run.ended) continue;
    try {
      // A group may be stopped, and would not take a SIGTERM.
      if (run.group) process.kill(-run.child.pid, 'SIGKILL');
      else run.child.kill('SIGTERM');
    } catch {
      /* gone */
    }
  }
}

// The program on the folders under root: its data directory is <root>/data/com.corvella.rss
// unless root's launcher file names another.
export function startProgram(program, root, { group = false } = {}, args = []) {
  const env = {
    ...process.env,
    DISPLAY: session.display,
    DBUS_SESSION_BUS_ADDRESS: session.bus,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    HOME: root,
    CORVELLA_LOG: 'corvella=debug',
    NO_AT_BRIDGE: '1', // no accessibility bus started on the test's own session bus
  };
  const run = start(program, args, env, { group });
  run.group = group;
  return run;
}

// The windows of a process whose title is the given one (GTK has hidden windows of its own).
export function windowsTitled(run, title) {
  let ids;
  try {
    ids = x('xdotool', 'search', '--all', '--pid', String(run.child.pid)).trim().split('\n');
  } catch {
    return []; // none yet
  }
  return ids.filter((id) => id && x('xprop', '-id', id, 'WM_NAME') === `WM_NAME(STRING) = "${title}"\n`);
}

// The program's top-level window.
export async function mainWindow(run) {
  return waitFor(() => windowsTitled(run, 'Corvella')[0], 'the window of the program', 30000);
}

// What the window manager says of a window: Normal (on screen), Iconic (minimized, in the task
// list) or Withdrawn (hidden: nothing on screen or in the task list leads to it).
export function windowState(id) {
  const m = /window state: (\w+)/.exec(x('xprop', '-id', id, 'WM_STATE'));
  return m ? m[1] : 'Withdrawn';
}

// The window manager's active window: the one in front, with the keyboard.
export function isActive(id) {
  const m = /window id # (0x[0-9a-f]+)/.exec(x('xprop', '-root', '_NET_ACTIVE_WINDOW'));
  return m !== null && Number(m[1]) === Number(id);
}

// The program is up and its window on screen.
export async function ready(run) {
  await waitFor(() => /Corvella started successfully/.test(run.log), 'the set-up to return', 60000);
  const id = await mainWindow(run);
  await waitFor(() => windowState(id) === 'Normal', 'the window on screen', 30000);
  return id;
}

// An XWD dump of a window: its size and a reader of its pixels (big-endian header, colour map,
// then pixels).
export function dump(id) {
  const which = id === 'root' ? ['-root'] : ['-id', id];
  const shot = spawnSync('/usr/bin/xwd', [...which, '-silent', '-display', session.display], { maxBuffer: 64 << 20 });
  if (shot.status !== 0) throw new Error('no dump of window ' + id);
  const u32 = (i) => shot.stdout.readUInt32BE(i * 4);
  const start = u32(0) + u32(19) * 12;
  return {
    bytes: shot.stdout,
    width: u32(4),
    height: u32(5),
    pixel(px, py) {
      const p = shot.stdout.readUInt32LE(start + py * u32(12) + px * (u32(11) / 8));
      return { r: (p >> 16) & 255, g: (p >> 8) & 255, b: p & 255 };
    },
  };
}

// What the screen shows of a window (in front of the others once raised), as a dump of its own.
export function onScreen(id) {
  const info = x('xwininfo', '-id', id);
  const [left, top, width, height] = ['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map((k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]));
  const screen = dump('root');
  return { width, height, pixel: (px, py) => screen.pixel(left + px, top + py) };
}

// A dump as a PNG file, to look at.
export function savePng(image, file) {
  fs.writeFileSync(file, encodePng(image.width, image.height, (px, py) => {
    const { r, g, b } = image.pixel(px, py);
    return [r, g, b];
  }));
}

// Every file and folder under dir with its kind, size and modification time (dir itself too).
export function listing(dir) {
  const out = {};
  const walk = (p) => {
    const st = fs.lstatSync(p, { bigint: true });
    out[path.relative(dir, p) || '.'] = `${st.isDirectory() ? 'd' : st.isSymbolicLink() ? 'l' : 'f'} ${st.size} ${st.mtimeNs}`;
    if (st.isDirectory()) for (const name of fs.readdirSync(p).sort()) walk(path.join(p, name));
  };
  walk(dir);
  return out;
}

// The entries that differ between two listings.
export function changes(before, after) {
  const names = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...names].filter((n) => before[n] !== after[n]).map((n) => `${n}: ${before[n] ?? '-'} -> ${after[n] ?? '-'}`);
}
