#!/usr/bin/env bash
# What the web app's everyday frames cost: the console showing the web app simulator's motion
# pages (/motion/arrow, /spinner, /carousel, /slide2d, /deck, /cube, /mesh:
# tools/simulators/motion-pages.mjs) beside
# Debian's Chromium in kiosk mode with the same pages, hosts taking turns. Prints figures;
# asserts nothing.
#
#   bench/motion/run.sh [BUILD_DIR]     (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# Per page and host, NIMBRA_BENCH_RUNS starts (default 2), each measured once the page has shown
# and settled (NIMBRA_BENCH_SETTLE_SECONDS, default 5):
#   cpu      CPU seconds of the host's whole process tree over NIMBRA_BENCH_SECONDS (default 30)
#   x        CPU seconds of the X server over the same window
#   changes  how often the moving thing's place changed on the screen, a second (over 3 s,
#            sampled after the CPU window: sampling the screen costs the X server CPU)
#   raf      the page's own requestAnimationFrame callbacks a second (cube and mesh)
#   anon/RSS the host's process tree at the end, MiB
#   css3d    for the cube: "3d" when its faces are seen at an angle (more than one colour of
#            them on the screen, as a cube under perspective turned about its vertical axis
#            shows most of the time), "flat" when only one face is ever seen
# Hosts (NIMBRA_BENCH_HOSTS, default "console chromium", with NIMBRA_BENCH_BASELINE set
# "console baseline chromium"): console (as built; the web app reached by a tap on "下一步" as
# on a station), console-no-compositing (NIMBRA_DEVICE_CONSOLE_RENDERING=no-compositing: the
# floor of what a frame costs, CSS 3D flat), console-no-dmabuf (WEBKIT_DISABLE_DMABUF_RENDERER=1,
# which in WebKitGTK 2.50 leaves the view no way to show composited frames: compositing off,
# CSS 3D flat), baseline (the program NIMBRA_BENCH_BASELINE names, an earlier build), chromium
# (--kiosk --disable-gpu, with its software WebGL, a fresh profile per start).
# NIMBRA_BENCH_PAGES picks pages. With NIMBRA_BENCH_WATCH_COST=1, first what the console's CSS 3D
# watch costs the 2D pages a frame (motion_watch_cost: the watch's own script in its own world,
# every callback timed) and nothing else.
# Runs under a private Xvfb 1080x1920x24 with openbox, one session bus, in a private network
# namespace (root), as the start-up benchmarks do.
# NIMBRA_BENCH_SESSION=cage measures the cage session instead: cage 0.1.4 (wlroots, pixman
# renderer, as a station without a GPU runs it) with its one output as a window over the whole
# Xvfb screen (wlroots' X11 backend), and every host a native Wayland client of it (Chromium with
# --ozone-platform=wayland). The tap on "下一步" reaches the console through cage, the screen is
# read off the output window as cage composed it, and two more figures are taken over the same
# 30 s: the CPU of cage and what it started (comp: Xwayland, once an X client started it)
# besides the X server's (which here only shows cage's output). The output is not turned (a
# station's unit turns it with -r). cage runs as nobody when root. The console hosts get what
# cage's application gets (WAYLAND_DISPLAY and cage's Xwayland as DISPLAY, no GDK_BACKEND),
# so the console picks its window system as on a station. More hosts there: console-wayland and
# console-wayland-no-compositing, the console kept a native Wayland client (GDK_BACKEND=wayland,
# as before it picked), and console-xwayland and console-xwayland-no-compositing, told
# GDK_BACKEND=x11.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# shellcheck source=bench/startup/session.sh
source "$repo/bench/startup/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
runs=${NIMBRA_BENCH_RUNS:-2}
seconds=${NIMBRA_BENCH_SECONDS:-30}
settle_seconds=${NIMBRA_BENCH_SETTLE_SECONDS:-5}
console="$build/nimbra-device-console"
baseline=${NIMBRA_BENCH_BASELINE:-}
probe="$build/bench/startup/startup_screen_probe"
simulators="$repo/tools/simulators"
chromium=/usr/bin/chromium
ticks_per_s=$(getconf CLK_TCK)
watch_cost="$build/bench/motion/motion_watch_cost"
for need in "$console" "$probe" ${baseline:+"$baseline"}; do
  [[ -x $need ]] || { echo "missing $need (build nimbra-device-console startup_screen_probe)" >&2; exit 2; }
done
command -v xdotool >/dev/null || { echo "missing xdotool" >&2; exit 2; }

