// The real desktop program under Xvfb: one program a data directory, in every state of the one
// that holds it. A holder that has stopped answering (stopped with SIGSTOP, its listen queue
// full) keeps ten later starts waiting no longer than their own time-out, and each says so in a
// message window; killed, it lets the next start take the directory, and so does a holder on its
// way out that drops the request. None of these starts writes in the data directory. A lock
// file that cannot be opened, and a data directory that cannot be written, stop the start with
// a message window that says why.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, waitFor } from './harness.mjs';
import { changes, endSession, listing, onScreen, ready, savePng, start, startProgram, startSession, windowsTitled, x } from './desktop-session.mjs';

const buildDir = process.argv[2];
const program = path.join(buildDir, 'corvella');
if (!fs.existsSync(program) || !fs.existsSync('/usr/bin/Xvfb')) {
  console.log('  skipped - needs the GTK program and Xvfb');
  process.exit(0);
}
const shots = path.join(buildDir, 'e2e');
fs.mkdirSync(shots, { recursive: true });

const freshRoot = () => fs.mkdtempSync(path.join(os.tmpdir(), 'corvella-claim-'));
const dataDirOf = (root) => path.join(root, 'data', 'com.corvella.rss');
const kTitle = 'Corvella could not start';

// The name a holder listens at: the user's id and a digest of the directory's canonical path.
function socketName(dataDir) {
  const digest = crypto.createHash('sha256').update(fs.realpathSync(dataDir)).digest('hex');
  return `@corvella-window-${process.getuid()}-${digest}`;
}

// Requests waiting in the holder's listen queue (ss gives a listener's queue as its Recv-Q).
function queued(dataDir) {
  const name = socketName(dataDir);
  const line = spawnSync('ss', ['-xlH'], { encoding: 'utf8' })
    .stdout.split('\n')
    .find((l) => l.includes(name));
  return line ? Number(line.trim().split(/\s+/)[2]) : -1;
}

// A start that cannot go on shows a message window with its reason; it is dumped to a file,
// must show more than a blank surface, and is closed with its button (Return), upon which the
// program ends.
async function messageWindow(run, shot) {
  const id = await waitFor(() => windowsTitled(run, kTitle)[0], `the message window of ${shot}`, 60000);
  await waitFor(() => x('xprop', '-id', id, 'WM_STATE').includes('Normal'), 'the message window on screen', 30000);
  // Drawn once the window manager has framed it: its text has many shades.
  const colours = (image) => {
    const seen = new Set();
    for (let py = 0; py < image.height; py += 2)
      for (let px = 0; px < image.width; px += 2) {
        const { r, g, b } = image.pixel(px, py);
        seen.add((r << 16) | (g << 8) | b);
      }
    return seen.size;
  };
  x('xdotool', 'windowactivate', '--sync', id);
  const image = await waitFor(() => {
    const image = onScreen(id);
    return colours(image) > 20 && image;
  }, `the message window of ${shot} to show its text`, 30000);
  savePng(image, path.join(shots, `${shot}.png`));
  check(true, `the message window of ${shot} shows its text (${colours(image)} colours)`);
  x('xdotool', 'windowactivate', '--sync', id, 'key', 'Return');
  await waitFor(() => run.ended, 'the program to end once its message is closed', 30000);
}

function writeLauncher(root, dataDir) {
  fs.mkdirSync(path.join(root, 'config', 'com.corvella.rss'), { recursive: true });
  const launcher = { data_dir: dataDir, previous_data_dir: null, version: 1 };
  fs.writeFileSync(path.join(root, 'config', 'com.corvella.rss', 'launcher.json'), JSON.stringify(launcher));
}

