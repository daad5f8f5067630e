#!/usr/bin/env bash
# What the window guard costs while the window is settled: CPU time (user + system, from
# /proc/<pid>/stat) of the test host, the X server and the window manager over an idle stretch,
# once with the guard and once without it, and how many requests the host sends the X server
# while idle (with strace, when installed). Then how long a repair takes: NIMBRA_REPAIRS times
# (default 20) the window manager is told to take the settled window out of fullscreen
# (wmctrl), and the time from that command to the window manager's record showing fullscreen
# again (xprop -spy) is taken. Prints figures; asserts nothing.
#
#   bench/window_guard/measure.sh [host binary] [seconds]
#
# The host is window_guard_test_host from the build (default: /work/build-guard). Each run has
# its own Xvfb (portrait 1080x1920, or NIMBRA_SCREEN) and openbox.
set -euo pipefail
host="${1:-/work/build-guard/tests/window_guard/window_guard_test_host}"
seconds="${2:-60}"
screen="${NIMBRA_SCREEN:-1080x1920x24}"
ticks=$(getconf CLK_TCK)
[[ -x "$host" ]] || { echo "no test host at $host (build window_guard_test_host)" >&2; exit 2; }

# utime + stime of a process, in clock ticks; fields counted after the command name, which may
# itself contain spaces or parentheses.
cpu_ticks() {
  local stat rest
  stat=$(<"/proc/$1/stat")
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo $(( f[11] + f[12] ))
}

start_session() {
  work=$(mktemp -d)
  exec {fd}>"$work/display"
  Xvfb -displayfd "$fd" -screen 0 "$screen" -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  exec {fd}>&-
  for _ in $(seq 1 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
  display=":$(head -n1 "$work/display")"
  DISPLAY=$display openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 1 200); do DISPLAY=$display wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
}

run() {
  local mode=$1 work xvfb wm hp display fd
  start_session

  local args=()
  [[ $mode == without ]] && args+=(--no-guard)
  DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$host" "${args[@]}" >"$work/out" 2>"$work/err" &
  hp=$!
  for _ in $(seq 1 600); do grep -q '^ready' "$work/out" && break; sleep 0.05; done
  sleep 3  # let start-up and the first checks finish before the idle stretch begins

  local h0 x0 w0 h1 x1 w1 rss
  h0=$(cpu_ticks $hp); x0=$(cpu_ticks $xvfb); w0=$(cpu_ticks $wm)
  sleep "$seconds"
  h1=$(cpu_ticks $hp); x1=$(cpu_ticks $xvfb); w1=$(cpu_ticks $wm)
  rss=$(awk '/VmRSS/{print $2}' "/proc/$hp/status")
  # Requests to the X server (xcb writes them with writev) over 10 more idle seconds: a check
  # of an unchanged window should send none. strace slows the host, so apart from the CPU time.
  local requests="-"
  if command -v strace >/dev/null; then
    # timeout ends strace with 124, which is how this stretch is meant to end.
    requests=$({ timeout 10 strace -f -c -e trace=writev -p "$hp" 2>&1 || true; } |
      awk '$NF == "writev" { n = $4 } END { print n + 0 }')
  fi
  kill $hp $wm $xvfb 2>/dev/null || true
  wait $hp $wm $xvfb 2>/dev/null || true
  if [[ -s "$work/err" ]]; then echo "host wrote to stderr:"; cat "$work/err"; fi
  rm -rf "$work"

  awk -v m="$mode" -v s="$seconds" -v t="$ticks" -v h=$((h1 - h0)) -v x=$((x1 - x0)) \
      -v w=$((w1 - w0)) -v rss="$rss" -v r="$requests" 'BEGIN {
    printf "%-14s host %6.2f s (%5.3f%% of a core)  Xvfb %6.2f s  openbox %6.2f s  host RSS %d KiB  X requests in 10 s %s\n",
      m " guard", h / t, 100 * h / t / s, x / t, w / t, rss, r }'
}

# Repair latency: the wall time from the command that takes the window out of fullscreen to the
# window manager's record of fullscreen again, one repair after another on the settled window.
repairs() {
  local count=${NIMBRA_REPAIRS:-20} work xvfb wm hp display fd xid spy
  start_session
  DISPLAY=$display GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$host" >"$work/out" 2>"$work/err" &
  hp=$!
  for _ in $(seq 1 600); do grep -q '^ready' "$work/out" && break; sleep 0.05; done
  xid=$(awk '/^ready/ { print $2 }' "$work/out")
  sleep 3
  # Every change of the record, stamped as it arrives.
  DISPLAY=$display xprop -spy -id "$xid" _NET_WM_STATE > >(
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/spy") &
  spy=$!  # xprop itself; the stamping loop ends with its output
  sleep 1
  local i start lines
  for i in $(seq 1 "$count"); do
    lines=$(wc -l <"$work/spy")
    start=$EPOCHREALTIME
    DISPLAY=$display wmctrl -i -r "$xid" -b remove,fullscreen
    # The record without fullscreen, then with it again.
    for _ in $(seq 1 400); do
      tail -n +"$((lines + 1))" "$work/spy" | awk '!/FULLSCREEN/ { off = 1 } off && /FULLSCREEN/ { found = 1 } END { exit !found }' && break
      sleep 0.01
    done
    tail -n +"$((lines + 1))" "$work/spy" |
      awk -v s="$start" '!/FULLSCREEN/ { off = 1 } off && /FULLSCREEN/ { printf "%.1f\n", 1000 * ($1 - s); exit }' >>"$work/latency"
    sleep 0.5
  done
  kill "$spy" $hp $wm $xvfb 2>/dev/null || true
  wait $hp $wm $xvfb 2>/dev/null || true
  if [[ -s "$work/err" ]]; then echo "host wrote to stderr:"; cat "$work/err"; fi
  sort -n "$work/latency" | awk -v n="$count" '{ v[NR] = $1 } END {
    if (NR == 0) { print "repair: no repair seen"; exit }
    printf "repair (wmctrl remove,fullscreen -> fullscreen again), %d of %d seen: min %.1f ms, median %.1f ms, max %.1f ms\n",
      NR, n, v[1], v[int((NR + 1) / 2)], v[NR] }'
  rm -rf "$work"
}

echo "idle CPU time over ${seconds} s, screen ${screen}, clock ${ticks} ticks/s"
echo "uptime: $(uptime)"
run with
run without
repairs
