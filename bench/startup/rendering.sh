#!/usr/bin/env bash
# The console's drawing modes side by side: for each, the console page's first frame and
# memory, then the hand-off to the web app simulator's rendering page (/rendering) and what
# the window makes of it. Prints figures; asserts nothing.
#
#   bench/startup/rendering.sh [BUILD_DIR]     (default: $NIMBRA_BENCH_BUILD or /work/build-bench)
#
# Modes (NIMBRA_BENCH_MODES picks some):
#   auto             as built: console page painted straight, web app composited (on a
#                    machine without a GPU with layers painted by the CPU)
#   auto-gl          the same, with WEBKIT_SKIA_ENABLE_CPU_RENDERING=0: the web app's layers
#                    painted with GL (llvmpipe without a GPU)
#   compositing      NIMBRA_DEVICE_CONSOLE_RENDERING=compositing: both pages composited, GL
#   cpu-compositing  both pages composited, layers painted by the CPU
#   no-compositing   both pages painted straight (the console's earlier choice)
#   baseline         auto, with the program NIMBRA_BENCH_BASELINE names (an earlier build,
#                    against this one in one run)
# NIMBRA_BENCH_CONSOLE runs another console program in every mode but baseline.
# Per mode, NIMBRA_BENCH_RUNS starts (default 3, after one warm-up), alternating the
# rendering page with and without its WebGL canvas:
#   paint      exec -> the console page's first frame (as bench/startup/run.sh)
#   anon/RSS   of the console's process tree on the settled console page, and again on the
#              rendering page (after NIMBRA_BENCH_SETTLE_SECONDS, default 6)
#   css3d      "3d" when the turned box's near edge is taller than its far edge by more than
#              20 px and the cube shows its three faces towards the viewer, "flat" otherwise
#   raf        requestAnimationFrame callbacks a second on the page without the canvas (the
#              page's own count, read from the web app's request log)
#   webgl fps  frames a second the page drew into its 800x800 WebGL canvas
#   screen fps how often the middle of the canvas changed on the screen, a second
# Runs under a private Xvfb 1080x1920x24 with openbox, one session bus, in a private network
# namespace (root), like run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# shellcheck source=bench/startup/session.sh
source "$here/session.sh"
bench_enter_session "$@"

build=$(cd "${1:-${NIMBRA_BENCH_BUILD:-/work/build-bench}}" && pwd)
runs=${NIMBRA_BENCH_RUNS:-3}
settle_seconds=${NIMBRA_BENCH_SETTLE_SECONDS:-6}
console=${NIMBRA_BENCH_CONSOLE:-$build/nimbra-device-console}
baseline=${NIMBRA_BENCH_BASELINE:-}
probe="$build/bench/startup/startup_screen_probe"
simulators="$repo/tools/simulators"
for need in "$console" "$probe" ${baseline:+"$baseline"}; do
  [[ -x $need ]] || { echo "missing $need (build nimbra-device-console startup_screen_probe)" >&2; exit 2; }
done
command -v xdotool >/dev/null || { echo "missing xdotool" >&2; exit 2; }

bench_open_work

: >"$work/empty.env"
bench_start_station "$simulators"

mode_environment() {
  case $1 in
    auto | baseline) ;;
    auto-gl) echo WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 ;;
    compositing | cpu-compositing | no-compositing) echo "NIMBRA_DEVICE_CONSOLE_RENDERING=$1" ;;
    *) echo "unknown mode $1" >&2; return 1 ;;
  esac
}

# The colour of one screen pixel as "R G B".
pixel() {
  import -window root -crop "1x1+$1+$2" +repage -depth 8 txt:- 2>/dev/null |
    awk -F'[:,() ]+' 'NR == 2 { printf "%d %d %d\n", $3, $4, $5 }'
}

