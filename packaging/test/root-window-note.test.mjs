// The note the kiosk session tiles over the root window, drawn by xsetroot on a real X server
// with the colours the autostart uses: readable light text on the console's dark blue, where
// a broken or blank bitmap would leave a plain colour or black.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const path = (relative) => fileURLToPath(new URL(relative, import.meta.url));
const AUTOSTART = readFileSync(path('../x11/openbox-autostart'), 'utf8');
const NOTE = path('../x11/console-not-running.xbm');

// An Xvfb of its own; -noreset keeps the root as set once xsetroot has gone.
async function xServer() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1080x1920x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, stop: () => server.kill('SIGTERM') };
}

test('the note shows as light text on the console colour, tile after tile down the screen', async () => {
  const line = /xsetroot (-fg '[^']+' -bg '[^']+') -bitmap/.exec(AUTOSTART);
  assert.ok(line, 'the autostart no longer tiles the note');
  const [, fg, bg] = /-fg '([^']+)' -bg '([^']+)'/.exec(line[1]);
  const x = await xServer();
  try {
    const env = { ...process.env, DISPLAY: x.display };
    const set = spawnSync('xsetroot', ['-fg', fg, '-bg', bg, '-bitmap', NOTE], { env, encoding: 'utf8' });
    assert.equal(set.status, 0, set.stderr);
    // The colours of the first tile and of the one below it, counted by ImageMagick.
    for (const top of [0, 240]) {
      const shot = spawnSync(
        'import',
        ['-window', 'root', '-crop', `1080x240+0+${top}`, '-format', '%c', 'histogram:info:-'],
        { env, encoding: 'utf8' },
      );
      assert.equal(shot.status, 0, shot.stderr);
      const hex = (rgb) => `#${rgb.split(',').map((v) => Number(v).toString(16).padStart(2, '0')).join('')}`;
      const counts = Object.fromEntries(
        [...shot.stdout.matchAll(/^\s*(\d+):.*srgb\((\d+,\d+,\d+)\)/gm)].map(([, n, rgb]) => [hex(rgb), Number(n)]),
      );
      assert.deepEqual(Object.keys(counts).sort(), [bg, fg].sort(), shot.stdout);
      // Three lines of text, not a stray dot: one percent of the tile or more.
      assert.ok(counts[fg] > 1080 * 240 * 0.01, `only ${counts[fg]} text pixels`);
    }
  } finally {
    x.stop();
  }
});
