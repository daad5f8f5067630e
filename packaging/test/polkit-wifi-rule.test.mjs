// The polkit rule the package ships for the Wi-Fi screen, run as polkit runs it (one function
// handed to polkit.addRule): the kiosk user at the station's own screen may add, activate and
// scan, and no one else and nothing else is decided by it.
//
// What this cannot test: how polkit itself fills in subject.local and subject.active (from
// logind; a process of the kiosk user outside any session, one started by `systemd-run --user`
// from an ssh login, is judged by the user's graphical session and counts as local and active).
// The rule decides by user and action only as far as polkit's subject is right, and cannot
// tell the console's process from another of the kiosk user's. What it can test: that the
// actions granted are exactly those the console's NetworkManager calls need.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const RULE = readFileSync(fileURLToPath(new URL('../polkit/50-nimbra-device-console-wifi.rules', import.meta.url)), 'utf8');
const Result = { YES: 'yes', NO: 'no', NOT_HANDLED: null };

function decide(actionId, subject) {
  const rules = [];
  const polkit = { Result, addRule: (rule) => rules.push(rule) };
  new Function('polkit', RULE)(polkit);
  assert.equal(rules.length, 1);
  return rules[0]({ id: actionId }, subject);
}

const KIOSK = { user: 'kiosk', local: true, active: true };
const ALLOWED = [
  'org.freedesktop.NetworkManager.settings.modify.system',
  'org.freedesktop.NetworkManager.network-control',
  'org.freedesktop.NetworkManager.enable-disable-wifi',
  'org.freedesktop.NetworkManager.wifi.scan',
];

test('the kiosk user at the station may do what joining needs', () => {
  for (const action of ALLOWED) assert.equal(decide(action, KIOSK), Result.YES, action);
});

test('anyone else, elsewhere, or anything else is left to polkit defaults', () => {
  const cases = [
    ['another user', ALLOWED[0], { ...KIOSK, user: 'guest' }],
    ['the kiosk user over ssh', ALLOWED[0], { ...KIOSK, local: false }],
    ['the kiosk user in an inactive session', ALLOWED[1], { ...KIOSK, active: false }],
    ['hostname change', 'org.freedesktop.NetworkManager.settings.modify.hostname', KIOSK],
    ['sleep', 'org.freedesktop.NetworkManager.sleep-wake', KIOSK],
    ['hotspot', 'org.freedesktop.NetworkManager.wifi.share.open', KIOSK],
    ['systemd', 'org.freedesktop.systemd1.manage-units', KIOSK],
  ];
  for (const [name, action, subject] of cases) assert.equal(decide(action, subject), Result.NOT_HANDLED, name);
});

// Every action NetworkManager (1.42, Debian 12) asks polkit about.
const NETWORK_MANAGER_ACTIONS = [
  'checkpoint-rollback', 'enable-disable-connectivity-check', 'enable-disable-network',
  'enable-disable-statistics', 'enable-disable-wifi', 'enable-disable-wimax', 'enable-disable-wwan',
  'network-control', 'reload', 'settings.modify.global-dns', 'settings.modify.hostname',
  'settings.modify.own', 'settings.modify.system', 'sleep-wake', 'wifi.scan', 'wifi.share.open',
  'wifi.share.protected',
].map((name) => `org.freedesktop.NetworkManager.${name}`);

// The action NetworkManager checks for each method the console calls (none: no check).
const ACTION_OF_CALL = {
  GetManagedObjects: null, GetSettings: null, Get: null,
  GetSecrets: 'org.freedesktop.NetworkManager.settings.modify.system',
  Update2: 'org.freedesktop.NetworkManager.settings.modify.system',
  Save: 'org.freedesktop.NetworkManager.settings.modify.system',
  Delete: 'org.freedesktop.NetworkManager.settings.modify.system',
  AddAndActivateConnection: 'org.freedesktop.NetworkManager.settings.modify.system',
  ActivateConnection: 'org.freedesktop.NetworkManager.network-control',
  CheckConnectivity: 'org.freedesktop.NetworkManager.network-control',
  RequestScan: 'org.freedesktop.NetworkManager.wifi.scan',
  Set: 'org.freedesktop.NetworkManager.enable-disable-wifi',  // WirelessEnabled only
};

test('exactly the actions of the calls the console makes, of all of NetworkManager\'s', () => {
  const source = readFileSync(
    fileURLToPath(new URL('../../src/network_manager/network_manager_wifi.cpp', import.meta.url)), 'utf8');
  // Every method the adapter calls: call(bus, path, interface, "Method", ...).
  const called = new Set([...source.matchAll(/\bcall\([^;]*?k(?:Manager|Settings|Connection|Wireless|Properties|ObjectManager|Device|Active|AccessPoint)(?:Path)?,\s*"([A-Za-z0-9]+)"/gs)]
    .map((match) => match[1]));
  assert.ok(called.size >= 8, [...called].join(' '));
  const needed = new Set();
  for (const method of called) {
    assert.ok(method in ACTION_OF_CALL, `${method}: which polkit action does it need?`);
    if (ACTION_OF_CALL[method]) needed.add(ACTION_OF_CALL[method]);
  }
  const granted = NETWORK_MANAGER_ACTIONS.filter((action) => decide(action, KIOSK) === Result.YES);
  assert.deepEqual(granted.sort(), [...needed].sort());
});
