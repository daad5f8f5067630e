#!/usr/bin/env bash
# How long a station shows no console page after its web process is killed, and after it is
# stopped (with a tap right after, as on a frozen screen), to the console page painted again.
# Prints figures and the machine's load beside them; asserts nothing.
#
#   bench/page_recovery/measure.sh [build dir] [rounds]    (default: build, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
program="$build/bench/page_recovery/page_recovery_timing"
[[ -x $program ]] || { echo "no $program (build page_recovery_timing)" >&2; exit 2; }
echo "load: $(uptime)"
NIMBRA_FORCE_XVFB=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$root/scripts/with-display.sh" "$program" "$rounds"
echo "load: $(uptime)"
