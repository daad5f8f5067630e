# shellcheck shell=bash
# What the start-up benchmarks share: the private session they run in, their work folder, and
# how they find, weigh and stop a host's processes. Sourced by run.sh, rendering.sh and handoff.sh.

# Re-runs the calling script ($0) inside, in turn: a private network namespace when root (the
# page calls the device service at the fixed 127.0.0.1:8080, which another program on the
# machine may hold; without root the shared loopback is used and 8080 must be free), a private
# Xvfb 1080x1920x24 with openbox, and one session bus, as a station's graphical session has:
# without one every host would start a bus of its own (dbus-launch) and pay for it in its
# start-up. The bus's own chatter on standard error is left out. Returns inside all three.
bench_enter_session() {
  case "${NIMBRA_BENCH_STAGE:-}" in
    "")
      export NIMBRA_BENCH_STAGE=network
      if [[ $(id -u) == 0 ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
        # shellcheck disable=SC2016 # expanded by the inner shell
        exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
      fi
      ;&
    network)
      export NIMBRA_BENCH_STAGE=display NIMBRA_FORCE_XVFB=1 NIMBRA_SCREEN=1080x1920x24
      exec "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/with-display.sh" "$0" "$@"
      ;;
    display)
      export NIMBRA_BENCH_STAGE=bus
      exec dbus-run-session -- "$0" "$@" 2> >(grep --line-buffered -v -E '^(dbus-daemon|SpiRegistry)' >&2)
      ;;
  esac
}

# The work folder, and a clean-up on exit that stops the host under measurement and every
# server listed in `servers`; NIMBRA_BENCH_KEEP=1 keeps the folder (logs, crops).
bench_open_work() {
  work=$(mktemp -d)
  servers=()
  host_pid=""
  probe_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [[ -n $host_pid ]] && stop_host
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n ${NIMBRA_BENCH_KEEP:-} ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

now_ms() { date +%s%3N; }

# bench_start_station SIMULATORS: the web app simulator on a free port (its requests logged to
# $work/web-app.log, its address in web_app_url) and the device service simulator on 8080,
# every check passing; both stopped with the work folder.
bench_start_station() {
  local simulators=$1
  node "$simulators/web-app.mjs" --port 0 --log "$work/web-app.log" 2>"$work/web-app.err" &
  servers+=($!)
  web_app_url=$(await_line "$work/web-app.err" 'listening on' | grep -oE 'http://[^ ]+/')
  node "$simulators/device-service.mjs" --port 8080 --scenario all-pass \
    --log "$work/device-service.log" 2>"$work/device-service.err" &
  servers+=($!)
  await_line "$work/device-service.err" 'listening on' >/dev/null
}

# utime + stime + cutime + cstime of processes, in clock ticks; the fields are counted after
# the command name, which may itself hold spaces or parentheses.
cpu_ticks() {
  local total=0 stat rest f
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12] + f[13] + f[14]))
  done
  echo "$total"
}

# The private X server's pid: a child of one of our ancestors (the display wrapper).
x_server_pid() {
  local ancestor=$$ pid=""
  while [[ -z $pid && $ancestor -gt 1 ]]; do
    pid=$(ps -o pid=,comm= --ppid "$ancestor" | awk '$2 == "Xvfb" { print $1; exit }')
    ancestor=$(ps -o ppid= -p "$ancestor" | tr -d ' ')
  done
  [[ -n $pid ]] && echo "$pid"
}

# Waits for a line matching a pattern in a file; prints it.
await_line() {
  local file=$1 pattern=$2 tries=${3:-200}
  for _ in $(seq 1 "$tries"); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "no line /$pattern/ in $file:" >&2
  cat "$file" >&2
  return 1
}

# A process and everything below it.
process_tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; grown = 1
      while (grown) {
        grown = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 } }
      }
      for (p in keep) print p
    }'
}

# "RSS anon" in KiB, summed over processes.
memory_kib() {
  local rss=0 anon=0 a b
  for pid in "$@"; do
    read -r a b < <(awk '/^VmRSS:/{r=$2} /^RssAnon:/{n=$2} END{print r+0, n+0}' "/proc/$pid/status" 2>/dev/null) || continue
    rss=$((rss + a))
    anon=$((anon + b))
  done
  echo "$rss $anon"
}

# The same for a process and everything below it.
tree_memory_kib() {
  local pids
  mapfile -t pids < <(process_tree "$1")
  memory_kib "${pids[@]}"
}

# The figures are lines "HOST FIGURE VALUE" in $work/figures (record). summary HOST FIGURE
# [SCALE] [DECIMALS]: the median of FIGURE/SCALE, then the spread (min-max) in brackets.
record() { echo "$1 $2 $3" >>"$work/figures"; }
summary() {
  local host=$1 figure=$2 scale=${3:-1} decimals=${4:-0}
  awk -v h="$host" -v f="$figure" -v s="$scale" -v d="$decimals" '
    $1 == h && $2 == f { v[++n] = $3 / s }
    END {
      if (n == 0) { printf "-"; exit }
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      if (n == 1) printf "%.*f", d, m
      else printf "%.*f (%.*f-%.*f)", d, m, d, v[1], d, v[n]
    }' "$work/figures"
}

# probe_launch LABEL TIMEOUT_MS [PROBE ARGS...] -- COMMAND...: starts COMMAND under the screen
# probe ($probe), its log in $work/LABEL.log, and waits for the probe's verdict in
# $work/probe.out; sets probe_pid and host_pid. When the probe gives no "done" it says why on
# standard error, stops what it started and returns 1.
probe_launch() {
  local label=$1 timeout_ms=$2 out="$work/probe.out" args=()
  shift 2
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  : >"$out"
  "$probe" launch "${args[@]}" --timeout-ms "$timeout_ms" --log "$work/$label.log" -- "$@" >"$out" &
  probe_pid=$!
  # Polls of 50 ms, a few seconds past the probe's own limit.
  for _ in $(seq 1 $((timeout_ms / 50 + 100))); do
    grep -qE '^(done|error)' "$out" && break
    kill -0 "$probe_pid" 2>/dev/null || break
    sleep 0.05
  done
  host_pid=$(awk '$1 == "pid" { print $2 }' "$out")
  grep -q '^done' "$out" && return 0
  echo "$label: $(grep -E '^error' "$out" || echo 'no answer from the probe')" >&2
  tail -n 5 "$work/$label.log" >&2 || true
  [[ -n $host_pid ]] && stop_host
  return 1
}

# Ends the host (host_pid, its process group and tree) and the probe watching it (probe_pid).
stop_host() {
  local pids
  pids=$(process_tree "$host_pid")
  kill -TERM -- "-$host_pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 1 60); do
    kill -0 "$probe_pid" 2>/dev/null || break
    sleep 0.05
  done
  # shellcheck disable=SC2086
  kill -KILL -- "-$host_pid" $pids 2>/dev/null || true
  wait "$probe_pid" 2>/dev/null || true
  host_pid=""
  probe_pid=""
}
