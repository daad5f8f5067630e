// The web app's static-files page (GET /static-app/): a web app that, like a real station's
// 3D web app, needs a few MB of files before it shows anything: a JavaScript bundle, a font
// and a body model. The files are served the way a web server serves a built web app: the
// page itself with `no-cache` (always revalidated), the files under /static-app/assets/ with a
// year's lifetime; all of them with an ETag and a Last-Modified date, and 304 to a
// revalidation that still matches. The bytes are the same in every run (a fixed seed), so a
// browser's cache of one run matches the next.
//
// The page starts dark (#0b1220) and turns STATIC_APP.readyColour once its bundle has run
// and has fetched the font and the model, as a web app shows its first screen only when
// everything it needs is there; then it reports what it got to /static-app/ready (204).
//
// Each request's log line says which file was asked for and how: `static` is "full" (no
// validator sent) or "revalidation" (If-None-Match or If-Modified-Since), `status` is what was
// answered (200, 304, 404) and `bytes` the body bytes sent.
import { createHash } from 'node:crypto';

export const STATIC_APP = Object.freeze({
  path: '/static-app/',
  readyColour: '#0f766e',
  loadingColour: '#0b1220',
  // A deployment's date; Last-Modified of every file.
  lastModified: new Date(Date.UTC(2026, 10, 2, 8, 0, 0)),
  assetLifetimeSeconds: 31_536_000,
});

// xorshift32: the same bytes for the same seed, in every run.
function seededBytes(size, seed) {
  const bytes = Buffer.alloc(size);
  let state = seed >>> 0 || 1;
  for (let i = 0; i < size; i += 4) {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    bytes.writeUInt32LE(state, i);
  }
  return bytes;
}

// The bundle: real script around a large constant, as a minified app with its assets inlined.
function bundle() {
  const table = seededBytes(768 * 1024, 0x5eed0001).toString('base64');
  return `// Nimbra 3D scanner web app bundle (simulated)
'use strict';
const glyphTable = '${table}';
(async () => {
  const fetchBytes = async (path) => {
    const reply = await fetch(path);
    if (!reply.ok) throw new Error(path + ' answered ' + reply.status);
    return new Uint8Array(await reply.arrayBuffer());
  };
  try {
    const [font, model] = await Promise.all([
      fetchBytes('${STATIC_APP.path}assets/glyphs.woff2'),
      fetchBytes('${STATIC_APP.path}assets/body-model.bin'),
    ]);
    const figures = { bundle: glyphTable.length, font: font.length, model: model.length };
    window.staticApp = figures;
    document.body.style.background = '${STATIC_APP.readyColour}';
    document.querySelector('[data-testid="static-app-state"]').textContent =
      '就绪：字体 ' + font.length + ' 字节，模型 ' + model.length + ' 字节';
    document.documentElement.dataset.staticApp = 'ready';
    fetch('${STATIC_APP.path}ready?' + new URLSearchParams(figures), { cache: 'no-store' }).catch(() => {});
  } catch (error) {
    document.documentElement.dataset.staticApp = 'failed';
    document.querySelector('[data-testid="static-app-state"]').textContent = String(error);
  }
})();
`;
}

function page() {
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Nimbra 静态资源演示</title>
<style>
  html, body { margin: 0; height: 100%; background: ${STATIC_APP.loadingColour}; color: #e6edf7;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  main { display: flex; align-items: center; justify-content: center; height: 100%; font-size: 32px; }
</style>
<script src="${STATIC_APP.path}assets/app.js" defer></script>
</head>
<body><main><p data-testid="static-app-state">加载中…</p></main></body>
</html>
`;
}

function file(body, type, cacheControl) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
  const etag = `"${createHash('sha256').update(bytes).digest('base64url').slice(0, 22)}"`;
  return { bytes, type, etag, cacheControl };
}

const ASSET_CACHE = `public, max-age=${STATIC_APP.assetLifetimeSeconds}`;

// Built once, on first use: about 3.8 MB.
let files;
function staticFiles() {
  files ??= new Map([
    [STATIC_APP.path, file(page(), 'text/html; charset=utf-8', 'no-cache')],
    [`${STATIC_APP.path}assets/app.js`, file(bundle(), 'text/javascript; charset=utf-8', ASSET_CACHE)],
    [`${STATIC_APP.path}assets/glyphs.woff2`, file(seededBytes(1024 * 1024, 0x5eed0002), 'font/woff2', ASSET_CACHE)],
    [`${STATIC_APP.path}assets/body-model.bin`, file(seededBytes(2 * 1024 * 1024, 0x5eed0003), 'application/octet-stream', ASSET_CACHE)],
  ]);
  return files;
}

/** The files and their sizes, for tests and benchmarks: [{ path, bytes, cacheControl }]. */
export function staticAppFiles() {
  return [...staticFiles()].map(([path, f]) => ({ path, bytes: f.bytes.length, cacheControl: f.cacheControl }));
}

// If-None-Match: "*" or a list of entity tags, weak ones compared weakly (as for GET).
function etagMatches(header, etag) {
  return header.split(',').some((tag) => {
    const t = tag.trim();
    return t === '*' || t === etag || t === `W/${etag}`;
  });
}

function notModified(headers, f) {
  const ifNoneMatch = headers['if-none-match'];
  // When both are sent, the entity tag decides.
  if (ifNoneMatch !== undefined) return etagMatches(ifNoneMatch, f.etag);
  const since = Date.parse(headers['if-modified-since'] ?? '');
  return !Number.isNaN(since) && since >= STATIC_APP.lastModified.getTime();
}

/**
 * The answer to a GET or HEAD under /static-app, or undefined for other paths:
 * { status, headers, body (a Buffer), log: { static, status, bytes } }.
 */
export function staticAppAnswer(method, url, headers) {
  const route = url.split('?')[0];
  if (route !== STATIC_APP.path.slice(0, -1) && !route.startsWith(STATIC_APP.path)) return undefined;
  const asked = headers['if-none-match'] !== undefined || headers['if-modified-since'] !== undefined ? 'revalidation' : 'full';
  const answer = (status, answerHeaders, body = Buffer.alloc(0)) => {
    const sent = method === 'HEAD' ? Buffer.alloc(0) : body;
    if (status !== 204 && status !== 304) answerHeaders['content-length'] = body.length;
    return { status, headers: answerHeaders, body: sent, log: { static: asked, status, bytes: sent.length } };
  };
  if (route === `${STATIC_APP.path}ready`) return answer(204, { 'cache-control': 'no-store' });
  if (route === STATIC_APP.path.slice(0, -1)) {
    return answer(301, { location: STATIC_APP.path, 'content-type': 'text/plain; charset=utf-8' }, Buffer.from('Moved Permanently\n'));
  }
  const f = staticFiles().get(route);
  if (!f) return answer(404, { 'content-type': 'text/plain; charset=utf-8', 'cache-control': 'no-store' }, Buffer.from('Not Found\n'));
  const validators = { etag: f.etag, 'last-modified': STATIC_APP.lastModified.toUTCString(), 'cache-control': f.cacheControl };
  if (notModified(headers, f)) return answer(304, validators);
  return answer(200, { ...validators, 'content-type': f.type }, f.bytes);
}
