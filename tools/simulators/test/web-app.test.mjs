import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Script } from 'node:vm';
import { startSimulator, request, rawExchange, runToEnd, connectionRefused, logLines } from '../testing/simulator-process.mjs';

// What the kiosk's probe sends, near enough: one GET without a body.
const PROBE_HEADERS = { 'user-agent': 'NimbraDeviceConsole/0.2.4', accept: '*/*' };

describe('the demo page', () => {
  let app;
  let log;
  before(async () => {
    log = join(mkdtempSync(join(tmpdir(), 'web-app-')), 'requests.log');
    app = await startSimulator('web-app.mjs', ['--port', '0', '--log', log]);
  });
  after(() => app.stop());

  test('says it is the remote web app, in a dark theme, with its load time', async () => {
    const before = Date.now();
    const reply = await request(`${app.url}/`, { headers: PROBE_HEADERS });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(reply.body, /<h1>Nimbra 远端 H5 演示<\/h1>/);
    assert.match(reply.body, /<html lang="zh-CN">/);
    assert.match(reply.body, /body \{[^}]*background: #0b1220/);
    const loaded = Date.parse(/datetime="([^"]+)"/.exec(reply.body)[1]);
    assert.ok(loaded >= before - 1000 && loaded <= Date.now() + 1000, 'the load time is now');
  });

  test('a hash-route or deep path gets the same page, and the path is shown escaped', async () => {
    // Sent raw: an HTTP client library would percent-encode the markup on its way out.
    const reply = await rawExchange(app.url, 'GET /station/deep?next=<b>"x" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
    assert.match(reply, /^HTTP\/1\.1 200 /);
    assert.match(reply, /Nimbra 远端 H5 演示/);
    assert.doesNotMatch(reply, /<b>/);
    assert.match(reply, /\/station\/deep\?next=&lt;b&gt;&quot;x&quot;/);
  });

  const methods = [
    { method: 'HEAD', status: 200, body: '' },
    { method: 'POST', status: 405, body: 'Method Not Allowed\n' },
    { method: 'DELETE', status: 405, body: 'Method Not Allowed\n' },
  ];
  for (const { method, status, body } of methods) {
    test(`${method} answers ${status}`, async () => {
      const reply = await request(`${app.url}/`, { method, body: method === 'POST' ? 'x'.repeat(100_000) : undefined });
      assert.equal(reply.status, status);
      assert.equal(reply.body, body);
    });
  }

  test('garbage on the socket gets 400 and the app lives on', async () => {
    assert.match(await rawExchange(app.url, 'NOT HTTP AT ALL\r\n\r\n'), /^HTTP\/1\.1 400 /);
    assert.equal((await request(`${app.url}/`)).status, 200);
  });

  test('each request is one JSON line with method, path, user agent and accept', async () => {
    await request(`${app.url}/probe-me`, { headers: PROBE_HEADERS });
    const line = logLines(readFileSync(log, 'utf8')).find((l) => l.path === '/probe-me');
    assert.deepEqual(
      { method: line.method, path: line.path, 'user-agent': line['user-agent'], accept: line.accept },
      { method: 'GET', path: '/probe-me', ...PROBE_HEADERS },
    );
    assert.ok(!Number.isNaN(Date.parse(line.time)));
  });
});

describe('--status answers every request with that status', () => {
  const cases = [
    { args: ['--status', '503'], status: 503, location: undefined },
    { args: ['--status', '302'], status: 302, location: '/login' },
    { args: ['--status', '302', '--location', 'https://sso.example/login?from=kiosk'], status: 302, location: 'https://sso.example/login?from=kiosk' },
    { args: ['--status', '404'], status: 404, location: undefined },
    { args: ['--status', '204'], status: 204, location: undefined },
  ];
  for (const { args, status, location } of cases) {
    test(args.join(' '), async () => {
      const app = await startSimulator('web-app.mjs', ['--port', '0', ...args]);
      try {
        for (const method of ['GET', 'POST']) {
          const reply = await request(`${app.url}/any/path`, { method });
          assert.equal(reply.status, status, method);
          assert.equal(reply.headers.location, location, method);
        }
      } finally {
        await app.stop();
      }
    });
  }
});

test('--down-until refuses connections first, then serves the page', async () => {
  const app = await startSimulator('web-app.mjs', ['--port', '0', '--down-until', '600']);
  try {
    const port = Number(new URL(app.url).port);
    assert.match(app.stderr(), /down for 600 ms/);
    assert.ok(await connectionRefused(port), 'refused while down');
    // Polls until it is up; the bound only catches a simulator that never comes up.
    for (let tries = 0; !/web-app: listening/.test(app.stderr()); tries++) {
      assert.ok(tries < 300, 'came up');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal((await request(`${app.url}/`)).status, 200);
  } finally {
    await app.stop();
  }
});

describe('bad command lines end with status 2 and say what is wrong', () => {
  const cases = [
    { args: ['--status', '99'], says: /--status must be between 200 and 599/ },
    { args: ['--status', 'ok'], says: /--status must be a whole number/ },
    { args: ['--location', '/a\r\nSet-Cookie: x=1'], says: /--location must be one line/ },
    { args: ['--down-until', 'soon'], says: /--down-until must be a whole number/ },
    { args: ['--port', '-1'], says: /--port/ },
    { args: ['--media', '/nonexistent/media'], says: /--media must name a folder/ },
  ];
  for (const { args, says } of cases) {
    test(JSON.stringify(args), async () => {
      const result = await runToEnd('web-app.mjs', args);
      assert.equal(result.code, 2);
      assert.match(result.stderr, says);
      assert.doesNotMatch(result.stderr, /\n\s+at /, 'no stack trace');
    });
  }
});

describe('--media serves a folder\'s files under /media/ with byte ranges, as video is fetched', () => {
  let app;
  let dir;
  const bytes = Buffer.from('0123456789abcdefghij');
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'web-app-media-'));
    writeFileSync(join(dir, 'clip.mp4'), bytes);
    writeFileSync(join(dir, 'clip.webm'), bytes);
    writeFileSync(join(dir, 'notes.txt'), 'not media');
    app = await startSimulator('web-app.mjs', ['--port', '0', '--media', dir]);
  });
  after(() => app.stop());

  const cases = [
    { path: '/media/clip.mp4', range: undefined, status: 200, body: '0123456789abcdefghij', type: 'video/mp4', contentRange: undefined },
    { path: '/media/clip.webm', range: 'bytes=0-3', status: 206, body: '0123', type: 'video/webm', contentRange: 'bytes 0-3/20' },
    { path: '/media/clip.mp4', range: 'bytes=15-', status: 206, body: 'fghij', type: 'video/mp4', contentRange: 'bytes 15-19/20' },
    { path: '/media/clip.mp4', range: 'bytes=-3', status: 206, body: 'hij', type: 'video/mp4', contentRange: 'bytes 17-19/20' },
    { path: '/media/clip.mp4', range: 'bytes=18-99', status: 206, body: 'ij', type: 'video/mp4', contentRange: 'bytes 18-19/20' },
    { path: '/media/clip.mp4', range: 'bytes=20-', status: 416, body: '', type: 'video/mp4', contentRange: 'bytes */20' },
    { path: '/media/clip.mp4', range: 'bytes=5-2', status: 416, body: '', type: 'video/mp4', contentRange: 'bytes */20' },
    // Not one plain range: the whole file, as servers do.
    { path: '/media/clip.mp4', range: 'bytes=0-1,4-5', status: 200, body: '0123456789abcdefghij', type: 'video/mp4', contentRange: undefined },
    { path: '/media/clip.mp4', range: 'lines=1-2', status: 200, body: '0123456789abcdefghij', type: 'video/mp4', contentRange: undefined },
  ];
  for (const { path, range, status, body, type, contentRange } of cases) {
    test(`${path} ${range ?? 'whole'} -> ${status}`, async () => {
      const reply = await request(`${app.url}${path}`, { headers: range ? { range } : {} });
      assert.equal(reply.status, status);
      assert.equal(reply.body, body);
      assert.equal(reply.headers['content-type'], type);
      assert.equal(reply.headers['accept-ranges'], 'bytes');
      assert.equal(reply.headers['content-range'], contentRange);
    });
  }

  test('names outside the folder, of other types or missing get 404, never a file', async () => {
    for (const path of ['/media/../web-app.mjs', '/media/%2e%2e/etc/passwd', '/media/..%2fetc%2fpasswd',
      '/media/notes.txt', '/media/missing.mp4', '/media/', '/media/.hidden.mp4', '/media/sub/clip.mp4']) {
      const reply = await rawExchange(app.url, `GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(reply, /^HTTP\/1\.1 404 /, path);
      assert.doesNotMatch(reply, /root:|import /, path);
    }
  });

  test('HEAD tells the size without the bytes', async () => {
    const reply = await request(`${app.url}/media/clip.mp4`, { method: 'HEAD' });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-length'], '20');
    assert.equal(reply.body, '');
  });
});

describe('/keyboard is a form with a field of each kind', () => {
  let app;
  before(async () => {
    app = await startSimulator('web-app.mjs', ['--port', '0']);
  });
  after(() => app.stop());

  test('has every field the keyboard tests tap, and keeps what is typed on the page', async () => {
    const reply = await request(`${app.url}/keyboard`);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['cache-control'], 'no-store');
    for (const [id, attributes] of [
      ['name', 'type="text"'], ['phone', 'type="tel"'], ['email', 'type="email"'],
      ['password', 'type="password"'], ['age', 'inputmode="numeric"'],
      ['scanner', 'inputmode="none"'], ['height', 'inputmode="decimal"'],
    ]) {
      assert.match(reply.body, new RegExp(`<input id="${id}" data-testid="${id}"[^>]*${attributes}`), id);
    }
    assert.match(reply.body, /<textarea id="notes" data-testid="notes"/);
    assert.match(reply.body, /<button id="save" data-testid="save" type="submit">/);
    assert.match(reply.body, /window\.keyboardState = state;/);
    new Script(/<script>([\s\S]*?)<\/script>/.exec(reply.body)[1]);  // it parses
  });
});

describe('/speaking starts a clip with sound from its own script', () => {
  let app;
  before(async () => {
    app = await startSimulator('web-app.mjs', ['--port', '0']);
  });
  after(() => app.stop());

  test('names the clip in the media folder, unmuted, and records what play() answered', async () => {
    const reply = await request(`${app.url}/speaking?clip=guide-1.mp4`);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['cache-control'], 'no-store');
    assert.match(reply.body, /<video id="clip" src="\/media\/guide-1\.mp4" loop playsinline/);
    assert.doesNotMatch(reply.body, /muted/);
    const script = /<script>([\s\S]*)<\/script>/.exec(reply.body)[1];
    assert.match(script, /video\.play\(\)/);
    assert.doesNotThrow(() => new Script(script));
  });

  const refused = ['', '../secret.mp4', '%2e%2e%2fsecret.mp4', '.hidden.mp4', 'a"onerror="x.mp4', 'a<b>.mp4', 'x'.repeat(3000) + '/'];
  for (const clip of refused) {
    test(`refuses the clip name ${JSON.stringify(clip.slice(0, 40))}`, async () => {
      const reply = await request(`${app.url}/speaking?clip=${encodeURIComponent(clip)}`);
      assert.equal(reply.status, 404);
      assert.doesNotMatch(reply.body, /<video/);
    });
  }
});
