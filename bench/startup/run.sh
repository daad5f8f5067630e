#!/usr/bin/env bash
# Start-up of the console beside the floor of its stack (startup_floor_host, a minimal GTK +
# WebKitGTK program showing the same built page) and beside Debian's Chromium in kiosk mode.
# Prints figures; asserts nothing.
#
#   bench/startup/run.sh [BUILD_DIR]        (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# Per host, NIMBRA_BENCH_RUNS starts (default 5, after one warm-up start that is not counted):
#   paint   exec -> first frame of the boot screen on the screen (its dark background)
#   heading exec -> the boot screen's heading is shown
#   cover   exec -> a window covers the whole monitor
#   ready   exec -> "下一步" shows its ready gradient (device service simulator, all checks pass)
#   RSS / anon   the host and every process it started, 3 s after the first frame
#   settled      in the first NIMBRA_BENCH_SETTLED_RUNS (default 3), the same again
#                NIMBRA_BENCH_SETTLED_SECONDS (default 35) after the first frame, when the
#                hosts' own clean-ups have run (the console's web process hands back memory
#                within its first 30 s), with Anonymous, Rss, Private_Dirty and Pss_Anon
#                (smaps_rollup) by kind of process
# In the first NIMBRA_BENCH_IDLE_RUNS of them (default 3): CPU over NIMBRA_BENCH_IDLE_SECONDS
# (default 10) on the settled self-check screen, host tree and X server apart, and of the host
# tree the host's own process.
# Then once per host, the boot screen held by a failure (its wave bars keep running): CPU over
# NIMBRA_BENCH_ANIMATION_SECONDS (default 5), and how often the wave area changes per second;
# for the console also how often the status bar's pulsing icon changes while it checks.
# NIMBRA_BENCH_HOSTS picks hosts; NIMBRA_BENCH_KEEP=1 keeps the work folder (logs, wave crops);
# NIMBRA_BENCH_IDLE_THREADS=FILE appends where each idle window's CPU went, thread by thread
# (thread_cpu.sh).
#
# Hosts: console (as built), console-compositing-on (the same binary made to use WebKit's
# compositing mode by startup_compositing_shim), console-unsandboxed (the same with WebKit's
# web-process sandbox off, for what the sandbox costs), floor-never / floor-always / floor-default
# (the floor host with that hardware-acceleration policy), chromium (Debian's, --kiosk, the
# page over loopback HTTP, a fresh profile per start).
#
# Everything runs in a private network namespace (the page calls the device service at the
# fixed 127.0.0.1:8080, which another program on the machine may hold), under a private Xvfb
# 1080x1920x24 with openbox, with one session bus. Needs root for the namespace; without it the
# shared loopback is used and 8080 must be free.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# shellcheck source=bench/startup/session.sh
source "$here/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
runs=${NIMBRA_BENCH_RUNS:-5}
idle_runs=${NIMBRA_BENCH_IDLE_RUNS:-3}
idle_seconds=${NIMBRA_BENCH_IDLE_SECONDS:-10}
animation_seconds=${NIMBRA_BENCH_ANIMATION_SECONDS:-5}
settled_seconds=${NIMBRA_BENCH_SETTLED_SECONDS:-35}
settled_runs=${NIMBRA_BENCH_SETTLED_RUNS:-3}
console="$build/nimbra-device-console"
floor="$build/bench/startup/startup_floor_host"
probe="$build/bench/startup/startup_screen_probe"
shim="$build/bench/startup/libstartup_compositing_shim.so"
dist="$build/web/dist"
simulators="$repo/tools/simulators"
chromium=/usr/bin/chromium
ticks_per_s=$(getconf CLK_TCK)
for need in "$console" "$floor" "$probe" "$shim"; do
  [[ -x $need ]] || { echo "missing $need (build nimbra-device-console startup_floor_host startup_screen_probe startup_compositing_shim)" >&2; exit 2; }
done
[[ -f $dist/index.html ]] || { echo "missing the built page in $dist (configure with NIMBRA_BUILD_PAGE=ON)" >&2; exit 2; }

bench_open_work

