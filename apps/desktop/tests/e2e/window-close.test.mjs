// The real desktop program under Xvfb, with a window manager and a session bus of the test's own:
// closing the window with "minimize to tray" on (the default) hides it only while its tray icon
// shows, and minimizes it where none does, so that it can always be found again; the tray, a
// StatusNotifierItem host or an XEmbed one, draws the program's own icon; a second start on a
// data directory in use brings the running window forward and ends without writing there, and
// programs on other data directories run side by side.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, waitFor } from './harness.mjs';
import { changes, dump, endSession, isActive, listing, onScreen, ready, session, start, startProgram as startIn, startSession, windowState, x } from './desktop-session.mjs';

const buildDir = process.argv[2];
const program = path.join(buildDir, 'corvella');
const trayHost = path.join(buildDir, 'tray-host-stub');
if (!fs.existsSync(program) || !fs.existsSync('/usr/bin/Xvfb')) {
  console.log('  skipped - needs the GTK program and Xvfb');
  process.exit(0);
}
for (const tool of ['/usr/bin/trayer', trayHost]) {
  if (!fs.existsSync(tool)) throw new Error(`${tool} is missing (scripts/setup installs it, the build makes the stub)`);
}

const startProgram = (root) => startIn(program, root);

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
      const { r, g, b } = dump(id).pixel(bx - 18, by);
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

// A second start on root: it must end by itself, having written nothing in the data directory
// the first program holds (the first, idle, writes nothing there meanwhile).
async function secondStart(root, dataDir = path.join(root, 'data', 'com.corvella.rss')) {
  const before = listing(dataDir);
  const again = await startProgram(root);
  await waitFor(() => again.ended, 'the second start to end', 60000);
  check(again.exit === 0, `the second start ends with status 0 (${again.exit}): ${again.log.trim().split('\n').pop()}`);
  check(/in use by a running Corvella, whose window was shown/.test(again.log), 'it says the running window was shown');
  const changed = changes(before, listing(dataDir));
  check(changed.length === 0, `it changed nothing in the data directory in use (${changed.join('; ')})`);
}

try {
  await startSession();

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
  await secondStart(rootLink, path.join(rootA, 'data', 'com.corvella.rss'));

  // A program on another data directory starts beside the first; then a tray comes, a
  // StatusNotifierItem host on the bus or (with no host) an XEmbed tray that embeds the
  // library's stand-in icon, and the program's tray icon shows in it. (The tray comes second:
  // the indicator library here at times never registers an indicator made while a host is
  // already on the bus, and the window then minimizes, as where there is no host.)
  const trays = [
    {
      kind: 'a tray host on the bus',
      start: async () => {
        const host = start(trayHost, [], { ...process.env, DBUS_SESSION_BUS_ADDRESS: session.bus });
        await waitFor(() => /^watching$/m.test(host.out), 'the tray host to own its name', 20000);
        return host;
      },
      // The host loads the icon the item names, with no fallback of its own: it draws the
      // program's teal icon.
      drawsIcon: async (host) => {
        const line = await waitFor(() => /^icon .*$/m.exec(host.out)?.[0], 'the tray host to load the icon', 30000);
        return /^icon (name:\S+|pixmap) \d+x\d+ #0e9488$/.test(line) ? true : line;
      },
    },
    {
      kind: 'an XEmbed tray',
      // A cache that cannot be written (a file stands where it should be): the icon's folder is
      // made among the temporary files, and goes when the program ends.
      cacheUnwritable: true,
      start: async () => start('/usr/bin/trayer', ['--edge', 'bottom', '--align', 'right'], { ...process.env, DISPLAY: session.display }),
      // The tray's panel shows the icon's teal (the panel is the tray's one window on screen).
      drawsIcon: async (tray) =>
        waitFor(
          () => {
            const id = x('xdotool', 'search', '--onlyvisible', '--pid', String(tray.child.pid)).trim().split('\n')[0];
            const shot = onScreen(id);
            for (let py = 0; py < shot.height; ++py)
              for (let px = 0; px < shot.width; ++px) {
                const { r, g, b } = shot.pixel(px, py);
                if (r === 0x0e && g === 0x94 && b === 0x88) return true;
              }
            return false;
          },
          'the icon to be drawn in the tray',
          30000,
        ),
    },
  ];
  for (const tray of trays) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-close-'));
    if (tray.cacheUnwritable) fs.writeFileSync(path.join(root, 'cache'), 'not a folder');
    const b = await startProgram(root);
    const win = await ready(b);
    check(!a.ended, `a program on another data directory runs beside the first (${tray.kind})`);
    const shown = await tray.start();
    await waitFor(() => /Tray icon shown/.test(b.log), `the tray icon to show in ${tray.kind}`, 30000);
    const drawn = await tray.drawsIcon(shown);
    check(drawn === true, `${tray.kind} draws the program's own icon (${drawn})`);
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
    if (tray.cacheUnwritable) {
      const folder = /it is under "([^"]+)" instead/.exec(b.log)?.[1];
      check(folder && !fs.existsSync(folder), `the icon's temporary folder went with the program (${folder})`);
    }
  }
} catch (e) {
  endSession(e);
  throw e;
} finally {
  endSession();
}
