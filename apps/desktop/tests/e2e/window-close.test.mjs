// The real desktop program under Xvfb, with a window manager and a session bus of the test's own:
// closing the window with "minimize to tray" on (the default) hides it only while its tray icon
// shows, and minimizes it where none does, so that it can always be found again; a
// second start on a data directory in use brings the running window forward and ends, and
// programs on other data directories run side by side.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, waitFor } from './harness.mjs';

const buildDir = process.argv[2];
const program = path.join(buildDir, 'corvella');
const trayHost = path.join(buildDir, 'tray-host-stub');
if (!fs.existsSync(program) || !fs.existsSync('/usr/bin/Xvfb')) {
  console.log('  skipped - needs the GTK program and Xvfb');
  process.exit(0);
}
for (const tool of ['/usr/bin/xdotool', '/usr/bin/xprop', '/usr/bin/xwd', '/usr/bin/openbox', '/usr/bin/trayer', '/usr/bin/dbus-daemon', trayHost]) {
  if (!fs.existsSync(tool)) throw new Error(`${tool} is missing (scripts/setup installs it, the build makes the stub)`);
}

let display;
const children = [];

// A long-running helper whose output is collected; it ends with the test.
function start(cmd, args, env = process.env) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', log: '', exit: null, ended: false };
  child.stdout.on('data', (d) => {
    run.out += d;
    run.log += d;
  });
  child.stderr.on('data', (d) => (run.log += d));
  child.on('exit', (code) => (run.exit = code));
  // Once its output has all been read, which 'exit' does not wait for.
  child.on('close', () => (run.ended = true));
  children.push(run);
  return run;
}