# ---- the station: device service, web app, and the page for the floor host and Chromium ----
: >"$work/empty.env"
web_log="$work/web-app.err"
node "$simulators/web-app.mjs" --port 0 --log "$work/web-app.log" 2>"$web_log" &
servers+=($!)
web_app_url=$(await_line "$web_log" 'listening on' | grep -oE 'http://[^ ]+/')

# "plain": the page as built, which outside the shell stops on its boot screen's failure;
# "bridged": the same files plus a stand-in for the shell's command bridge.
cp -r "$dist" "$work/plain"
cp -r "$dist" "$work/bridged"
sed "s#@WEB_APP_URL@#$web_app_url#" "$here/stand_in_bridge.js" >"$work/bridged/stand-in-bridge.js"
sed -i 's#<script type="module"#<script src="/stand-in-bridge.js"></script>\n    &#' "$work/bridged/index.html"
grep -q stand-in-bridge "$work/bridged/index.html" || { echo "could not add the stand-in bridge" >&2; exit 1; }
declare -A page_url
for root in plain bridged; do
  node "$here/page_server.mjs" "$work/$root" 0 >"$work/page-$root.out" 2>&1 &
  servers+=($!)
  page_url[$root]=$(await_line "$work/page-$root.out" 'listening on' | grep -oE 'http://[^ ]+')/
done

# A web app that takes connections and never answers: the console's probe waits its full 5 s,
# and the boot screen keeps checking (and its status-bar icon pulsing) that long.
# shellcheck disable=SC2016 # JavaScript, not shell
node -e 'const s = require("node:net").createServer(() => {});
  s.listen(0, "127.0.0.1", () => console.log(`listening on http://127.0.0.1:${s.address().port}/`))' \
  >"$work/silent.out" &
servers+=($!)
silent_url=$(await_line "$work/silent.out" 'listening on' | grep -oE 'http://[^ ]+/')

device_log="$work/device-service.err"
node "$simulators/device-service.mjs" --port 8080 --scenario all-pass --log "$work/device-service.log" \
  --allow-origin nimbra://localhost --allow-origin floor://localhost \
  --allow-origin "${page_url[bridged]%/}" 2>"$device_log" &
servers+=($!)
await_line "$device_log" 'listening on' >/dev/null

xvfb_pid=$(x_server_pid) || { echo "cannot find the X server's process" >&2; exit 1; }

# ---- the hosts ----
# host_command HOST SCENARIO: the command line, one word per line. SCENARIO "settled" reaches
# the self-check screen with every check passing; "animated" stays on the boot screen with a
# failure; "held" (console only) keeps the boot screen checking for the probe's 5 s.
host_command() {
  local host=$1 scenario=$2
  local root=bridged
  [[ $scenario == animated ]] && root=plain
  case $host in
    console | console-compositing-* | console-unsandboxed)
      local extra=()
      [[ $host == console-compositing-on ]] && extra+=(LD_PRELOAD="$shim")
      # What WebKit's web-process sandbox costs: the same console with it off.
      [[ $host == console-unsandboxed ]] && extra+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
      [[ $host == console-compositing-off ]] && extra+=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
      if [[ $scenario == settled ]]; then
        extra+=(NIMBRA_WEB_APP_URL="$web_app_url" NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true)
      elif [[ $scenario == held ]]; then
        extra+=(NIMBRA_WEB_APP_URL="$silent_url" NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true)
      fi
      # Without a web app URL the console stays on its boot screen with the settings error.
      printf '%s\n' env -u NIMBRA_WEB_APP_URL -u NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP \
        -u NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/empty.env" \
        "${extra[@]}" "$console"
      ;;
    floor-never | floor-always | floor-default)
      printf '%s\n' "$floor" "$work/$root" "${host#floor-}"
      ;;
    chromium)
      local profile
      profile=$(mktemp -d "$work/chromium-XXXX")
      printf '%s\n' "$chromium" --kiosk --no-sandbox --disable-gpu --disable-background-networking \
        --disable-component-update --disable-sync --no-first-run --no-default-browser-check \
        --password-store=basic --user-data-dir="$profile" "${page_url[$root]}"
      ;;
  esac
}

sleep_until_ms() {
  local left=$(($1 - $(now_ms)))
  ((left > 0)) && sleep "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"
  return 0
}

