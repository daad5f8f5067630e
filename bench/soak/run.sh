#!/usr/bin/env bash
# A soak: one host kept busy for MINUTES by a web app that reloads and navigates within its
# origin every few seconds (soak_app.mjs), with the faults a station meets. Every
# NIMBRA_SOAK_SAMPLE_SECONDS it weighs the host by kind of process (UI, web, network, other):
# resident, anonymous, proportional (PSS), open file descriptors, threads, CPU time; at the end
# it prints each figure at ten minutes, at the end, and its growth per hour after the first ten
# minutes (a least-squares slope; CPU as seconds used per hour). Prints figures; asserts nothing.
#
#   bench/soak/run.sh HOST MINUTES [BUILD_DIR]     (BUILD_DIR: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# HOST is "console" (the program as built, against the device service simulator, with
# soak_driver tapping "下一步" after each return to the console page and "刷新" on the offline
# screen) or "chromium" (Debian's, --kiosk with the start-up benchmark's flags and a fresh
# profile, opened on the web app). Faults, both hosts where they apply:
#   every NIMBRA_SOAK_FAULT_SECONDS (300): the web process is killed (SIGKILL); on the console
#     every second time it is stopped instead (SIGSTOP: a hang the console must end itself).
#     Chromium does not come back from either by itself: F5 is pressed 5 s after a kill, as a
#     technician would, and the stop is left out.
#   every NIMBRA_SOAK_SERVER_SECONDS (420): the web app's server is stopped for
#     NIMBRA_SOAK_SERVER_DOWN_SECONDS (20) and started again (Chromium: F5 once it is back).
# NIMBRA_SOAK_PAUSE_MS (4000) is the web app's pause between actions. NIMBRA_SOAK_OUT=DIR keeps
# the samples, event log and the host's standard error there (else a temporary folder).
# A minute-long run is a smoke of the whole machinery; the figures need an hour.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# shellcheck source=bench/startup/session.sh
source "$repo/bench/startup/session.sh"
bench_enter_session "$@"

host=${1:?usage: run.sh console|chromium MINUTES [BUILD_DIR]}
minutes=${2:?usage: run.sh console|chromium MINUTES [BUILD_DIR]}
build=$(cd "${3:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
sample_s=${NIMBRA_SOAK_SAMPLE_SECONDS:-120}
fault_s=${NIMBRA_SOAK_FAULT_SECONDS:-300}
server_s=${NIMBRA_SOAK_SERVER_SECONDS:-420}
down_s=${NIMBRA_SOAK_SERVER_DOWN_SECONDS:-20}
pause_ms=${NIMBRA_SOAK_PAUSE_MS:-4000}
console="$build/nimbra-device-console"
driver="$build/bench/soak/soak_driver"
chromium=/usr/bin/chromium
ticks_per_s=$(getconf CLK_TCK)
case $host in
  console) for need in "$console" "$driver"; do [[ -x $need ]] || { echo "missing $need (build nimbra-device-console soak_driver)" >&2; exit 2; }; done ;;
  chromium) [[ -x $chromium ]] || { echo "missing $chromium" >&2; exit 2; } ;;
  *) echo "unknown host $host (console or chromium)" >&2; exit 2 ;;
esac
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "MINUTES must be a number" >&2; exit 2; }
duration_s=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')

bench_open_work
out=${NIMBRA_SOAK_OUT:-$work}
mkdir -p "$out"
samples="$out/samples" events="$out/events"
: >"$samples"
: >"$events"
app_port=5173

started=$(date +%s)
elapsed() { echo $(($(date +%s) - started)); }
event() { echo "$(elapsed) $*" >>"$events"; }

app_pid=""
start_app() {
  node "$here/soak_app.mjs" "$app_port" "$pause_ms" >>"$out/app.log" 2>"$work/app.err" &
  app_pid=$!
  servers+=("$app_pid")
  await_line "$work/app.err" 'listening on' >/dev/null
}
stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  : >"$work/app.err"
  app_pid=""
}
start_app

