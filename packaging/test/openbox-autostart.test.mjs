// Runs the kiosk session's autostart with stand-ins for the X and systemd tools on PATH and
// checks what it asks of them, and that its fallback loop starts the console again whatever it
// exits with, for ever, pausing a minute after ten runs in a row that ended at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const AUTOSTART = fileURLToPath(new URL('../x11/openbox-autostart', import.meta.url));

// A stand-in that appends its name and arguments to calls.log and exits with `status`.
function stub(dir, name, status = 0) {
  const file = join(dir, name);
  writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> "${dir}/calls.log"\nexit ${status}\n`);
  chmodSync(file, 0o755);
}

// The console stand-in exits with the next status from statuses.txt, one per run; once they
// are used up it ends the loop that started it (its parent), which would otherwise go on.
function consoleStub(dir, statuses) {
  writeFileSync(join(dir, 'statuses.txt'), `${statuses.join('\n')}\n`);
  const file = join(dir, 'nimbra-device-console');
  writeFileSync(
    file,
    `#!/bin/sh\nn=$(wc -l < "${dir}/runs.log" 2>/dev/null || echo 0)\necho run >> "${dir}/runs.log"\n` +
      `status=$(sed -n "$((n + 1))p" "${dir}/statuses.txt")\n[ -n "$status" ] || { kill $PPID; exit 0; }\n` +
      `echo "nimbra-device-console" >> "${dir}/calls.log"\nexit $status\n`,
  );
  chmodSync(file, 0o755);
}

// Resolves when the autostart and everything it left in the background have ended: they all
// hold its standard output open.
function runAutostart({ systemctl, unclutter, xsetroot, statuses, rotate }) {
  const dir = mkdtempSync(join(tmpdir(), 'autostart-'));
  for (const tool of ['wc', 'sed', 'date']) symlinkSync(`/usr/bin/${tool}`, join(dir, tool));
  stub(dir, 'xset');
  stub(dir, 'sleep');
  if (unclutter) stub(dir, 'unclutter');
  if (rotate) stub(dir, 'nimbra-device-console-x11-rotate');
  if (xsetroot) stub(dir, 'xsetroot');
  if (systemctl !== undefined) {
    const file = join(dir, 'systemctl');
    writeFileSync(file, `#!/bin/sh\necho "systemctl $*" >> "${dir}/calls.log"\nexit ${systemctl === 'running' ? 0 : 1}\n`);
    chmodSync(file, 0o755);
  }
  consoleStub(dir, statuses ?? []);
  const child = spawn('/bin/sh', [AUTOSTART], { env: { PATH: dir, DISPLAY: ':7' }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.resume();
  child.stderr.resume();
  return new Promise((resolve) => {
    child.stdout.on('close', () => {
      const log = join(dir, 'calls.log');
      resolve(existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : []);
    });
  });
}

const BLANKING_OFF = ['xset s off', 'xset s noblank', 'xset +dpms', 'xset dpms 0 0 0'];
// The note tiled over the root window comes with the package; without it, the console's colour.
const NOTE = '/usr/share/nimbra-device-console/console-not-running.xbm';
const ROOT = existsSync(NOTE) ? `xsetroot -fg #8fa3bf -bg #0a1220 -bitmap ${NOTE}` : 'xsetroot -solid #0a1220';
const QUICK_ROUND = [...Array(9).fill(['nimbra-device-console', 'sleep 2']).flat(), 'nimbra-device-console', 'sleep 60'];

const cases = [
  {
    name: 'with a user manager the unit is started with the display handed over',
    setup: { systemctl: 'running', unclutter: false },
    calls: [...BLANKING_OFF, 'systemctl --user show-environment', 'systemctl --user import-environment DISPLAY XAUTHORITY', 'systemctl --user start nimbra-device-console.service'],
  },
  {
    name: 'the root window says what goes on when xsetroot is there, before the console starts',
    setup: { systemctl: 'running', unclutter: false, xsetroot: true },
    calls: [...BLANKING_OFF, ROOT, 'systemctl --user show-environment', 'systemctl --user import-environment DISPLAY XAUTHORITY', 'systemctl --user start nimbra-device-console.service'],
  },
  {
    name: 'the pointer is hidden only when unclutter is there',
    setup: { systemctl: 'running', unclutter: true },
    background: ['unclutter -idle 1'],
    calls: [...BLANKING_OFF, 'systemctl --user show-environment', 'systemctl --user import-environment DISPLAY XAUTHORITY', 'systemctl --user start nimbra-device-console.service'],
  },
  {
    name: 'the screen is turned and touch mapped before the console starts, when the package is installed',
    setup: { systemctl: 'running', rotate: true },
    calls: [...BLANKING_OFF, 'nimbra-device-console-x11-rotate --watch', 'systemctl --user show-environment', 'systemctl --user import-environment DISPLAY XAUTHORITY', 'systemctl --user start nimbra-device-console.service'],
  },
  {
    name: 'without a user manager the console runs directly and is started again even after 0',
    setup: { systemctl: 'absent-manager', xsetroot: true, statuses: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
    calls: [...BLANKING_OFF, ROOT, 'systemctl --user show-environment', ...QUICK_ROUND, 'nimbra-device-console', 'sleep 2'],
  },
  {
    name: 'without systemctl at all, every exit status is restarted after a pause',
    setup: { statuses: [0, 70, 75, 101, 1, 0, 0, 0, 0, 0] },
    calls: [...BLANKING_OFF, ...QUICK_ROUND],
  },
  {
    name: 'the fallback never gives up: after ten quick runs in a row it pauses a minute and goes on',
    setup: { statuses: Array(25).fill(101) },
    calls: [...BLANKING_OFF, ...QUICK_ROUND, ...QUICK_ROUND, ...Array(5).fill(['nimbra-device-console', 'sleep 2']).flat()],
  },
];

for (const { name, setup, calls, background = [] } of cases) {
  test(name, async () => {
    const seen = await runAutostart(setup);
    // What runs in the background may log at any point after it was started.
    assert.deepEqual(seen.filter((call) => !background.includes(call)), calls);
    for (const call of background) assert.ok(seen.includes(call), call);
    if (!setup.unclutter) assert.ok(!seen.some((call) => call.startsWith('unclutter')));
  });
}
