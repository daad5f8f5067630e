#!/usr/bin/env bash
# test.sh: sets up a fresh machine if needed, builds, and runs every test suite of the
# project: the C++ suites (CTest, real windows under a private Xvfb with openbox), the page's
# unit and browser tests, the simulators' and packaging tests, the URL differential run, a
# short fuzz run, and the C++ suites again under AddressSanitizer + UBSan (NIMBRA_SKIP_ASAN=1
# leaves that out). Ends with one line: "N passed, M failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NIMBRA_BUILD_DIR:-$root/build}"
logs="$root/artifacts/test-logs"
mkdir -p "$logs"

"$root/scripts/setup.sh" "$build" || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
failed_suites=()

# record <suite> <passed> <failed> <exit status>
record() {
  local suite=$1 p=${2:-0} f=${3:-0} status=$4
  # A suite that fails without naming a failing case still counts as one failure.
  if ((status != 0 && f == 0)); then f=1; fi
  passed=$((passed + p)); failed=$((failed + f))
  ((f)) && failed_suites+=("$suite")
  printf '%-12s %5d passed, %d failed   (log: %s)\n' "$suite" "$p" "$f" "$logs/$suite.log"
}

run_ctest() {
  local log="$logs/ctest.log"
  (cd "$build" && NIMBRA_FORCE_XVFB=1 "$root/scripts/with-display.sh" \
     ctest --output-on-failure -j2 --timeout 600 -LE 'fuzz') >"$log" 2>&1
  local status=$?
  local total fails
  total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' | tail -1)
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" | head -40
  record ctest "$(( ${total:-0} - ${fails:-0} ))" "${fails:-0}" "$status"
}

run_page_unit() {
  local log="$logs/page-unit.log"
  (cd "$root/web" && NO_COLOR=1 npx vitest run --reporter=default) >"$log" 2>&1
  local status=$?
  local p f
  p=$(grep -E '^\s+Tests\s' "$log" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+' | tail -1)
  f=$(grep -E '^\s+Tests\s' "$log" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+' | tail -1)
  record page-unit "${p:-0}" "${f:-0}" "$status"
}

run_page_browser() {
  local log="$logs/page-browser.log"
  (cd "$root/web" && npm run --silent test:browser) >"$log" 2>&1
  local status=$?
  local line p f
  line=$(grep -E '[0-9]+ passed' "$log" | tail -1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+')
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+')
  record page-browser "${p:-0}" "${f:-0}" "$status"
}

run_node_tests() {
  local suite=$1 dir=$2
  local log="$logs/$suite.log"
  node --test "$dir" >"$log" 2>&1
  local status=$?
  local p f
  p=$(grep -E '^# pass ' "$log" | grep -oE '[0-9]+' | tail -1)
  f=$(grep -E '^# fail ' "$log" | grep -oE '[0-9]+' | tail -1)
  record "$suite" "${p:-0}" "${f:-0}" "$status"
}

# The C++ suites again, end-to-end included, built with AddressSanitizer + UBSan: any report
# from our processes fails the run.
run_asan() {
  local log="$logs/asan.log"
  "$root/scripts/e2e-asan.sh" "${NIMBRA_ASAN_BUILD_DIR:-$root/build-asan}" >"$log" 2>&1
  local status=$?
  local total fails
  total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' | tail -1)
  tail -1 "$log"
  record asan "$(( ${total:-0} - ${fails:-0} ))" "${fails:-0}" "$status"
}

run_script() {
  local suite=$1; shift
  local log="$logs/$suite.log"
  "$@" >"$log" 2>&1
  local status=$?
  if ((status == 0)); then record "$suite" 1 0 0; else record "$suite" 0 1 "$status"; fi
}

run_ctest
[[ -f "$root/web/package.json" ]] && run_page_unit
[[ -f "$root/web/package.json" ]] && grep -q '"test:browser"' "$root/web/package.json" && run_page_browser
[[ -d "$root/tools/simulators/test" ]] && run_node_tests simulators "$root/tools/simulators/test/"
[[ -d "$root/packaging/test" ]] && run_node_tests packaging "$root/packaging/test/"
[[ -x "$root/fuzz/url/run.sh" ]] && run_script url-fuzz "$root/fuzz/url/run.sh" "${NIMBRA_FUZZ_SECONDS:-30}"
[[ -z "${NIMBRA_SKIP_ASAN:-}" ]] && run_asan

((${#failed_suites[@]})) && echo "failing suites: ${failed_suites[*]}"
echo "$passed passed, $failed failed"
((failed == 0))
