#!/usr/bin/env bash
# Runs a command with a graphical display: the current one when DISPLAY is set, otherwise
# a private Xvfb screen (portrait 1080x1920 unless NIMBRA_SCREEN says otherwise) with the
# openbox window manager, which the kiosk needs for fullscreen and keep-above.
set -euo pipefail
if [[ -n "${DISPLAY:-}" && -z "${NIMBRA_FORCE_XVFB:-}" ]]; then exec "$@"; fi
screen="${NIMBRA_SCREEN:-1080x1920x24}"
for n in $(seq 90 140); do
  [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { num=$n; break; }
done
Xvfb ":$num" -screen 0 "$screen" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "${wm:-}" "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
export DISPLAY=":$num"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 1 100); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
set +e
"$@"
status=$?
exit $status
