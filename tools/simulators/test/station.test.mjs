import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SIMULATORS, request, stopProcess, logLines } from '../testing/simulator-process.mjs';

// Starts the launcher and resolves with its summary line, or with its exit when it fails.
function launch(args) {
  const child = spawn(process.execPath, [join(SIMULATORS, 'station.mjs'), '--json', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (t) => (stderr += t));
  return new Promise((resolve) => {
    child.stdout.setEncoding('utf8').on('data', (text) => {
      stdout += text;
      if (stdout.includes('\n')) resolve({ child, summary: JSON.parse(stdout.split('\n')[0]), stderr: () => stderr });
    });
    child.on('exit', (code) => resolve({ child, code, stderr: () => stderr }));
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Processes whose command line mentions `text`: finds simulators left behind by a launcher.
function processesMentioning(text) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text);
      } catch {
        return false;
      }
    });
}

test('starts both simulators, reports them, and takes them down on SIGTERM', async () => {
  const logs = mkdtempSync(join(tmpdir(), 'station-'));
  const station = await launch(['--scenario', 'camera-fail', '--device-port', '0', '--web-port', '0', '--log-dir', logs]);
  assert.ok(station.summary, `station started: ${station.stderr()}`);
  const { deviceService, webApp, env } = station.summary;
  try {
    assert.equal(deviceService.scenario, 'camera-fail');
    assert.ok(alive(deviceService.pid) && alive(webApp.pid));
    assert.deepEqual(env, { NIMBRA_WEB_APP_URL: webApp.url, NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP: 'true' });
    assert.match(webApp.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);

    const diagnostics = await request(`${deviceService.url}/v1/diagnostics`, { method: 'POST', headers: { origin: 'nimbra://localhost' } });
    assert.equal(JSON.parse(diagnostics.body).checks.camera.status, 'fail');
    assert.equal((await request(webApp.url)).status, 200);
    assert.deepEqual(logLines(readFileSync(join(logs, 'device-service.log'), 'utf8')).map((l) => l.path), ['/v1/diagnostics']);
    assert.deepEqual(logLines(readFileSync(join(logs, 'web-app.log'), 'utf8')).map((l) => l.path), ['/']);
  } finally {
    await stopProcess(station.child);
  }
  assert.equal(station.child.exitCode, 0);
  assert.ok(!alive(deviceService.pid), 'device service stopped');
  assert.ok(!alive(webApp.pid), 'web app stopped');
});

test('scenario down starts no device service', async () => {
  const station = await launch(['--scenario', 'down', '--device-port', '0', '--web-port', '0']);
  assert.ok(station.summary, `station started: ${station.stderr()}`);
  try {
    assert.equal(station.summary.deviceService.pid, null);
    assert.equal(station.summary.deviceService.scenario, 'down');
    assert.equal((await request(station.summary.webApp.url)).status, 200);
  } finally {
    await stopProcess(station.child);
  }
});

test('options reach the simulators: web status, location and device delay', async () => {
  const station = await launch([
    '--scenario', 'slow', '--delay', '50', '--device-port', '0', '--web-port', '0',
    '--web-status', '302', '--web-location', 'https://sso.example/',
  ]);
  assert.ok(station.summary, `station started: ${station.stderr()}`);
  try {
    const web = await request(station.summary.webApp.url);
    assert.deepEqual({ status: web.status, location: web.headers.location }, { status: 302, location: 'https://sso.example/' });
    const device = await request(`${station.summary.deviceService.url}/v1/diagnostics`, { method: 'POST' });
    assert.equal(device.status, 200);
  } finally {
    await stopProcess(station.child);
  }
});

test('a simulator that cannot start fails the station and leaves nothing running', async () => {
  const blocker = createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => blocker.once('listening', resolve));
  const marker = mkdtempSync(join(tmpdir(), 'station-fail-'));
  try {
    const station = await launch(['--device-port', '0', '--web-port', String(blocker.address().port), '--log-dir', marker]);
    assert.equal(station.code, 1);
    assert.match(station.stderr(), /web-app\.mjs ended before listening .*EADDRINUSE/);
    assert.deepEqual(processesMentioning(marker), [], 'no simulator left behind');
  } finally {
    blocker.close();
  }
});

test('a bad port is refused before anything starts', async () => {
  const station = await launch(['--web-port', 'http']);
  assert.equal(station.code, 2);
  assert.match(station.stderr(), /--web-port must be a whole number/);
});
