#!/usr/bin/env bash
# Where a process tree's CPU time goes, thread by thread, over a window: the time each thread
# ran (from /proc/<pid>/task/<tid>/schedstat, in nanoseconds, so a thread that wakes four times
# a second shows even when the clock-tick figures round it away) and how often it went to sleep
# of its own accord (voluntary context switches: its wakes). Threads that neither ran 0.005 % of
# a core nor woke are left out; threads that started or ended inside the window count from 0.
#
#   bench/startup/thread_cpu.sh SECONDS PID...
#
# bench/startup/run.sh runs it over each idle window when NIMBRA_BENCH_IDLE_THREADS names a file.
set -euo pipefail
seconds=$1
shift

# "pid tid process-name thread-name run-ns voluntary-switches", one line per thread.
sample() {
  local pid task comm name run switches
  for pid in "$@"; do
    comm=$(tr ' ' '_' 2>/dev/null <"/proc/$pid/comm") || continue
    for task in /proc/"$pid"/task/*; do
      name=$(tr ' ' '_' 2>/dev/null <"$task/comm") || continue
      read -r run _ 2>/dev/null <"$task/schedstat" || continue
      switches=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
      echo "$pid ${task##*/} $comm $name $run ${switches:-0}"
    done
  done
}

before=$(sample "$@")
start=$(date +%s%N)
sleep "$seconds"
after=$(sample "$@")
elapsed_ns=$(($(date +%s%N) - start))

awk -v elapsed="$elapsed_ns" '
  NR == FNR { run[$2] = $5; woke[$2] = $6; next }
  {
    ran = $5 - run[$2]; wakes = $6 - woke[$2]
    cpu = 100 * ran / elapsed; rate = wakes * 1e9 / elapsed
    process[$1] = $3; total[$1] += cpu; rates[$1] += rate
    if (cpu >= 0.005 || rate > 0) printf "  %-16s %-16s %6d  %7.3f %%  %5.1f wakes/s\n", $3, $4, $2, cpu, rate
  }
  END {
    for (p in process) printf "  %-16s %-16s %6s  %7.3f %%  %5.1f wakes/s\n", process[p], "(process)", p, total[p], rates[p]
  }' <(echo "$before") <(echo "$after") | sort -k1,1 -k4,4gr
