// The metrics timer and its service as shipped (system units, checked by systemd-analyze
// verify), then run for real by a private systemd user manager (as in
// restart-after-start-limit.test.mjs) with the built control tool: node_exporter's folder and
// the timer's 30 s are moved into the test's own folder and 1 s, everything else is the unit as
// shipped, its sandbox included. The console is a stand-in on a private bus that answers a
// status; the example alert rules pass promtool. The tool comes from the build folder
// (NIMBRA_BUILD_DIR, default build/), as scripts/test.sh builds it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
const read = (path) => readFileSync(here(path), 'utf8');
const root = here('../..');
const build = process.env.NIMBRA_BUILD_DIR ?? join(root, 'build');
const ctl = join(build, 'src/ctl/nimbra-device-console-ctl');
const SERVICE = 'nimbra-device-console-metrics.service';
const TIMER = 'nimbra-device-console-metrics.timer';
const FOLDER = '/var/lib/prometheus/node-exporter';

// Not under /tmp or a home: the unit's own PrivateTmp= and ProtectHome= would hide it.
const dir = mkdtempSync(join(build, 'metrics-timer-'));
const runtime = join(dir, 'run');
const textfile = join(dir, 'node-exporter');
const prom = join(textfile, 'nimbra-device-console.prom');
const env = { ...process.env, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: join(dir, 'config'), HOME: dir };
let manager;
let bus;
let standIn;

function swap(text, from, to) {
  assert.ok(text.includes(from), `the unit no longer has ${from}`);
  return text.split(from).join(to);
}

function systemctl(...args) {
  return spawnSync('systemctl', ['--user', ...args], { env, encoding: 'utf8', timeout: 30_000 });
}

async function until(condition, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return condition();
}

const promContent = () => (existsSync(prom) ? readFileSync(prom, 'utf8') : '');
const promtool = (args, input) => spawnSync('promtool', args, { encoding: 'utf8', input, cwd: here('../prometheus'), timeout: 60_000 });