# start_host HOST SCENARIO [ready]: starts it under the probe and returns once the boot screen
# is painted and the window covers the monitor, or with "ready" once "下一步" is ready too;
# sets host_pid, launched_at and the figures paint, cover, ready (ms after the start).
start_host() {
  local host=$1 scenario=$2 command=() args=() out="$work/probe.out"
  mapfile -t command < <(host_command "$host" "$scenario")
  [[ ${3:-} == ready ]] && args+=(--ready)
  launched_at=$(now_ms)
  probe_launch "$host" 30000 "${args[@]}" -- "${command[@]}" || return 1
  paint=$(awk '$1 == "paint_ms" { print $2 }' "$out")
  cover=$(awk '$1 == "cover_ms" { print $2 }' "$out")
  heading=$(awk '$1 == "heading_ms" { print $2 }' "$out")
  ready=$(awk '$1 == "ready_ms" { print $2 }' "$out")
}

measure_settled() {
  local host=$1 counted=$2 with_idle=$3 settled=${4:-no}
  start_host "$host" settled ready || return 1
  sleep_until_ms $((launched_at + paint + 3000))
  local pids mem
  mapfile -t pids < <(process_tree "$host_pid")
  mem=$(memory_kib "${pids[@]}")
  if [[ $counted == yes ]]; then
    record "$host" paint "$paint"
    record "$host" heading "$heading"
    record "$host" cover "$cover"
    record "$host" ready "$ready"
    record "$host" rss "${mem% *}"
    record "$host" anon "${mem#* }"
  fi
  if [[ $with_idle == yes ]]; then
    # Settled: the screen's entrance (0.6 s) and the progress bar (0.3 s) are long over.
    sleep_until_ms $((launched_at + ready + 1500))
    mapfile -t pids < <(process_tree "$host_pid")
    local h0 x0 o0 h1 x1 o1
    h0=$(cpu_ticks "${pids[@]}")
    x0=$(cpu_ticks "$xvfb_pid")
    o0=$(cpu_ticks "$host_pid")
    if [[ -n ${NIMBRA_BENCH_IDLE_THREADS:-} ]]; then
      { echo "$host, uptime $(uptime)"; "$here/thread_cpu.sh" "$idle_seconds" "${pids[@]}"; } >>"$NIMBRA_BENCH_IDLE_THREADS"
    else
      sleep "$idle_seconds"
    fi
    mapfile -t pids < <(process_tree "$host_pid")
    h1=$(cpu_ticks "${pids[@]}")
    x1=$(cpu_ticks "$xvfb_pid")
    o1=$(cpu_ticks "$host_pid")
    record "$host" idle_cpu "$(awk -v t=$((h1 - h0)) -v s="$idle_seconds" -v k="$ticks_per_s" 'BEGIN { printf "%.2f", 100 * t / k / s }')"
    # The host's own process (its UI thread and helpers) apart from the web and network
    # processes below it.
    record "$host" idle_own "$(awk -v t=$((o1 - o0)) -v s="$idle_seconds" -v k="$ticks_per_s" 'BEGIN { printf "%.2f", 100 * t / k / s }')"
    record "$host" idle_x "$(awk -v t=$((x1 - x0)) -v s="$idle_seconds" -v k="$ticks_per_s" 'BEGIN { printf "%.2f", 100 * t / k / s }')"
  fi
  if [[ $settled == yes ]] && ((settled_seconds > 0)); then
    sleep_until_ms $((launched_at + paint + settled_seconds * 1000))
    mapfile -t pids < <(process_tree "$host_pid")
    mem=$(memory_kib "${pids[@]}")
    record "$host" rss_settled "${mem% *}"
    record "$host" anon_settled "${mem#* }"
    record_process_kinds "$host" "${pids[@]}"
  fi
  stop_host
}

