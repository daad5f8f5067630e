// What keeps an unattended station on its console: the unit starts it again whatever it exits
// with (within a start limit that can actually trip), every exit status the program has is
// documented where a technician looks, and the openbox configuration of the kiosk session
// leaves no key or mouse binding that could close, move or hide the window or open a menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const read = (path) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), 'utf8');
const UNIT = read('../systemd/nimbra-device-console.service');
const RC = read('../x11/openbox-rc.xml');
const CAGE = read('../wayland/nimbra-device-console-cage.service');

// The unit as systemd reads it: sections of Key=value lines, comments apart.
function unitSections(text) {
  const sections = {};
  let current;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || line.startsWith(';')) continue;
    const header = /^\[(.+)\]$/.exec(line);
    if (header) {
      current = sections[header[1]] ??= {};
      continue;
    }
    const at = line.indexOf('=');
    (current[line.slice(0, at).trim()] ??= []).push(line.slice(at + 1).trim());
  }
  return sections;
}

function seconds(value) {
  const match = /^(\d+)\s*(s|sec|min)?$/.exec(value);
  assert.ok(match, `not a time span: ${value}`);
  return Number(match[1]) * (match[2] === 'min' ? 60 : 1);
}

test('the unit restarts the console whatever its exit status, within a start limit', () => {
  const { Unit: unit, Service: service } = unitSections(UNIT);
  assert.deepEqual(service.Restart, ['always']);
  for (const key of ['RestartPreventExitStatus', 'SuccessExitStatus']) {
    assert.equal(service[key], undefined, `${key} would keep a status from being restarted`);
  }
  // Start limits belong in [Unit]; systemd ignores them in [Service] with only a warning.
  assert.equal(service.StartLimitBurst, undefined);
  assert.equal(service.StartLimitIntervalSec, undefined);
  const pause = seconds(service.RestartSec[0]);
  const burst = Number(unit.StartLimitBurst[0]);
  const interval = seconds(unit.StartLimitIntervalSec[0]);
  assert.ok(pause >= 1, 'a pause between starts');
  assert.ok(burst >= 3, 'a single bad start does not end the station');
  assert.ok(burst * pause < interval, 'a console that ends at once must reach the limit');
});

// The start limit only slows a failing station down: for the user unit and for the cage unit,
// failing (which a unit with Restart= does only at its limit) starts a retry unit that waits a
// minute, resets the limit and starts the same unit again; stopping the unit ends the retry.
// The retry units run for real under a user manager in restart-after-start-limit.test.mjs.
for (const [name, text, retryPath, manager] of [
  ['nimbra-device-console.service', UNIT, '../systemd/nimbra-device-console-retry.service', ['--user']],
  ['nimbra-device-console-cage.service', CAGE, '../wayland/nimbra-device-console-cage-retry.service', []],
]) {
  test(`${name} is started again a minute after its start limit, for ever`, () => {
    const { Unit: unit } = unitSections(text);
    const retryName = retryPath.split('/').pop();
    assert.deepEqual(unit.OnFailure, [retryName]);
    assert.deepEqual(unit.PropagatesStopTo, [retryName]);
    const { Unit: retryUnit, Service: retry, Install: install } = unitSections(read(retryPath));
    assert.equal(install, undefined, 'the retry is started by the failure only, never enabled');
    assert.equal(retryUnit.OnFailure, undefined);
    assert.deepEqual(retry.Type, ['oneshot']);
    const commands = retry.ExecStart.filter((line) => !line.startsWith('/usr/bin/printf'));
    assert.deepEqual(commands, [
      '/usr/bin/sleep 60',
      ['/usr/bin/systemctl', ...manager, 'reset-failed', name].join(' '),
      ['/usr/bin/systemctl', ...manager, 'start --no-block', name].join(' '),
    ]);
    assert.deepEqual(retry.TimeoutStartSec, ['infinity'], 'the default start timeout would end the pause as a failure');
  });
}

