#!/usr/bin/env bash
# How long a station shows no console page after its web process is killed, and after it is
# stopped (with a tap right after, as on a frozen screen), to the console page painted again.
# Each run is a fresh console on its own Xvfb + openbox with four kills and one stop (more
# within a minute would end the console on purpose). Prints figures and the machine's load
# beside them; asserts nothing.
#
#   bench/page_recovery/measure.sh [build dir] [runs]    (default: build, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
program="$build/bench/page_recovery/page_recovery_timing"
[[ -x $program ]] || { echo "no $program (build page_recovery_timing)" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load before: $(uptime)"
for run in $(seq 1 "$runs"); do
  NIMBRA_FORCE_XVFB=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$root/scripts/with-display.sh" "$program" |
    grep -E '^(death|hang) ' | sed "s/^/run $run: /" | tee -a "$out"
done
echo "load after:  $(uptime)"
summary() { # summary <kind> <label>
  awk -v kind="$1" '$3 == kind { print $(NF - 1) }' "$out" | sort -n |
    awk -v label="$2" '{ v[++n] = $1 }
      END { if (n == 0) { print label ": no figures"; exit }
            printf "%-32s median %.2f s  min %.2f s  max %.2f s  (%d)\n", label, v[int((n + 1) / 2)], v[1], v[n], n }'
}
summary death "killed -> console page painted"
summary hang "stopped -> console page painted"
