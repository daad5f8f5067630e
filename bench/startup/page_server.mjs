// Serves one directory of built page files over loopback HTTP, for Chromium to load the
// console page the way a browser loads a web app.
//
//   node page_server.mjs ROOT [PORT]     (PORT 0 or absent: a free one)
//
// Prints "listening on http://127.0.0.1:PORT" on standard output once it listens.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, resolve } from 'node:path'

const CONTENT_TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.png', 'image/png'],
  ['.svg', 'image/svg+xml'],
  ['.json', 'application/json'],
  ['.woff2', 'font/woff2'],
])

const [rootArg, portArg = '0'] = process.argv.slice(2)
const port = Number(portArg)
if (rootArg === undefined || !Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write('usage: node page_server.mjs ROOT [PORT]\n')
  process.exit(2)
}
const root = resolve(rootArg)

// Plain paths below the root only: nothing encoded, no "..".
function fileFor(url) {
  const path = url.split('?')[0]
  if (!path.startsWith('/') || path.includes('..') || path.includes('%') || path.includes('\\')) return null
  const relative = path === '/' ? 'index.html' : path.slice(1)
  return CONTENT_TYPES.has(extname(relative)) ? join(root, relative) : null
}

const server = createServer(async (request, response) => {
  const file = request.method === 'GET' || request.method === 'HEAD' ? fileFor(request.url ?? '') : null
  if (file === null) {
    response.writeHead(404).end()
    return
  }
  try {
    const body = await readFile(file)
    response.writeHead(200, { 'Content-Type': CONTENT_TYPES.get(extname(file)), 'Content-Length': body.length })
    response.end(request.method === 'HEAD' ? undefined : body)
  } catch {
    response.writeHead(404).end()
  }
})
server.on('error', (error) => {
  process.stderr.write(`page server: ${error.message}\n`)
  process.exit(1)
})
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening on http://127.0.0.1:${server.address().port}\n`)
})
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0))
