#!/usr/bin/env bash
# boot.sh <root> <work>: boots the prepared station root as a systemd-nspawn container (its own
# systemd as PID 1, the root's files under a throwaway overlay, no network but loopback) and
# checks that the units the station role set up start: the system bus, logind, NetworkManager,
# ssh, and the kiosk user's lingering user manager, which knows the console's user unit; and
# that the bus loaded the console's policy with its admin group. No display or GPU exists in the
# container, so the kiosk session itself (LightDM, X) is not judged here. Appends "ok NAME" /
# "FAIL NAME" lines to <work>/results.
set -uo pipefail
root=$1 work=$2
results="$work/results"
record() { # record <name> <ok?> [detail]
  if [[ "$2" == true ]]; then echo "ok    $1" >>"$results"; else echo "FAIL  $1${3:+: $3}" >>"$results"; fi
}

systemd-nspawn --quiet -D "$root" --volatile=overlay --register=no --keep-unit --private-network \
  --boot >"$work/boot.log" 2>&1 &
nspawn=$!
# The container's PID 1, as this machine sees it: the systemd whose parent is nspawn.
leader=""
for _ in $(seq 1 300); do
  leader="$(pgrep -P "$nspawn" -x systemd | head -1)"
  [[ -n "$leader" ]] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
inside() { nsenter --target "$leader" --mount --uts --ipc --net --pid -- "$@"; }
if [[ -z "$leader" ]]; then
  record "the prepared root boots with systemd-nspawn" false "$(tail -5 "$work/boot.log")"
  kill "$nspawn" 2>/dev/null
  wait "$nspawn" 2>/dev/null
  exit 1
fi

# Up when nothing is queued any more; degraded is fine here (the kiosk session has no screen).
# Until its manager listens, systemctl in the container cannot answer at all.
state="" deadline=$((SECONDS + 180))
while ((SECONDS < deadline)); do
  state="$(inside systemctl is-system-running 2>/dev/null)"
  [[ "$state" == running || "$state" == degraded || "$state" == maintenance ]] && break
  sleep 0.5
done
record "the prepared root boots with systemd-nspawn (${state:-no answer})" "$([[ "$state" == running || "$state" == degraded ]] && echo true || echo false)"
kiosk_uid="$(inside id -u kiosk)"
for unit in dbus.service systemd-logind.service NetworkManager.service ssh.service "user@$kiosk_uid.service"; do
  active="$(inside systemctl is-active "$unit")"
  record "at boot $unit is active" "$([[ "$active" == active ]] && echo true || echo false)" "$active"
done
load="$(inside systemctl --user --machine=kiosk@ show -p LoadState --value nimbra-device-console.service 2>&1)"
record "the kiosk user's manager has the console's unit" "$([[ "$load" == loaded ]] && echo true || echo false)" "$load"
bus_log="$(inside journalctl -b -u dbus.service --no-pager -o cat 2>&1)"
dropped="$(grep -i 'unknown group' <<<"$bus_log" | head -1)"
record "the bus loaded the console's policy with its admin group" \
  "$([[ -n "$bus_log" && -z "$dropped" ]] && echo true || echo false)" "${dropped:-no bus log}"
inside systemctl --failed --no-legend --plain >"$work/boot-failed-units" 2>&1

kill -TERM "$nspawn" 2>/dev/null
for _ in $(seq 1 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$nspawn" 2>/dev/null
wait "$nspawn" 2>/dev/null
exit 0
