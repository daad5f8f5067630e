// The web app's storage page (GET /storage): what a web app keeps in the browser across a
// restart of the station, written and read back the way a web app does it.
//
// On load the page reads its three stores and reports what it found to
// GET /storage/report?phase=found&cookie=…&local=…&indexeddb=… (answered 204), so that it lands
// in the request log. With ?write=VALUE it then writes VALUE to each store (a cookie that lasts
// a year, a localStorage key, an IndexedDB record, the last one complete when its transaction
// is) and reports phase=written. A store that fails reports "!" and the error's name. The same
// figures stand on the page and in window.storageState.

export const STORAGE_NAMES = Object.freeze({
  cookie: 'nimbra_storage',
  local: 'nimbra-storage',
  database: 'nimbra-storage',
  objectStore: 'records',
  key: 'probe',
});

export function storagePage() {
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Nimbra 存储检测</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1220; color: #e6edf7;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  main { padding: 40px; font-size: 32px; line-height: 1.6; }
</style>
</head>
<body>
<main>
  <h1>存储检测</h1>
  <pre data-testid="storage-state">读取中…</pre>
</main>
<script>
'use strict';
const names = ${JSON.stringify(STORAGE_NAMES)};
const state = { found: null, written: null };
window.storageState = state;

const failed = (error) => '!' + (error && error.name ? error.name : String(error));

function readCookie() {
  const prefix = names.cookie + '=';
  const entry = document.cookie.split('; ').find((c) => c.startsWith(prefix));
  return entry ? decodeURIComponent(entry.slice(prefix.length)) : '';
}

function openDatabase() {
  return new Promise((resolve, reject) => {
    const opening = indexedDB.open(names.database, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(names.objectStore);
    opening.onsuccess = () => resolve(opening.result);
    opening.onerror = () => reject(opening.error);
  });
}

async function readDatabase() {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const getting = db.transaction(names.objectStore).objectStore(names.objectStore).get(names.key);
      getting.onsuccess = () => resolve(getting.result === undefined ? '' : String(getting.result));
      getting.onerror = () => reject(getting.error);
    });
  } finally {
    db.close();
  }
}

async function writeDatabase(value) {
  const db = await openDatabase();
  try {
    await new Promise((resolve, reject) => {
      const transaction = db.transaction(names.objectStore, 'readwrite');
      transaction.objectStore(names.objectStore).put(value, names.key);
      transaction.oncomplete = resolve;
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  } finally {
    db.close();
  }
}

async function attempt(action) {
  try {
    return await action();
  } catch (error) {
    return failed(error);
  }
}

function report(phase, values) {
  document.querySelector('[data-testid="storage-state"]').textContent =
    JSON.stringify(state, null, 2);
  const query = new URLSearchParams({ phase, ...values });
  return fetch('/storage/report?' + query, { cache: 'no-store' }).catch(() => {});
}

(async () => {
  state.found = {
    cookie: await attempt(readCookie),
    local: await attempt(() => localStorage.getItem(names.local) ?? ''),
    indexeddb: await attempt(readDatabase),
  };
  await report('found', state.found);
  const value = new URLSearchParams(location.search).get('write');
  if (value === null) return;
  state.written = {
    cookie: await attempt(() => {
      document.cookie = names.cookie + '=' + encodeURIComponent(value) +
        '; max-age=31536000; path=/; SameSite=Lax';
      return readCookie();
    }),
    local: await attempt(() => {
      localStorage.setItem(names.local, value);
      return localStorage.getItem(names.local);
    }),
    indexeddb: await attempt(async () => {
      await writeDatabase(value);
      return readDatabase();
    }),
  };
  await report('written', state.written);
})();
</script>
</body>
</html>
`;
}
