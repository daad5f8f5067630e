#!/usr/bin/env bash
# How soon a station on its offline screen gets to its self-check once the web app answers
# again, and how many requests it sends while the web app stays away, beside what the pace of
# web/src/console_controller.ts (waits of 10, 20, 40 s, then 60 s for ever) predicts. Each
# round is a fresh console on its own Xvfb + openbox; prints figures and the machine's load
# beside them; asserts nothing.
#
#   bench/offline_retry/measure.sh [build dir] [runs] [count seconds]   (default: build, 3, 180)
#
# Costs about runs x 35 s + the count's seconds + 10 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
count_s=${3:-180}
program="$build/bench/offline_retry/offline_retry_timing"
[[ -x $program ]] || { echo "no $program (build offline_retry_timing)" >&2; exit 2; }
run() { NIMBRA_FORCE_XVFB=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$root/scripts/with-display.sh" "$program" "$@"; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(uptime)"
# The power cut: the station is up before its site's network; the web app answers 20 s after
# the console started, between the first try (at about 11 s) and the second (at about 32 s).
for round in $(seq 1 "$runs"); do run back 20 | tee -a "$out"; done
run count "$count_s" | tee -a "$out"
echo "load after:  $(uptime)"

grep -E '^back after' "$out" | awk '{ print $(NF - 1) }' | sort -n |
  awk '{ v[++n] = $1 } END { if (n == 0) { print "no figures"; exit }
    printf "web app answering -> self-check painted: median %.2f s  min %.2f s  max %.2f s  (%d runs)\n",
      v[int((n + 1) / 2)], v[1], v[n], n }'

# What the pace predicts: a try is a boot of at least 1.2 s (a refused or 503 answer comes at
# once), then the wait; the first request goes out at start-up (taken as time 0).
predict() { # predict SECONDS -> requests sent within that time
  awk -v limit="$1" 'BEGIN { t = 0; n = 0; split("10 20 40", w, " ")
    for (i = 1; t <= limit; i++) { n++; t += 1.2 + (i <= 3 ? w[i] : 60) } print n }'
}
measured=$(grep -E '^down for' "$out" | awk '{ print $5 }')
times=$(grep -E '^down for' "$out" | cut -d' ' -f8-)
gaps=$(node -e 'const t = process.argv.slice(1).map(Date.parse);
  console.log(t.slice(1).map((v, i) => ((v - t[i]) / 1000).toFixed(2) + " s").join(", "))' $times)
echo "requests while the web app is down, ${count_s} s from start-up: measured ${measured:-?}, predicted $(predict "$count_s")"
echo "  (gaps $gaps: the waits plus the boot's 1.2 s)"
echo "requests per hour while the web app is down: first hour $(predict 3600), each further hour $(awk 'BEGIN { printf "%.1f", 3600 / 61.2 }') (one per 61.2 s)"
