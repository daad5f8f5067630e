// The packaged user unit and its retry unit under a real systemd user manager (systemd 252 on
// Debian 12): a private `systemd --user` in a mount namespace of its own, where /run says that
// the machine was booted with systemd. The console is a stand-in that ends at once, as one
// does whose display is not up yet; its quick restarts and the minute's pause are shortened so
// that the rounds show within seconds, and it is started as a simple service, not a notifying
// one; everything else is the unit as shipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const read = (path) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), 'utf8');
const UNIT = 'nimbra-device-console.service';
const RETRY = 'nimbra-device-console-retry.service';
const PAUSE_S = 2;

const dir = mkdtempSync(join(tmpdir(), 'user-manager-'));
const runtime = join(dir, 'run');
const env = { ...process.env, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: join(dir, 'config'), HOME: dir };
let manager;

// Replaces `from` (which must be there: the test follows the shipped file) with `to`.
function swap(text, from, to) {
  assert.ok(text.includes(from), `the unit no longer has ${from}`);
  return text.replace(from, to);
}

function systemctl(...args) {
  return spawnSync('systemctl', ['--user', ...args], { env, encoding: 'utf8', timeout: 30_000 });
}

function runs() {
  const log = join(dir, 'runs.log');
  return existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map(Number) : [];
}

async function until(condition, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return condition();
}

function installUnits(consoleEnd) {
  const units = join(env.XDG_CONFIG_HOME, 'systemd', 'user');
  mkdirSync(units, { recursive: true });
  const stand_in = join(dir, 'console');
  writeFileSync(stand_in, `#!/bin/sh\ndate +%s.%N >> "${dir}/runs.log"\n${consoleEnd}\n`);
  chmodSync(stand_in, 0o755);
  let unit = swap(read(`../systemd/${UNIT}`), 'ExecStart=/usr/bin/nimbra-device-console', `ExecStart=${stand_in}`);
  // The stand-in does not speak the notify protocol (the console's readiness and watchdog have
  // a test of their own, tests/e2e/console_watchdog_test.cpp).
  unit = swap(unit, 'Type=notify', 'Type=simple');
  unit = swap(unit, 'WatchdogSec=30', 'WatchdogSec=0');
  unit = swap(unit, 'RestartSec=2', 'RestartSec=100ms');
  writeFileSync(join(units, UNIT), unit);
  writeFileSync(join(units, RETRY), swap(read(`../systemd/${RETRY}`), 'sleep 60', `sleep ${PAUSE_S}`));
  rmSync(join(dir, 'runs.log'), { force: true });
  assert.equal(systemctl('daemon-reload').status, 0);
  // Each case starts with the start limit's count at zero.
  systemctl('reset-failed', UNIT, RETRY);
}

const state = (unit) => systemctl('show', '--value', '-p', 'ActiveState', unit).stdout.trim();

before(async () => {
  mkdirSync(runtime, { mode: 0o700 });
  // A user manager refuses to run unless /run/systemd/system exists; it does only in here.
  const namespace = process.getuid() === 0 ? ['--mount'] : ['--mount', '--map-root-user'];
  manager = spawn(
    'unshare',
    [...namespace, 'sh', '-c', 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec /usr/lib/systemd/systemd --user'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let problem = '';
  manager.stderr.on('data', (chunk) => (problem += chunk));
  assert.ok(await until(() => systemctl('show-environment').status === 0, 30_000), `no user manager: ${problem}`);
});

after(() => {
  manager?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

test('after the start limit the console is started again after the pause, round after round', async () => {
  installUnits('exit 101');
  assert.equal(systemctl('start', UNIT).status, 0);
  assert.ok(await until(() => runs().length >= 25), `only ${runs().length} runs`);
  const gaps = runs().slice(1).map((at, index) => at - runs()[index]);
  // Ten quick starts a round: systemd's burst. The eleventh is the retry's, after the pause.
  const pauses = gaps.map((gap, index) => [index + 1, gap]).filter(([, gap]) => gap >= PAUSE_S);
  assert.deepEqual(pauses.map(([run]) => run).slice(0, 2), [10, 20], JSON.stringify(gaps));
  for (const [, gap] of pauses) assert.ok(gap < PAUSE_S + 10, `a pause of ${gap} s`);
  assert.equal(systemctl('stop', UNIT).status, 0);
});

test('a stop during the pause cancels the retry: the station stays down', async () => {
  installUnits('exit 70');
  assert.equal(systemctl('start', UNIT).status, 0);
  assert.ok(await until(() => systemctl('is-failed', '--quiet', UNIT).status === 0), 'the unit never failed');
  // A oneshot is "activating" while it runs: here, during its pause.
  assert.equal(state(RETRY), 'activating', 'no retry pending');
  assert.equal(systemctl('stop', UNIT).status, 0);
  const stopped = runs().length;
  await new Promise((resolve) => setTimeout(resolve, (PAUSE_S + 3) * 1000));
  assert.equal(runs().length, stopped);
  // Ended by the stop in its pause, the retry shows as failed; nothing is pending any more.
  assert.notEqual(state(RETRY), 'activating');
});

test('a console that stays up is left alone', async () => {
  installUnits('exec sleep 600');
  assert.equal(systemctl('start', UNIT).status, 0);
  assert.ok(await until(() => runs().length === 1));
  await new Promise((resolve) => setTimeout(resolve, (PAUSE_S + 1) * 1000));
  assert.equal(runs().length, 1);
  assert.equal(state(UNIT), 'active');
  assert.equal(state(RETRY), 'inactive');
  assert.equal(systemctl('stop', UNIT).status, 0);
});
