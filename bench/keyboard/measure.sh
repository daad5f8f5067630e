#!/usr/bin/env bash
# The on-screen keyboard as a person at the station sees it, in the real console on a private
# 1080x1920 X screen with openbox, on the web app simulator's form page (/keyboard). Prints
# figures; asserts nothing.
#
#   bench/keyboard/measure.sh [BUILD_DIR]     (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
#   shown ms    a tap (XTest) into the name field -> the keyboard's first key painted white on
#               the screen, then a tap beside the fields hides it again (hidden ms)
#   typed ms    a tap on a key ("1" of the digits page, then backspace) -> the page's marker
#               square shows the new count of characters, i.e. the character is painted
#   memory      the console process's RSS and anonymous RSS (KiB): with the keyboard off, and
#               on before the first tap, after the Latin taps, after pinyin (the engine loaded)
#   idle CPU    the console's process tree's CPU over 10 s with the keyboard hidden, on and off
# NIMBRA_BENCH_RUNS taps of each (default 50) give the median and the worst.
# Needs nimbra-device-console, startup_screen_probe and keyboard_key_places built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=bench/startup/session.sh
source "$repo/bench/startup/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
runs=${NIMBRA_BENCH_RUNS:-50}
console="$build/nimbra-device-console"
probe="$build/bench/startup/startup_screen_probe"
places="$build/bench/keyboard/keyboard_key_places"
for need in "$console" "$probe" "$places"; do
  [[ -x $need ]] || { echo "missing $need" >&2; exit 2; }
done
simulators="$repo/tools/simulators"
bench_open_work

node "$simulators/web-app.mjs" --port 0 --log "$work/web-app.log" 2>"$work/web-app.err" &
servers+=($!)
origin=$(await_line "$work/web-app.err" 'listening on' | grep -oE 'http://[^ ]+/')
node "$simulators/device-service.mjs" --port 8080 --scenario all-pass --log "$work/device-service.log" \
  --allow-origin nimbra://localhost 2>"$work/device-service.err" &
servers+=($!)
await_line "$work/device-service.err" 'listening on' >/dev/null

read -r width height < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
"$places" "$width" "$height" >"$work/places"
key() { awk -v p="$1" -v l="$2" '$1 == p && $2 == l { print $3, $4 }' "$work/places"; }
read -r top < <(awk '$1 == "keyboard" { print $3 }' "$work/places")
# The middle of the candidate bar, empty while nothing is composed: the keyboard's grey when
# it is up, the page's background (the empty space below the fields) when it is down. (The
# probe takes colours within 12 a channel as equal: the keys' white is too near the page's.)
paint_x=$((width / 2)) paint_y=$((top + 30))
keyboard=d1d6de
read -r digits_x digits_y < <(key text-zh '?123')
read -r one_x one_y < <(key symbols 1)
read -r back_x back_y < <(key symbols '⌫')
name_x=600 name_y=55    # the name field, the form's first
beside_x=1000 beside_y=1000  # the empty space between the fields, above the keyboard
marker_x=1060 marker_y=20
even=0f766e odd=b91c1c

start_console() {  # start_console on|off
  probe_launch "console-$1" 60000 --ready -- env -u NIMBRA_WEB_APP_URL \
    -u NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP -u NIMBRA_DEVICE_CONSOLE_KEYBOARD \
    NIMBRA_DEVICE_CONSOLE_ENV_FILE=/dev/null NIMBRA_WEB_APP_URL="${origin}keyboard" \
    NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true NIMBRA_DEVICE_CONSOLE_KEYBOARD="$1" \
    XDG_DATA_HOME="$work/data-$1" XDG_CACHE_HOME="$work/cache-$1" "$console"
  # "下一步", then the form page's marker.
  "$probe" tap 810 1834 --until "$marker_x" "$marker_y" "$even" --timeout-ms 60000 >/dev/null ||
    { echo "the form page never showed" >&2; import -window root "$work/no-form-$1.png"; return 1; }
}
tap_until() {  # tap_until X Y PX PY COLOUR -> ms
  "$probe" tap "$1" "$2" --until "$3" "$4" "$5" --timeout-ms 10000 | awk '$1 == "shown_ms" { print $2 }'
}
idle_cpu_ticks() {  # over 10 s, the console's tree
  local pids before after
  mapfile -t pids < <(process_tree "$host_pid")
  before=$(for p in "${pids[@]}"; do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null; done | awk '{ s += $1 } END { print s }')
  sleep 10
  after=$(for p in "${pids[@]}"; do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null; done | awk '{ s += $1 } END { print s }')
  echo $((after - before))
}
background=f4f6fa
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.15; }

