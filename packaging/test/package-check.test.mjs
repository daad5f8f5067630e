// The package check on a build folder that is configured already, as scripts/build-package.sh
// leaves build-pkg/: it builds, packs and checks what is there and changes none of the folder's
// settings. A setting it wrote into the cache (the page taken prebuilt, say) would stay there for
// every later build-package.sh in that folder, which would then pack the page of that day. Run
// on the test command's own build (NIMBRA_BUILD_DIR, default build/), built before this suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const BUILD = process.env.NIMBRA_BUILD_DIR ?? join(ROOT, 'build');
const CACHE = join(BUILD, 'CMakeCache.txt');

test('a package check keeps the settings of a configured build folder', { timeout: 600_000 }, (t) => {
  if (!existsSync(CACHE) || !existsSync(join(BUILD, 'nimbra-device-console'))) {
    t.skip(`no built console in ${BUILD} (scripts/setup.sh builds it)`);
    return;
  }
  const before = readFileSync(CACHE, 'utf8');
  // As a technician runs it: nothing of the lane's or a developer's variables.
  const env = { ...process.env };
  for (const name of ['NIMBRA_PACKAGE_PREBUILT', 'NIMBRA_BUILD_PAGE', 'NIMBRA_PAGE_DIR', 'NIMBRA_DEB_ARCH']) delete env[name];
  const check = spawnSync(join(ROOT, 'packaging/check-package.sh'), [BUILD], { env, encoding: 'utf8' });
  assert.equal(check.status, 0, `${check.stdout}\n${check.stderr}`);
  assert.match(check.stdout, /^\d+ passed, 0 failed$/m);
  assert.equal(readFileSync(CACHE, 'utf8'), before, 'the check changed the build folder\'s CMake cache');
});