# Anonymous, Rss, Private_Dirty and Pss_Anon (KiB, smaps_rollup) summed by kind of process:
# Chromium's --type= (its main process "browser"), otherwise the command name (the console's
# own process "ui"; WebKitWebProcess, WebKitNetworkProcess). Chromium forks its renderers
# from a zygote, whose anonymous pages they share until written: Anonymous counts such a page
# in each of them, Pss_Anon splits it between them. WebKit starts each process afresh.
record_process_kinds() {
  local host=$1 pid kind
  shift
  for pid in "$@"; do
    # Chromium rewrites its children's command lines as one string: look for the word.
    kind=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -oE -- '--type=[a-z-]+' | head -n1 || true)
    kind=${kind#--type=}
    if [[ -z $kind ]]; then
      kind=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      case $kind in
        chromium) kind=browser ;;
        nimbra-device-c | startup_floor_h) kind=ui ;;
      esac
    fi
    awk -v k="$kind" '/^Anonymous:/ { a = $2 } /^Rss:/ { r = $2 } /^Private_Dirty:/ { d = $2 } /^Pss_Anon:/ { p = $2 }
      END { print k, a + 0, r + 0, d + 0, p + 0 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done | awk -v h="$host" '
    { a[$1] += $2; r[$1] += $3; d[$1] += $4; p[$1] += $5; n[$1]++; a["all"] += $2; r["all"] += $3; d["all"] += $4; p["all"] += $5; n["all"]++ }
    END { for (k in a) printf "%s kind:%s %d %d %d %d %d\n", h, k, a[k], r[k], d[k], p[k], n[k] }' >>"$work/kinds"
}

# The wave bars of the boot screen, on the portrait screen; the failure message moves them up.
wave_region=(490 380 100 80)

measure_animated() {
  local host=$1
  start_host "$host" animated || return 1
  # The failure shows after the 1200 ms minimum boot display; then the screen has settled.
  sleep_until_ms $((launched_at + paint + 2500))
  local pids h0 x0 h1 x1 frames
  mapfile -t pids < <(process_tree "$host_pid")
  h0=$(cpu_ticks "${pids[@]}")
  x0=$(cpu_ticks "$xvfb_pid")
  sleep "$animation_seconds"
  mapfile -t pids < <(process_tree "$host_pid")
  h1=$(cpu_ticks "${pids[@]}")
  x1=$(cpu_ticks "$xvfb_pid")
  frames=$("$probe" frames "${wave_region[@]}" 2000 | awk '{ print $4 }')
  record "$host" anim_cpu "$(awk -v t=$((h1 - h0)) -v s="$animation_seconds" -v k="$ticks_per_s" 'BEGIN { printf "%.2f", 100 * t / k / s }')"
  record "$host" anim_x "$(awk -v t=$((x1 - x0)) -v s="$animation_seconds" -v k="$ticks_per_s" 'BEGIN { printf "%.2f", 100 * t / k / s }')"
  record "$host" anim_fps "$frames"
  import -window root -crop "${wave_region[2]}x${wave_region[3]}+${wave_region[0]}+${wave_region[1]}" "$work/wave-$host-a.png" 2>/dev/null || true
  sleep 0.2
  import -window root -crop "${wave_region[2]}x${wave_region[3]}+${wave_region[0]}+${wave_region[1]}" "$work/wave-$host-b.png" 2>/dev/null || true
  local differ=no
  if [[ -s $work/wave-$host-a.png && -s $work/wave-$host-b.png ]] &&
    ! compare -metric AE "$work/wave-$host-a.png" "$work/wave-$host-b.png" null: 2>/dev/null; then
    differ=yes
  fi
  record "$host" anim_differs "$differ"
  stop_host
}

# The status bar's network icon pulses while the boot screen checks the network; the console
# is held there by the silent web app.
pulse_region=(1030 10 32 28)

measure_pulse() {
  local host=$1
  [[ $host == console* ]] || return 0
  start_host "$host" held || return 1
  record "$host" pulse_fps "$("$probe" frames "${pulse_region[@]}" 800 | awk '{ print $4 }')"
  stop_host
}

