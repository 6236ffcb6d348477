#!/usr/bin/env bash
# What echoplumed costs while it streams: wake-ups a second of each of its
# threads (voluntary and involuntary context switches, from /proc), its CPU
# and the sound server's, with no client, 1 client and 10 clients, a tone
# playing into the default sink; the sound server alone first, as the base.
#
#   bench/idle_cost.sh              SECONDS=10 per measurement
#   ECHOPLUMED=/path/to/echoplumed bench/idle_cost.sh   another build, for a before figure
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

seconds=${SECONDS_PER_RUN:-10}
bench_setup

# measure LABEL PID: wake-ups a second per thread over $seconds, and CPU.
measure() {
  local label=$1 pid=$2 before after ticks0 ticks1
  before=$(thread_switches "$pid")
  ticks0=$(cpu_ticks "$pid")
  sleep "$seconds"
  after=$(thread_switches "$pid")
  ticks1=$(cpu_ticks "$pid")
  echo "-- $label: $(cpu_percent "$ticks0" "$ticks1" "$seconds") % of a core"
  join <(echo "$before" | sort) <(echo "$after" | sort) |
    awk -v s="$seconds" '{ rate[$2] += ($5 - $3) / s; total += ($5 - $3) / s }
      END { for (n in rate) printf "   %-16s %7.1f /s\n", n, rate[n]; printf "   %-16s %7.1f /s\n", "(all)", total }' |
    sort -k2 -n -r
}

echo "== load: $(uptime | sed 's/.*load/load/'); $seconds s per measurement"
measure "sound server alone" "$pulse_pid"
bench_start_echoplumed
server=$spawned
sleep 2
for clients in 0 1 10; do
  client_pid=""
  if [ "$clients" -gt 0 ]; then
    codes=$(for _ in $(seq "$clients"); do printf '2 '; done)
    # shellcheck disable=SC2086
    bench_spawn clients "$build/bench/stream_clients" 59010 $((seconds + 6)) $codes
    client_pid=$spawned
    sleep 3
  fi
  measure "echoplumed, $clients clients" "$server" &
  echoplumed_report=$!
  measure "sound server, $clients clients of echoplumed" "$pulse_pid" >"$bench_dir/pulse.txt"
  wait "$echoplumed_report"
  cat "$bench_dir/pulse.txt"
  [ -n "$client_pid" ] && bench_stop "$client_pid"
done
bench_stop "$server"
