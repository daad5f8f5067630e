import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startSimulator,
  request,
  rawExchange,
  runToEnd,
  freePort,
  connectionRefused,
  logLines,
} from '../testing/simulator-process.mjs';

const PAGE = 'nimbra://localhost';
const CHECKS = ['camera', 'turntable', 'log_directory', 'data_directory'];

function diagnostics(url, headers = { origin: PAGE }) {
  return request(`${url}/v1/diagnostics`, { method: 'POST', headers });
}

function checkStatuses(body) {
  const { checks } = JSON.parse(body);
  return Object.fromEntries(CHECKS.map((name) => [name, checks[name].status]));
}

function allPassExcept(...failing) {
  return Object.fromEntries(CHECKS.map((name) => [name, failing.includes(name) ? 'fail' : 'pass']));
}

describe('each scenario answers the diagnostics request as the real service would', () => {
  const cases = [
    { scenario: 'all-pass', status: 200, type: 'application/json', checks: allPassExcept() },
    { scenario: 'camera-fail', status: 200, type: 'application/json', checks: allPassExcept('camera') },
    { scenario: 'turntable-fail', status: 200, type: 'application/json', checks: allPassExcept('turntable') },
    {
      scenario: 'storage-fail',
      status: 200,
      type: 'application/json',
      checks: allPassExcept('log_directory', 'data_directory'),
    },
    { scenario: 'unavailable-503', status: 503, type: 'application/json', detail: '扫描服务正在初始化设备，请稍后重试' },
    { scenario: 'error-500-html', status: 500, type: 'text/html', html: /<h1>500 Internal Server Error<\/h1>/ },
    { scenario: 'no-content-204', status: 204, type: undefined, empty: true },
  ];
  for (const expected of cases) {
    test(expected.scenario, async () => {
      const service = await startSimulator('device-service.mjs', ['--scenario', expected.scenario, '--port', '0']);
      try {
        const reply = await diagnostics(service.url);
        assert.equal(reply.status, expected.status);
        assert.equal(reply.headers['content-type'], expected.type);
        // Without this header the page cannot read the reply, not even an error's detail.
        assert.equal(reply.headers['access-control-allow-origin'], PAGE);
        assert.match(reply.headers.vary, /Origin/);
        if (expected.checks) {
          assert.deepEqual(checkStatuses(reply.body), expected.checks);
          for (const name of CHECKS) {
            const check = JSON.parse(reply.body).checks[name];
            assert.match(check.code, /^[a-z_]+$/, `${name}.code`);
            assert.match(check.message, /[\u4e00-\u9fff]/, `${name}.message is Chinese`);
          }
        }
        if (expected.detail) assert.deepEqual(JSON.parse(reply.body), { detail: expected.detail });
        if (expected.html) assert.match(reply.body, expected.html);
        if (expected.empty) assert.equal(reply.body, '');
      } finally {
        await service.stop();
      }
    });
  }
});

test('the camera message of a passing check names the depth camera', async () => {
  const service = await startSimulator('device-service.mjs', ['--port', '0']);
  try {
    const { checks } = JSON.parse((await diagnostics(service.url)).body);
    assert.deepEqual(
      { status: checks.camera.status, code: checks.camera.code, message: checks.camera.message },
      { status: 'pass', code: 'camera_ready', message: 'Orbbec 深度相机已连接' },
    );
  } finally {
    await service.stop();
  }
});

