#!/usr/bin/env bash
# test.sh: sets up a fresh machine if needed, builds, and runs every test suite of the
# project: the C++ suites (CTest, real windows under a private Xvfb with openbox), the page's
# unit and browser tests, the simulators' and packaging tests, the URL differential run, a
# short fuzz run, the package installed into a minimal Debian 12 root and started there
# (NIMBRA_SKIP_MINIMAL_IMAGE=1 leaves that out), the C++ suites again under AddressSanitizer +
# UBSan with part of the end-to-end list (NIMBRA_SKIP_ASAN=1; see run_asan) and once more built for arm64 under qemu-user (NIMBRA_SKIP_ARM64=1). Ends
# with one line: "N passed, M failed, K skipped". A skipped test is never counted as passed;
# with CI=true (a CI machine, where setup.sh installed everything a test needs) any skipped
# test fails the run.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NIMBRA_BUILD_DIR:-$root/build}"
logs="$root/artifacts/test-logs"
mkdir -p "$logs"

"$root/scripts/setup.sh" "$build" || { echo "0 passed, 1 failed, 0 skipped"; exit 1; }

# Every X display a test opens without a session bus of its own gets one started by D-Bus
# autolaunch, which outlives the display, and each such bus and its accessibility bus hold an
# inotify instance. A whole run opens some hundred displays: past the kernel's default of 128
# instances a user, a user service manager started by a late test cannot start at all.
if ((EUID == 0)) && (($(cat /proc/sys/fs/inotify/max_user_instances 2>/dev/null || echo 1024) < 1024)); then
  sysctl -q -w fs.inotify.max_user_instances=1024 || true
fi

# The two Debian roots (the minimal station image and the arm64 lane's build root) are mostly
# downloads and unpacking: on a fresh machine they are made in the background while the suites
# below run, and each suite waits for them before it starts. Made here or not, each suite
# still makes its own root if it finds none ready.
roots_pid=""
if ((EUID == 0)) && [[ -z "${NIMBRA_SKIP_MINIMAL_IMAGE:-}" || -z "${NIMBRA_SKIP_ARM64:-}" ]]; then
  (
    [[ -z "${NIMBRA_SKIP_MINIMAL_IMAGE:-}" ]] && nice -n 10 "$root/tests/minimal_image/run.sh" --root-only "$build"
    [[ -z "${NIMBRA_SKIP_ARM64:-}" ]] && nice -n 10 "$root/scripts/arm64/lane.sh" --root-only
  ) >"$logs/roots.log" 2>&1 &
  roots_pid=$!
fi
wait_for_roots() { [[ -n "$roots_pid" ]] && wait "$roots_pid"; roots_pid=""; }

# The sanitizer build is most of the sanitizer run's CPU; the native suites below spend most of
# theirs waiting on windows, web processes and servers. So the sanitizer tree is built in the
# background meanwhile, at a lower priority than the tests, and its tests run after them (the
# build is then a no-op). On a 2-core machine this takes the build off the run's critical path.
asan_build_pid=""
if [[ -z "${NIMBRA_SKIP_ASAN:-}" ]]; then
  nice -n 10 "$root/scripts/e2e-asan.sh" --build-only "${NIMBRA_ASAN_BUILD_DIR:-$root/build-asan}" \
    >"$logs/asan-build.log" 2>&1 &
  asan_build_pid=$!
fi
wait_for_asan_build() { [[ -n "$asan_build_pid" ]] && wait "$asan_build_pid"; asan_build_pid=""; }

passed=0
failed=0
skipped=0
failed_suites=()
skipping_suites=()

# record <suite> <passed> <failed> <skipped> <exit status>
record() {
  local suite=$1 p=${2:-0} f=${3:-0} k=${4:-0} status=$5
  # A suite that fails without naming a failing case still counts as one failure.
  if ((status != 0 && f == 0)); then f=1; fi
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + k))
  ((f)) && failed_suites+=("$suite")
  ((k)) && skipping_suites+=("$suite")
  printf '%-12s %5d passed, %d failed, %d skipped   (log: %s)\n' "$suite" "$p" "$f" "$k" "$logs/$suite.log"
}

# ctest_counts <log>: "passed failed skipped". CTest counts a skipped test among the passed
# ones ("100% tests passed" with skips in it), so skips are taken out of the passed count.
ctest_counts() {
  local log=$1 total fails skips
  total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' | tail -1)
  skips=$(grep -cE '^ *[0-9]+/[0-9]+ +Test +#[0-9]+: .*(\*\*\*Skipped|Not Run \(Disabled\))' "$log")
  echo "$(( ${total:-0} - ${fails:-0} - ${skips:-0} )) ${fails:-0} ${skips:-0}"
}

