#!/usr/bin/env bash
# lane.sh [--package-only]: the arm64 lane. Cross-builds the console and its C++ test suites
# for a 64-bit ARM station on this x86-64 Debian 12 machine, runs the suites under qemu-user on
# a private Xvfb screen, makes the arm64 .deb and checks it. Ends with the time each step took
# and "N passed, M failed, K skipped" (test cases plus package checks).
#
# Everything happens inside a build root, an amd64 Debian 12 made by mmdebstrap from this
# machine's Debian apt sources with arm64 added inside it, so the machine's own packages stay
# as they are; see enter.sh for the namespaces that keep mounts, network and the binfmt
# registration private. Needs root, mmdebstrap and Node >= 20.19 on the machine (the page is
# built here, with the same Node as every other build: Debian's nodejs 18 cannot run Vite).
#
#   --package-only   Release build of the console alone, then the package and its check: what
#                    a station gets (build-arm64-pkg/nimbra-device-console_<version>_arm64.deb).
#   --root-only      Only make (or find cached) the build root, so that the test command can
#                    have it made while other suites run.
#
# Cache: NIMBRA_ARM64_CACHE (default /var/cache/nimbra-arm64) keeps the build root as
# root-<key>, where the key is a hash of packages and root-setup.sh: changing either builds a
# new root, and a root older than NIMBRA_ARM64_ROOT_DAYS days (default 7) is rebuilt so that
# it has Debian's updates. Older roots are removed. ccache/ there keeps the compiler cache.
# The build tree is NIMBRA_ARM64_BUILD_DIR (default build-arm64/ or build-arm64-pkg/).
#
# Tests: NIMBRA_ARM64_TESTS is a ctest -R filter (default: every suite but the fuzz run, the
# Wayland and two-monitor window tests and the screen turn); NIMBRA_ARM64_EXCLUDE a ctest -E filter and NIMBRA_ARM64_LABELS_EXCLUDE
# a ctest -LE filter that leave out more (the test command leaves out the end-to-end runs, whose
# programs are then not built either);
# NIMBRA_TEST_TIME_SCALE (default 6) stretches the tests' hang bounds for emulation.
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
here="$src/scripts/arm64"
# shellcheck source=SCRIPTDIR/../debian-root.sh
source "$src/scripts/debian-root.sh"
cache="${NIMBRA_ARM64_CACHE:-/var/cache/nimbra-arm64}"
package_only=false root_only=false
[[ "${1:-}" == "--package-only" ]] && package_only=true
[[ "${1:-}" == "--root-only" ]] && root_only=true
if $package_only; then
  build="${NIMBRA_ARM64_BUILD_DIR:-$src/build-arm64-pkg}"
else
  build="${NIMBRA_ARM64_BUILD_DIR:-$src/build-arm64}"
fi
export NIMBRA_TEST_TIME_SCALE="${NIMBRA_TEST_TIME_SCALE:-6}"
# Only the tests need arm64 programs started by exec (binfmt_misc of the lane's own user
# namespace: Linux 6.7 or later); the package alone builds on Debian 12's own kernel.
binfmt=()
$package_only && binfmt=(--no-binfmt)

fail() { echo "arm64: $*" >&2; echo "0 passed, 1 failed, 0 skipped"; exit 1; }
((EUID == 0)) || fail "run as root (mmdebstrap and the namespaces need it)"
command -v mmdebstrap >/dev/null || fail "mmdebstrap is not installed (scripts/setup.sh installs it)"
node -e 'const [a, b] = process.versions.node.split(".").map(Number);
         process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null ||
  fail "the page needs Node >= 20.19 on this machine (found $(node --version 2>/dev/null || echo none))"

times=()
timed() { # timed <step name> <command...>
  local name=$1 started=$SECONDS
  shift
  "$@"
  local status=$?
  times+=("$(printf '%-14s %5d s%s' "$name" $((SECONDS - started)) "$( ((status)) && echo "  FAILED")")")
  return "$status"
}
report_times() { printf 'arm64: %s\n' "${times[@]}"; }

# --- the build root ----------------------------------------------------------------------
key="$(cat "$here/packages" "$here/root-setup.sh" | sha256sum | cut -c1-16)"
root="$cache/root-$key"
mkdir -p "$cache/ccache" "$build"

make_root() {
  cached_root "$cache" "$key" "${NIMBRA_ARM64_ROOT_DAYS:-7}" arm64 \
    --variant=apt --architectures=amd64,arm64 --include=ca-certificates \
    --customize-hook="upload $here/packages /root/packages" \
    --customize-hook="upload $here/root-setup.sh /root/root-setup.sh" \
    --customize-hook='chroot "$1" bash /root/root-setup.sh /root/packages' \
    --customize-hook='rm -f "$1/root/packages" "$1/root/root-setup.sh"'
}

# Runs a command inside the build root (see enter.sh). The user namespace maps the first 65536
# user and group ids onto the machine's own, so that tests can drop root to another user as on
# the machine; the map is written from here, as unshare alone maps only root without newuidmap.
in_root() {
  local sync pid
  sync="$(mktemp -u)"
  mkfifo -m 0600 "$sync"
  unshare --user --mount --net --pid --fork --kill-child -- \
    bash -c 'read -r _ <"$0" && exec "$@"' "$sync" \
    "$here/enter.sh" "${binfmt[@]}" "$root" "$src" "$build" "$cache/ccache" "$@" &
  pid=$!
  while [[ "$(readlink "/proc/$pid/ns/user")" == "$(readlink /proc/self/ns/user)" ]]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if echo "0 0 65536" >"/proc/$pid/uid_map" && echo "0 0 65536" >"/proc/$pid/gid_map"; then
    echo go >"$sync"
  else
    kill "$pid"
  fi
  rm -f "$sync"
  wait "$pid"
}

