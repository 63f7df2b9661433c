// The sync client through the real core: account, device, segment and a full synchronisation
// against a small loopback sync server; the tokens never reach the database file in clear.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, startCore } from './harness.mjs';

const buildDir = process.argv[2];
const b64url = (s) => Buffer.from(s).toString('base64url');
const token = `h.${b64url(JSON.stringify({ sub: 4242 }))}.sig-very-secret-token`;
const seen = [];
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    seen.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body });
    const json = (status, v) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(v));
    const p = req.url.split('?')[0];
    if (p === '/api/v1/auth/register' || p === '/api/v1/auth/login')
      return json(200, { access_token: token, refresh_token: 'refresh-' + token, token_type: 'Bearer', expires_in: 3600 });
    if (req.headers.authorization !== 'Bearer ' + token) return res.writeHead(401).end('invalid token');
    if (p === '/api/v1/devices/register')
      return json(201, { id: 77, user_id: Number(JSON.parse(body).user_id), device_type: 'desktop', fingerprint: 'f', machine_id: 12, created_at: 'now' });
    if (p === '/api/v1/segments/allocate')
      return json(200, { segment_id: 9, user_id: 4242, device_id: 77, segment_start: 1, segment_end: 1000, segment_size: 1000, allocation_seq: 1, status: 'active', created_at: 'now' });
    if (p === '/api/v1/sync/full')
      return json(200, {
        sync_id: 's1',
        sync_at: '2026-12-15T10:00:00Z',
        server_changes: { feeds: [{ global_id: 31, operation: 'add', url: 'https://remote.example/feed', data: { title: 'Remote' }, updated_at: '2026-12-15T10:00:00Z' }], articles: [], highlights: [], reading_sessions: [] },
        conflicts: [],
      });
    res.writeHead(404).end('no route');
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const serverUrl = `http://127.0.0.1:${server.address().port}`;

const core = await startCore(buildDir);
try {
  await core.invoke('set_server_url', { serverUrl });
  const reg = await core.invoke('register', { email: 'me@example.org', password: 'pw' });
  check(reg.access_token === token && reg.expires_in === 3600, 'register answers the AuthResponse');
  const login = await core.invoke('login', { email: 'me@example.org', password: 'pw' });
  check(login.token_type === 'Bearer', 'login answers');
  check(seen.some((r) => r.url === '/api/v1/devices/register' && JSON.parse(r.body).user_id === '4242'), 'login registered the device with the token user id');
  check((await core.invoke('get_login_status')) === true, 'get_login_status is true');
  const dev = await core.invoke('register_device', { userId: '4242', deviceType: 'desktop', fingerprint: 'fp', platform: 'Desktop' });
  check(dev.id === '77' && dev.machine_id === 12, 'register_device answers ids as strings, machine id as a number');
  const seg = await core.invoke('allocate_segment', { userId: '4242', deviceId: '77' });
  check(seg.segment_id === '9' && seg.segment_size === 1000, 'allocate_segment answers');
  const sync = await core.invoke('perform_sync');
  check(sync.success === true && sync.synced_items === 1, 'perform_sync applies the server change');
  const feeds = await core.invoke('get_feeds', {});
  check(feeds.some((f) => f.id === '31' && f.url === 'https://remote.example/feed'), 'the server feed reached the local tables');
  const db = fs.readFileSync(path.join(core.root, 'data', 'com.corvella.rss', 'sqlite.db'));
  check(!db.includes(Buffer.from('sig-very-secret-token')), 'the tokens are not stored in clear');
  check(!core.output().includes('sig-very-secret-token'), 'the tokens never reach a log line');
} finally {
  core.stop();
  server.close();
}
