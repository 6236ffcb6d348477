#!/usr/bin/env bash
# The latency echoplumed adds from a sink's monitor to its clients, with
# clicks 300 to 320 ms apart played into a float null sink at 48000 and
# 44100 Hz: latency_probe records the monitor as the reference and receives
# rate codes 0 and 2 on loopback at the same time. Goals (p99): at most 10 ms
# on the uncompressed path, 18 ms on the compressed path (the packet the
# click was encoded into).
#
#   bench/latency.sh            CLICKS=200 per rate, TAPS="16 2" (reference fragments, ms),
#                               RATES="48000 44100"
#   BEFORE=/path/to/other/build bench/latency.sh
#                               the same with that build's echoplumed, interleaved
#   TRACE=DIR bench/latency.sh  also each case's hand-over time stamps inside
#                               echoplumed and the probe's onsets in DIR, and
#                               per click where its milliseconds went
#                               (bench/handover_stages.py)
#
# A 16 ms reference asks the sink for no smaller blocks than echoplumed's own
# capture stream does, so the sink runs as it would for echoplumed alone; a
# 2 ms reference makes the sink render in 2 ms blocks. Each case also prints
# echoplumed's CPU and wake-ups a second (all its threads) while it ran.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

clicks=${CLICKS:-200}
taps=${TAPS:-16 2}
rates=${RATES:-48000 44100}
trace=${TRACE:+$(mkdir -p "$TRACE" && cd "$TRACE" && pwd)}
bench_setup
# Nothing but the clicks (and echoplumed's silence) on the click sinks: the
# daemon's tone would follow a new default sink.
pactl unload-module module-sine
pactl load-module module-null-sink sink_name=click48 format=float32le rate=48000 \
  sink_properties=device.description=Click48 >/dev/null
pactl load-module module-null-sink sink_name=click44 format=float32le rate=44100 \
  sink_properties=device.description=Click44 >/dev/null

results=$bench_dir/results
builds=("$build|after")
[ -n "${BEFORE:-}" ] && builds+=("$BEFORE|before")
for tap in $taps; do
  for rate in $rates; do
    sink=click${rate:0:2}
    pactl set-default-sink "$sink"
    for entry in "${builds[@]}"; do
      name=${entry##*|}
      if [ -n "$trace" ]; then
        export ECHOPLUME_HANDOVER_TRACE=$trace/handovers-$name-$tap-$rate
        export LATENCY_ONSETS=$trace/onsets-$name-$tap-$rate
      fi
      ECHOPLUMED=${entry%%|*}/app/echoplumed bench_start_echoplumed
      server=$spawned
      echo "== $name, reference fragment $tap ms, $rate Hz: $clicks clicks; load: $(uptime | sed 's/.*load/load/')"
      (sleep 5 && echo "   sink configured latency $(configured_latency sinks "$sink"), monitor" \
        "$(configured_latency sources "$sink.monitor")") &
      diagnostic=$!
      ticks=$(cpu_ticks "$server")
      switches=$(thread_switches "$server")
      started=$(date +%s.%N)
      "$build/bench/latency_probe" "$sink" "$rate" 59010 "$clicks" "$tap" 0 2 |
        sed "s/^RESULT /RESULT build=$name tap=$tap /" | tee -a "$results"
      elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
      echo "   echoplumed: cpu $(cpu_percent "$ticks" "$(cpu_ticks "$server")" "$elapsed") %," \
        "$(join <(echo "$switches" | sort) <(thread_switches "$server" | sort) |
          awk -v s="$elapsed" '{ n += $5 - $3 } END { printf "%.0f", n / s }') wake-ups/s"
      wait "$diagnostic"
      bench_stop "$server"
      if [ -n "$trace" ]; then
        python3 "$top/bench/handover_stages.py" "$ECHOPLUME_HANDOVER_TRACE" "$LATENCY_ONSETS" \
          >"$trace/stages-$name-$tap-$rate"
        tail -n 12 "$trace/stages-$name-$tap-$rate"
      fi
    done
  done
done

echo
echo "Added latency, ms (monitor -> client, CLOCK_MONOTONIC, one process; load: $(uptime | sed 's/.*average: //'))"
printf '%-7s %-4s %-6s %-4s %-8s %-8s %7s %7s %7s %7s\n' build tap rate code measure clicks p50 p90 p99 max
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-7s %-4s %-6s %-4s %-8s %-8s %7s %7s %7s %7s\n", v["build"], v["tap"], v["rate"], v["code"],
    v["measure"], v["matched"], v["p50"], v["p90"], v["p99"], v["max"]
  if (v["build"] != "after" || v["measure"] == "heard") next
  goal = v["code"] == 0 ? 10 : 18
  if (v["p99"] > goal) miss[v["code"]] = miss[v["code"]] " " v["tap"] "/" v["rate"]
}
END {
  printf "goal (uncompressed p99 <= 10 ms): %s\n", 0 in miss ? "missed at tap/rate" miss[0] : "met everywhere"
  printf "goal (compressed p99 <= 18 ms, carried): %s\n", 2 in miss ? "missed at tap/rate" miss[2] : "met everywhere"
}' "$results"
echo "carried: the packet the onset was encoded into; heard: the packet whose decoded audio has it"
echo "(heard adds the Opus encoder's look-ahead, 312 samples, when it moves the onset into a later packet)"