# The page, and the reference URL parser the differential test runs, from npm with this
# machine's Node (setup.sh installs the latter too; the lane does not count on it).
node_parts() {
  "$src/scripts/build-page.sh" "$build/page" >/dev/null || return 1
  local diff="$src/tools/url-diff"
  if [[ ! -f "$diff/node_modules/.package-lock.json" ||
        "$diff/package-lock.json" -nt "$diff/node_modules/.package-lock.json" ]]; then
    (cd "$diff" && npm ci --force --no-audit --no-fund --loglevel=error) || return 1
  fi
}

configure_and_build() {
  local type=RelWithDebInfo tests=ON e2e=ON
  $package_only && { type=Release; tests=OFF; }
  # End-to-end programs the run leaves out by label are not built either: they are a good part
  # of the cross-build and would only be listed under qemu at build time.
  grep -qE -- "${NIMBRA_ARM64_LABELS_EXCLUDE:-fuzz}" <<<"e2e" && e2e=OFF
  in_root bash -c "cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=$type \
      -DCMAKE_TOOLCHAIN_FILE=/src/packaging/toolchain-aarch64.cmake \
      -DNIMBRA_BUILD_PAGE=OFF -DNIMBRA_PAGE_DIR=/build/page \
      -DNIMBRA_BUILD_TESTS=$tests -DNIMBRA_BUILD_E2E_TESTS=$e2e -DNIMBRA_BUILD_BENCHMARKS=OFF -DNIMBRA_TEST_TIME_SCALE=$NIMBRA_TEST_TIME_SCALE \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null &&
    nice -n 10 cmake --build /build -j$(nproc)"
}

# The Wayland window tests, the two-monitor one and the sessions' screen turn are left out: the
# build root has no Wayland compositors, no Xephyr and no X server that shows GTK two monitors.
# So is the website store's read-only and full file system case: it makes a private mount
# namespace of its own, which the build root's namespaces do not give it. All of them run natively in the test command's own suites.
run_tests() {
  local excluded='^(KioskWindowWayland\.|KioskWindowX11\.TwoMonitors|ScreenTurn\.|WebsiteStoreFolders\.ReadOnlyAndFullFileSystems)'
  [[ -n "${NIMBRA_ARM64_EXCLUDE:-}" ]] && excluded+="|$NIMBRA_ARM64_EXCLUDE"
  local filter=(-E "$excluded" -LE "${NIMBRA_ARM64_LABELS_EXCLUDE:-fuzz}")
  [[ -n "${NIMBRA_ARM64_TESTS:-}" ]] && filter+=(-R "$NIMBRA_ARM64_TESTS")
  # bubblewrap cannot make its namespaces inside the build root's (a chroot in a user namespace),
  # so WebKit's sandbox is switched off there by WebKit's own setting; it is tested natively.
  in_root bash -c 'cd /build && NIMBRA_FORCE_XVFB=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 /src/scripts/with-display.sh \
      ctest --output-on-failure -j2 --timeout 1800 "$@"' ctest "${filter[@]}" |
    tee "$build/ctest.log"
  return "${PIPESTATUS[0]}"
}

package_and_check() {
  in_root bash -c 'NIMBRA_PACKAGE_PREBUILT=1 NIMBRA_DEB_ARCH=arm64 /src/packaging/check-package.sh /build' |
    tee "$build/package-check.log"
  return "${PIPESTATUS[0]}"
}

timed "build root" make_root || { report_times; fail "the build root could not be made"; }
if $root_only; then report_times; echo "0 passed, 0 failed, 0 skipped"; exit 0; fi
timed "page" node_parts || { report_times; fail "the page or the URL reference could not be installed"; }
timed "build" configure_and_build || { report_times; fail "the cross-build failed"; }
test_status=0
if ! $package_only; then
  timed "tests (qemu)" run_tests
  test_status=$?
fi
timed "package" package_and_check
package_status=$?
report_times

# Counted as the test command counts: CTest reports a skipped test among the passed ones.
passed=0 failed=0 skipped=0
if ! $package_only; then
  total=$(grep -oE 'tests failed out of [0-9]+' "$build/ctest.log" | grep -oE '[0-9]+$' | tail -1)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$build/ctest.log" | grep -oE '^[0-9]+' | tail -1)
  skipped=$(grep -cE '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*(\*\*\*Skipped|Not Run \(Disabled\))' "$build/ctest.log")
  passed=$((${total:-0} - ${fails:-0} - skipped)) failed=${fails:-0}
  ((test_status != 0 && failed == 0)) && failed=1
fi
p=$(grep -oE '^[0-9]+ passed' "$build/package-check.log" | grep -oE '[0-9]+' | tail -1)
f=$(grep -oE ', [0-9]+ failed' "$build/package-check.log" | grep -oE '[0-9]+' | tail -1)
passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
((package_status != 0 && ${f:-0} == 0)) && failed=$((failed + 1))
if $package_only && ((package_status == 0)); then
  echo "arm64: $(ls "$build"/nimbra-device-console_*_arm64.deb)"
fi
echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