test('while cage is away, tty1 tells a technician what happens', () => {
  const { Service: retry } = unitSections(read('../wayland/nimbra-device-console-cage-retry.service'));
  assert.deepEqual(retry.TTYPath, ['/dev/tty1']);
  assert.deepEqual(retry.StandardOutput, ['tty']);
  const note = retry.ExecStart.find((line) => line.startsWith('/usr/bin/printf'));
  assert.match(note ?? '', /Nimbra Device Console is not running/);
  assert.match(note ?? '', /journalctl -u nimbra-device-console-cage\.service/);
  assert.ok(!note.includes('%'), 'systemd would expand a % in the text');
});

test('a stop reaches the console alone and leaves it the time it takes to write', () => {
  const { Service: service } = unitSections(UNIT);
  // With the default (control-group) WebKit's processes would get SIGTERM too and die with
  // what they had not yet written.
  assert.deepEqual(service.KillMode, ['mixed']);
  const wait = Number(/kStopWaitLimit = std::chrono::seconds\((\d+)\);/.exec(read('../../src/shell/gtk/gtk_app.cpp'))[1]);
  assert.ok(seconds(service.TimeoutStopSec[0]) > wait + 5, 'the console ends on its own before the unit kills it');
});

// Every status the program can end with, from where its code defines it.
const SOURCES = {
  '../../src/lib/startup.h': /kStartupFailureStatus = (\d+);/,
  '../../src/window_guard/window_guard.h': /GUARD_EXIT_STATUS = (\d+);/,
  '../../src/page_recovery/page_recovery.h': /RECOVERY_EXIT_STATUS = (\d+);/,
};
const STATUSES = ['0', ...Object.entries(SOURCES).map(([path, pattern]) => pattern.exec(read(path))[1])];

test('every exit status of the program is explained in the unit, the README and deploy.md', () => {
  assert.equal(new Set(STATUSES).size, STATUSES.length, `statuses collide: ${STATUSES}`);
  const comment = UNIT.split('\n').filter((line) => line.startsWith('#')).join(' ');
  const readme = read('../../README.md');
  const table = read('../../docs/deploy.md')
    .split('\n')
    .filter((line) => /^\| \d+ \|/.test(line))
    .map((line) => line.split('|')[1].trim());
  for (const status of STATUSES) {
    assert.match(comment, new RegExp(`\\b${status} `), `unit comment lacks ${status}`);
    assert.match(readme, new RegExp(`\\b${status} [a-z]`), `README lacks ${status}`);
    assert.ok(table.includes(status), `deploy.md's exit status table lacks ${status}`);
  }
});

// A small XML reader: enough to find an unbalanced tag, which would make openbox fall back to
// the system's configuration with all its bindings.
function elements(xml) {
  const found = [];
  const open = [];
  const body = xml.replace(/<!--[\s\S]*?-->/g, '').replace(/<\?[\s\S]*?\?>/g, '');
  for (const [, closing, name, attributes, empty] of body.matchAll(/<(\/?)([\w:.-]+)([^>]*?)(\/?)>/g)) {
    if (closing) {
      assert.equal(open.pop()?.name, name, `</${name}> closes nothing open`);
      continue;
    }
    const element = { name, attributes: Object.fromEntries([...attributes.matchAll(/([\w:-]+)="([^"]*)"/g)].map((m) => m.slice(1))), path: [...open.map((e) => e.name), name].join('/') };
    found.push(element);
    if (!empty) open.push(element);
  }
  assert.deepEqual(open.map((e) => e.name), [], 'elements left open');
  return found;
}

test('the kiosk session binds no key, and no mouse button to anything but focus', () => {
  const all = elements(RC);
  assert.equal(all[0].path, 'openbox_config');
  assert.equal(all[0].attributes.xmlns, 'http://openbox.org/3.4/rc');
  assert.deepEqual(all.filter((e) => e.name === 'keybind'), []);
  const actions = all.filter((e) => e.name === 'action').map((e) => `${e.path} ${e.attributes.name}`);
  assert.deepEqual(actions, ['openbox_config/mouse/context/mousebind/action Focus']);
  // One desktop: nothing to switch to.
  assert.match(RC, /<number>1<\/number>/);
});
