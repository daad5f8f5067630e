// The guide's by-hand path (docs/deploy.md, sections 2 to 5) is the station role's tasks in
// words (deploy/ansible/roles/nimbra_station): what one installs from Debian the other
// installs, and what one copies from the package or writes on the station the other does too.
// Read from both files, so that a step added to one and forgotten in the other fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const ROLE = join(ROOT, 'deploy/ansible/roles/nimbra_station');
const GUIDE = readFileSync(join(ROOT, 'docs/deploy.md'), 'utf8');

// The by-hand path only: from "Prepare the station" to "First start".
function byHandSteps(guide) {
  const from = guide.indexOf('\n## 2. ');
  const to = guide.indexOf('\n## 6. ');
  assert.ok(from > 0 && to > from, 'docs/deploy.md has its sections 2 and 6');
  const blocks = [];
  const fence = /^```sh\n([\s\S]*?)^```/gm;
  for (const match of guide.slice(from, to).matchAll(fence)) blocks.push(match[1]);
  // A command may go on over lines ending in a backslash; comments are not commands.
  return blocks.join('\n').replace(/\\\n\s*/g, ' ').split('\n').map((line) => line.replace(/\s#.*$/, '').trim());
}

function roleText() {
  return ['tasks', 'vars', 'defaults', 'templates', 'handlers']
    .flatMap((dir) => readdirSync(join(ROLE, dir)).map((name) => readFileSync(join(ROLE, dir, name), 'utf8')))
    .join('\n');
}

// vars/main.yml's lists: `nimbra_packages_<part>: [a, b]`.
function rolePackages() {
  const vars = readFileSync(join(ROLE, 'vars/main.yml'), 'utf8');
  const lists = [...vars.matchAll(/^nimbra_packages_\w+: \[(.*)\]$/gm)];
  assert.ok(lists.length >= 4, 'vars/main.yml names the role\'s packages');
  return new Set(lists.flatMap((list) => list[1].split(',').map((name) => name.trim())));
}

function guidePackages(lines) {
  const packages = new Set();
  for (const line of lines) {
    const install = line.match(/(?:^|\s)apt(?:-get)? install\s+(.*)$/);
    if (!install) continue;
    for (const word of install[1].split(/\s+/)) if (/^[a-z0-9][a-z0-9.+-]+$/.test(word)) packages.add(word);
  }
  return packages;
}

// By hand only, and why: each is a path the role does not take.
const GUIDE_ONLY_FILES = {
  '.profile': 'the kiosk login shell starting X on tty1, the path without a display manager',
};

const GUIDE_ONLY_PACKAGES = {
  xinit: 'the X11 session without a display manager (startx on tty1); the role uses LightDM',
};

test('the guide installs from Debian what the role installs, and nothing else', () => {
  const guide = guidePackages(byHandSteps(GUIDE));
  const role = rolePackages();
  const onlyGuide = [...guide].filter((name) => !role.has(name) && !(name in GUIDE_ONLY_PACKAGES));
  const onlyRole = [...role].filter((name) => !guide.has(name));
  assert.deepEqual(onlyGuide, [], 'installed by the guide, not by the role');
  assert.deepEqual(onlyRole, [], 'installed by the role, not by the guide');
});

test('what the guide copies from the package or writes on the station, the role writes too', () => {
  const role = roleText();
  const lines = byHandSteps(GUIDE);
  const written = [];
  for (const line of lines) {
    // cp/install SOURCE... DEST, and `tee [-a] FILE`: the file the station ends up with.
    const copy = line.match(/(?:^|\s)(?:cp|install)\s+(?:-[\w-]+\s+(?:\d+\s+)?)*(.*)$/);
    if (copy && !/\binstall\s+-d\b/.test(line)) {
      const paths = copy[1].split(/\s+/).filter((word) => word.startsWith('/') || word.startsWith('~'));
      const destination = paths.at(-1);
      if (paths.length >= 2 && destination.endsWith('/')) for (const source of paths.slice(0, -1)) written.push(source.split('/').at(-1));
      else if (paths.length >= 2) written.push(destination.split('/').at(-1));
    }
    const tee = line.match(/\btee\s+(?:-a\s+)?(\S+)/);
    if (tee) written.push(tee[1].split('/').at(-1));
  }
  assert.ok(written.length >= 5, `the guide's steps copy the session files (found ${written})`);
  const missing = written.filter((name) => !role.includes(name) && !(name in GUIDE_ONLY_FILES));
  assert.deepEqual(missing, [], 'the guide writes these files, the role does not');
});

test('what the role copies from the package, the guide copies too', () => {
  const role = roleText();
  const fromPackage = new Set([...role.matchAll(/examples\/([\w.-]+\.[\w]+)|\{\s*from:\s*([\w.-]+)/g)].map((m) => m[1] ?? m[2]));
  assert.ok(fromPackage.size >= 3);
  const guide = byHandSteps(GUIDE).join('\n');
  const missing = [...fromPackage].filter((name) => !guide.includes(`/usr/share/nimbra-device-console/examples/${name}`));
  assert.deepEqual(missing, [], 'the role installs these files of the package, the guide does not');
});
