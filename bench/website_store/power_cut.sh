#!/usr/bin/env bash
# How long after the web app writes (cookie, localStorage, IndexedDB) a SIGKILL of the whole
# console process group, as a power cut would at best, still loses the write: for each delay D
# (ms) ROUNDS rounds of write, wait D, kill -9 the console and its WebKit processes, start
# again and see what is there. One console boot per round, on a private Xvfb + openbox. Prints
# figures and the machine's load beside them; asserts nothing.
#
#   bench/website_store/power_cut.sh [build dir] [rounds] [D_ms ...]
#       (default: build, 3, 0 250 500 1000 2000 5000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
shift $(($# < 2 ? $# : 2))
delays=("$@")
((${#delays[@]} > 0)) || delays=(0 250 500 1000 2000 5000)
program="$build/bench/website_store/website_store_power_cut"
[[ -x $program ]] || { echo "no $program (build website_store_power_cut)" >&2; exit 2; }
echo "load before: $(uptime)"
# The program starts its own Xvfb + openbox, as the end-to-end tests do.
GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$program" "$rounds" "${delays[@]}"
echo "load after:  $(uptime)"
