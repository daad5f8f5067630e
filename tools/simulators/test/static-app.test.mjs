import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Script } from 'node:vm';
import { startSimulator, rawExchange, logLines } from '../testing/simulator-process.mjs';
import { STATIC_APP } from '../static-app.mjs';

const PAGE = STATIC_APP.path;
const ASSETS = [
  { path: `${PAGE}assets/app.js`, type: 'text/javascript; charset=utf-8' },
  { path: `${PAGE}assets/glyphs.woff2`, type: 'font/woff2' },
  { path: `${PAGE}assets/body-model.bin`, type: 'application/octet-stream' },
];
const LAST_MODIFIED = STATIC_APP.lastModified.toUTCString();

// The body as bytes: the assets are binary.
function fetchBytes(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('the static-files web app', () => {
  let app;
  let log;
  before(async () => {
    log = join(mkdtempSync(join(tmpdir(), 'static-app-')), 'requests.log');
    app = await startSimulator('web-app.mjs', ['--port', '0', '--log', log]);
  });
  after(() => app.stop());

  test('the page is revalidated every time, the files it loads are kept a year, all with validators', async () => {
    const page = await fetchBytes(`${app.url}${PAGE}`);
    assert.equal(page.status, 200);
    assert.equal(page.headers['cache-control'], 'no-cache');
    assert.match(page.body.toString(), new RegExp(`<script src="${PAGE}assets/app.js"`));
    let total = 0;
    for (const { path, type } of ASSETS) {
      const reply = await fetchBytes(`${app.url}${path}`);
      assert.equal(reply.status, 200, path);
      assert.equal(reply.headers['content-type'], type, path);
      assert.equal(reply.headers['cache-control'], `public, max-age=${STATIC_APP.assetLifetimeSeconds}`, path);
      assert.match(reply.headers.etag, /^"[A-Za-z0-9_-]+"$/, path);
      assert.equal(reply.headers['last-modified'], LAST_MODIFIED, path);
      assert.equal(Number(reply.headers['content-length']), reply.body.length, path);
      total += reply.body.length;
    }
    // What makes a cold boot cost something on a station's network.
    assert.ok(total > 3_000_000, `${total} bytes`);
  });

  test('the bundle is script that compiles, and fetches the font and the model it is served with', async () => {
    const source = (await fetchBytes(`${app.url}${PAGE}assets/app.js`)).body.toString();
    assert.doesNotThrow(() => new Script(source));
    for (const { path } of ASSETS.slice(1)) assert.ok(source.includes(`'${path}'`), path);
  });

  test('another run serves the same bytes under the same validators, so a cache of one run fits the next', async () => {
    const other = await startSimulator('web-app.mjs', ['--port', '0']);
    try {
      for (const { path } of [{ path: PAGE }, ...ASSETS]) {
        const [a, b] = await Promise.all([fetchBytes(`${app.url}${path}`), fetchBytes(`${other.url}${path}`)]);
        assert.equal(a.headers.etag, b.headers.etag, path);
        assert.equal(digest(a.body), digest(b.body), path);
      }
    } finally {
      await other.stop();
    }
  });

  describe('a revalidation gets 304 without a body while the file is unchanged, else the whole file', () => {
    let etag;
    before(async () => {
      etag = (await fetchBytes(`${app.url}${PAGE}assets/app.js`)).headers.etag;
    });
    const later = new Date(STATIC_APP.lastModified.getTime() + 60_000).toUTCString();
    const earlier = new Date(STATIC_APP.lastModified.getTime() - 60_000).toUTCString();
    const cases = [
      { name: 'its entity tag', headers: (t) => ({ 'if-none-match': t }), status: 304 },
      { name: 'its tag, weak', headers: (t) => ({ 'if-none-match': `W/${t}` }), status: 304 },
      { name: 'its tag in a list', headers: (t) => ({ 'if-none-match': `"old", ${t}` }), status: 304 },
      { name: 'any tag', headers: () => ({ 'if-none-match': '*' }), status: 304 },
      { name: 'another tag', headers: () => ({ 'if-none-match': '"stale"' }), status: 200 },
      { name: 'a tag without quotes', headers: (t) => ({ 'if-none-match': t.slice(1, -1) }), status: 200 },
      { name: 'garbage as tag', headers: () => ({ 'if-none-match': 'W/ \u00ff;;,,"\\' }), status: 200 },
      { name: 'a long list of tags', headers: () => ({ 'if-none-match': Array(500).fill('"x"').join(', ') }), status: 200 },
      { name: 'its own date', headers: () => ({ 'if-modified-since': LAST_MODIFIED }), status: 304 },
      { name: 'a later date', headers: () => ({ 'if-modified-since': later }), status: 304 },
      { name: 'an earlier date', headers: () => ({ 'if-modified-since': earlier }), status: 200 },
      { name: 'a date that is no date', headers: () => ({ 'if-modified-since': 'yesterday-ish' }), status: 200 },
      { name: 'another tag with a later date: the tag decides', headers: () => ({ 'if-none-match': '"stale"', 'if-modified-since': later }), status: 200 },
    ];
    for (const { name, headers, status } of cases) {
      test(name, async () => {
        const reply = await fetchBytes(`${app.url}${PAGE}assets/app.js`, { headers: headers(etag) });
        assert.equal(reply.status, status);
        assert.equal(reply.headers.etag, etag);
        assert.equal(reply.headers['cache-control'], `public, max-age=${STATIC_APP.assetLifetimeSeconds}`);
        if (status === 304) assert.equal(reply.body.length, 0);
        else assert.ok(reply.body.length > 1_000_000);
      });
    }
  });

  test('each request\'s log line says which file, whether asked in full or as a revalidation, the status and the bytes', async () => {
    const path = `${PAGE}assets/glyphs.woff2?from=log-test`;
    const full = await fetchBytes(`${app.url}${path}`);
    await fetchBytes(`${app.url}${path}`, { headers: { 'if-none-match': full.headers.etag } });
    await fetchBytes(`${app.url}${path}`, { method: 'HEAD' });
    const lines = logLines(readFileSync(log, 'utf8')).filter((l) => l.path === path);
    assert.deepEqual(
      lines.map(({ method, static: asked, status, bytes }) => ({ method, asked, status, bytes })),
      [
        { method: 'GET', asked: 'full', status: 200, bytes: full.body.length },
        { method: 'GET', asked: 'revalidation', status: 304, bytes: 0 },
        { method: 'HEAD', asked: 'full', status: 200, bytes: 0 },
      ],
    );
  });

  test('the page reports what it loaded to a beacon that is never cached', async () => {
    const reply = await fetchBytes(`${app.url}${PAGE}ready?bundle=1&font=2&model=3`);
    assert.equal(reply.status, 204);
    assert.equal(reply.headers['cache-control'], 'no-store');
  });

  const strangePaths = [
    `${PAGE}assets/../../web-app.mjs`,
    `${PAGE}assets/%2e%2e/%2e%2e/web-app.mjs`,
    `${PAGE}assets/..%2fstatic-app.mjs`,
    `${PAGE}assets/app.js/`,
    `${PAGE}assets/APP.JS`,
    `${PAGE}assets/`,
    `${PAGE}${'a/'.repeat(2000)}`,
  ];
  test('paths that are not one of its files get 404, never another file', async () => {
    for (const path of strangePaths) {
      const reply = await rawExchange(app.url, `GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(reply, /^HTTP\/1\.1 404 /, path);
      assert.doesNotMatch(reply, /import |createServer/, path);
    }
  });

  test('the page without its slash is sent to it; other methods get 405', async () => {
    const moved = await fetchBytes(`${app.url}${PAGE.slice(0, -1)}`);
    assert.equal(moved.status, 301);
    assert.equal(moved.headers.location, PAGE);
    assert.equal((await fetchBytes(`${app.url}${PAGE}assets/app.js`, { method: 'POST' })).status, 405);
  });
});

test('under --status the static files answer that status like every other path', async () => {
  const app = await startSimulator('web-app.mjs', ['--port', '0', '--status', '503']);
  try {
    assert.equal((await fetchBytes(`${app.url}${PAGE}assets/app.js`)).status, 503);
  } finally {
    await app.stop();
  }
});
