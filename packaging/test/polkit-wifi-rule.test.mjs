// The polkit rule the package ships for the Wi-Fi screen, run as polkit runs it (one function
// handed to polkit.addRule): the kiosk user at the station's own screen may add, activate and
// scan, and no one else and nothing else is decided by it.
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