before(async () => {
  assert.ok(existsSync(ctl), `no control tool at ${ctl}: build first`);
  mkdirSync(runtime, { mode: 0o700 });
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
  systemctl('stop', TIMER, SERVICE);
  manager?.kill('SIGTERM');
  standIn?.kill('SIGTERM');
  bus?.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

test('the shipped units pass systemd-analyze verify', () => {
  const units = join(dir, 'verify');
  mkdirSync(units, { recursive: true });
  writeFileSync(join(units, SERVICE), swap(read(`../systemd/${SERVICE}`), 'ExecStart=/usr/bin/nimbra-device-console-ctl', `ExecStart=${ctl}`));
  writeFileSync(join(units, TIMER), read(`../systemd/${TIMER}`));
  for (const unit of [SERVICE, TIMER]) {
    const verified = spawnSync('systemd-analyze', ['verify', join(units, unit)], { encoding: 'utf8' });
    // It reports bad values on its output but still exits 0.
    assert.equal(`${verified.stdout}${verified.stderr}`, '', unit);
    assert.equal(verified.status, 0, unit);
  }
});

test('the example alert rules pass promtool check rules and their unit tests', () => {
  const checked = promtool(['check', 'rules', 'nimbra-device-console.rules.yml']);
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
  const tested = promtool(['test', 'rules', 'nimbra-device-console.rules.test.yml']);
  assert.equal(tested.status, 0, tested.stdout + tested.stderr);
});

test('every second (30 s as shipped) the file is replaced whole, readable, and parses, console or none', async () => {
  mkdirSync(textfile, { recursive: true });
  const units = join(env.XDG_CONFIG_HOME, 'systemd', 'user');
  mkdirSync(units, { recursive: true });
  let service = swap(read(`../systemd/${SERVICE}`), FOLDER, textfile);
  service = swap(service, 'ExecStart=/usr/bin/nimbra-device-console-ctl', `ExecStart=${ctl}`);
  writeFileSync(join(units, SERVICE), service);
  let timer = swap(read(`../systemd/${TIMER}`), 'OnBootSec=30s', 'OnActiveSec=0');
  timer = swap(timer, 'OnUnitActiveSec=30s', 'OnUnitActiveSec=1s');
  writeFileSync(join(units, TIMER), swap(timer, 'AccuracySec=1s', 'AccuracySec=100ms'));

  // A private system bus with nobody on the console's name yet.
  writeFileSync(
    join(dir, 'bus.conf'),
    `<busconfig><type>system</type><listen>unix:path=${join(dir, 'bus')}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="false"/>' +
      '<allow receive_sender="*"/></policy></busconfig>',
  );
  bus = spawn('dbus-daemon', ['--nofork', '--nopidfile', `--config-file=${join(dir, 'bus.conf')}`], { stdio: 'ignore' });
  assert.ok(await until(() => existsSync(join(dir, 'bus')), 30_000), 'no private bus');
  const address = `unix:path=${join(dir, 'bus')}`;
  assert.equal(systemctl('set-environment', `DBUS_SYSTEM_BUS_ADDRESS=${address}`).status, 0);
  // The tool believes only the kiosk user's process on the console's name, the user the
  // package's bus policy names: here the test's own user, which runs the stand-in.
  const policy = join(dir, 'policy.conf');
  writeFileSync(
    policy,
    swap(read('../dbus/com.local.NimbraDeviceConsole.conf'), '<policy user="kiosk">', `<policy user="${userInfo().username}">`),
  );
  assert.equal(systemctl('set-environment', `NIMBRA_DEVICE_CONSOLE_BUS_POLICY=${policy}`).status, 0);
  assert.equal(systemctl('daemon-reload').status, 0);
  assert.equal(systemctl('start', TIMER).status, 0);

  // No console: up 0, and the run succeeds.
  const units_state = () => systemctl('status', '--no-pager', '-n', '20', TIMER, SERVICE).stdout;
  assert.ok(await until(() => promContent().includes('\nnimbra_device_console_up 0\n')), `no file: ${promContent()}\n${units_state()}`);
  assert.equal(statSync(prom).mode & 0o777, 0o644);
  const down = promtool(['check', 'metrics'], promContent());
  assert.equal(down.status, 0, down.stdout + down.stderr);
  assert.ok(await until(() => systemctl('show', '--value', '-p', 'Result', SERVICE).stdout.trim() === 'success'));

  // A console (a stand-in that answers a status as the console does) comes up.
  const status = JSON.parse(read('./fixtures/console-status.json'));
  writeFileSync(join(dir, 'status.json'), JSON.stringify(status));
  standIn = spawn('/usr/bin/python3', [here('./fixtures/console-stand-in.py'), address, join(dir, 'status.json')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let standInProblem = '';
  standIn.stderr.on('data', (chunk) => (standInProblem += chunk));
  assert.ok(await until(() => promContent().includes('\nnimbra_device_console_up 1\n')), `${promContent()}\n${standInProblem}`);
  const up = promtool(['check', 'metrics'], promContent());
  assert.equal(up.status, 0, up.stdout + up.stderr + promContent());
  assert.ok(promContent().includes('nimbra_device_console_screen{screen="web-app"} 1\n'), promContent());

  // Each run renames a new file over the old one (a new inode), and leaves nothing beside it.
  const inodes = new Set();
  assert.ok(await until(() => {
    if (existsSync(prom)) inodes.add(statSync(prom).ino);
    return inodes.size >= 3;
  }, 30_000), `inodes seen: ${inodes.size}`);
  systemctl('stop', TIMER);
  assert.ok(await until(() => systemctl('show', '--value', '-p', 'ActiveState', SERVICE).stdout.trim() !== 'activating'));
  assert.deepEqual(readdirSync(textfile), ['nimbra-device-console.prom']);

  // Without node_exporter's folder a run is skipped by its condition, not failed.
  rmSync(textfile, { recursive: true, force: true });
  assert.equal(systemctl('start', SERVICE).status, 0);
  assert.equal(systemctl('show', '--value', '-p', 'ConditionResult', SERVICE).stdout.trim(), 'no');
  assert.notEqual(systemctl('is-failed', '--quiet', SERVICE).status, 0);
  assert.equal(existsSync(textfile), false);
});
