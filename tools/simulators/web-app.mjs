#!/usr/bin/env node
// Stands in for the remote H5 web app on loopback: one dark page that says what it is and when
// it was loaded, a JSON log line per request, and flags that make it refuse (--status) or come
// up late (--down-until) so the console's probe, offline screen and hand-off can be exercised;
// --media DIR serves that folder's files under /media/ the way a web server serves video
// (byte ranges), for the web app's own media played in the kiosk after the hand-off;
// /static-app/ is a web app of a few MB of cacheable files (static-app.mjs); /storage writes
// and reads back what a web app keeps in the browser (storage-page.mjs); /keyboard is a form
// with a field of each kind (keyboard-page.mjs).
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { parseOptions, integerOption, runCli, UsageError } from './cli-options.mjs';
import { createRequestLog } from './request-log.mjs';
import { renderingPage } from './rendering-page.mjs';
import { motionPage } from './motion-pages.mjs';
import { css3dPage } from './css3d-pages.mjs';
import { staticAppAnswer } from './static-app.mjs';
import { storagePage } from './storage-page.mjs';
import { touchCountPage } from './touch-count-page.mjs';
import { keyboardPage } from './keyboard-page.mjs';

const PROGRAM = 'web-app';
const USAGE = `usage: ${PROGRAM} [--host ADDR] [--port N] [--status CODE] [--location URL] [--down-until MS] [--media DIR] [--log FILE]`;

const MEDIA_TYPES = { '.mp4': 'video/mp4', '.m4a': 'audio/mp4', '.webm': 'video/webm', '.ogg': 'audio/ogg', '.mkv': 'video/x-matroska' };

