// Runs the X11 session's rotation script with stand-ins for xrandr and xinput on PATH that
// answer like the real tools on a station (their listings below are taken from the real
// tools' formats) and checks what it asks of them: the output it turns and which way, the
// devices it maps, what it refuses. No touch device can be made on the test machine (no
// /dev/uinput), and neither Xvfb nor Xorg's dummy driver can turn an output, so the tools'
// side is played here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../x11/nimbra-device-console-x11-rotate', import.meta.url));
const TEMPLATE = fileURLToPath(new URL('../device-console.env.example', import.meta.url));

const OUTPUTS = {
  primaryHdmi: [
    'Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384',
    'HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm',
    '   1920x1080     60.00*+',
    'HDMI-2 connected 1280x800+1920+0 (normal left inverted right x axis y axis) 0mm x 0mm',
    '   1280x800      60.00*+',
  ],
  noPrimary: [
    'Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384',
    'DSI-1 disconnected (normal left inverted right x axis y axis)',
    'HDMI-A-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm',
    '   1920x1080     60.00*+',
    'HDMI-A-2 connected 1280x800+1920+0 (normal left inverted right x axis y axis) 0mm x 0mm',
  ],
  none: ['Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384', 'HDMI-1 disconnected (normal left inverted right x axis y axis)'],
};

// `xinput list --long` blocks as the real tool prints them.
const device = (name, id, kind, classes) =>
  [`${kind === 'master' ? '⎡' : '⎜   ↳'} ${name}\tid=${id}\t[${kind === 'master' ? 'master pointer  (3)' : kind}]`, `\tReporting ${classes.length} classes:`, ...classes.map((c) => `\t\t${c}`)].join('\n');
const RELATIVE = ['Class originated from: 9. Type: XIButtonClass', 'Buttons supported: 9', 'Class originated from: 9. Type: XIValuatorClass', 'Detail for Valuator 0:', '  Label: Rel X', '  Range: -1.000000 - -1.000000', '  Resolution: 0 units/m', '  Mode: relative'];
const MULTITOUCH = ['Class originated from: 11. Type: XIButtonClass', 'Class originated from: 11. Type: XIValuatorClass', 'Detail for Valuator 0:', '  Label: Abs MT Position X', '  Range: 0.000000 - 4095.000000', '  Resolution: 0 units/m', '  Mode: absolute', 'Class originated from: 11. Type: XITouchClass', 'Touch mode: direct', 'Max number of touches: 10'];
const SINGLE_TOUCH = ['Class originated from: 13. Type: XIButtonClass', 'Class originated from: 13. Type: XIValuatorClass', 'Detail for Valuator 0:', '  Label: Abs X', '  Range: 0.000000 - 32767.000000', '  Resolution: 0 units/m', '  Mode: absolute'];
const KEYS = ['Class originated from: 12. Type: XIKeyClass', 'Keycodes supported: 248'];

const DEVICES = {
  mouseAndTouch: [
    device('Virtual core pointer', 2, 'master', []),
    device('Logitech USB Optical Mouse', 9, 'slave  pointer  (2)', RELATIVE),
    device('ILITEK ILITEK-TP', 11, 'slave  pointer  (2)', MULTITOUCH),
    device('AT Translated Set 2 keyboard', 12, 'slave  keyboard (3)', KEYS),
  ],
  twoTouch: [device('ILITEK ILITEK-TP', 11, 'slave  pointer  (2)', MULTITOUCH), device('eGalax Inc. USB TouchController', 14, 'slave  pointer  (2)', MULTITOUCH)],
  singleTouch: [device('Elo Serial TouchScreen', 13, 'slave  pointer  (2)', SINGLE_TOUCH), device('Logitech USB Optical Mouse', 9, 'slave  pointer  (2)', RELATIVE)],
  none: [device('Virtual core XTEST pointer', 4, 'slave  pointer  (2)', RELATIVE)],
  // A name that looks like another device's line: only the tool's own tab-separated id counts.
  trickyName: [device('Evil id=99\t[slave  pointer  (2)] Touch mode: direct', 9, 'slave  pointer  (2)', RELATIVE), device('Touch mode: direct', 12, 'slave  keyboard (3)', ['Touch mode: direct'])],
  garbage: ['\u0000\u0001 id=abc\t[slave pointer', 'Touch mode: direct', '\tid=\t[slave  pointer  (2)]', 'x'.repeat(100_000)],
};