bench_open_work
: >"$work/web-app.log"
xvfb_pid=$(x_server_pid) || { echo "cannot find the X server's process" >&2; exit 1; }

# The session the hosts run in: what the console and Chromium are started with.
session=${NIMBRA_BENCH_SESSION:-x11}
session_unset=()
session_env=()
chromium_session=()
probe_nested=()
comp_pid=""
case $session in
  x11) ;;
  cage)
    for need in cage wmctrl xwininfo; do
      command -v "$need" >/dev/null || { echo "missing $need (the cage session)" >&2; exit 2; }
    done
    # A runtime folder nobody can reach (XDG_RUNTIME_DIR is 0700), outside the work folder.
    cage_runtime=$(mktemp -d /tmp/nimbra-bench-cage-XXXXXX)
    trap 'bench_cleanup; rm -rf "$cage_runtime"' EXIT
    as_user=()
    xwayland_open=""
    if [[ $(id -u) == 0 ]]; then
      chown nobody: "$cage_runtime"
      as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups --)
    fi
    # cage's one application only keeps it running, and ends with this script.
    env -u XAUTHORITY XDG_RUNTIME_DIR="$cage_runtime" WLR_BACKENDS=x11 WLR_X11_OUTPUTS=1 \
      WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 "${as_user[@]}" \
      cage -d -- tail --pid=$$ -f /dev/null >"$work/cage.log" 2>&1 &
    comp_pid=$!
    servers+=("$comp_pid")
    socket=""
    for _ in $(seq 1 200); do
      socket=$(find "$cage_runtime" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n1)
      [[ -n $socket ]] && break
      kill -0 "$comp_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -n $socket ]] || { echo "cage did not come up:" >&2; cat "$work/cage.log" >&2; exit 1; }
    # The output window over the whole screen: wlroots gives the output the window's size.
    wmctrl -r "wlroots - X11-1" -b add,fullscreen
    for _ in $(seq 1 200); do
      xwininfo -name "wlroots - X11-1" | grep -q "Width: ${NIMBRA_SCREEN%%x*}" && break
      sleep 0.05
    done
    session_unset=(-u DISPLAY)
    session_env=(XDG_RUNTIME_DIR="$cage_runtime" WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland)
    # cage's own X server (Xwayland, started at the first X client), as its application sees it.
    cage_x_display=$(tr '\0' '\n' <"/proc/$(pgrep -P "$comp_pid" | head -n1)/environ" |
      sed -n 's/^DISPLAY=//p')
    chromium_session=(--ozone-platform=wayland)
    probe_nested=(--nested)
    ;;
  *) echo "unknown session $session (x11 or cage)" >&2; exit 2 ;;
esac

: >"$work/empty.env"
bench_start_station "$simulators"

# The moving thing's place on the screen, "X Y W H", from the page's own layout.
region() {
  node --input-type=module -e "
    const { MOTION_LAYOUT } = await import('$simulators/motion-pages.mjs');
    const at = MOTION_LAYOUT['$1'];
    console.log(at.x, at.y, at.width, at.height);"
}

