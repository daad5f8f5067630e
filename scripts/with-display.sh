#!/usr/bin/env bash
# Runs a command with a graphical display: the current one when DISPLAY is set (unless
# NIMBRA_FORCE_XVFB is set), otherwise a private Xvfb screen (portrait 1080x1920 unless
# NIMBRA_SCREEN says otherwise) with the openbox window manager, which the kiosk needs for
# fullscreen and keep-above. Xvfb picks a free display number itself, so parallel runs never
# collide.
set -euo pipefail
if [[ -n "${DISPLAY:-}" && -z "${NIMBRA_FORCE_XVFB:-}" ]]; then exec "$@"; fi
screen="${NIMBRA_SCREEN:-1080x1920x24}"
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "${wm:-}" "$xvfb" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$fifo"; }
trap cleanup EXIT
read -r -t 30 num <"$fifo" || { echo "with-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$num"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# A display that is not answering must not hold the run: each look is bounded.
for _ in $(seq 1 200); do timeout 2 wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
kill -0 "$wm" 2>/dev/null || { echo "with-display: openbox did not start on :$num" >&2; exit 1; }
set +e
"$@"
exit $?
