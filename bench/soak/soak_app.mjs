#!/usr/bin/env node
// The web app of the soak: pages that keep a kiosk busy the way a real H5 app does, all within
// one origin. Every few seconds a page reloads itself, follows a link, goes to another path, or
// swaps its content and pushes a history entry as a single-page app does; each page fetches
// JSON, loads a style sheet, a script and images (never cached), draws on a canvas and keeps a
// few values in localStorage. Nothing here is shipped.
//
//   node bench/soak/soak_app.mjs PORT [PAUSE_MS]     (PAUSE_MS between a page's actions, 4000)
//
// Writes "listening on http://127.0.0.1:PORT/" to standard error, then one line
// "page MS PATH" (Unix time) to standard output per page served, so a soak can count what was loaded.
import { createServer } from 'node:http';

const port = Number(process.argv[2] ?? 5173);
const pause = Number(process.argv[3] ?? 4000);
if (!Number.isInteger(port) || port < 0 || port > 65535 || !(pause > 0)) {
  console.error('usage: soak_app.mjs PORT [PAUSE_MS]');
  process.exit(2);
}

const script = `
const pause = ${pause};
const step = Number(sessionStorage.getItem('soak-step') ?? 0) + 1;
sessionStorage.setItem('soak-step', String(step));
localStorage.setItem('soak-key-' + (step % 16), 'x'.repeat(512) + step);
function fill(label) {
  const list = document.getElementById('items');
  list.replaceChildren();
  for (let i = 0; i < 120; ++i) {
    const item = document.createElement('li');
    item.textContent = label + ' · 条目 ' + i + ' · ' + Math.random().toString(36).slice(2);
    list.append(item);
  }
  const canvas = document.getElementById('chart');
  const g = canvas.getContext('2d');
  g.fillStyle = '#0b1220';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = '#5eead4';
  g.beginPath();
  for (let x = 0; x < canvas.width; x += 8) g.lineTo(x, 100 + 80 * Math.sin((x + step * 37) / 50));
  g.stroke();
  const picture = document.getElementById('picture');
  picture.src = '/image.svg?' + label + '-' + Date.now();
}
fetch('/data.json?step=' + step).then((r) => r.json()).then((d) => {
  document.getElementById('status').textContent = '第 ' + step + ' 步 · ' + d.items.length + ' 条数据';
}).catch(() => {});
fill(location.pathname);
let spa = 0;
function act() {
  switch (step % 4) {
    case 0: location.reload(); return;
    case 1: location.href = '/p/' + (step % 50) + '?from=' + encodeURIComponent(location.pathname); return;
    case 2:
      if (spa < 2) {
        ++spa;
        history.pushState({ spa }, '', '/view/' + step + '-' + spa);
        fill('视图 ' + spa);
        setTimeout(act, pause);
        return;
      }
      location.assign('/');
      return;
    default: document.getElementById('next').click();
  }
}
setTimeout(act, pause);
`;

function page(path) {
  const next = '/list/' + ((path.length * 7) % 23);
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Soak ${path.replace(/[<>&"']/g, '')}</title>
<link rel="stylesheet" href="/app.css?${Date.now()}">
</head><body>
<h1>远端应用 · 持续运行</h1>
<p id="status">加载中</p>
<canvas id="chart" width="900" height="200"></canvas>
<img id="picture" width="200" height="200" alt="">
<a id="next" href="${next}">下一页</a>
<ul id="items"></ul>
<script src="/app.js?${Date.now()}"></script>
</body></html>`;
}

function image(seed) {
  let hash = 0;
  for (const c of seed) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200">
<rect width="200" height="200" fill="hsl(${hue} 40% 20%)"/>
<circle cx="100" cy="100" r="${40 + (hash % 50)}" fill="hsl(${(hue + 120) % 360} 60% 50%)"/></svg>`;
}

const css = `html, body { margin: 0; background: #0b1220; color: #e6edf7; font: 24px sans-serif; }
h1 { color: #5eead4; margin: 32px; } p, ul, a { margin: 16px 32px; color: #9fb0c8; }
li { padding: 4px 0; border-bottom: 1px solid #1c2a40; }`;

const server = createServer((request, response) => {
  const url = new URL(request.url ?? '/', 'http://soak.invalid');
  const answer = (status, type, body) => {
    response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(request.method === 'HEAD' ? undefined : body);
  };
  if (request.method !== 'GET' && request.method !== 'HEAD') return answer(405, 'text/plain', '');
  switch (url.pathname) {
    case '/app.js': return answer(200, 'text/javascript', script);
    case '/app.css': return answer(200, 'text/css', css);
    case '/image.svg': return answer(200, 'image/svg+xml', image(url.search));
    case '/data.json':
      return answer(200, 'application/json', JSON.stringify({
        items: Array.from({ length: 200 }, (_, i) => ({ id: i, name: `设备 ${i}`, value: Math.random() })),
      }));
    case '/favicon.ico': return answer(404, 'text/plain', '');
    default:
      process.stdout.write(`page ${Date.now()} ${url.pathname}\n`);
      return answer(200, 'text/html; charset=utf-8', page(url.pathname));
  }
});
server.listen(port, '127.0.0.1', () => {
  console.error(`soak web app listening on http://127.0.0.1:${server.address().port}/`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
