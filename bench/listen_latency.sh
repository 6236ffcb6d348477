#!/usr/bin/env bash
# End-to-end latency as a listener hears it: clicks played into the sink
# echoplumed captures, heard on the monitor of the sink echoplume-listen plays
# on, against the monitor of the first sink (listen_latency_probe records both
# in 5 ms fragments). Also the client's CPU and its own status at the end
# (latency, target, underruns). Goal: p99 under 50 ms at rate codes 0 and 2.
#
#   bench/listen_latency.sh     DURATION=60 (seconds of clicks per run), CODES="0 2",
#                               MODES="reliable" (and/or best-effort), JITTER="none jitter",
#                               LATENCY= (the client's -l; empty: its default)
#
# With a run longer than a minute the figures of its last minute follow the
# whole run's. "jitter" delays every datagram by 5 ms +- 3 ms: with a netem
# qdisc on lo where the kernel has one, else through udp_jitter_relay.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

duration=${DURATION:-60}
codes=${CODES:-0 2}
modes=${MODES:-reliable}
jitters=${JITTER:-none jitter}
tap=5
bench_setup
bench_click_sinks
bench_start_echoplumed
server=$spawned

# jitter_on: the stream port the client is to use, in $port.
jitter_on() {
  port=59010
  [ "$1" = jitter ] || return 0
  if tc qdisc add dev lo root netem delay 5ms 3ms 2>/dev/null; then
    jitter_way=netem
    return 0
  fi
  jitter_way=relay
  bench_spawn relay "$build/tests/support/udp_jitter_relay" 59030 59010 5 3
  relay=$spawned
  bench_wait_for "$bench_dir/relay.log" Relaying
  port=59030
}

jitter_off() {
  [ "$1" = jitter ] || return 0
  if [ "$jitter_way" = netem ]; then tc qdisc del dev lo root; else bench_stop "$relay"; fi
}

results=$bench_dir/results
jitter_way=none
for jitter in $jitters; do
  for mode in $modes; do
    for code in $codes; do
      jitter_on "$jitter"
      flags=(-s "127.0.0.1:$port" -r "$code" -d played)
      [ "$mode" = best-effort ] && flags+=(-b)
      [ -n "${LATENCY:-}" ] && flags+=(-l "$LATENCY")
      bench_spawn listen "$build/listen/echoplume-listen" "${flags[@]}"
      client=$spawned
      bench_wait_for "$bench_dir/listen.log" "Playing at"
      sleep 3 # past the start, where the client plays its first burst away
      echo "== $jitter ($jitter_way), $mode, rate code $code: $duration s; load: $(uptime | sed 's/.*load/load/')"
      before=$(cpu_ticks "$client")
      started=$(date +%s.%N)
      "$build/bench/listen_latency_probe" captured played 48000 "$duration" $tap >"$bench_dir/probe"
      elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
      cpu=$(cpu_percent "$before" "$(cpu_ticks "$client")" "$elapsed")
      status=$(grep 'latency' "$bench_dir/listen.log" | tail -1 | sed 's/.*dBFS  //' || true)
      echo "   client: CPU $cpu % of a core; last status: $status"
      sed "s/^RESULT /RESULT jitter=$jitter mode=$mode code=$code cpu=$cpu /" "$bench_dir/probe" |
        tee -a "$results"
      bench_stop "$client"
      jitter_off "$jitter"
    done
  done
done
bench_stop "$server"

echo
echo "End-to-end latency, ms (server sink's monitor -> client sink's monitor, CLOCK_MONOTONIC," \
  "one process; ${duration} s runs; load: $(uptime | sed 's/.*average: //'))"
printf '%-7s %-12s %-4s %-7s %-9s %7s %7s %7s %7s %6s\n' jitter mode code window clicks \
  p50 p90 p99 max cpu%
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-7s %-12s %-4s %-7s %-9s %7s %7s %7s %7s %6s\n", v["jitter"], v["mode"], v["code"],
    v["window"], v["matched"], v["p50"], v["p90"], v["p99"], v["max"], v["cpu"]
  if (v["jitter"] == "none" && v["p99"] >= 50) miss = miss " " v["code"] "/" v["mode"] "/" v["window"]
}
END { printf "goal (p99 under 50 ms without jitter): %s\n", miss ? "missed at" miss : "met" }' "$results"
