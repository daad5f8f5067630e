import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Script, createContext } from 'node:vm';
import { startSimulator, request, rawExchange, logLines } from '../testing/simulator-process.mjs';
import { storagePage, STORAGE_NAMES } from '../storage-page.mjs';

// The page's own script run against stores that behave like a browser's (a cookie jar, a
// localStorage, an IndexedDB of one object store, each able to fail as WebKit's do) and a
// fetch that records the reports.
function runPage({ search = '', cookies = new Map(), local = new Map(), records = new Map(), broken = {} } = {}) {
  const reports = [];
  const element = { textContent: '' };
  const request = (work) => {
    const r = { result: undefined, error: null };
    queueMicrotask(() => {
      try {
        r.result = work();
        r.onsuccess?.();
      } catch (error) {
        r.error = error;
        r.onerror?.();
      }
    });
    return r;
  };
  const fail = (name) => Object.assign(new Error(name), { name });
  const indexedDB = {
    open() {
      const opening = { result: null, error: null };
      queueMicrotask(() => {
        if (broken.indexeddb) {
          opening.error = fail(broken.indexeddb);
          return opening.onerror?.();
        }
        opening.result = {
          createObjectStore() {},
          close() {},
          transaction() {
            const transaction = {
              objectStore: () => ({
                get: (key) => request(() => records.get(key)),
                put: (value, key) => {
                  records.set(key, value);
                  queueMicrotask(() => queueMicrotask(() => transaction.oncomplete?.()));
                  return request(() => key);
                },
              }),
            };
            return transaction;
          },
        };
        opening.onupgradeneeded?.();
        opening.onsuccess?.();
      });
      return opening;
    },
  };
  const document = {
    querySelector: () => element,
    get cookie() {
      return [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    },
    set cookie(text) {
      const [pair] = text.split(';');
      const at = pair.indexOf('=');
      cookies.set(pair.slice(0, at), pair.slice(at + 1));
    },
  };
  const localStorage = {
    getItem: (key) => {
      if (broken.local) throw fail(broken.local);
      return local.has(key) ? local.get(key) : null;
    },
    setItem: (key, value) => {
      if (broken.local) throw fail(broken.local);
      local.set(key, String(value));
    },
  };
  const window = {};
  const context = createContext({
    window, document, localStorage, indexedDB, URLSearchParams, queueMicrotask, JSON, String, Error,
    location: { search },
    fetch: async (url) => {
      reports.push(Object.fromEntries(new URL(url, 'http://app').searchParams));
      return {};
    },
  });
  const script = /<script>([\s\S]*)<\/script>/.exec(storagePage())[1];
  new Script(script).runInContext(context);
  const done = async () => {
    for (let i = 0; i < 200 && reports.length < (search.includes('write=') ? 2 : 1); i += 1) {
      await new Promise((resolve) => setImmediate(resolve));
    }
    return { reports, state: window.storageState, shown: element.textContent };
  };
  return done();
}

describe('the storage page in a browser of fakes', () => {
  const cases = [
    {
      name: 'a first visit finds nothing and, asked to, writes all three',
      setup: { search: '?write=abc' },
      found: { phase: 'found', cookie: '', local: '', indexeddb: '' },
      written: { phase: 'written', cookie: 'abc', local: 'abc', indexeddb: 'abc' },
    },
    {
      name: 'a later visit finds what was kept',
      setup: {
        cookies: new Map([[STORAGE_NAMES.cookie, 'kept']]),
        local: new Map([[STORAGE_NAMES.local, 'kept']]),
        records: new Map([[STORAGE_NAMES.key, 'kept']]),
      },
      found: { phase: 'found', cookie: 'kept', local: 'kept', indexeddb: 'kept' },
      written: undefined,
    },
    {
      name: 'a value with separators and other scripts survives the cookie',
      setup: { search: '?write=' + encodeURIComponent('a; b=c 中文') },
      found: { phase: 'found', cookie: '', local: '', indexeddb: '' },
      written: { phase: 'written', cookie: 'a; b=c 中文', local: 'a; b=c 中文', indexeddb: 'a; b=c 中文' },
    },
    {
      name: 'a failing store is named by its error; the others still work',
      setup: { search: '?write=x', broken: { local: 'SecurityError', indexeddb: 'UnknownError' } },
      found: { phase: 'found', cookie: '', local: '!SecurityError', indexeddb: '!UnknownError' },
      written: { phase: 'written', cookie: 'x', local: '!SecurityError', indexeddb: '!UnknownError' },
    },
  ];
  for (const { name, setup, found, written } of cases) {
    test(name, async () => {
      const { reports, state, shown } = await runPage(setup);
      assert.deepEqual(reports[0], found);
      assert.deepEqual(reports[1], written);
      const { phase, ...figures } = found;
      assert.deepEqual({ ...state.found }, figures);
      assert.match(shown, /"found"/);
    });
  }
});

describe('the web app simulator\'s storage page', () => {
  let app;
  let log;
  before(async () => {
    log = join(mkdtempSync(join(tmpdir(), 'web-app-storage-')), 'requests.log');
    app = await startSimulator('web-app.mjs', ['--port', '0', '--log', log]);
  });
  after(() => app.stop());

  test('is served fresh every time, as HTML with a whole script', async () => {
    const reply = await request(`${app.url}/storage?write=1`);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(reply.headers['cache-control'], 'no-store');
    assert.match(reply.body, /data-testid="storage-state"/);
    assert.doesNotThrow(() => new Script(/<script>([\s\S]*)<\/script>/.exec(reply.body)[1]));
  });

  const reports = [
    { name: 'a report', path: '/storage/report?phase=found&cookie=a&local=b&indexeddb=c' },
    { name: 'a report of broken percent-encoding', path: '/storage/report?phase=%E0%A4%A&cookie=%' },
    { name: 'a very long report', path: `/storage/report?phase=found&cookie=${'x'.repeat(8000)}` },
  ];
  for (const { name, path } of reports) {
    test(`${name} is answered 204 and logged as sent`, async () => {
      const reply = await rawExchange(app.url, `GET ${path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
      assert.match(reply, /^HTTP\/1\.1 204 /);
      const line = logLines(readFileSync(log, 'utf8')).findLast((l) => l.path?.startsWith('/storage/report'));
      assert.ok(path.startsWith(line.path.replace(/…$/, '')), line.path);
    });
  }
});
