#!/usr/bin/env bash
# The hand-off as a person sees it: from the tap on "下一步" to the web app's first screen on
# the X screen, for the console and for Debian's Chromium in kiosk mode doing the same
# navigation (the console page from loopback HTTP with a stand-in for the command bridge,
# then the web app), each with a cold and a warm cache, in one run. Prints figures; asserts
# nothing.
#
#   bench/startup/handoff.sh [BUILD_DIR]        (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# The web app is the simulator's static-files app (/static-app/: a 1 MiB bundle that fetches a
# 1 MiB font and a 2 MiB model, a year's cache lifetime, then turns the page teal); with
# NIMBRA_BENCH_WEB_APP=demo the simulator's plain demo page (#0b1220, no files), read at the
# screen's left edge where it has no text.
#
# Per host and round (NIMBRA_BENCH_RUNS, default 5): a cold start (new, empty website data and
# cache folders, or a new Chromium profile) and then a warm one on the same folders:
#   shown    the tap (XTest, at "下一步") -> the web app's colour at the screen's centre, in ms
#   bytes    body bytes the web app's server sent from the tap on (page, bundle, font, model)
#   full / revalidated   its requests asked in full, or as revalidations (answered 304)
# Hosts are stopped with SIGTERM between starts (the console writes what it holds and ends).
# Also printed: the machine's load average before and after; the machine may be shared.
# NIMBRA_BENCH_HOSTS picks hosts (default "console chromium"), NIMBRA_BENCH_CONSOLE another console
# program (one built from another tree, to compare); NIMBRA_BENCH_BASELINE=PROGRAM adds the host
# "baseline", that program started as the console is, taking turns with the others round by
# round (an earlier build against this one in one run); NIMBRA_BENCH_KEEP=1 keeps the
# work folder. Needs the programs of the start-up benchmarks (nimbra-device-console,
# startup_screen_probe) and the built page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# shellcheck source=bench/startup/session.sh
source "$here/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
runs=${NIMBRA_BENCH_RUNS:-5}
kind=${NIMBRA_BENCH_WEB_APP:-static}
console=${NIMBRA_BENCH_CONSOLE:-$build/nimbra-device-console}
probe="$build/bench/startup/startup_screen_probe"
dist="$build/web/dist"
simulators="$repo/tools/simulators"
chromium=/usr/bin/chromium
baseline=${NIMBRA_BENCH_BASELINE:-}
for need in "$console" "$probe" ${baseline:+"$baseline"}; do
  [[ -x $need ]] || { echo "missing $need (build nimbra-device-console startup_screen_probe)" >&2; exit 2; }
done
[[ -f $dist/index.html ]] || { echo "missing the built page in $dist (configure with NIMBRA_BUILD_PAGE=ON)" >&2; exit 2; }

bench_open_work
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the station: the web app, Chromium's copy of the console page, the device service ----
web_log="$work/web-app.log"
node "$simulators/web-app.mjs" --port 0 --log "$web_log" 2>"$work/web-app.err" &
servers+=($!)
origin=$(await_line "$work/web-app.err" 'listening on' | grep -oE 'http://[^ ]+/')
case $kind in
  static) web_app_url="${origin}static-app/" colour=0f766e watch_x=540 ;;
  demo) web_app_url=$origin colour=0b1220 watch_x=20 ;;
  *) echo "NIMBRA_BENCH_WEB_APP must be static or demo" >&2; exit 2 ;;
esac
watch_y=960

cp -r "$dist" "$work/bridged"
sed "s#@WEB_APP_URL@#$web_app_url#" "$here/stand_in_bridge.js" >"$work/bridged/stand-in-bridge.js"
sed -i 's#<script type="module"#<script src="/stand-in-bridge.js"></script>\n    &#' "$work/bridged/index.html"
node "$here/page_server.mjs" "$work/bridged" 0 >"$work/page.out" 2>&1 &
servers+=($!)
page_url=$(await_line "$work/page.out" 'listening on' | grep -oE 'http://[^ ]+')/

node "$simulators/device-service.mjs" --port 8080 --scenario all-pass --log "$work/device-service.log" \
  --allow-origin nimbra://localhost --allow-origin "${page_url%/}" 2>"$work/device-service.err" &
servers+=($!)
await_line "$work/device-service.err" 'listening on' >/dev/null

