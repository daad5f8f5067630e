#!/usr/bin/env bash
# What node_exporter's metrics cost a station: the time of one `nimbra-device-console-ctl
# metrics` against the real console (on its self-check, every check passed), and the CPU of the
# timer's runs per hour (every 30 s: 120 runs), the tool's own and the console's answer (its
# status walks the web app's folders) counted together; and the time against no console. The
# console runs on a private system bus of the script's own, under a private Xvfb + openbox in a
# private network namespace (root), like the start-up benchmarks. Prints figures; asserts
# nothing.
#
#   bench/metrics/measure.sh [build dir] [runs]   (default: build, 200)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/startup/session.sh
source "$repo/bench/startup/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-$repo/build}" && pwd)
runs=${2:-200}
console="$build/nimbra-device-console"
ctl="$build/src/ctl/nimbra-device-console-ctl"
for need in "$console" "$ctl"; do [[ -x $need ]] || { echo "missing $need" >&2; exit 2; }; done

bench_open_work
bench_start_station "$repo/tools/simulators"

cat >"$work/bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$work/system_bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*" eavesdrop="false"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --nopidfile --config-file="$work/bus.conf" &
servers+=($!)
for _ in $(seq 1 200); do [[ -S $work/system_bus ]] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus"

# Many runs of the tool, one after the other; prints "<ms a run> <CPU ms a run of the tool>".
time_runs() {
  local start end ticks_before ticks_after me=$BASHPID
  ticks_before=$(awk '{ print $16 + $17 }' "/proc/$me/stat")  # cutime + cstime: waited-for children
  start=$(now_ms)
  for _ in $(seq 1 "$runs"); do "$ctl" metrics >/dev/null; done
  end=$(now_ms)
  ticks_after=$(awk '{ print $16 + $17 }' "/proc/$me/stat")
  awk -v ms=$((end - start)) -v t=$((ticks_after - ticks_before)) -v n="$runs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f %.3f\n", ms / n, t * 1000 / hz / n }'
}

read -r none_ms none_cpu < <(time_runs)
echo "ctl metrics, no console: ${none_ms} ms a run, ${none_cpu} ms CPU ($runs runs)"

printf 'NIMBRA_WEB_APP_URL=%s\nNIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true\n' "$web_app_url" >"$work/console.env"
NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/console.env" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  setsid "$console" 2>"$work/console.err" &
host_pid=$!
for _ in $(seq 1 600); do
  "$ctl" status --json 2>/dev/null | grep -q '"screen":"self-check"' &&
    ! "$ctl" status --json | grep -qE '"status":"(checking|fail)"' && break
  sleep 0.1
done
"$ctl" metrics | grep -q '^nimbra_device_console_up 1$' || { echo "the console did not come up" >&2; exit 1; }

# The console's whole tree (its web and network processes too), its idle ticking meanwhile
# included.
console_before=$(cpu_ticks $(process_tree "$host_pid"))
read -r up_ms up_cpu < <(time_runs)
console_after=$(cpu_ticks $(process_tree "$host_pid"))
console_cpu=$(awk -v t=$((console_after - console_before)) -v n="$runs" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "%.3f", t * 1000 / hz / n }')
echo "ctl metrics, console on its self-check: ${up_ms} ms a run, ${up_cpu} ms CPU of the tool, ${console_cpu} ms CPU of the console's answer ($runs runs)"
awk -v a="$up_cpu" -v b="$console_cpu" \
  'BEGIN { printf "timer, 120 runs an hour: %.0f ms CPU an hour (%.4f%% of one core)\n", (a + b) * 120, (a + b) * 120 / 3600000 * 100 }'
echo "load: $(uptime)"
