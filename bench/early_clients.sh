#!/usr/bin/env bash
# Clients that connect as echoplumed's input opens against one that connects
# 5 s later: the delay each keeps at the end above its first packets, and
# the longest wait between two packets (early_clients_probe). The default
# sink is a null sink whose only player asks for no latency, so it renders
# in 2 s blocks and a new record stream waits up to that for its first data.
#
#   bench/early_clients.sh        RUNS=3
#   BEFORE=/path/to/other/build bench/early_clients.sh
#                                 the same with that build's echoplumed, interleaved
#
# Goal: early clients keep the delay of the later one.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

runs=${RUNS:-3}
bench_setup
builds=("$build|after")
[ -n "${BEFORE:-}" ] && builds+=("$BEFORE|before")
results=$bench_dir/results
for run in $(seq "$runs"); do
  for entry in "${builds[@]}"; do
    name=${entry##*|}
    bench_spawn probe "$build/bench/early_clients_probe" 59010 2 5 12
    probe=$spawned
    sleep 0.2
    ECHOPLUMED=${entry%%|*}/app/echoplumed bench_start_echoplumed
    server=$spawned
    wait "$probe" || true
    sed "s/^RESULT /RESULT build=$name run=$run /" "$bench_dir/probe.log" | tee -a "$results"
    bench_stop "$server"
    # The sink back in its long blocks.
    sleep 3
  done
done

echo
echo "Delay kept above the first packets, ms (load: $(uptime | sed 's/.*average: //'))"
printf '%-7s %-4s %-6s %9s %9s %9s\n' build run client first added longest
awk '/^RESULT/ { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-7s %-4s %-6s %9s %9s %9s\n", v["build"], v["run"], v["kind"], v["first"], v["added"], v["longest"]
  if (v["build"] == "after" && v["kind"] == "late") late[v["run"]] = v["added"]
  if (v["build"] == "after" && v["kind"] == "early") early[v["run"]] = early[v["run"]] " " v["added"] }
  END { for (r in early) { n = split(early[r], e, " "); for (i = 1; i <= n; ++i)
    if (e[i] > late[r] + 50) miss = 1 }
    print "goal (early clients within 50 ms of the later one): " (miss ? "missed" : "met") }' "$results"
