import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Script } from 'node:vm';
import { startSimulator, request } from '../testing/simulator-process.mjs';
import { MOTION_KINDS, MOTION_LAYOUT } from '../motion-pages.mjs';

describe('the web app simulator\'s motion pages', () => {
  let app;
  before(async () => { app = await startSimulator('web-app.mjs', ['--port', '0']); });
  after(() => app.stop());

  test('each kind is a whole page with its moving thing where the layout says', async () => {
    for (const kind of MOTION_KINDS) {
      const reply = await request(`${app.url}/motion/${kind}`);
      assert.equal(reply.status, 200, kind);
      assert.equal(reply.headers['cache-control'], 'no-store', kind);
      const at = MOTION_LAYOUT[kind];
      assert.ok(reply.body.includes(`left: ${at.x}px; top: ${at.y}px; width: ${at.width}px; height: ${at.height}px;`), kind);
      assert.ok(reply.body.includes(`data-testid="motion-${kind}"`), kind);
      // A syntax slip would leave a still page that costs nothing, and a benchmark that lies.
      const script = /<script>([\s\S]*)<\/script>/.exec(reply.body)[1];
      assert.doesNotThrow(() => new Script(script), kind);
    }
  });

  test('the CSS animations ask for no animation frames; the cube and the mesh move by script', async () => {
    for (const [kind, scripted] of [['arrow', false], ['spinner', false], ['cube', true], ['mesh', true]]) {
      const { body } = await request(`${app.url}/motion/${kind}`);
      assert.equal(/onFrame\(\(now\)/.test(body), scripted, kind);
      assert.equal(/@keyframes/.test(body), !scripted, kind);
    }
    assert.match((await request(`${app.url}/motion/cube`)).body, /perspective: 1200px[\s\S]*transform-style: preserve-3d/);
  });

  test('an unknown kind, an inherited name or a path below a kind is not found', async () => {
    for (const path of ['/motion/', '/motion/toString', '/motion/__proto__', '/motion/arrow/x', '/motion/..%2Frendering']) {
      assert.equal((await request(`${app.url}${path}`)).status, 404, path);
    }
    assert.equal((await request(`${app.url}/motion/figures?kind=arrow&raf=0`)).status, 204);
  });
});
