#!/usr/bin/env bash
# Every benchmark of the project in one run, each section printing its own figures: the
# console's start-up beside the floor of its stack and Chromium, then the Google Benchmark
# programs and the comparison scripts of bench/*/. Prints figures; asserts nothing. About
# 34-36 minutes on a 2-core machine, most of it the start-up and hand-off sections and the
# offline screen's tries, which take wall time by their nature.
#
#   bench/run-all.sh [BUILD_DIR]     (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# Builds what it runs first (a Release build with the page built is what the figures in
# docs/benchmarks.md come from). A section whose program is missing says so and is skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}
[[ -d $build ]] || { echo "no build directory $build" >&2; exit 2; }
build=$(cd "$build" && pwd)
started=$(date +%s)
failed=()

targets=(nimbra-device-console startup_floor_host startup_screen_probe startup_compositing_shim
  bench_config url_bench window_guard_bench probe_bench engine_head_limit window_guard_test_host
  page_recovery_timing offline_retry_timing website_store_power_cut keyboard_key_places
  keyboard_pinyin_bench)
cmake --build "$build" -j2 --target "${targets[@]}" >"$build/run-all-build.log" 2>&1 ||
  echo "build failed (see $build/run-all-build.log); running what is built" >&2

section() { printf '\n== %s ==\n' "$1"; }

# run_section TITLE [--needs FILE] PROGRAM ARGS...: runs it when its program (and FILE, for a
# script that runs a built program) exists, notes a failure.
run_section() {
  local title=$1 needs=""
  shift
  if [[ $1 == --needs ]]; then
    needs=$2
    shift 2
  fi
  section "$title"
  if [[ -n $needs && ! -x $needs ]]; then
    echo "skipped: $(basename "$needs") is not built"
    return
  fi
  if [[ ! -x $1 ]] && ! command -v "$1" >/dev/null; then
    echo "skipped: $1 is not built"
    return
  fi
  local t0=$SECONDS
  "$@" || failed+=("$title")
  echo "($((SECONDS - t0)) s)"
}

gbench=(--benchmark_min_time=0.2 --benchmark_counters_tabular=true)

echo "machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); build: $build"
run_section "start-up: console, floor host, Chromium (bench/startup/run.sh)" \
  "$here/startup/run.sh" "$build"
run_section "rendering modes: console page and web app (bench/startup/rendering.sh)" \
  "$here/startup/rendering.sh" "$build"
run_section "hand-off: tap to the web app on the screen, cold and warm cache (bench/startup/handoff.sh)" \
  "$here/startup/handoff.sh" "$build"
run_section "the web app's everyday frames: motion pages, console beside Chromium (bench/motion/run.sh)" \
  "$here/motion/run.sh" "$build"
run_section "configuration and navigation policy (bench_config)" \
  "$build/bench/config/bench_config" "${gbench[@]}"
run_section "URL parser beside Node's URL (bench/url/compare.mjs)" --needs "$build/bench/url/url_bench" \
  node "$here/url/compare.mjs" --bench "$build/bench/url/url_bench" --seconds 1
run_section "web app probe beside curl (probe_bench)" "$build/bench/probe/probe_bench" 100
run_section "response head size the page engine accepts (engine_head_limit)" \
  "$here/../scripts/with-display.sh" "$build/bench/probe/engine_head_limit"
run_section "window guard check (window_guard_bench)" \
  "$build/bench/window_guard/window_guard_bench" "${gbench[@]}"
run_section "window guard in a real process, idle (bench/window_guard/measure.sh)" \
  --needs "$build/tests/window_guard/window_guard_test_host" \
  "$here/window_guard/measure.sh" "$build/tests/window_guard/window_guard_test_host" 10
run_section "page recovery: killed or stopped web process to a painted console page (bench/page_recovery/measure.sh)" \
  --needs "$build/bench/page_recovery/page_recovery_timing" "$here/page_recovery/measure.sh" "$build" 2
run_section "web app data after a power cut: write, wait D ms, kill -9 everything (bench/website_store/power_cut.sh)" \
  --needs "$build/bench/website_store/website_store_power_cut" "$here/website_store/power_cut.sh" "$build" 3
run_section "pinyin engine: dictionary load, candidates per letter (keyboard_pinyin_bench)" \
  "$build/bench/keyboard/keyboard_pinyin_bench"
run_section "on-screen keyboard: taps to paint, memory, idle CPU (bench/keyboard/measure.sh)" \
  --needs "$build/bench/keyboard/keyboard_key_places" "$here/keyboard/measure.sh" "$build"
run_section "offline screen: back to the web app by itself, requests while it is down (bench/offline_retry/measure.sh)" \
  --needs "$build/bench/offline_retry/offline_retry_timing" "$here/offline_retry/measure.sh" "$build" 3 180

section "done in $(($(date +%s) - started)) s"
if ((${#failed[@]} > 0)); then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
