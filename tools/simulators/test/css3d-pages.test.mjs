import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Script } from 'node:vm';
import { startSimulator, request } from '../testing/simulator-process.mjs';
import { CSS3D_KINDS, CSS3D_LAYOUT } from '../css3d-pages.mjs';
import { RENDERING_LAYOUT } from '../rendering-page.mjs';

// What turns a page's drawing 3D: the console watches for these, so a 2D page must hold none.
const THREE_D = /perspective|preserve-3d|rotate[XY3]|translate[Z3]|scale[Z3]|matrix3d/;

describe('the web app simulator\'s CSS 3D pages', () => {
  let app;
  before(async () => { app = await startSimulator('web-app.mjs', ['--port', '0']); });
  after(() => app.stop());

  test('each kind is a whole page with the turned box where the rendering page has it', async () => {
    assert.deepEqual(CSS3D_LAYOUT.box, RENDERING_LAYOUT.box);
    for (const kind of CSS3D_KINDS) {
      const reply = await request(`${app.url}/css3d/${kind}`);
      assert.equal(reply.status, 200, kind);
      assert.equal(reply.headers['cache-control'], 'no-store', kind);
      for (const id of ['css3d-box', 'counter', 'typed', 'turn']) {
        assert.ok(reply.body.includes(`data-testid="${id}"`), `${kind} ${id}`);
      }
      assert.match(reply.body, THREE_D, kind);
      const script = /<script>([\s\S]*)<\/script>/.exec(reply.body)[1];
      assert.doesNotThrow(() => new Script(script), kind);
    }
  });

  test('the 2D motion pages hold nothing that draws in 3D', async () => {
    for (const kind of ['arrow', 'spinner', 'carousel', 'slide2d', 'deck']) {
      const { body } = await request(`${app.url}/motion/${kind}`);
      assert.doesNotMatch(body, THREE_D, kind);
    }
  });

  test('an unknown kind, an inherited name or a path below a kind is not found', async () => {
    for (const path of ['/css3d/', '/css3d/toString', '/css3d/__proto__', '/css3d/sheet/x', '/css3d/..%2Frendering']) {
      assert.equal((await request(`${app.url}${path}`)).status, 404, path);
    }
  });
});