read -r -a hosts <<<"${NIMBRA_BENCH_HOSTS:-console console-compositing-on floor-never floor-always chromium}"
echo "start-up on $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), screen ${NIMBRA_SCREEN}, WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?'), $("$chromium" --version 2>/dev/null | head -n1)"
# A shared machine's load shows in every figure; say how loaded it was.
echo "uptime at the start: $(uptime)"
echo "$runs starts per host (one warm-up before), idle CPU over ${idle_seconds} s in $idle_runs of them, settled memory ${settled_seconds} s after the first frame in $settled_runs; wave animation over ${animation_seconds} s once"
: >"$work/figures"
failed=()
for host in "${hosts[@]}"; do
  started=$(now_ms)
  measure_settled "$host" no no || { failed+=("$host"); continue; }
  for run in $(seq 1 "$runs"); do
    idle=no
    ((run <= idle_runs)) && idle=yes
    settled=no
    ((run <= settled_runs)) && settled=yes
    measure_settled "$host" yes "$idle" "$settled" || failed+=("$host run $run")
  done
  measure_animated "$host" || failed+=("$host animated")
  measure_pulse "$host" || failed+=("$host pulse")
  echo "  $host measured in $((($(now_ms) - started) / 1000)) s" >&2
done

# ---- the table: median, then the spread (min-max) in brackets ----
word() { awk -v h="$1" -v f="$2" '$1 == h && $2 == f { print $3 }' "$work/figures" | head -n1; }

echo
printf '%-24s %-18s %-18s %-18s %-18s %-16s %-16s %-16s %-16s\n' host "paint ms" "heading ms" "cover ms" "ready ms" "RSS MiB" "anon MiB" \
  "settled RSS" "settled anon"
for host in "${hosts[@]}"; do
  printf '%-24s %-18s %-18s %-18s %-18s %-16s %-16s %-16s %-16s\n' "$host" "$(summary "$host" paint)" "$(summary "$host" heading)" \
    "$(summary "$host" cover)" "$(summary "$host" ready)" "$(summary "$host" rss 1024 0)" "$(summary "$host" anon 1024 0)" \
    "$(summary "$host" rss_settled 1024 0)" "$(summary "$host" anon_settled 1024 0)"
done
if [[ -s $work/kinds ]]; then
  echo
  echo "settled memory by kind of process, MiB (smaps_rollup; median over the starts)"
  printf '%-24s %-20s %-10s %-10s %-14s %-10s %-10s\n' host process anon RSS "private dirty" "anon PSS" processes
  for host in "${hosts[@]}"; do
    # "all" (the whole tree) last.
    awk -v h="$host" '$1 == h { sub(/^kind:/, "", $2); print ($2 == "all" ? "~" : "") $2 }' "$work/kinds" | LC_ALL=C sort -u | sed 's/^~//' | while read -r kind; do
      awk -v h="$host" -v k="kind:$kind" '
        function median(list, count,   i, j, t) {
          for (i = 1; i <= count; ++i) for (j = i + 1; j <= count; ++j) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
          return (count % 2) ? list[(count + 1) / 2] : (list[count / 2] + list[count / 2 + 1]) / 2
        }
        $1 == h && $2 == k { ++n; a[n] = $3; r[n] = $4; d[n] = $5; s[n] = $6; p[n] = $7 }
        END { printf "%-24s %-20s %-10.1f %-10.1f %-14.1f %-10.1f %-10s\n", h, substr(k, 6), median(a, n) / 1024, median(r, n) / 1024, median(d, n) / 1024, median(s, n) / 1024, median(p, n) }' "$work/kinds"
    done
  done
fi
echo
printf '%-24s %-22s %-22s %-18s %-12s %-12s %-14s %-7s %-14s\n' host "idle CPU % core" "of it host process %" "idle Xvfb %" "wave CPU %" "wave Xvfb %" "wave frames/s" "moves" "pulse frames/s"
for host in "${hosts[@]}"; do
  printf '%-24s %-22s %-22s %-18s %-12s %-12s %-14s %-7s %-14s\n' "$host" "$(summary "$host" idle_cpu 1 2)" \
    "$(summary "$host" idle_own 1 2)" "$(summary "$host" idle_x 1 2)" "$(summary "$host" anim_cpu 1 1)" "$(summary "$host" anim_x 1 1)" \
    "$(summary "$host" anim_fps 1 1)" "$(word "$host" anim_differs)" "$(summary "$host" pulse_fps 1 1)"
done
echo
echo "uptime at the end: $(uptime)"
if ((${#failed[@]} > 0)); then
  echo
  echo "failed: ${failed[*]}"
  exit 1
fi
