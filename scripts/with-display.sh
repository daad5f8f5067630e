#!/usr/bin/env bash
# Runs a command with a graphical display: the current one when DISPLAY is set (unless
# NIMBRA_FORCE_XVFB is set), otherwise a private Xvfb screen (portrait 1080x1920 unless
# NIMBRA_SCREEN says otherwise) with the openbox window manager, which the kiosk needs for
# fullscreen and keep-above. Xvfb is given its display number and takes X's lock file for it,
# which servers in every network namespace respect, so parallel runs never collide and the
# socket file /tmp/.X11-unix/X<n> stays this server's (a sandboxed WebKit web process, in a
# network namespace of its own, reaches the display through that file only). With -displayfd
# Xvfb takes no lock and, in a fresh network namespace, re-binds another run's socket file.
set -euo pipefail
if [[ -n "${DISPLAY:-}" && -z "${NIMBRA_FORCE_XVFB:-}" ]]; then exec "$@"; fi
screen="${NIMBRA_SCREEN:-1080x1920x24}"
log="$(mktemp)"
cleanup() { kill "${wm:-}" "${xvfb:-}" 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT
num=""
# From 20 up: the numbers a server without a lock picks first are left to it.
for candidate in $(seq 20 219); do
  Xvfb ":$candidate" -screen 0 "$screen" -nolisten tcp >/dev/null 2>"$log" &
  xvfb=$!
  # Up once its lock file names it and it answers on its socket file; a number another server
  # holds ends it at once. A server still starting is waited for: on a loaded machine that
  # takes seconds, and moving on would only start another.
  deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    kill -0 "$xvfb" 2>/dev/null || break
    [[ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$candidate-lock")" == "$xvfb" && -S "/tmp/.X11-unix/X$candidate" ]] &&
      timeout 2 xdpyinfo -display ":$candidate" >/dev/null 2>&1 && { num=$candidate; break; }
    sleep 0.05
  done
  [[ -n "$num" ]] && break
  kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true
  # A number held by another server (its lock, or a socket file left by one this user may not
  # remove, as in a user namespace) moves on to the next; anything else is a broken Xvfb.
  grep -qE 'lock|already running|listening sockets' "$log" ||
    { echo "with-display: Xvfb did not start: $(cat "$log")" >&2; exit 1; }
done
[[ -n "$num" ]] || { echo "with-display: no free display number" >&2; exit 1; }
export DISPLAY=":$num"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# A display that is not answering must not hold the run: each look is bounded.
deadline=$((SECONDS + 90))
while ((SECONDS < deadline)) && kill -0 "$wm" 2>/dev/null; do
  timeout 2 wmctrl -m >/dev/null 2>&1 && break
  sleep 0.05
done
kill -0 "$wm" 2>/dev/null || { echo "with-display: openbox did not start on :$num" >&2; exit 1; }
set +e
"$@"
exit $?