if [[ $host == console ]]; then
  node "$repo/tools/simulators/device-service.mjs" --port 8080 --scenario all-pass \
    --log "$work/device-service.log" 2>"$work/device.err" &
  servers+=($!)
  await_line "$work/device.err" 'listening on' >/dev/null
  : >"$work/empty.env"
  env -u NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/empty.env" \
    NIMBRA_WEB_APP_URL="http://127.0.0.1:$app_port/" NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true \
    setsid "$console" 2>"$out/host.err" &
  host_pid=$!
  "$driver" >"$out/driver.log" 2>&1 &
  servers+=($!)
else
  profile="$work/chromium-profile"
  mkdir -p "$profile"
  setsid "$chromium" --kiosk --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --no-default-browser-check \
    --password-store=basic --user-data-dir="$profile" "http://127.0.0.1:$app_port/" 2>"$out/host.err" &
  host_pid=$!
fi

# kind PID: UI, web, network or other.
kind_of() {
  local pid=$1 comm cmdline
  if [[ $host == console ]]; then
    [[ $pid == "$host_pid" ]] && { echo UI; return; }
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || { echo other; return; }
    case $comm in
      WebKitWebProces*) echo web ;;
      WebKitNetworkPr*) echo network ;;
      *) echo other ;;
    esac
  else
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || { echo other; return; }
    case $cmdline in
      *--type=renderer*) echo web ;;
      *--type=utility*NetworkService* | *--utility-sub-type=network.mojom*) echo network ;;
      *--type=*) echo other ;;
      *) echo UI ;;
    esac
  fi
}

web_pids() {
  local pid
  for pid in $(process_tree "$host_pid"); do
    [[ $(kind_of "$pid") == web ]] && echo "$pid"
  done
  return 0
}

# One line per process: "T KIND PID RSS_KIB ANON_KIB PSS_KIB FDS THREADS CPU_TICKS".
sample() {
  local t pid kind rss anon threads pss fds stat rest f
  t=$(elapsed)
  for pid in $(process_tree "$host_pid"); do
    kind=$(kind_of "$pid")
    read -r rss anon threads < <(awk '/^VmRSS:/{r=$2} /^RssAnon:/{a=$2} /^Threads:/{t=$2} END{print r+0, a+0, t+0}' "/proc/$pid/status" 2>/dev/null) || continue
    pss=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    echo "$t $kind $pid $rss $anon ${pss:-0} $fds $threads $((f[11] + f[12]))" >>"$samples"
  done
}

press_f5() { xdotool key F5 >/dev/null 2>&1 || event "xdotool failed"; }

