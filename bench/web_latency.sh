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
#   BEFORE=/path/to/other/build bench/web_latency.sh
#                            the same with that build's echoplumed (and so its
#                            page), interleaved code by code
#   TRACE_DIR=/path/to/folder bench/web_latency.sh
#                            keeps the page's and Chromium's traces there
#                            (Chromium's: about 170 MB for two minutes)
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

duration=${DURATION:-60}
codes=${CODES:-0 2}
bench_setup
bench_click_sinks
# The browser plays into the default sink; echoplumed captures the other.
pactl set-default-sink played
builds=("$build|after")
[ -n "${BEFORE:-}" ] && builds=("$BEFORE|before" "${builds[@]}")
first=1
for code in $codes; do
  for entry in "${builds[@]}"; do
    name=${entry##*|}
    rm -f "$bench_dir/echoplumed.log"
    ECHOPLUMED=${entry%%|*}/app/echoplumed bench_start_echoplumed -i captured
    server=$spawned
    bench_wait_for "$bench_dir/echoplumed.log" "Web listener on" 10
    [ -n "${TRACE_DIR:-}" ] && mkdir -p "$TRACE_DIR/$name"
    echo "== $name, code $code; load: $(uptime | sed 's/.*average: //')"
    # The time to sound once per build, after its first code.
    CLICK_TO_SOUND=$first TRACE_DIR=${TRACE_DIR:+$TRACE_DIR/$name} \
      /usr/bin/python3 "$top/bench/web_latency.py" "$build" 59010 59080 "$duration" "$code" |
      sed "s/^\([A-Z_]*\) /\1 build=$name /" | tee -a "$bench_dir/results"
    bench_stop "$server"
  done
  first=0
done
echo
echo "End-to-end latency in Chromium, ms (captured sink's monitor -> browser sink's monitor;" \
  "${duration} s per code; load: $(uptime | sed 's/.*average: //'))"
printf '%-7s %-5s %-7s %-9s %7s %7s %7s %7s %9s %8s\n' build code window clicks p50 p90 p99 max \
  underruns skipped
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-7s %-5s %-7s %-9s %7s %7s %7s %7s %9s %8s\n", v["build"], v["code"], v["window"],
    v["matched"], v["p50"], v["p90"], v["p99"], v["max"], v["underruns"], v["skipped"]
}
/^CLICK_TO_SOUND/ { print "Listen click to sound: " $0 }' "$bench_dir/results"
if grep -q '^PAUSE' "$bench_dir/results"; then
  echo
  echo "The page's thread: its longest tasks from Chromium's trace (s after the page's first task)"
  grep '^PAUSE' "$bench_dir/results" | sed 's/^PAUSE //'
fi
echo
echo "Where it goes, ms per click (each stage from the end of the one before)"
printf '%-7s %-5s %-15s %7s %7s %7s %7s  %s\n' build code stage p50 p90 p99 max ""
awk '/^STAGE/ {
  for (i = 2; i <= NF && $i != "#"; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  what = ""
  for (j = i + 1; j <= NF; ++j) what = what " " $j
  if (v["stage"] == "none") {
    printf "%-7s %-5s no click was followed through every stage\n", v["build"], v["code"]
  } else if (v["stage"] == "page_says") {
    printf "%-7s %-5s %-15s baseLatency %s, outputLatency %s, context at %s Hz\n", v["build"],
      v["code"], "page says", v["baseLatency"], v["outputLatency"], v["contextRate"]
  } else {
    printf "%-7s %-5s %-15s %7s %7s %7s %7s %s\n", v["build"], v["code"], v["stage"], v["p50"],
      v["p90"], v["p99"], v["max"], what
  }
  delete v
}' "$bench_dir/results"
