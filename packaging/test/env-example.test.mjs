// The example env file is what operators copy to a station; a line the console would read
// differently from how it looks (an "export", a trailing comment, a bad boolean) must not ship.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const TEXT = readFileSync(fileURLToPath(new URL('../device-console.env.example', import.meta.url)), 'utf8');
const LINES = TEXT.split('\n').map((line) => line.replace(/\r$/, ''));
const FILE_KEYS = ['NIMBRA_WEB_APP_URL', 'NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP', 'NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED', 'NIMBRA_DEVICE_CONSOLE_ROTATION'];
const BOOLEAN_KEYS = FILE_KEYS.slice(1, 3);
const ROTATIONS = ['normal', 'right', 'inverted', 'left'];
const BOOLEANS = ['1', 'true', 'yes', 'on', '0', 'false', 'no', 'off'];

// The console's reading of one line: comment and blank lines skipped, first "=" splits, quotes
// stripped from both ends of the value.
function settings() {
  const found = [];
  for (const raw of LINES) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || !line.includes('=')) continue;
    const at = line.indexOf('=');
    found.push({ key: line.slice(0, at).trim(), value: line.slice(at + 1).trim().replace(/^['"]+|['"]+$/g, ''), raw });
  }
  return found;
}

test('sets exactly the file keys, once each, in plain KEY=value lines', () => {
  const found = settings();
  assert.deepEqual(found.map((s) => s.key), FILE_KEYS);
  for (const { raw } of found) {
    assert.doesNotMatch(raw, /^\s*export\s/, raw);
    assert.doesNotMatch(raw, /\s#/, `a "#" after the value would become part of it: ${raw}`);
  }
});

test('every value is one the console accepts', () => {
  const values = Object.fromEntries(settings().map((s) => [s.key, s.value]));
  const url = new URL(values.NIMBRA_WEB_APP_URL);
  assert.equal(url.protocol, 'https:');
  assert.equal(url.username + url.password, '');
  for (const key of BOOLEAN_KEYS) assert.ok(BOOLEANS.includes(values[key].toLowerCase()), `${key}=${values[key]}`);
  assert.ok(ROTATIONS.includes(values.NIMBRA_DEVICE_CONSOLE_ROTATION), `NIMBRA_DEVICE_CONSOLE_ROTATION=${values.NIMBRA_DEVICE_CONSOLE_ROTATION}`);
});

test('every setting is explained in a comment, the environment-only one included', () => {
  const comments = LINES.filter((line) => line.trim().startsWith('#')).join('\n');
  assert.match(comments, /NIMBRA_DEVICE_CONSOLE_ENV_FILE/);
  assert.match(comments, /\/etc\/nimbra-device\/device-console\.env/);
  for (const { raw } of settings()) {
    const above = LINES[LINES.indexOf(raw) - 1];
    assert.match(above, /^#/, `a comment right above ${raw}`);
  }
});

test('the optional rendering key is shown commented out, with a word the console accepts', () => {
  const example = LINES.find((line) => /^#NIMBRA_DEVICE_CONSOLE_RENDERING=/.test(line));
  assert.ok(example, 'a commented-out NIMBRA_DEVICE_CONSOLE_RENDERING line');
  assert.ok(['auto', 'compositing', 'cpu-compositing', 'no-compositing'].includes(example.split('=')[1]), example);
  const comments = LINES.filter((line) => line.trim().startsWith('#')).join('\n');
  for (const word of ['auto', 'compositing', 'cpu-compositing', 'no-compositing']) {
    assert.match(comments, new RegExp(`#\\s+${word}\\s`), `the word ${word} is explained`);
  }
});

// Copying the template must not give a station without that file a configuration error, and
// the line must show a value the console takes once it is uncommented.
test('the optional web app CA file is shown commented out, as an absolute path to a PEM file', () => {
  const example = LINES.find((line) => /^#\s*NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE=/.test(line));
  assert.ok(example, 'a commented-out NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE line');
  assert.ok(!settings().some((s) => s.key === 'NIMBRA_DEVICE_CONSOLE_WEB_APP_CA_FILE'), 'set in the template');
  const value = example.slice(example.indexOf('=') + 1);
  assert.match(value, /^\/[^\s"']+\.pem$/, example);
  const comments = LINES.filter((line) => line.trim().startsWith('#')).join('\n');
  for (const word of ['PEM', 'absolute', 'configuration error', 'expired']) assert.ok(comments.includes(word), word);
});