echo "keyboard on $(nproc) cores, screen ${width}x${height}, WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?')"

# ---- off: memory and idle CPU without the keyboard ----
start_console off
sleep 2
read -r rss anon < <(memory_kib "$host_pid")
record off rss "$rss"
record off anon "$anon"
record off idle_ticks "$(idle_cpu_ticks)"
stop_host

# ---- on ----
start_console on
sleep 2
read -r rss anon < <(memory_kib "$host_pid")
record idle rss "$rss"
record idle anon "$anon"
record on idle_ticks "$(idle_cpu_ticks)"
for _ in $(seq 1 "$runs"); do
  shown=$(tap_until "$name_x" "$name_y" "$paint_x" "$paint_y" "$keyboard") && record tap shown "$shown"
  hidden=$(tap_until "$beside_x" "$beside_y" "$paint_x" "$paint_y" "$background") && record tap hidden "$hidden"
done
# Characters: the digits page of the name field, "1" then backspace, each painted.
tap_until "$name_x" "$name_y" "$paint_x" "$paint_y" "$keyboard" >/dev/null
click "$digits_x" "$digits_y"
for _ in $(seq 1 "$runs"); do
  typed=$(tap_until "$one_x" "$one_y" "$marker_x" "$marker_y" "$odd") && record key typed "$typed"
  typed=$(tap_until "$back_x" "$back_y" "$marker_x" "$marker_y" "$even") && record key typed "$typed"
done
read -r rss anon < <(memory_kib "$host_pid")
record latin rss "$rss"
record latin anon "$anon"
# Pinyin: back to the letters, "nihao" and the space bar, ten times.
tap_until "$beside_x" "$beside_y" "$paint_x" "$paint_y" "$background" >/dev/null
for _ in $(seq 1 10); do
  tap_until "$name_x" "$name_y" "$paint_x" "$paint_y" "$keyboard" >/dev/null
  for letter in n i h a o 空格; do
    read -r x y < <(key text-zh "$letter")
    click "$x" "$y"
  done
  tap_until "$beside_x" "$beside_y" "$paint_x" "$paint_y" "$background" >/dev/null
done
sleep 1
read -r rss anon < <(memory_kib "$host_pid")
record pinyin rss "$rss"
record pinyin anon "$anon"
stop_host

worst() { awk -v h="$1" -v f="$2" '$1 == h && $2 == f { if ($3 > m) m = $3 } END { print m + 0 }' "$work/figures"; }
printf '\n%-34s %-22s %s\n' "" "median (min-max)" worst
printf '%-34s %-22s %s\n' "tap in field -> keyboard painted ms" "$(summary tap shown)" "$(worst tap shown)"
printf '%-34s %-22s %s\n' "tap beside -> keyboard gone ms" "$(summary tap hidden)" "$(worst tap hidden)"
printf '%-34s %-22s %s\n' "tap on key -> character painted ms" "$(summary key typed)" "$(worst key typed)"
printf '\n%-34s %-10s %s\n' "console process memory" "RSS KiB" "anon KiB"
for phase in off idle latin pinyin; do
  printf '%-34s %-10s %s\n' "$phase" "$(summary "$phase" rss)" "$(summary "$phase" anon)"
done
printf '\nidle CPU over 10 s, keyboard hidden (ticks of %s Hz): off %s, on %s\n' "$(getconf CLK_TCK)" \
  "$(summary off idle_ticks)" "$(summary on idle_ticks)"