# Where the operator taps: the centre of "下一步" on the 1080x1920 screen (the probe's ready
# rule reads its gradient at y 1834).
tap_x=810 tap_y=1834

# host_command HOST FOLDER: the command line, one word per line, keeping its data in FOLDER.
host_command() {
  case $1 in
    console | baseline)
      local program=$console
      [[ $1 == baseline ]] && program=$baseline
      printf '%s\n' env -u NIMBRA_WEB_APP_URL -u NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP \
        -u NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED NIMBRA_DEVICE_CONSOLE_ENV_FILE=/dev/null \
        NIMBRA_WEB_APP_URL="$web_app_url" NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true \
        XDG_DATA_HOME="$2/data" XDG_CACHE_HOME="$2/cache" "$program"
      ;;
    chromium)
      printf '%s\n' "$chromium" --kiosk --no-sandbox --disable-gpu --disable-background-networking \
        --disable-component-update --disable-sync --no-first-run --no-default-browser-check \
        --password-store=basic --user-data-dir="$2" "$page_url"
      ;;
  esac
}

# The web app's log lines from line $1 on: bytes, requests in full, revalidations.
served_since() {
  tail -n "+$1" "$web_log" | node -e '
    let bytes = 0, full = 0, revalidated = 0;
    for (const line of require("fs").readFileSync(0, "utf8").split("\n")) {
      if (!line) continue;
      const r = JSON.parse(line);
      if (!String(r.path).startsWith("/static-app") && r.path !== "/") continue;
      if (String(r.path).startsWith("/static-app/ready")) continue;
      bytes += r.bytes ?? 0;
      if (r.static === "revalidation") revalidated += 1; else full += 1;
    }
    console.log(bytes, full, revalidated);'
}

# hand_off HOST CACHE FOLDER: one start, ready, tap, the web app's colour, stop.
hand_off() {
  local host=$1 cache=$2 folder=$3 command=() out="$work/probe.out" mark shown served
  mapfile -t command < <(host_command "$host" "$folder")
  probe_launch "$host" 60000 --ready -- "${command[@]}" || { echo "($cache start)" >&2; return 1; }
  mark=$(($(wc -l <"$web_log") + 1))
  shown=$("$probe" tap "$tap_x" "$tap_y" --until "$watch_x" "$watch_y" "$colour" --timeout-ms 60000 |
    awk '$1 == "shown_ms" { print $2 }') || true
  # The page reports once it has everything; its beacon ends what this start fetched.
  if [[ $kind == static ]]; then
    for _ in $(seq 1 200); do
      tail -n "+$mark" "$web_log" | grep -q '"/static-app/ready' && break
      sleep 0.05
    done
  fi
  served=$(served_since "$mark")
  stop_host
  [[ -n $shown ]] || { echo "$host ($cache): the web app's colour never showed" >&2; return 1; }
  record "$host-$cache" shown "$shown"
  read -r bytes full revalidated <<<"$served"
  record "$host-$cache" bytes "$bytes"
  record "$host-$cache" full "$full"
  record "$host-$cache" revalidated "$revalidated"
}

read -r -a hosts <<<"${NIMBRA_BENCH_HOSTS:-console chromium}"
[[ -n $baseline ]] && hosts+=(baseline)
echo "hand-off on $(nproc) cores, screen ${NIMBRA_SCREEN}, web app: $kind, WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?'), $("$chromium" --version 2>/dev/null | head -n1)"
for round in $(seq 1 "$runs"); do
  for host in "${hosts[@]}"; do
    folder=$(mktemp -d "$work/$host-$round-XXXX")
    hand_off "$host" cold "$folder" || true
    hand_off "$host" warm "$folder" || true
  done
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
printf '\n%-16s %-24s %-26s %-8s %-8s\n' host "tap->shown ms" "bytes sent" full revalid.
for host in "${hosts[@]}"; do
  for cache in cold warm; do
    printf '%-16s %-24s %-26s %-8s %-8s\n' "$host $cache" "$(summary "$host-$cache" shown)" \
      "$(summary "$host-$cache" bytes)" "$(summary "$host-$cache" full)" \
      "$(summary "$host-$cache" revalidated)"
  done
done
echo "median (min-max) of $runs rounds; load average before $load_before, after $load_after"