const REASONS = { 204: 'No Content', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other', 307: 'Temporary Redirect', 308: 'Permanent Redirect' };

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function page(path, loadedAt) {
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nimbra 远端 H5 演示</title>
<style>
  html, body { margin: 0; height: 100%; background: #0b1220; color: #e6edf7;
    font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center;
    height: 100%; gap: 24px; text-align: center; }
  h1 { font-size: 64px; margin: 0; color: #5eead4; }
  p { font-size: 32px; margin: 0; color: #9fb0c8; }
  code { color: #e6edf7; }
</style>
</head>
<body>
<main data-testid="remote-web-app">
  <h1>Nimbra 远端 H5 演示</h1>
  <p>这是远端 Web 应用的演示页面，并非设备控制台。</p>
  <p>加载时间：<time data-testid="loaded-at" datetime="${loadedAt.toISOString()}">${escapeHtml(
    loadedAt.toLocaleString('zh-CN', { hour12: false }),
  )}</time></p>
  <p>请求路径：<code data-testid="request-path">${escapeHtml(path)}</code></p>
</main>
</body>
</html>
`;
}

function parseCommandLine(argv) {
  const values = parseOptions(
    argv,
    {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '5173' },
      status: { type: 'string' },
      location: { type: 'string', default: '/login' },
      'down-until': { type: 'string', default: '0' },
      media: { type: 'string' },
      log: { type: 'string' },
      help: { type: 'boolean', default: false },
    },
    USAGE,
  );
  if (values.help) {
    process.stdout.write(`${USAGE}\n`);
    process.exit(0);
  }
  if (/[\r\n]/.test(values.location)) throw new UsageError('--location must be one line');
  if (values.media !== undefined && !isDirectory(values.media)) throw new UsageError(`--media must name a folder, got "${values.media}"`);
  return {
    host: values.host,
    port: integerOption('port', values.port, { min: 0, max: 65535 }),
    status: values.status === undefined ? undefined : integerOption('status', values.status, { min: 200, max: 599 }),
    location: values.location,
    downUntil: integerOption('down-until', values['down-until'], { min: 0, max: 3_600_000 }),
    media: values.media,
    log: values.log,
  };
}

function isDirectory(path) {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

// A media file's name of plain characters only: nothing outside the folder (no "..", no
// encoded slashes) can be named.
const PLAIN_NAME = /^[A-Za-z0-9_-][A-Za-z0-9._-]*$/;

// A web app's spoken guidance: /speaking?clip=NAME starts /media/NAME, with sound, from the
// page's own script as it loads, and keeps what play() answered in window.speaking ("playing",
// or "!" and the error's name, e.g. "!NotAllowedError" when the browser wants a tap first).
function speakingPage(clip) {
  return `<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>语音引导</title>
<style>html, body { margin: 0; background: #0b1220; } video { width: 320px; height: 240px; }</style>
</head>
<body>
<video id="clip" src="/media/${clip}" loop playsinline data-testid="speaking-clip"></video>
<script>
'use strict';
window.speaking = { play: 'pending' };
const video = document.getElementById('clip');
video.play().then(() => { window.speaking.play = 'playing'; },
  (error) => { window.speaking.play = '!' + (error && error.name ? error.name : String(error)); });
</script>
</body>
</html>
`;
}

// A file of the media folder.
function mediaFile(path, dir) {
  const match = /^\/media\/(.*)$/.exec(path.split('?')[0]);
  if (match && !PLAIN_NAME.test(match[1])) return undefined;
  if (!dir || !match) return undefined;
  const type = MEDIA_TYPES[/\.[^.]*$/.exec(match[1])?.[0] ?? ''];
  if (!type) return undefined;
  const file = join(dir, match[1]);
  try {
    const stat = statSync(file);
    return stat.isFile() ? { file, size: stat.size, type } : undefined;
  } catch {
    return undefined;
  }
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of `size` bytes: { start, end },
// 'unsatisfiable', or undefined for no (or a multi-part) range, which gets the whole file.
function byteRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header ?? '');
  if (!match || (match[1] === '' && match[2] === '')) return undefined;
  let start;
  let end;
  if (match[1] === '') {
    start = Math.max(0, size - Number(match[2]));
    end = size - 1;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  }
  if (start >= size || start > end) return 'unsatisfiable';
  return { start, end };
}

function sendMedia(req, res, media) {
  const headers = { 'content-type': media.type, 'accept-ranges': 'bytes', 'cache-control': 'no-store' };
  const range = byteRange(req.headers.range, media.size);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { ...headers, 'content-range': `bytes */${media.size}`, 'content-length': 0 });
    return res.end();
  }
  const { start, end } = range ?? { start: 0, end: media.size - 1 };
  if (range) headers['content-range'] = `bytes ${start}-${end}/${media.size}`;
  headers['content-length'] = media.size === 0 ? 0 : end - start + 1;
  res.writeHead(range ? 206 : 200, headers);
  if (req.method === 'HEAD' || media.size === 0) return res.end();
  const stream = createReadStream(media.file, { start, end });
  stream.on('error', () => res.destroy());
  stream.pipe(res);
}

function answer(req, options) {
  const path = req.url.length > 512 ? `${req.url.slice(0, 512)}…` : req.url;
  if (options.status !== undefined && options.status !== 200) {
    const headers = { 'content-type': 'text/plain; charset=utf-8' };
    if (options.status >= 300 && options.status < 400) headers.location = options.location;
    return { status: options.status, headers, body: options.status === 204 ? '' : `${options.status} ${REASONS[options.status] ?? 'simulated status'}\n` };
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    return { status: 405, headers: { allow: 'GET, HEAD', 'content-type': 'text/plain; charset=utf-8' }, body: 'Method Not Allowed\n' };
  }
  const [route, query = ''] = path.split('?');
  if (route === '/favicon.ico') {
    return { status: 404, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: 'Not Found\n' };
  }
  // The rendering page reports its figures here; the request log is where they are read.
  if (route === '/rendering/figures') return { status: 204, headers: { 'cache-control': 'no-store' }, body: '' };
  // The storage page reports what it found and wrote here, read from the request log as well.
  if (route === '/storage/report') return { status: 204, headers: { 'cache-control': 'no-store' }, body: '' };
  if (route === '/storage') {
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body: storagePage() };
  }
  if (route === '/touch-count') {
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body: touchCountPage() };
  }
  if (route === '/keyboard') {
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body: keyboardPage() };
  }
  if (route === '/speaking') {
    const clip = new URLSearchParams(query).get('clip') ?? '';
    if (!PLAIN_NAME.test(clip)) return { status: 404, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: 'Not Found\n' };
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body: speakingPage(clip) };
  }
  // The motion pages report their figures here, read from the request log as well.
  if (route === '/motion/figures') return { status: 204, headers: { 'cache-control': 'no-store' }, body: '' };
  if (route.startsWith('/motion/')) {
    const body = motionPage(route.slice('/motion/'.length));
    if (body === null) return { status: 404, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: 'Not Found\n' };
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body };
  }
  if (route.startsWith('/css3d/')) {
    const body = css3dPage(route.slice('/css3d/'.length));
    if (body === null) return { status: 404, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: 'Not Found\n' };
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body };
  }
  if (route === '/rendering') {
    const webgl = new URLSearchParams(query).get('webgl') !== 'off';
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }, body: renderingPage({ webgl }) };
  }
  return {
    status: 200,
    headers: { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' },
    body: page(path, new Date()),
  };
}

// With --down-until and an ephemeral port, the port is chosen now so that it can be announced
// before anything listens on it.
function reservePort(host) {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on('error', reject);
    probe.listen(0, host, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function main() {
  const options = parseCommandLine(process.argv.slice(2));
  const log = createRequestLog(options.log);
  const hostPart = options.host.includes(':') ? `[${options.host}]` : options.host;
  const fail = (error) => {
    process.stderr.write(`${PROGRAM}: cannot listen on ${hostPart}:${options.port}: ${error.message}\n`);
    process.exit(1);
  };

  const server = createServer((req, res) => {
    const served = (options.status ?? 200) === 200 && (req.method === 'GET' || req.method === 'HEAD')
      ? staticAppAnswer(req.method, req.url, req.headers)
      : undefined;
    log({ method: req.method, path: req.url, 'user-agent': req.headers['user-agent'], accept: req.headers.accept, ...served?.log });
    res.on('error', () => {});
    req.resume(); // bodies are not read; drop them without buffering
    req.on('error', () => {});
    if (served) {
      res.writeHead(served.status, served.headers);
      return res.end(served.body);
    }
    if (options.media && req.url.startsWith('/media/') && (options.status ?? 200) === 200 &&
        (req.method === 'GET' || req.method === 'HEAD')) {
      const media = mediaFile(req.url, options.media);
      if (media) return sendMedia(req, res, media);
      res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8', 'content-length': 10 });
      return res.end(req.method === 'HEAD' ? undefined : 'Not Found\n');
    }
    const { status, headers, body } = answer(req, options);
    if (status !== 204) headers['content-length'] = Buffer.byteLength(body);
    res.writeHead(status, headers);
    res.end(req.method === 'HEAD' || status === 204 ? undefined : body);
  });
  server.requestTimeout = 30_000;
  server.headersTimeout = 10_000;
  server.on('clientError', (error, socket) => {
    log({ method: null, path: null, 'user-agent': null, accept: null, error: error.code ?? 'client_error' });
    if (!socket.writable) return socket.destroy();
    socket.end('HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\nBad Request\n');
  });
  server.on('error', fail);

  let port = options.port;
  if (options.downUntil > 0) {
    if (port === 0) port = await reservePort(options.host).catch(fail);
    process.stderr.write(`${PROGRAM}: down for ${options.downUntil} ms, then listening on http://${hostPart}:${port}/\n`);
    await new Promise((resolve) => setTimeout(resolve, options.downUntil));
  }
  server.listen(port, options.host, () => {
    const bound = server.address().port;
    const status = options.status === undefined ? '' : ` (every answer ${options.status})`;
    process.stderr.write(`${PROGRAM}: listening on http://${hostPart}:${bound}/${status}\n`);
  });
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      server.close();
      server.closeAllConnections();
      process.exit(0);
    });
  }
}

await runCli(PROGRAM, main);