try {
  await startSession();

  // A holder stopped, with its web processes: it takes no request and answers none.
  const root = freshRoot();
  const holder = startProgram(program, root, { group: true });
  await ready(holder);
  process.kill(-holder.child.pid, 'SIGSTOP');
  const before = listing(dataDirOf(root));
  const starts = Array.from({ length: 10 }, () => startProgram(program, root));
  // Nine requests fill the queue (eight and one more); the tenth finds it full.
  await waitFor(() => queued(dataDirOf(root)) >= 9, "the holder's listen queue to fill", 60000);
  await waitFor(() => starts.every((s) => /in use by another Corvella, which did not answer/.test(s.stderr)), 'every start to give up waiting', 60000);
  const state = fs.readFileSync(`/proc/${holder.child.pid}/stat`, 'utf8').split(') ')[1][0];
  check(state === 'T', `ten starts on a stopped holder each gave up at their own time-out, the holder still stopped (${state})`);
  for (const [i, s] of starts.entries()) await messageWindow(s, `claim-no-answer-${i}`);
  check(starts.every((s) => s.exit === 1), `each ended with status 1 once its message was closed (${starts.map((s) => s.exit)})`);
  const changed = changes(before, listing(dataDirOf(root)));
  check(changed.length === 0, `none of them changed anything in the data directory (${changed.join('; ')})`);

  // The holder killed: the next start takes the directory.
  process.kill(-holder.child.pid, 'SIGKILL');
  await waitFor(() => holder.ended, 'the holder to be gone', 30000);
  const after = startProgram(program, root);
  await ready(after);
  check(true, 'once the stopped holder was killed, a start took the data directory');
  after.child.kill('SIGTERM');
  await waitFor(() => after.ended, 'the program to end', 30000);

  // A start whose request waits in the queue of a stopped holder, which is then killed: the
  // request is dropped, and the start takes the directory.
  {
    const root = freshRoot();
    const holder = startProgram(program, root, { group: true });
    await ready(holder);
    process.kill(-holder.child.pid, 'SIGSTOP');
    const waiting = startProgram(program, root);
    await waitFor(() => queued(dataDirOf(root)) === 1, "the start's request in the holder's queue", 60000);
    process.kill(-holder.child.pid, 'SIGKILL');
    await waitFor(() => /Corvella started successfully/.test(waiting.log) || waiting.ended, 'the start to go on or end', 60000);
    check(/Corvella started successfully/.test(waiting.log), `a start that waited on a holder that was killed took the data directory (${waiting.stderr.trim().split('\n').pop()})`);
    await ready(waiting);
    waiting.child.kill('SIGTERM');
    await waitFor(() => waiting.ended, 'the program to end', 30000);
  }

  // A holder on its way out: it takes the request, lets the lock go and drops the request
  // unanswered. The start tries the lock again and takes it.
  {
    const root = freshRoot();
    const dataDir = dataDirOf(root);
    fs.mkdirSync(dataDir, { recursive: true });
    const leaving = start('python3', [
      '-c',
      `
import fcntl, os, socket, sys
lock = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("\\0" + sys.argv[2])
server.listen(8)
print("holding", flush=True)
peer, _ = server.accept()
os.close(lock)
peer.close()
print("let go", flush=True)
`,
      path.join(dataDir, 'window.lock'),
      socketName(dataDir).slice(1),
    ]);
    await waitFor(() => /^holding$/m.test(leaving.out), 'the leaving holder to hold the directory', 30000);
    const next = startProgram(program, root);
    await waitFor(() => /^let go$/m.test(leaving.out) || next.ended, 'the holder to drop the request', 60000);
    await waitFor(() => /Corvella started successfully/.test(next.log) || next.ended, 'the start to go on or end', 60000);
    check(/Corvella started successfully/.test(next.log), `a start that met a holder on its way out took the directory (${next.stderr.trim().split('\n').pop()})`);
    await ready(next);
    next.child.kill('SIGTERM');
    await waitFor(() => next.ended, 'the program to end', 30000);
  }

  // A lock file that cannot be opened: the start says so rather than go on unguarded.
  const unopenable = [
    { kind: 'a loop of links', make: (lock) => fs.symlinkSync(lock, lock) },
    { kind: 'a folder', make: (lock) => fs.mkdirSync(lock) },
  ];
  for (const shape of unopenable) {
    const root = freshRoot();
    fs.mkdirSync(dataDirOf(root), { recursive: true });
    shape.make(path.join(dataDirOf(root), 'window.lock'));
    const run = startProgram(program, root);
    await waitFor(() => /setup failed/.test(run.stderr) || /Corvella started successfully/.test(run.log), 'the start to fail or go on', 60000);
    check(/^corvella: setup failed: Cannot open the data directory's lock file .*window\.lock/m.test(run.stderr), `a lock file that is ${shape.kind} stops the start (${run.stderr.trim().split('\n').pop()})`);
    await messageWindow(run, `claim-lock-${shape.kind.replaceAll(' ', '-')}`);
    check(run.exit === 1, 'it ended with status 1');
  }

  // A data directory that cannot be written (a regular file stands where it should be): a
  // message window, and no reader window.
  {
    const root = freshRoot();
    fs.writeFileSync(path.join(root, 'afile'), 'not a folder');
    writeLauncher(root, path.join(root, 'afile'));
    const run = startProgram(program, root);
    await waitFor(() => /setup failed/.test(run.stderr) || /Corvella started successfully/.test(run.log), 'the start to fail', 60000);
    check(/Data directory is not writable: Not a directory/.test(run.stderr), `the start says the data directory is not writable (${run.stderr.trim()})`);
    const shown = windowsTitled(run, 'Corvella').filter((id) => x('xprop', '-id', id, 'WM_STATE').includes('Normal'));
    await messageWindow(run, 'claim-unwritable');
    check(shown.length === 0, 'no reader window showed before the message');
    check(run.exit === 1, 'it ended with status 1 once the message was closed');
  }

  // A set-up that fails once the directory is held (its database cannot be opened): the program
  // lets the directory go while its message shows, so a later start is not sent to its window,
  // which has nothing to show, but takes the directory and gives its own message.
  {
    const root = freshRoot();
    fs.mkdirSync(path.join(dataDirOf(root), 'sqlite.db'), { recursive: true });
    const first = startProgram(program, root);
    await waitFor(() => /setup failed/.test(first.stderr) || first.ended, 'the first start to fail', 60000);
    await waitFor(() => windowsTitled(first, kTitle)[0], 'the message window of the first start', 60000);
    const second = startProgram(program, root);
    await waitFor(() => /setup failed/.test(second.stderr) || second.ended, 'the second start to fail', 60000);
    check(!/window was shown/.test(second.stderr) && /^corvella: setup failed: .*database/m.test(second.stderr),
      `a later start beside a failed one gives its own reason (${second.stderr.trim().split('\n').pop()})`);
    await messageWindow(second, 'claim-failed-beside-failed');
    check(second.exit === 1, 'it ended with status 1');
    const shown = windowsTitled(first, 'Corvella').filter((id) => x('xprop', '-id', id, 'WM_STATE').includes('Normal'));
    check(shown.length === 0, 'the failed program\'s reader window stayed hidden');
    await messageWindow(first, 'claim-failed-first');
    check(first.exit === 1, 'the failed program ended with status 1');
  }
} catch (e) {
  endSession(e);
  throw e;
} finally {
  endSession();
}
