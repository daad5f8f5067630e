import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Script } from 'node:vm';
import { startSimulator, request, logLines } from '../testing/simulator-process.mjs';
import { RENDERING_LAYOUT } from '../rendering-page.mjs';

describe('the web app simulator\'s rendering page', () => {
  let app;
  let log;
  before(async () => {
    log = join(mkdtempSync(join(tmpdir(), 'web-app-rendering-')), 'requests.log');
    app = await startSimulator('web-app.mjs', ['--port', '0', '--log', log]);
  });
  after(() => app.stop());

  test('holds a perspective box, a preserve-3d cube and a WebGL canvas where the layout says', async () => {
    const reply = await request(`${app.url}/rendering`);
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(reply.headers['cache-control'], 'no-store');
    const { box, cube, webgl } = RENDERING_LAYOUT;
    assert.match(reply.body, new RegExp(`#box-stage \\{ left: ${box.x}px; top: ${box.y}px;`));
    assert.match(reply.body, /\.stage \{[^}]*perspective: 500px/);
    assert.match(reply.body, new RegExp(`#box \\{[^}]*background: ${box.colour}; transform: rotateY\\(50deg\\)`));
    assert.match(reply.body, /#cube \{[^}]*transform-style: preserve-3d/);
    for (const [face, colour] of Object.entries(cube.faces)) {
      assert.match(reply.body, new RegExp(`#cube \\.${face} \\{ background: ${colour};`));
    }
    assert.match(reply.body, new RegExp(`<canvas id="scene" width="${webgl.width}" height="${webgl.height}"`));
    assert.match(reply.body, new RegExp(`canvas \\{ position: absolute; left: ${webgl.x}px; top: ${webgl.y}px;`));
    // The page's script is whole JavaScript (a syntax slip would leave the canvas blank).
    const script = /<script>([\s\S]*)<\/script>/.exec(reply.body)[1];
    assert.doesNotThrow(() => new Script(script));
  });

  test('?webgl=off leaves the canvas out and keeps the rest', async () => {
    const reply = await request(`${app.url}/rendering?webgl=off`);
    assert.equal(reply.status, 200);
    assert.doesNotMatch(reply.body, /<canvas/);
    assert.match(reply.body, /data-testid="css3d-box"/);
    assert.match(reply.body, /requestAnimationFrame\(frame\)/);
  });

  test('the figures it reports are answered 204 and land in the request log', async () => {
    const reply = await request(`${app.url}/rendering/figures?raf=59.8&webgl=webgl2&frames=12.5&width=1080&height=1920`);
    assert.equal(reply.status, 204);
    assert.equal(reply.body, '');
    const line = logLines(readFileSync(log, 'utf8')).findLast((l) => l.path.startsWith('/rendering/figures'));
    const figures = Object.fromEntries(new URLSearchParams(line.path.split('?')[1]));
    assert.deepEqual(figures, { raf: '59.8', webgl: 'webgl2', frames: '12.5', width: '1080', height: '1920' });
  });

  test('paths beside it still get the demo page', async () => {
    for (const path of ['/rendering/', '/renderings', '/x/rendering']) {
      const reply = await request(`${app.url}${path}`);
      assert.equal(reply.status, 200, path);
      assert.match(reply.body, /<h1>Nimbra 远端 H5 演示<\/h1>/, path);
    }
  });
});
