#!/usr/bin/env bash
# run.sh: sets up a fresh machine if needed, builds, and runs the console against simulated
# station services (the device service with every check passing, and the demo remote web app),
# so the whole boot can be watched: boot screen, self-check turning green, hand-off.
#
# With a display (DISPLAY set) the console opens there; tap "下一步" yourself, and Ctrl-C (or
# closing the window) stops everything. Without one it runs on a private Xvfb screen, taps
# "下一步" itself, saves screenshots of the three stages and says where, then exits.
#
# Environment: NIMBRA_BUILD_DIR (default build/), NIMBRA_DEMO_DIR (where the screenshots go,
# default artifacts/demo/), NIMBRA_SCREEN (the private screen, default 1080x1920x24).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${NIMBRA_BUILD_DIR:-$root/build}"
shots="${NIMBRA_DEMO_DIR:-$root/artifacts/demo}"

"$root/scripts/setup.sh" "$build"

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbra-run-XXXXXX")"
station_pid=""
console_pid=""
cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  if [[ -n "$console_pid" ]]; then kill "$console_pid" 2>/dev/null; fi
  # The station takes both simulators down on SIGTERM.
  if [[ -n "$station_pid" ]]; then kill "$station_pid" 2>/dev/null; fi
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The device service has to be on its fixed 127.0.0.1:8080; the web app takes a free port.
mkdir -p "$work/logs"
node "$root/tools/simulators/station.mjs" --scenario all-pass --web-port 0 \
  --log-dir "$work/logs" --json >"$work/station.json" 2>"$work/station.err" &
station_pid=$!
for _ in $(seq 1 300); do
  [[ -s "$work/station.json" ]] && break
  kill -0 "$station_pid" 2>/dev/null || break
  sleep 0.05
done
web_app_url="$(node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]); process.stdout.write(s.webApp.url)' "$work/station.json" 2>/dev/null || true)"
if [[ -z "$web_app_url" ]]; then
  echo "run: the station simulators did not start (is port 8080 taken?):" >&2
  cat "$work/station.err" >&2
  exit 1
fi
echo "run: device service http://127.0.0.1:8080 (all checks pass), web app $web_app_url"
echo "run: request logs in $work/logs (removed on exit)"

# The console reads its settings from this env file only: the same settings in our own
# environment would take precedence over it.
unset NIMBRA_WEB_APP_URL NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP NIMBRA_DEVICE_CONSOLE_TOUCH_REQUIRED
cat >"$work/device-console.env" <<ENV
NIMBRA_WEB_APP_URL=$web_app_url
NIMBRA_DEVICE_CONSOLE_ALLOW_INSECURE_HTTP=true
ENV
export NIMBRA_DEVICE_CONSOLE_ENV_FILE="$work/device-console.env"

if [[ -n "${DISPLAY:-}" ]]; then
  echo "run: the console is on $DISPLAY; tap \"下一步\" once every check passed. Ctrl-C stops everything."
  "$build/nimbra-device-console" &
  console_pid=$!
  wait "$console_pid"
  exit $?
fi

harness="$build/tests/e2e/e2e_console_harness"
if [[ ! -x "$harness" ]]; then
  echo "run: no display, and no $harness to walk the boot on a private screen" >&2
  exit 1
fi
mkdir -p "$shots"
rm -f "$shots"/*.png
echo "run: no display; walking one boot on a private Xvfb screen with openbox"
export NO_AT_BRIDGE=1
set +e
"$root/scripts/with-display.sh" "$harness" --demo "$shots" &
console_pid=$!
wait "$console_pid"
status=$?
set -e
if ((status == 0)); then
  echo "run: screenshots saved in $shots"
else
  echo "run: the demo stopped (status $status); what it saw is in $shots" >&2
fi
exit "$status"
