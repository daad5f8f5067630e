// Serves a built page the way the kiosk's asset scheme does: the policy header on HTML answers
// only, and every unknown path answered with the start page.
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { extname, join, normalize, sep } from 'node:path'

export const PAGE_POLICY =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:8080; img-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'"

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
}

async function lookup(root, urlPath) {
  let path = urlPath
  try {
    path = decodeURIComponent(urlPath)
  } catch {
    // An undecodable path is simply not one of ours.
  }
  const candidate = normalize(join(root, path))
  if (candidate.startsWith(root + sep) && !candidate.endsWith(sep)) {
    try {
      return { file: candidate, body: await readFile(candidate) }
    } catch {
      // Falls through to the start page.
    }
  }
  const index = join(root, 'index.html')
  return { file: index, body: await readFile(index) }
}

/** Starts the server on a free loopback port; resolves to its origin and a stop function. */
export async function startStaticServer(root) {
  const server = createServer(async (request, response) => {
    const { pathname } = new URL(request.url ?? '/', 'http://localhost')
    const { file, body } = await lookup(root, pathname)
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream'
    const headers = { 'content-type': type, 'cache-control': 'no-store' }
    if (type === 'text/html') headers['content-security-policy'] = PAGE_POLICY
    response.writeHead(200, headers)
    response.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  }
}