# The rendering page's WebGL canvas shows its teal clear colour (#00997f) at its top left.
webgl_canvas_shown() {
  local r g b
  read -r r g b < <(pixel 150 470) || return 1
  ((r < 20 && g > 130 && g < 175 && b > 105 && b < 150))
}
# The page without its canvas: the turned magenta box is on the screen.
box_shown() {
  local r g b
  read -r r g b < <(pixel 250 220) || return 1
  ((r > 200 && g < 60 && b > 200))
}

# "3d" or "flat": the magenta box's edge heights and the cube's faces, from one screenshot.
css3d_verdict() {
  import -window root -crop 940x360+40+40 +repage -depth 8 txt:- 2>/dev/null | awk -F'[:,() ]+' '
    NR > 1 {
      x = $1; r = $3; g = $4; b = $5
      if (x < 420) { if (r > 200 && g < 60 && b > 200) column[x]++ }
      else if (r > 215 && g < 70 && b < 70) red++
      else if (r < 70 && g > 215 && b < 70) green++
      else if (r < 70 && g < 70 && b > 215) blue++
      else if (r > 215 && g > 215 && b < 70) yellow++
    }
    END {
      first = -1
      for (x = 0; x < 420; x++) if (column[x] > 10) { if (first < 0) first = x; last = x }
      if (first < 0) { print "none"; exit }
      near = column[first + 3]; far = column[last - 3]
      faces = (red > 2000) + (green > 2000) + (blue > 2000)
      printf "%s %d/%d %d\n", (near > far + 20 && faces == 3 && yellow < 50) ? "3d" : "flat", near, far, faces
    }'
}

# The last figures the page reported since byte offset $1 of the web app's log, as "raf frames webgl".
page_figures() {
  tail -c +"$(($1 + 1))" "$work/web-app.log" | grep -oE '"path":"/rendering/figures\?[^"]+"' | tail -n1 |
    sed -E 's/.*raf=([0-9.]+).*webgl=([a-z0-9]+).*frames=([0-9.]+).*/\1 \3 \2/'
}

# One start in MODE with the rendering page (WEBGL "on" or "off"): records the figures
# when COUNTED is yes.
measure() {
  local mode=$1 webgl=$2 counted=$3 out="$work/probe.out" env=() page program=$console
  [[ $mode == baseline ]] && program=$baseline
  page="${web_app_url}rendering"
  [[ $webgl == off ]] && page="${page}?webgl=off"
  mapfile -t env < <(mode_environment "$mode")
  probe_launch "$mode" 40000 --ready -- env -u NIMBRA_WEB_APP_URL \
    -u NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP -u NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED \
    -u NIMBRA_DEVICE_CONSOLE_RENDERING -u WEBKIT_SKIA_ENABLE_CPU_RENDERING \
    NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/empty.env" NIMBRA_WEB_APP_URL="$page" \
    NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true "${env[@]}" "$program" || return 1
  local paint ready mem
  paint=$(awk '$1 == "paint_ms" { print $2 }' "$out")
  ready=$(awk '$1 == "ready_ms" { print $2 }' "$out")
  # The ready button's entrance is over 1.5 s after it turned ready.
  sleep 1.5
  mem=$(tree_memory_kib "$host_pid")
  local log_offset
  log_offset=$(stat -c %s "$work/web-app.log")
  xdotool mousemove 800 1834 click 1
  local shown=no
  for _ in $(seq 1 300); do
    if [[ $webgl == on ]] && webgl_canvas_shown; then shown=yes; break; fi
    if [[ $webgl == off ]] && box_shown; then shown=yes; break; fi
    sleep 0.1
  done
  if [[ $shown == no ]]; then
    echo "$mode: the rendering page did not show after the hand-off" >&2
    stop_host
    return 1
  fi
  sleep "$settle_seconds"
  local after verdict figures screen_fps=""
  after=$(tree_memory_kib "$host_pid")
  verdict=$(css3d_verdict)
  figures=$(page_figures "$log_offset")
  if [[ $webgl == on ]]; then
    screen_fps=$("$probe" frames 440 760 200 200 2000 | awk '{ print $4 }')
  fi
  if [[ $counted == yes ]]; then
    record "$mode" paint "$paint"
    record "$mode" ready "$ready"
    record "$mode" console_rss "${mem% *}"
    record "$mode" console_anon "${mem#* }"
    record "$mode" "app_rss_$webgl" "${after% *}"
    record "$mode" "app_anon_$webgl" "${after#* }"
    record "$mode" css3d "${verdict%% *}"
    record "$mode" css3d_edges "$(echo "$verdict" | awk '{ print $2 }')"
    read -r raf frames kind <<<"$figures"
    if [[ $webgl == off ]]; then
      record "$mode" raf "${raf:-0}"
    else
      record "$mode" webgl_fps "${frames:-0}"
      record "$mode" webgl_kind "${kind:-none}"
      record "$mode" screen_fps "${screen_fps:-0}"
    fi
  fi
  stop_host
}