function x(cmd, ...args) {
  const r = spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// What the window manager says of a window: Normal (on screen), Iconic (minimized, in the task
// list) or Withdrawn (hidden: nothing on screen or in the task list leads to it).
function windowState(id) {
  const m = /window state: (\w+)/.exec(x('xprop', '-id', id, 'WM_STATE'));
  return m ? m[1] : 'Withdrawn';
}

// The window manager's active window: the one in front, with the keyboard.
function isActive(id) {
  const m = /window id # (0x[0-9a-f]+)/.exec(x('xprop', '-root', '_NET_ACTIVE_WINDOW'));
  return m !== null && Number(m[1]) === Number(id);
}

let bus;

async function startProgram(root) {
  const env = {
    ...process.env,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: bus,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    HOME: root,
    CORVELLA_LOG: 'corvella=debug',
    NO_AT_BRIDGE: '1',  // no accessibility bus started on the test's own session bus
  };
  return start(program, [], env);
}

// The program's top-level window, the one with its title (GTK has hidden windows of its own).
async function mainWindow(run) {
  return waitFor(
    () =>
      x('xdotool', 'search', '--all', '--pid', String(run.child.pid))
        .trim()
        .split('\n')
        .find((id) => x('xprop', '-id', id, 'WM_NAME') === 'WM_NAME(STRING) = "Corvella"\n'),
    'the window of the program',
    30000,
  );
}

// The program is up and its window on screen.
async function ready(run) {
  await waitFor(() => /Corvella started successfully/.test(run.log), 'the set-up to return', 60000);
  const id = await mainWindow(run);
  await waitFor(() => windowState(id) === 'Normal', 'the window on screen', 30000);
  return id;
}

// One pixel of a window, from an XWD dump of it (big-endian header, colour map, then pixels).
function pixel(id, px, py) {
  const shot = spawnSync('/usr/bin/xwd', ['-id', id, '-silent', '-display', display], { maxBuffer: 64 << 20 });
  const u32 = (i) => shot.stdout.readUInt32BE(i * 4);
  const start = u32(0) + u32(19) * 12;
  const p = shot.stdout.readUInt32LE(start + py * u32(12) + px * (u32(11) / 8));
  return { r: (p >> 16) & 255, g: (p >> 8) & 255, b: p & 255 };
}

// The page's own close button, at the right end of its title bar (the window has no frame of
// the window manager's), clicked with the pointer once it shows its hover colour, so that the
// click reaches a page that is drawn and live.
async function clickClose(id) {
  const width = Number(/WIDTH=(\d+)/.exec(x('xdotool', 'getwindowgeometry', '--shell', id))[1]);
  const [bx, by] = [width - 23, 16];
  await waitFor(
    () => {
      // Moved each time: a page that loads under a still pointer takes no hover from it.
      x('xdotool', 'mousemove', '--window', id, String(bx - 1), String(by));
      x('xdotool', 'mousemove', '--window', id, String(bx), String(by));
      const { r, g, b } = pixel(id, bx - 18, by);
      return r > 150 && g < 90 && b < 90;
    },
    'the close button to show its hover colour',
    30000,
  );
  x('xdotool', 'click', '1');
}

// The window manager's close (Alt+F4 in openbox), which asks the window to close with WM_DELETE_WINDOW.
function closeByWindowManager(id) {
  x('xdotool', 'windowactivate', '--sync', id, 'key', 'alt+F4');
}

// A second start on root: it must end by itself, having opened nothing there.
async function secondStart(root) {
  const again = await startProgram(root);
  await waitFor(() => again.ended, 'the second start to end', 60000);
  check(again.exit === 0, `the second start ends with status 0 (${again.exit}): ${again.log.trim().split('\n').pop()}`);
  check(/in use by a running Corvella, whose window was shown/.test(again.log), 'it says the running window was shown');
  check(!/Using data directory|Corvella started successfully/.test(again.log), 'it set up nothing on the data directory in use');
}

try {
  // The server picks a display no other server on the machine uses, and says which.
  const server = start('/usr/bin/Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp']);
  display = ':' + (await waitFor(() => /^(\d+)\n/.exec(server.out)?.[1], 'the X server', 20000));
  start('/usr/bin/openbox', ['--sm-disable'], { ...process.env, DISPLAY: display });
  await waitFor(() => /window id/.test(x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK')), 'the window manager', 20000);
  const daemon = start('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  bus = await waitFor(() => /^(unix:\S+)/m.exec(daemon.out)?.[1], 'the session bus', 20000);

  // No tray host on the bus, as on a default GNOME: the close button minimizes the window.
  const rootA = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-close-'));
  const a = await startProgram(rootA);
  const winA = await ready(a);
  await clickClose(winA);
  await waitFor(() => windowState(winA) === 'Iconic', 'the window to be minimized', 30000);
  check(!a.ended, 'without a tray host the close button minimized the window and the program runs on');
  await secondStart(rootA);
  await waitFor(() => windowState(winA) === 'Normal' && isActive(winA), 'the minimized window to come back', 30000);
  check(!a.ended, 'a second start brought the minimized window back on screen, in front');
  // A start with folders of its own whose launcher file names the same data directory by
  // another path (through a symbolic link) meets the running program all the same.
  const rootLink = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-close-'));
  fs.symlinkSync(path.join(rootA, 'data'), path.join(rootLink, 'link'));
  fs.mkdirSync(path.join(rootLink, 'config', 'com.corvella.rss'), { recursive: true });
  const launcher = { data_dir: path.join(rootLink, 'link', 'com.corvella.rss'), previous_data_dir: null, version: 1 };
  fs.writeFileSync(path.join(rootLink, 'config', 'com.corvella.rss', 'launcher.json'), JSON.stringify(launcher));
  await secondStart(rootLink);

  // A program on another data directory starts beside the first; then a tray comes, a
  // StatusNotifierItem host on the bus or (with no host) an XEmbed tray that embeds the
  // library's stand-in icon, and the program's tray icon shows in it. (The tray comes second:
  // the indicator library here at times never registers an indicator made while a host is
  // already on the bus, and the window then minimizes, as where there is no host.)
  const trays = [
    {
      kind: 'a tray host on the bus',
      start: async () => {
        const host = start(trayHost, [], { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus });
        await waitFor(() => /^watching$/m.test(host.out), 'the tray host to own its name', 20000);
        return host;
      },
    },
    {
      kind: 'an XEmbed tray',
      start: async () => start('/usr/bin/trayer', ['--edge', 'bottom', '--align', 'right'], { ...process.env, DISPLAY: display }),
    },
  ];
  for (const tray of trays) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-close-'));
    const b = await startProgram(root);
    const win = await ready(b);
    check(!a.ended, `a program on another data directory runs beside the first (${tray.kind})`);
    const shown = await tray.start();
    await waitFor(() => /Tray icon shown/.test(b.log), `the tray icon to show in ${tray.kind}`, 30000);
    closeByWindowManager(win);
    await waitFor(() => windowState(win) === 'Withdrawn', 'the window to be hidden to the tray', 30000);
    check(!b.ended, `with ${tray.kind} closing the window hid it to the tray and the program runs on`);
    await secondStart(root);
    await waitFor(() => windowState(win) === 'Normal' && isActive(win), 'the hidden window to come back', 30000);
    check(true, 'a second start brought the hidden window back on screen, in front');

    // The tray ends while the window is hidden: nothing would lead to it, so it comes back minimized.
    await clickClose(win);
    await waitFor(() => windowState(win) === 'Withdrawn', 'the window to be hidden to the tray again', 30000);
    shown.child.kill('SIGTERM');
    await waitFor(() => windowState(win) === 'Iconic', 'the hidden window to come back minimized', 30000);
    check(!b.ended, `when ${tray.kind} went away the hidden window came back minimized`);
    b.child.kill('SIGTERM');
    await waitFor(() => b.ended, 'the program to end', 30000);
  }
} catch (e) {
  for (const run of children) if (run.log) console.log(run.log.slice(-3000));
  throw e;
} finally {
  for (const run of children.reverse()) if (!run.ended) run.child.kill('SIGTERM');
}