run_ctest() {
  local log="$logs/ctest.log"
  (cd "$build" && NIMBRA_FORCE_XVFB=1 "$root/scripts/with-display.sh" \
     ctest --output-on-failure -j2 --timeout 600 -LE 'fuzz') >"$log" 2>&1
  local status=$?
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Skipped)' "$log" | head -40
  # shellcheck disable=SC2046 # three numbers
  record ctest $(ctest_counts "$log") "$status"
}

run_page_unit() {
  local log="$logs/page-unit.log"
  (cd "$root/web" && NO_COLOR=1 npx vitest run --reporter=default) >"$log" 2>&1
  local status=$?
  local p f k
  p=$(grep -E '^\s+Tests\s' "$log" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' | tail -1)
  f=$(grep -E '^\s+Tests\s' "$log" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' | tail -1)
  # vitest: "Tests  5 passed | 1 skipped | 1 todo (7)"
  k=$(grep -E '^\s+Tests\s' "$log" | grep -oE '[0-9]+ (skipped|todo)' | awk '{ n += $1 } END { print n + 0 }')
  record page-unit "${p:-0}" "${f:-0}" "${k:-0}" "$status"
}

run_page_browser() {
  local log="$logs/page-browser.log"
  (cd "$root/web" && npm run --silent test:browser) >"$log" 2>&1
  local status=$?
  local line p f k
  line=$(grep -E '[0-9]+ passed' "$log" | tail -1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+')
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+')
  k=$(grep -oE '[0-9]+ skipped' <<<"$line" | grep -oE '[0-9]+')
  record page-browser "${p:-0}" "${f:-0}" "${k:-0}" "$status"
}

run_node_tests() {
  local suite=$1 dir=$2
  local log="$logs/$suite.log"
  node --test "$dir" >"$log" 2>&1
  local status=$?
  local p f k t
  p=$(grep -E '^# pass ' "$log" | grep -oE '[0-9]+' | tail -1)
  f=$(grep -E '^# fail ' "$log" | grep -oE '[0-9]+' | tail -1)
  k=$(grep -E '^# skipped ' "$log" | grep -oE '[0-9]+' | tail -1)
  t=$(grep -E '^# todo ' "$log" | grep -oE '[0-9]+' | tail -1)
  record "$suite" "${p:-0}" "${f:-0}" "$(( ${k:-0} + ${t:-0} ))" "$status"
}

# The C++ suites again, end-to-end included, built with AddressSanitizer + UBSan: any report
# from our processes fails the run.
# The sanitizer run repeats every suite but part of the end-to-end list: it keeps one case of
# each way the console's own code is walked end to end (boot to hand-off, control, Wi-Fi, the
# keyboard, recovery from a killed and a hung web process, the second look at a certificate,
# the engine's replacement, the panel's sleep, the switch for CSS 3D, storage across a kill,
# the offline screen) and leaves out the cases whose time is mostly their own waiting or
# WebKit's drawing, which the sanitizers do not see into (a web app asked at a slowing pace,
# the watchdog's limit, the page's variations of one screen, media, rendering, weston). They
# all still run in the native suites. Its end-to-end cases run one at a time: the arm64 lane
# runs beside them, and two sanitized consoles at once starved its emulated TLS handshakes past
# their time limits. NIMBRA_ASAN_EXCLUDE= (empty) runs them all.
asan_exclude='^(OfflineRetry\.AWebAppDownForGood|KioskNoWayOut\.|ConsoleWatchdog\.'
asan_exclude+='|ConsoleScreens\.(OfflineAtBoot|DeviceServiceAnswers|AFailingDevice|TouchRequired|ConfigurationProblems)'
asan_exclude+='|Css3dSwitch\.(EachWayOfDrawing|TwoDimensionalPages|TheNextStart)|KioskProgram\.ClosingTheWindow'
asan_exclude+='|OnScreenKeyboardTest\.(OpensOnlyForFields|TheConsolePagesOwnField)'
asan_exclude+='|PageRecovery\.(WebProcessesThatKeepDying|ALostWebApp|ATlsFailure)|WebAppCache\.|WebAppMedia\.'
asan_exclude+='|WebAppRendering\.|WebAppStorage\.(EachStopSignal|TheConsolePage|AFolderThat|DamagedStore)'
asan_exclude+='|WebAppTrust\.WithTheCaFile|WestonKiosk\.|TestDisplays\.)'
run_asan() {
  local log="$logs/asan.log"
  NIMBRA_ASAN_EXCLUDE="${NIMBRA_ASAN_EXCLUDE-$asan_exclude}" \
    "$root/scripts/e2e-asan.sh" "${NIMBRA_ASAN_BUILD_DIR:-$root/build-asan}" >"$log" 2>&1
  local status=$?
  tail -1 "$log"
  # shellcheck disable=SC2046 # three numbers
  record asan $(ctest_counts "$log") "$status"
}

# The arm64 lane: the C++ suites cross-built for the station and run under qemu-user, and the
# arm64 package checked (scripts/arm64/lane.sh; NIMBRA_SKIP_ARM64=1 leaves it out). It runs in
# the background (start_arm64), its result is counted at the end (finish_arm64).
# Under emulation one end-to-end run takes 100-200 s and the whole C++ list about 40 minutes,
# more than a CI run can spend. Worse, a web process under qemu answers the console's
# responsiveness check too late, so the console takes it for hung and starts it again (and
# ends with 75 after five): every test that boots the console page in a real web view measures
# the emulator there, not the program. The lane keeps the unit, loopback and real-window suites
# (the window guard and the asset scheme on arm64, start-up and its exit statuses) and leaves the
# page-booting runs to the native and sanitizer builds above. NIMBRA_ARM64_FULL=1 runs everything.
start_arm64() {
  local log="$logs/arm64.log"
  if [[ -n "${NIMBRA_ARM64_FULL:-}" ]]; then
    nice -n 10 "$root/scripts/arm64/lane.sh" >"$log" 2>&1 &
  else
    NIMBRA_ARM64_LABELS_EXCLUDE='fuzz|e2e' NIMBRA_ARM64_EXCLUDE='^(KioskNoWayOut|KioskPageInWebKit|KioskInvalidConfiguration)\.' \
      nice -n 10 "$root/scripts/arm64/lane.sh" >"$log" 2>&1 &
  fi
  arm64_pid=$!
}
finish_arm64() {
  local log="$logs/arm64.log"
  wait "$arm64_pid"
  local status=$?
  grep -E '^arm64: ' "$log"
  local p f k
  read -r p f k < <(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -1 |
    grep -oE '[0-9]+' | tr '\n' ' ')
  record arm64 "${p:-0}" "${f:-0}" "${k:-0}" "$status"
}

# The station role (deploy/ansible, through the chroot connection: a bad URL refused, then
# twice, the second run changing nothing) on a fresh minimal Debian 12 root without recommended
# packages, and the console started there against the simulators: the proof that the role
# works and the package's Depends are complete (tests/minimal_image/run.sh;
# NIMBRA_SKIP_MINIMAL_IMAGE=1 leaves it out).
run_minimal_image() {
  local log="$logs/minimal-image.log"
  "$root/tests/minimal_image/run.sh" "$build" >"$log" 2>&1
  local status=$?
  grep -E '^minimal-image: ' "$log"
  local p f
  read -r p f < <(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -1 | grep -oE '[0-9]+' | tr '\n' ' ')
  record minimal-image "${p:-0}" "${f:-0}" 0 "$status"
}

run_script() {
  local suite=$1; shift
  local log="$logs/$suite.log"
  "$@" >"$log" 2>&1
  local status=$?
  if ((status == 0)); then record "$suite" 1 0 0 0; else record "$suite" 0 1 0 "$status"; fi
}

run_ctest
[[ -f "$root/web/package.json" ]] && run_page_unit
[[ -f "$root/web/package.json" ]] && grep -q '"test:browser"' "$root/web/package.json" && run_page_browser
[[ -d "$root/tools/simulators/test" ]] && run_node_tests simulators "$root/tools/simulators/test/"
[[ -d "$root/packaging/test" ]] && run_node_tests packaging "$root/packaging/test/"
wait_for_roots
[[ -z "${NIMBRA_SKIP_MINIMAL_IMAGE:-}" ]] && run_minimal_image
[[ -x "$root/fuzz/url/run.sh" ]] && run_script url-fuzz "$root/fuzz/url/run.sh" "${NIMBRA_FUZZ_SECONDS:-30}"
# The arm64 lane and the sanitizer tests overlap: the lane, once the sanitizer build no longer
# takes the cores, cross-builds and runs its suites under qemu at the lower priority in its own
# namespaces (its own loopback, so the simulators' fixed port meets nobody else's), while the
# sanitizer tests, which wait on windows much of their time, run in front.
wait_for_asan_build
[[ -z "${NIMBRA_SKIP_ARM64:-}" ]] && start_arm64
[[ -z "${NIMBRA_SKIP_ASAN:-}" ]] && run_asan
[[ -z "${NIMBRA_SKIP_ARM64:-}" ]] && finish_arm64

# What failed, in a few lines each, where a reader of the run's last lines sees it (the logs
# stay on the machine that ran it).
for suite in "${failed_suites[@]}"; do
  grep -s -A6 -m3 -E ': Failure$|^\[  FAILED  \] .*\([0-9]+ ms\)$' "$logs/$suite.log" | head -30 | cut -c1-300 |
    sed "s/^/$suite| /"
done
((${#failed_suites[@]})) && echo "failing suites: ${failed_suites[*]}"
((${#skipping_suites[@]})) && echo "suites with skipped tests: ${skipping_suites[*]}"
# On CI everything a test needs is installed by setup.sh, so a skip there is a fault.
skips_fail=0
if [[ ${CI:-} == true ]] && ((skipped > 0)); then
  skips_fail=1
  echo "CI=true: $skipped skipped test(s) fail the run"
fi
echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0 && skips_fail == 0))