read -r -a modes <<<"${NIMBRA_BENCH_MODES:-auto auto-gl compositing cpu-compositing no-compositing}"
echo "rendering modes on $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), screen ${NIMBRA_SCREEN}, WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?'), GL: $( (ls /dev/dri/renderD* >/dev/null 2>&1 && echo 'render node present') || echo 'no render node (llvmpipe)')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$runs starts per mode after one warm-up, alternating the rendering page with and without WebGL; the modes take turns"
: >"$work/figures"
failed=()
for mode in "${modes[@]}"; do
  measure "$mode" off no || failed+=("$mode warm-up")
done
# The modes take turns run by run, so that a change in the machine's load falls on all of them.
for run in $(seq 1 "$runs"); do
  webgl=on
  ((run % 2 == 0)) && webgl=off
  for mode in "${modes[@]}"; do
    measure "$mode" "$webgl" yes || failed+=("$mode run $run")
  done
  # An odd count of runs leaves one kind short; one extra start of the other kind.
  if ((run == runs && runs % 2 == 1)); then
    for mode in "${modes[@]}"; do measure "$mode" off yes || failed+=("$mode run $run+"); done
  fi
done

words() { awk -v h="$1" -v f="$2" '$1 == h && $2 == f { print $3 }' "$work/figures" | sort | uniq -c | awk '{ printf "%s%s×%s", (NR > 1 ? " " : ""), $1, $2 }'; }

echo
printf '%-16s %-18s %-18s %-14s %-14s %-20s %-20s\n' mode "paint ms" "ready ms" "console anon" "console RSS" "web app anon MiB" "web app RSS MiB"
for mode in "${modes[@]}"; do
  printf '%-16s %-18s %-18s %-14s %-14s %-20s %-20s\n' "$mode" "$(summary "$mode" paint)" "$(summary "$mode" ready)" \
    "$(summary "$mode" console_anon 1024)" "$(summary "$mode" console_rss 1024)" \
    "$(summary "$mode" app_anon_on 1024)" "$(summary "$mode" app_rss_on 1024)"
done
echo
printf '%-16s %-14s %-22s %-16s %-16s %-16s %-12s\n' mode "CSS 3D" "box edges near/far px" "rAF/s (no WebGL)" "WebGL frames/s" "screen frames/s" "WebGL"
for mode in "${modes[@]}"; do
  printf '%-16s %-14s %-22s %-16s %-16s %-16s %-12s\n' "$mode" "$(words "$mode" css3d)" "$(words "$mode" css3d_edges | cut -c1-22)" \
    "$(summary "$mode" raf 1 1)" "$(summary "$mode" webgl_fps 1 1)" "$(summary "$mode" screen_fps 1 1)" "$(words "$mode" webgl_kind)"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#failed[@]} > 0)); then
  echo
  echo "failed: ${failed[*]}"
  exit 1
fi