# Waits until the page of KIND has sent its figures since byte offset OFFSET of the web app's
# log (it does 2 s after it loaded), at most 40 s.
await_page() {
  local kind=$1 offset=$2
  for _ in $(seq 1 400); do
    tail -c +"$((offset + 1))" "$work/web-app.log" | grep -q "\"path\":\"/motion/figures?kind=$kind" && return 0
    kill -0 "$host_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The page's last reported animation frames a second since byte offset OFFSET.
page_raf() {
  tail -c +"$(($1 + 1))" "$work/web-app.log" | grep -oE '"path":"/motion/figures\?[^"]+"' | tail -n1 |
    sed -E 's/.*raf=([0-9.]+).*/\1/'
}

# "3d" or "flat" for the cube: over a few screenshots, whether two or more of its face colours
# show at once (a cube turned under perspective), or only ever one.
cube_verdict() {
  local x y w h most=0 n
  read -r x y w h < <(region cube)
  for _ in 1 2 3 4 5; do
    n=$(import -window root -crop "${w}x${h}+${x}+${y}" +repage -depth 8 txt:- 2>/dev/null | awk -F'[:,() ]+' '
      NR > 1 { r = $3; g = $4; b = $5
        if (r > 200 && g < 80 && b < 80) c["red"]++
        else if (r > 200 && g > 200 && b < 80) c["yellow"]++
        else if (r < 80 && g > 200 && b < 80) c["green"]++
        else if (r < 80 && g > 200 && b > 200) c["cyan"]++
        else if (r < 80 && g < 80 && b > 200) c["blue"]++
        else if (r > 220 && g > 220 && b > 220) c["white"]++ }
      END { n = 0; for (k in c) if (c[k] > 3000) n++; print n }')
    ((n > most)) && most=$n
    sleep 0.3
  done
  ((most >= 2)) && echo 3d || echo flat
}

start_host() {
  local host=$1 page=$2 program=$console env=()
  local unset=("${session_unset[@]}") vars=("${session_env[@]}")
  case $host in
    console | console-no-compositing | console-no-dmabuf | baseline | console-xwayland* | console-wayland*)
      [[ $host == baseline ]] && program=$baseline
      [[ $host == *no-compositing ]] && env=(NIMBRA_DEVICE_CONSOLE_RENDERING=no-compositing)
      [[ $host == console-no-dmabuf ]] && env=(WEBKIT_DISABLE_DMABUF_RENDERER=1)
      if [[ $session == cage && $host != console-wayland* ]]; then
        [[ -n ${cage_x_display:-} ]] || { echo "$host: cage has no X server" >&2; return 1; }
        # Xwayland starts at its first client and lets in only cage's own user; the hosts run
        # as this script's.
        if [[ ${#as_user[@]} -gt 0 && -z ${xwayland_open:-} ]]; then
          env DISPLAY="$cage_x_display" "${as_user[@]}" xhost "+si:localuser:$(id -un)" >/dev/null
          xwayland_open=1
        fi
        # What cage's application gets: both displays, no GDK_BACKEND; the console picks.
        unset=(-u XAUTHORITY -u GDK_BACKEND)
        vars=(XDG_RUNTIME_DIR="$cage_runtime" WAYLAND_DISPLAY="$socket" DISPLAY="$cage_x_display")
        [[ $host == console-xwayland* ]] && vars+=(GDK_BACKEND=x11)
      fi
      probe_launch "$host" 90000 --ready "${probe_nested[@]}" -- env "${unset[@]}" -u NIMBRA_WEB_APP_URL \
        -u NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP -u NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED \
        -u NIMBRA_DEVICE_CONSOLE_RENDERING -u WEBKIT_DISABLE_DMABUF_RENDERER \
        NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/empty.env" NIMBRA_WEB_APP_URL="$page" \
        NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true "${vars[@]}" "${env[@]}" "$program" || return 1
      # The ready button's entrance is over 1.5 s after it turned ready.
      sleep 1.5
      xdotool mousemove 800 1834 click 1
      ;;
    chromium)
      local profile
      profile=$(mktemp -d "$work/chromium-XXXX")
      setsid env "${session_unset[@]}" "${session_env[@]}" "$chromium" "${chromium_session[@]}" \
        --kiosk --no-sandbox --disable-gpu --disable-background-networking \
        --disable-component-update --disable-sync --no-first-run --no-default-browser-check \
        --enable-unsafe-swiftshader --password-store=basic --user-data-dir="$profile" "$page" \
        >"$work/chromium.log" 2>&1 &
      host_pid=$!
      probe_pid=""
      ;;
    *) echo "unknown host $host" >&2; return 1 ;;
  esac
}

measure() {
  local host=$1 kind=$2 offset
  offset=$(stat -c %s "$work/web-app.log")
  start_host "$host" "${web_app_url}motion/$kind" || return 1
  if ! await_page "$kind" "$offset"; then
    echo "$host: the $kind page did not show" >&2
    stop_host
    return 1
  fi
  sleep "$settle_seconds"
  local pids h0 h1 x0 x1 c0=0 c1=0
  mapfile -t pids < <(process_tree "$host_pid")
  h0=$(cpu_ticks "${pids[@]}"); x0=$(cpu_ticks "$xvfb_pid")
  # cage's tree: Xwayland too, once an X client started it.
  # shellcheck disable=SC2046 # one pid a word
  [[ -n $comp_pid ]] && c0=$(cpu_ticks $(process_tree "$comp_pid"))
  sleep "$seconds"
  mapfile -t pids < <(process_tree "$host_pid")
  h1=$(cpu_ticks "${pids[@]}"); x1=$(cpu_ticks "$xvfb_pid")
  # shellcheck disable=SC2046 # one pid a word
  [[ -n $comp_pid ]] && c1=$(cpu_ticks $(process_tree "$comp_pid"))
  local mem changes
  mem=$(tree_memory_kib "$host_pid")
  # shellcheck disable=SC2046 # four numbers
  changes=$("$probe" frames $(region "$kind") 3000 | awk '{ print $4 }')
  record "$host-$kind" cpu "$(awk -v t=$((h1 - h0)) -v s="$ticks_per_s" 'BEGIN { printf "%.2f", t / s }')"
  record "$host-$kind" x "$(awk -v t=$((x1 - x0)) -v s="$ticks_per_s" 'BEGIN { printf "%.2f", t / s }')"
  [[ -n $comp_pid ]] && record "$host-$kind" comp "$(awk -v t=$((c1 - c0)) -v s="$ticks_per_s" 'BEGIN { printf "%.2f", t / s }')"
  record "$host-$kind" changes "${changes:-0}"
  record "$host-$kind" rss "${mem% *}"
  record "$host-$kind" anon "${mem#* }"
  local raf
  raf=$(page_raf "$offset")
  [[ -n $raf ]] && record "$host-$kind" raf "$raf"
  if [[ $kind == cube ]]; then
    record "$host-$kind" css3d "$(cube_verdict)"
    import -window root -crop "$(region cube | awk '{ printf "%dx%d+%d+%d", $3, $4, $1, $2 }')" +repage \
      "$work/cube-$host-$(date +%s).png" 2>/dev/null || true
  fi
  stop_host
}

default_hosts="console chromium"
[[ -n $baseline ]] && default_hosts="console baseline chromium"
read -r -a hosts <<<"${NIMBRA_BENCH_HOSTS:-$default_hosts}"
read -r -a pages <<<"${NIMBRA_BENCH_PAGES:-arrow spinner carousel slide2d deck cube mesh}"
if [[ ${NIMBRA_BENCH_WATCH_COST:-} == 1 ]]; then
  [[ -x $watch_cost ]] || { echo "missing $watch_cost (build motion_watch_cost)" >&2; exit 2; }
  echo "the CSS 3D watch, $seconds s a page, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for kind in "${pages[@]}"; do
    "$watch_cost" "${web_app_url}motion/$kind" "$seconds" |
      sed -E 's/.*watch=\{"busyMs":([0-9.e-]+),"calls":([0-9]+),"reports":[0-9]+\} page=\{("raf":([0-9.]+),)?"now":([0-9.]+)\}/\1 \2 \4 \5/' |
      awk -v kind="$kind" -v s="$seconds" '{ raf = ($3 == "" ? 0 : $3); printf "%-9s watch %.3f ms/s, %.1f callbacks/s; page %s frames/s; %s ms a frame\n", kind, $1 * 1000 / $4, $2 * 1000 / $4, raf, (raf > 0 ? sprintf("%.4f", $1 * 1000 / $4 / raf) : "-") }'
  done
  exit 0
fi
echo "motion pages on $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), screen ${NIMBRA_SCREEN}, WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?'), $("$chromium" --version 2>/dev/null | head -n1), GL: $( (ls /dev/dri/renderD* >/dev/null 2>&1 && echo 'render node present') || echo 'no render node (llvmpipe)')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$runs starts per page and host, hosts taking turns; CPU over $seconds s after $settle_seconds s settled"
echo "session: $session$([[ $session == cage ]] && echo " ($(cage -v 2>&1 | head -n1), pixman renderer, output a window over the Xvfb screen)")"
: >"$work/figures"
failed=()
for run in $(seq 1 "$runs"); do
  for kind in "${pages[@]}"; do
    for host in "${hosts[@]}"; do
      measure "$host" "$kind" || failed+=("$host $kind run $run")
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '\n| page | host | CPU s per %s s (tree) | X server CPU s | cage CPU s | screen changes/s | rAF/s | anon MiB | RSS MiB | CSS 3D |\n' "$seconds"
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for kind in "${pages[@]}"; do
  for host in "${hosts[@]}"; do
    key="$host-$kind"
    css3d=$(awk -v k="$key" '$1 == k && $2 == "css3d" { print $3 }' "$work/figures" | sort | uniq -c | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$kind" "$host" \
      "$(summary "$key" cpu 1 2)" "$(summary "$key" x 1 2)" "$(summary "$key" comp 1 2)" "$(summary "$key" changes 1 1)" \
      "$(summary "$key" raf 1 1)" "$(summary "$key" anon 1024)" "$(summary "$key" rss 1024)" "${css3d:--}"
  done
done
if ((${#failed[@]})); then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