echo "soak of $host for $minutes min: samples every ${sample_s}s, a web process fault every ${fault_s}s, the web app's server away ${down_s}s every ${server_s}s; load $(cut -d' ' -f1-3 /proc/loadavg)"
next_sample=0 next_fault=$fault_s next_server=$server_s app_back_at=-1 f5_at=-1 faults=0 exit_status=""
while :; do
  t=$(elapsed)
  ((t >= duration_s)) && break
  if ! kill -0 "$host_pid" 2>/dev/null; then
    wait "$host_pid" && exit_status=0 || exit_status=$?
    event "host exited with status $exit_status"
    host_pid=""
    break
  fi
  if ((t >= next_sample)); then
    sample
    next_sample=$((next_sample + sample_s))
  fi
  if ((t >= next_fault)); then
    faults=$((faults + 1))
    mapfile -t victims < <(web_pids)
    if [[ $host == console && $((faults % 2)) == 0 ]]; then
      ((${#victims[@]} > 0)) && kill -STOP "${victims[@]}" 2>/dev/null
      event "web process stopped ${victims[*]}"
    else
      ((${#victims[@]} > 0)) && kill -KILL "${victims[@]}" 2>/dev/null
      event "web process killed ${victims[*]}"
      [[ $host == chromium ]] && f5_at=$((t + 5))
    fi
    next_fault=$((next_fault + fault_s))
  fi
  if ((t >= next_server)) && [[ -n $app_pid ]]; then
    stop_app
    event "web app server stopped"
    app_back_at=$((t + down_s))
    next_server=$((next_server + server_s))
  fi
  if ((app_back_at >= 0 && t >= app_back_at)); then
    start_app
    event "web app server started"
    app_back_at=-1
    [[ $host == chromium ]] && f5_at=$((t + 2))
  fi
  if ((f5_at >= 0 && t >= f5_at)); then
    press_f5
    event "F5 pressed"
    f5_at=-1
  fi
  sleep 1
done
[[ -n $host_pid ]] && sample

# ---- the figures ----
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg); ran $(elapsed) s"
echo "events: $(grep -c 'killed' "$events") kills, $(grep -c 'stopped [0-9]' "$events") stops, $(grep -c 'server stopped' "$events") server stops;" \
  "$(grep -c '^page ' "$out/app.log" || true) pages served, the longest time without one $(awk '$1 == "page" { if (p) { g = ($2 - p) / 1000; if (g > m) m = g } p = $2 } END { printf "%.0f", m }' "$out/app.log") s;" \
  "$( [[ -f $out/driver.log ]] && echo "$(grep -c '^handoff' "$out/driver.log") hand-offs, $(grep -c '^refresh' "$out/driver.log") offline refreshes;")" \
  "host standard error: $(wc -l <"$out/host.err") lines"
[[ -n $exit_status ]] && echo "the host ended early with status $exit_status"
awk -v settle=600 -v tick="$ticks_per_s" '
  { t = $1; k = $2; pid = $3
    times[t] = 1; kinds[k] = 1
    rss[t, k] += $4; anon[t, k] += $5; pss[t, k] += $6; fds[t, k] += $7; thr[t, k] += $8
    line_t[NR] = t; line_k[NR] = k; line_pid[NR] = pid; line_cpu[NR] = $9 }
  END {
    n = 0; for (t in times) order[++n] = t + 0
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (order[j] < order[i]) { x = order[i]; order[i] = order[j]; order[j] = x }
    first = -1; for (i = 1; i <= n; ++i) if (order[i] >= settle) { first = order[i]; break }
    tend = order[n]
    if (first < 0 || tend <= first) { print "too short for growth figures (need samples after the first ten minutes)"; first = order[1] }
    # CPU: what each process used between two samples it was alive for (lines come in time order).
    for (i = 1; i <= NR; ++i) {
      pid = line_pid[i]
      if ((pid in last_t) && last_t[pid] >= first) cpu[line_k[i]] += line_cpu[i] - last_cpu[pid]
      last_t[pid] = line_t[i]; last_cpu[pid] = line_cpu[i]
    }
    split("UI web network other", names, " ")
    printf "%-8s %-14s %12s %12s %14s\n", "kind", "figure", "at " int(first / 60) " min", "at " int(tend / 60) " min", "growth/hour"
    for (ni = 1; ni <= 4; ++ni) {
      k = names[ni]; if (!(k in kinds)) continue
      split("rss anon pss fds threads", figs, " ")
      for (fi = 1; fi <= 5; ++fi) {
        f = figs[fi]; sx = sy = sxx = sxy = m = 0
        for (i = 1; i <= n; ++i) {
          t = order[i]; if (t < first) continue
          v = (f == "rss") ? rss[t, k] : (f == "anon") ? anon[t, k] : (f == "pss") ? pss[t, k] : (f == "fds") ? fds[t, k] : thr[t, k]
          if (fi <= 3) v /= 1024
          if (t == first) v0 = v; if (t == tend) v1 = v
          sx += t; sy += v; sxx += t * t; sxy += t * v; ++m
        }
        slope = (m > 1 && m * sxx - sx * sx != 0) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) * 3600 : 0
        unit = (fi <= 3) ? " MiB" : ""
        fmt = (fi <= 3) ? "%-8s %-14s %12.1f %12.1f %+14.2f\n" : "%-8s %-14s %12d %12d %+14.2f\n"
        printf fmt, k, f unit, v0, v1, slope
      }
      secs = cpu[k] / tick
      printf "%-8s %-14s %12s %12s %14.1f  (%.2f %% of a core)\n", k, "CPU s", "-", "-", (tend > first) ? secs * 3600 / (tend - first) : 0, (tend > first) ? 100 * secs / (tend - first) : 0
    }
  }' "$samples"
echo "samples: $samples (T KIND PID RSS ANON PSS FDS THREADS CPU_TICKS)"