describe('CORS admits the console page and nobody else', () => {
  let service;
  before(async () => (service = await startSimulator('device-service.mjs', ['--port', '0'])));
  after(() => service.stop());

  const simple = [
    { name: 'the page origin is echoed', origin: PAGE, allowed: PAGE },
    { name: 'no Origin header gets no grant', origin: undefined, allowed: undefined },
    { name: 'another origin gets no grant', origin: 'http://evil.example', allowed: undefined },
    { name: 'the opaque origin "null" gets no grant', origin: 'null', allowed: undefined },
    { name: 'a look-alike origin gets no grant', origin: 'nimbra://localhost.evil', allowed: undefined },
  ];
  for (const { name, origin, allowed } of simple) {
    test(name, async () => {
      const reply = await diagnostics(service.url, origin === undefined ? {} : { origin });
      assert.equal(reply.status, 200);
      assert.equal(reply.headers['access-control-allow-origin'], allowed);
    });
  }

  const preflights = [
    {
      name: 'preflight from the page is granted',
      headers: { origin: PAGE, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
      status: 204,
      grant: { origin: PAGE, methods: 'POST, OPTIONS', headers: 'content-type' },
    },
    {
      name: 'preflight from another origin is refused',
      headers: { origin: 'http://evil.example', 'access-control-request-method': 'POST' },
      status: 400,
      detail: 'Disallowed CORS origin',
    },
    {
      name: 'preflight for another method is refused',
      headers: { origin: PAGE, 'access-control-request-method': 'DELETE' },
      status: 400,
      detail: 'Disallowed CORS method',
    },
    {
      name: 'preflight with a malformed header list is refused',
      headers: { origin: PAGE, 'access-control-request-method': 'POST', 'access-control-request-headers': 'x y, (z)' },
      status: 400,
      detail: 'Disallowed CORS headers',
    },
    {
      name: 'OPTIONS that is not a preflight is not allowed',
      headers: { origin: PAGE },
      status: 405,
      detail: 'Method Not Allowed',
    },
  ];
  for (const { name, headers, status, grant, detail } of preflights) {
    test(name, async () => {
      const reply = await request(`${service.url}/v1/diagnostics`, { method: 'OPTIONS', headers });
      assert.equal(reply.status, status);
      if (grant) {
        assert.equal(reply.headers['access-control-allow-origin'], grant.origin);
        assert.equal(reply.headers['access-control-allow-methods'], grant.methods);
        assert.equal(reply.headers['access-control-allow-headers'], grant.headers);
      }
      if (detail) assert.equal(JSON.parse(reply.body).detail, detail);
    });
  }

  test('an extra origin can be allowed, never the wildcard', async () => {
    const dev = await startSimulator('device-service.mjs', ['--port', '0', '--allow-origin', 'http://127.0.0.1:1420']);
    try {
      const reply = await diagnostics(dev.url, { origin: 'http://127.0.0.1:1420' });
      assert.equal(reply.headers['access-control-allow-origin'], 'http://127.0.0.1:1420');
      const page = await diagnostics(dev.url, { origin: PAGE });
      assert.equal(page.headers['access-control-allow-origin'], undefined, 'the flag replaces the default list');
    } finally {
      await dev.stop();
    }
    const wildcard = await runToEnd('device-service.mjs', ['--port', '0', '--allow-origin', '*']);
    assert.equal(wildcard.code, 2);
  });
});

describe('wrong and hostile requests get clear answers and the service lives on', () => {
  let service;
  before(async () => (service = await startSimulator('device-service.mjs', ['--port', '0'])));
  after(() => service.stop());

  const httpCases = [
    { name: 'GET on the diagnostics path', method: 'GET', path: '/v1/diagnostics', status: 405, detail: 'Method Not Allowed', allow: 'POST, OPTIONS' },
    { name: 'DELETE on the diagnostics path', method: 'DELETE', path: '/v1/diagnostics', status: 405, detail: 'Method Not Allowed' },
    { name: 'an unknown path', method: 'POST', path: '/v1/unknown', status: 404, detail: 'Not Found' },
    { name: 'the path with a trailing slash', method: 'POST', path: '/v1/diagnostics/', status: 404, detail: 'Not Found' },
    { name: 'a path that climbs out', method: 'POST', path: '/../v1/diagnostics/..', status: 404, detail: 'Not Found' },
    { name: 'a query string is ignored', method: 'POST', path: '/v1/diagnostics?verbose=1', status: 200 },
    { name: 'a small JSON body is ignored', method: 'POST', path: '/v1/diagnostics', body: '{"full":true}', status: 200 },
    {
      name: 'a body over 64 KiB',
      method: 'POST',
      path: '/v1/diagnostics',
      body: Buffer.alloc(65 * 1024, 0x61),
      status: 413,
      detail: 'Request body larger than 65536 bytes',
    },
    {
      name: 'a declared 10 GB body is refused before it is sent',
      method: 'POST',
      path: '/v1/diagnostics',
      headers: { 'content-length': '10000000000', expect: '100-continue' },
      status: 413,
    },
  ];
  for (const { name, method, path, body, headers = {}, status, detail, allow } of httpCases) {
    test(name, async () => {
      const reply = await request(`${service.url}${path}`, { method, headers: { origin: PAGE, ...headers }, body });
      assert.equal(reply.status, status);
      assert.equal(reply.headers['access-control-allow-origin'], PAGE);
      if (detail) assert.equal(JSON.parse(reply.body).detail, detail);
      if (allow) assert.equal(reply.headers.allow, allow);
    });
  }

  const rawCases = [
    { name: 'an unknown method', bytes: 'BREW /v1/diagnostics HTTP/1.1\r\nHost: x\r\n\r\n', status: '400' },
    { name: 'a garbage request line', bytes: '\x00\x01\x02 nonsense\r\n\r\n', status: '400' },
    { name: 'a bad Content-Length', bytes: 'POST /v1/diagnostics HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n', status: '400' },
    {
      name: 'a 100 KB header',
      bytes: `POST /v1/diagnostics HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(100_000)}\r\n\r\n`,
      status: '431',
    },
    {
      name: 'a chunked body that never stops growing',
      bytes: `POST /v1/diagnostics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n${'10000\r\n'}${'b'.repeat(0x10000)}\r\n${'10000\r\n'}${'b'.repeat(0x10000)}\r\n`,
      status: '413',
    },
  ];
  for (const { name, bytes, status } of rawCases) {
    test(name, async () => {
      const answer = await rawExchange(service.url, bytes);
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `));
      assert.match(answer, /\{"detail":"[^"]+"\}$/);
      const after = await diagnostics(service.url);
      assert.equal(after.status, 200, 'the service still answers');
    });
  }
});

test('every request is one JSON line in the log, written before the answer', async () => {
  const log = join(mkdtempSync(join(tmpdir(), 'device-service-')), 'requests.log');
  const service = await startSimulator('device-service.mjs', ['--port', '0', '--log', log]);
  try {
    await diagnostics(service.url);
    assert.equal(logLines(readFileSync(log, 'utf8')).length, 1, 'logged by the time the reply arrived');
    await request(`${service.url}/v1/diagnostics`, {
      method: 'OPTIONS',
      headers: { origin: PAGE, 'access-control-request-method': 'POST' },
    });
    await request(`${service.url}/status?x=1`);
    const lines = logLines(readFileSync(log, 'utf8'));
    assert.deepEqual(
      lines.map(({ method, path, origin }) => ({ method, path, origin })),
      [
        { method: 'POST', path: '/v1/diagnostics', origin: PAGE },
        { method: 'OPTIONS', path: '/v1/diagnostics', origin: PAGE },
        { method: 'GET', path: '/status?x=1', origin: null },
      ],
    );
    for (const line of lines) assert.ok(!Number.isNaN(Date.parse(line.time)), `time ${line.time}`);
    assert.equal(service.stdout(), '', 'with --log nothing goes to standard output');
  } finally {
    await service.stop();
  }
});

test('without --log the lines go to standard output', async () => {
  const service = await startSimulator('device-service.mjs', ['--port', '0']);
  try {
    await diagnostics(service.url);
    await service.stop();
    assert.deepEqual(
      logLines(service.stdout()).map(({ method, path }) => ({ method, path })),
      [{ method: 'POST', path: '/v1/diagnostics' }],
    );
  } finally {
    await service.stop();
  }
});

describe('slow scenario', () => {
  test('answers all-pass only after the delay', async () => {
    const service = await startSimulator('device-service.mjs', ['--scenario', 'slow', '--delay', '300', '--port', '0']);
    try {
      const started = Date.now();
      const reply = await diagnostics(service.url);
      assert.ok(Date.now() - started >= 290, 'the delay was applied');
      assert.equal(reply.status, 200);
      assert.deepEqual(checkStatuses(reply.body), allPassExcept());
    } finally {
      await service.stop();
    }
  });

  test('a client that gives up does not disturb the next one', async () => {
    const service = await startSimulator('device-service.mjs', ['--scenario', 'slow', '--delay', '200', '--port', '0']);
    try {
      const abandoned = await rawExchange(
        service.url,
        'POST /v1/diagnostics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n',
      ).catch(() => '');
      assert.match(abandoned, /^HTTP\/1\.1 200 /);
      const { hostname, port } = new URL(service.url);
      const { connect } = await import('node:net');
      await new Promise((resolve) => {
        const socket = connect(Number(port), hostname, () => {
          socket.write('POST /v1/diagnostics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n');
          socket.destroy();
          resolve();
        });
      });
      const reply = await diagnostics(service.url);
      assert.equal(reply.status, 200);
    } finally {
      await service.stop();
    }
  });
});

test('scenario down says so and exits 0 at once without listening', async () => {
  const port = await freePort();
  const result = await runToEnd('device-service.mjs', ['--scenario', 'down', '--port', String(port)]);
  assert.equal(result.code, 0);
  assert.match(result.stderr, new RegExp(`scenario down: nothing listens on http://127\\.0\\.0\\.1:${port}`));
  assert.ok(await connectionRefused(port), 'nothing listens');
});

describe('bad command lines end with status 2 and say what is wrong', () => {
  const cases = [
    { args: ['--scenario', 'flaky'], says: /--scenario must be one of all-pass, .*down/ },
    { args: ['--port', '70000'], says: /--port must be between 0 and 65535/ },
    { args: ['--port', '80a'], says: /--port must be a whole number/ },
    { args: ['--delay', '-1'], says: /--delay/ },
    { args: ['--allow-origin', '*'], says: /--allow-origin takes one exact origin/ },
    { args: ['--verbose'], says: /Unknown option '--verbose'/ },
    { args: ['extra'], says: /positional argument/ },
  ];
  for (const { args, says } of cases) {
    test(args.join(' '), async () => {
      const result = await runToEnd('device-service.mjs', args);
      assert.equal(result.code, 2);
      assert.match(result.stderr, says);
      assert.doesNotMatch(result.stderr, /\n\s+at /, 'no stack trace');
    });
  }
});

test('a port in use ends the service with status 1 and a message', async () => {
  const first = await startSimulator('device-service.mjs', ['--port', '0']);
  try {
    const port = new URL(first.url).port;
    const second = await runToEnd('device-service.mjs', ['--port', port]);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /cannot listen on .*EADDRINUSE/);
  } finally {
    await first.stop();
  }
});