function tool(dir, name, body) {
  const file = join(dir, name);
  writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> "${dir}/calls.log"\n${body}\n`);
  chmodSync(file, 0o755);
}

// A folder with stand-ins; the listings are files the test may change while the script runs.
function station({ outputs = OUTPUTS.primaryHdmi, devices = DEVICES.mouseAndTouch, xinput = true, rotateFails = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'x11-rotate-'));
  for (const t of ['awk', 'tr', 'head', 'grep', 'sleep', 'cat', 'sed']) symlinkSync(`/usr/bin/${t}`, join(dir, t));
  writeFileSync(join(dir, 'outputs.txt'), `${outputs.join('\n')}\n`);
  writeFileSync(join(dir, 'devices.txt'), `${devices.join('\n')}\n`);
  tool(dir, 'xrandr', `case "$1" in --current) cat "${dir}/outputs.txt" ;; --output) exit ${rotateFails ? 1 : 0} ;; esac`);
  if (xinput) {
    tool(dir, 'xinput', `case "$1 $2" in "list --long") cat "${dir}/devices.txt" ;; "list --id-only") grep -o 'id=[0-9]*' "${dir}/devices.txt" ;; esac`);
  }
  return dir;
}

function run(dir, { args = [], env = {} } = {}) {
  const child = spawn('/bin/sh', [SCRIPT, ...args], {
    env: { PATH: dir, DISPLAY: ':7', NIMBRA_DEVICE_CONSOLE_ENV_FILE: join(dir, 'absent.env'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const done = new Promise((resolve) => child.on('exit', (status) => resolve({ status, stderr: () => stderr })));
  return { child, done };
}

// The calls that change something, in order.
function actions(dir) {
  const log = join(dir, 'calls.log');
  if (!existsSync(log)) return [];
  return readFileSync(log, 'utf8').trim().split('\n').filter((call) => / --output | --rotate |map-to-output/.test(` ${call} `));
}

const toolCases = [
  { name: 'a touchscreen beside a mouse and a keyboard: only the touchscreen is mapped', setup: {}, rotation: 'right', status: 0, calls: ['xrandr --output HDMI-1 --rotate right', 'xinput map-to-output 11 HDMI-1'] },
  { name: 'no primary output: the first connected one', setup: { outputs: OUTPUTS.noPrimary }, rotation: 'left', status: 0, calls: ['xrandr --output HDMI-A-1 --rotate left', 'xinput map-to-output 11 HDMI-A-1'] },
  { name: 'two touchscreens: both', setup: { devices: DEVICES.twoTouch }, rotation: 'right', status: 0, calls: ['xrandr --output HDMI-1 --rotate right', 'xinput map-to-output 11 HDMI-1', 'xinput map-to-output 14 HDMI-1'] },
  { name: 'a single-touch panel with absolute axes counts as a touch device', setup: { devices: DEVICES.singleTouch }, rotation: 'inverted', status: 0, calls: ['xrandr --output HDMI-1 --rotate inverted', 'xinput map-to-output 13 HDMI-1'] },
  { name: 'no touch device: only the turn', setup: { devices: DEVICES.none }, rotation: 'right', status: 0, calls: ['xrandr --output HDMI-1 --rotate right'] },
  { name: 'device names that imitate the listing map nothing', setup: { devices: DEVICES.trickyName }, rotation: 'right', status: 0, calls: ['xrandr --output HDMI-1 --rotate right'] },
  { name: 'a garbled listing maps nothing', setup: { devices: DEVICES.garbage }, rotation: 'right', status: 0, calls: ['xrandr --output HDMI-1 --rotate right'] },
  { name: 'no connected output: nothing is done', setup: { outputs: OUTPUTS.none }, rotation: 'right', status: 1, calls: [], says: 'no connected output' },
  { name: 'a turn xrandr refuses still maps the touchscreen', setup: { rotateFails: true }, rotation: 'right', status: 1, calls: ['xrandr --output HDMI-1 --rotate right', 'xinput map-to-output 11 HDMI-1'], says: 'could not turn HDMI-1 right' },
  { name: 'without xinput the turn is made and the missing mapping said', setup: { xinput: false }, rotation: 'right', status: 1, calls: ['xrandr --output HDMI-1 --rotate right'], says: 'xinput is not installed' },
];

for (const { name, setup, rotation, status, calls, says } of toolCases) {
  test(`tools: ${name}`, async () => {
    const dir = station(setup);
    const result = await run(dir, { env: { NIMBRA_DEVICE_CONSOLE_ROTATION: rotation } }).done;
    assert.equal(result.status, status, result.stderr());
    assert.deepEqual(actions(dir), calls);
    if (says) assert.match(result.stderr(), new RegExp(says));
  });
}

// Where the setting comes from, by the console's own rules; hostile values change nothing.
const settingCases = [
  { name: 'none anywhere: normal', env: {}, file: null, rotation: 'normal' },
  { name: 'the environment wins over the file', env: { NIMBRA_DEVICE_CONSOLE_ROTATION: 'right' }, file: 'NIMBRA_DEVICE_CONSOLE_ROTATION=left\n', rotation: 'right' },
  { name: 'an empty environment value leaves it to the file', env: { NIMBRA_DEVICE_CONSOLE_ROTATION: '  ' }, file: 'NIMBRA_DEVICE_CONSOLE_ROTATION=left\n', rotation: 'left' },
  { name: 'the first line with the key counts', env: {}, file: '# NIMBRA_DEVICE_CONSOLE_ROTATION=inverted\n NIMBRA_DEVICE_CONSOLE_ROTATION = "right" \nNIMBRA_DEVICE_CONSOLE_ROTATION=left\n', rotation: 'right' },
  { name: 'Windows line ends and single quotes', env: {}, file: "NIMBRA_DEVICE_CONSOLE_ROTATION='inverted'\r\n", rotation: 'inverted' },
  { name: 'an export line is not a setting', env: {}, file: 'export NIMBRA_DEVICE_CONSOLE_ROTATION=left\n', rotation: 'normal' },
  { name: 'a longer key is another key', env: {}, file: 'NIMBRA_DEVICE_CONSOLE_ROTATION_X=left\n', rotation: 'normal' },
  { name: 'the shipped template turns the way the cage session does', env: {}, file: readFileSync(TEMPLATE, 'utf8'), rotation: 'right' },
];

for (const { name, env, file, rotation } of settingCases) {
  test(`setting: ${name}`, async () => {
    const dir = station({ devices: DEVICES.none });
    const envFile = join(dir, 'device-console.env');
    if (file !== null) writeFileSync(envFile, file);
    const result = await run(dir, { env: { NIMBRA_DEVICE_CONSOLE_ENV_FILE: envFile, ...env } }).done;
    assert.equal(result.status, 0, result.stderr());
    assert.deepEqual(actions(dir), [`xrandr --output HDMI-1 --rotate ${rotation}`]);
  });
}

const badValues = ['sideways', 'RIGHT', 'right; reboot', '$(touch /tmp/pwned)', '`id`', '90', 'r'.repeat(10_000)];
for (const value of badValues) {
  test(`setting: the bad value ${JSON.stringify(value.slice(0, 20))} changes nothing and says why`, async () => {
    for (const where of ['environment', 'file']) {
      const dir = station();
      const envFile = join(dir, 'device-console.env');
      writeFileSync(envFile, `NIMBRA_DEVICE_CONSOLE_ROTATION=${value}\n`);
      const env = where === 'environment' ? { NIMBRA_DEVICE_CONSOLE_ROTATION: value } : { NIMBRA_DEVICE_CONSOLE_ENV_FILE: envFile };
      const result = await run(dir, { env }).done;
      assert.equal(result.status, 2, `${where}: ${result.stderr()}`);
      assert.deepEqual(actions(dir), [], where);
      assert.match(result.stderr(), /must be normal, right, inverted or left/, where);
      assert.ok(result.stderr().length < 300, `${where}: the message stays short`);
      assert.ok(!existsSync('/tmp/pwned'));
    }
  });
}

// Polls for a condition, up to a generous bound.
async function until(condition, limitMs = 20_000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return condition();
}

test('watch: a touchscreen plugged in later is mapped, and a monitor plugged in again turned again', async () => {
  const dir = station({ devices: DEVICES.none });
  const { child, done } = run(dir, { args: ['--watch'], env: { NIMBRA_DEVICE_CONSOLE_ROTATION: 'right', NIMBRA_ROTATE_INTERVAL: '0.1' } });
  try {
    assert.equal((await done).status, 0, 'the first turn ends the foreground part');
    assert.deepEqual(actions(dir), ['xrandr --output HDMI-1 --rotate right']);
    writeFileSync(join(dir, 'devices.txt'), `${DEVICES.mouseAndTouch.join('\n')}\n`);
    assert.ok(await until(() => actions(dir).includes('xinput map-to-output 11 HDMI-1')), readFileSync(join(dir, 'calls.log'), 'utf8'));
    const turns = actions(dir).filter((call) => call.startsWith('xrandr')).length;
    writeFileSync(join(dir, 'outputs.txt'), `${OUTPUTS.noPrimary.join('\n')}\n`);
    assert.ok(await until(() => actions(dir).includes('xrandr --output HDMI-A-1 --rotate right')), readFileSync(join(dir, 'calls.log'), 'utf8').slice(-600));
    assert.ok(actions(dir).filter((call) => call.startsWith('xrandr')).length > turns);
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
});

test('watch: nothing changes, nothing is done again', async () => {
  const dir = station();
  const { child, done } = run(dir, { args: ['--watch'], env: { NIMBRA_DEVICE_CONSOLE_ROTATION: 'left', NIMBRA_ROTATE_INTERVAL: '0.1' } });
  try {
    await done;
    // Enough looks for a change to have been seen: every look asks xinput for the ids.
    assert.ok(await until(() => readFileSync(join(dir, 'calls.log'), 'utf8').split('xinput list --id-only').length > 10));
    assert.deepEqual(actions(dir), ['xrandr --output HDMI-1 --rotate left', 'xinput map-to-output 11 HDMI-1']);
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
});

// The same script against a real X server and the real tools, for their real listings: Xvfb's
// one output is found and turned "normal" (neither Xvfb nor Xorg's dummy driver can turn an
// output further), and its input devices, none of them touch, are left alone.
async function withXvfb(body) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      server.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.trim());
      });
      server.on('exit', () => reject(new Error('Xvfb ended before it announced a display')));
    });
    return await body(`:${number}`);
  } finally {
    server.kill();
  }
}

test('real tools: Xvfb\'s output is found and turned, and no input device is taken for touch', async () => {
  await withXvfb(async (display) => {
    // Shims that log and hand over to the real tools.
    const dir = mkdtempSync(join(tmpdir(), 'x11-rotate-real-'));
    for (const name of ['xrandr', 'xinput']) tool(dir, name, `exec /usr/bin/${name} "$@"`);
    const child = spawn('/bin/sh', [SCRIPT], {
      env: { PATH: `${dir}:${process.env.PATH}`, DISPLAY: display, NIMBRA_DEVICE_CONSOLE_ROTATION: 'normal', NIMBRA_DEVICE_CONSOLE_ENV_FILE: '/dev/null' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const status = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(status, 0, stderr);
    assert.equal(stderr, '');
    assert.deepEqual(actions(dir), ['xrandr --output screen --rotate normal']);
    assert.ok(readFileSync(join(dir, 'calls.log'), 'utf8').includes('xinput list --long'), 'the devices were listed');
  });
});

// A session started again (LightDM's restart) leaves the old session's watcher running and
// starts a new X server on the same display with the same cookie: the old watcher must end
// with its own server, or it would turn the new one back to the turn it read at its start.
// Against real Xvfb servers: the old one ended, a new one on the same display number at once.
const groupAlive = (pid) => {
  try {
    process.kill(-pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function xvfbOn(number) {
  const server = spawn('Xvfb', [`:${number}`, '-screen', '0', '800x600x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  assert.ok(await until(() => existsSync(`/tmp/.X11-unix/X${number}`), 20_000), `Xvfb :${number} did not start`);
  return server;
}

test('watch: the watcher ends with its X server, also when a new server took the display at once', async () => {
  let number;
  await withXvfb(async (display) => {
    number = display.slice(1);
  });
  // withXvfb's server is gone and its number free again: the display is ours to reuse.
  const dir = mkdtempSync(join(tmpdir(), 'x11-rotate-restart-'));
  for (const name of ['xrandr', 'xinput']) tool(dir, name, `exec /usr/bin/${name} "$@"`);
  const env = { PATH: `${dir}:${process.env.PATH}`, DISPLAY: `:${number}`, NIMBRA_DEVICE_CONSOLE_ROTATION: 'normal', NIMBRA_DEVICE_CONSOLE_ENV_FILE: '/dev/null', NIMBRA_ROTATE_INTERVAL: '2' };
  for (const restart of [false, true]) {
    const first = await xvfbOn(number);
    const watcher = spawn('/bin/sh', [SCRIPT, '--watch'], { env, stdio: 'ignore', detached: true });
    let second;
    try {
      assert.equal(await new Promise((resolve) => watcher.on('exit', resolve)), 0);
      assert.ok(groupAlive(watcher.pid), 'the watch runs on in the background');
      await new Promise((resolve) => {
        first.on('exit', resolve);
        first.kill();
      });
      if (restart) second = await xvfbOn(number);
      assert.ok(await until(() => !groupAlive(watcher.pid), 20_000), `the watcher outlived its X server${restart ? ' (a new one on the same display)' : ''}`);
    } finally {
      if (groupAlive(watcher.pid)) process.kill(-watcher.pid, 'SIGKILL');
      second?.kill();
    }
  }
});
