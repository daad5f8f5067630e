#!/usr/bin/env bash
# e2e-asan.sh [--build-only] [build dir]: builds the sanitizer preset (AddressSanitizer + UndefinedBehavior-
# Sanitizer, Debug) and runs the C++ suites in it, the end-to-end ones included, on a private
# Xvfb screen. Any sanitizer report from any of our processes (test programs, the console, the
# harness) fails the run: reports are written to files, which are listed and printed at the
# end. WebKit's own processes are not instrumented. Ends with the time taken.
#
#   --build-only   Only configure and build: the test command builds this tree while the
#                  native suites run, which spend most of their time waiting on windows and
#                  servers, and runs this script again for the tests (the build is then a no-op).
#
# Environment: NIMBRA_ASAN_EXCLUDE (a ctest -E filter, none by default), NIMBRA_ASAN_TESTS
# (a ctest -R filter, default all but fuzz and the differential
# URL run).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=false
[[ "${1:-}" == "--build-only" ]] && { build_only=true; shift; }
build="${1:-$root/build-asan}"
reports="$build/sanitizer-reports"
started=$(date +%s)

# The end-to-end cases one at a time (the port lock), as the arm64 lane's emulator runs beside
# them in the test command.
cmake --preset asan -S "$root" -B "$build" -DNIMBRA_E2E_OWN_NETWORK=OFF >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" || exit 1
if $build_only; then
  echo "e2e-asan: built in $(( $(date +%s) - started )) s"
  exit 0
fi

rm -rf "$reports"
mkdir -p "$reports"
# Leaks only of third-party libraries that keep caches and type data for the life of the
# process; nothing of ours is suppressed.
suppressions="$root/tests/e2e/lsan_suppressions.txt"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_odr_violation=2:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:log_path=$reports/ubsan"
export NO_AT_BRIDGE=1

filter=()
[[ -n "${NIMBRA_ASAN_TESTS:-}" ]] && filter=(-R "$NIMBRA_ASAN_TESTS")
[[ -n "${NIMBRA_ASAN_EXCLUDE:-}" ]] && filter+=(-E "$NIMBRA_ASAN_EXCLUDE")
(cd "$build" && NIMBRA_FORCE_XVFB=1 "$root/scripts/with-display.sh" \
  ctest --output-on-failure -j2 --timeout 900 -LE 'fuzz|diff' "${filter[@]}") 2>&1 |
  tee "$build/sanitizer-ctest.log"
status=${PIPESTATUS[0]}
# Reports that went to a test's standard error rather than to a file.
if grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$build/sanitizer-ctest.log"; then
  echo "e2e-asan: sanitizer reports in the test output:"
  grep -E 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$build/sanitizer-ctest.log"
  status=1
fi

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "e2e-asan: ${#found[@]} sanitizer report file(s):"
  for report in "${found[@]}"; do
    echo "== $report"
    cat "$report"
  done
  status=1
fi
echo "e2e-asan: $(( $(date +%s) - started )) s, $( ((status == 0)) && echo "no sanitizer reports, every test passed" || echo FAILED)"
exit "$status"
