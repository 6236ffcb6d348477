#!/usr/bin/env bash
# End-to-end latency as a listener in a browser hears it: clicks played into
# the sink echoplumed captures, heard on the monitor of the sink headless
# Chromium plays the listening page into (web_latency_probe records both in
# 5 ms fragments), p50/p90/p99, with the page's underruns, and where the time
# goes (server, to the page, the page's lead, the output path: see
# web_latency.py); then the time from the Listen click to the tone at the
# browser's sink (median of 10).
# Goals: p99 under 60 ms with PCM and under 70 ms with Opus, no underrun
# after the first seconds; click to sound under 300 ms.
#
#   bench/web_latency.sh     DURATION=60 (seconds of clicks per code), CODES="0 2"
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

duration=${DURATION:-60}
codes=${CODES:-0 2}
bench_setup
bench_click_sinks
# The browser plays into the default sink; echoplumed captures the other.
pactl set-default-sink played
bench_start_echoplumed -i captured
bench_wait_for "$bench_dir/echoplumed.log" "Web listener on" 10
echo "load: $(uptime | sed 's/.*average: //')"
/usr/bin/python3 "$top/bench/web_latency.py" "$build" 59010 59080 "$duration" $codes | tee "$bench_dir/results"
echo
echo "End-to-end latency in Chromium, ms (captured sink's monitor -> browser sink's monitor;" \
  "${duration} s per code; load: $(uptime | sed 's/.*average: //'))"
printf '%-5s %-7s %-9s %7s %7s %7s %7s %9s %8s\n' code window clicks p50 p90 p99 max underruns skipped
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-5s %-7s %-9s %7s %7s %7s %7s %9s %8s\n", v["code"], v["window"], v["matched"], v["p50"],
    v["p90"], v["p99"], v["max"], v["underruns"], v["skipped"]
}
/^CLICK_TO_SOUND/ { print "Listen click to sound: " $0 }' "$bench_dir/results"
echo
echo "Where it goes, ms per click (each stage from the end of the one before)"
printf '%-5s %-15s %7s %7s %7s %7s  %s\n' code stage p50 p90 p99 max ""
awk '/^STAGE/ {
  for (i = 2; i <= NF && $i != "#"; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  what = ""
  for (j = i + 1; j <= NF; ++j) what = what " " $j
  if (v["stage"] == "none") {
    printf "%-5s no click was followed through every stage\n", v["code"]
  } else if (v["stage"] == "page_says") {
    printf "%-5s %-15s baseLatency %s, outputLatency %s, context at %s Hz\n", v["code"], "page says",
      v["baseLatency"], v["outputLatency"], v["contextRate"]
  } else {
    printf "%-5s %-15s %7s %7s %7s %7s %s\n", v["code"], v["stage"], v["p50"], v["p90"], v["p99"],
      v["max"], what
  }
  delete v
}' "$bench_dir/results"
bench_stop "$spawned"
