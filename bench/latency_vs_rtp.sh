#!/usr/bin/env bash
# End-to-end latency side by side, in one run with one click method: clicks
# played into the sink echoplumed captures, heard on the monitor of the sink
# the receiving side plays on (listen_latency_probe records both monitors in
# 5 ms fragments, opened before the case's receiving side starts). Ours: echoplume-listen on PCM (rate code 0) and Opus (rate
# code 2), at its default target and at -l 10. Theirs: PulseAudio's own RTP
# pair, module-rtp-send on the captured sink's monitor and module-rtp-recv
# into the played sink at latency_msec 20 and 30, over multicast on loopback.
# Prints p50/p90/p99 per case, with where the client's milliseconds sit: its
# target and reported latency (stream buffer plus device), the device latency
# the sound server granted its stream, the played sink's block.
#
#   bench/latency_vs_rtp.sh   DURATION=40 (seconds of clicks per case),
#                             OURS="0/default 2/default 0/10 2/10" (code/latency),
#                             RTP="20 30" (latency_msec; either empty for none
#                             of those cases), BASE_LISTEN= (another
#                             echoplume-listen, run right after each of ours:
#                             before and after figures interleaved in one run)
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
# Debian's PulseAudio builds its RTP modules on GStreamer: appsrc and the RTP
# elements come from these plugins.
bench_enter "$0" "$@" -- gstreamer1.0-plugins-base gstreamer1.0-plugins-good

duration=${DURATION:-40}
ours=${OURS-0/default 2/default 0/10 2/10}
rtp=${RTP-20 30}
tap=5
bench_setup
bench_click_sinks
bench_start_echoplumed
server=$spawned
results=$bench_dir/results

# The probe's streams open before each case's receiving side starts, so that
# what they do to the sinks (the played sink's new stream, the monitors' block
# sizes) is over before its clicks: they start with measure. Its process id
# in $probe.
probe_start() {
  rm -f "$bench_dir/go"
  bench_spawn probe "$build/bench/listen_latency_probe" captured played 48000 "$duration" $tap \
    "$bench_dir/go"
  probe=$spawned
  bench_wait_for "$bench_dir/probe.log" ready
}

# measure LABEL PID: clicks through whatever now plays into "played", one RESULT line.
measure() {
  local label=$1 pid=$2 before started elapsed cpu block switches wakes
  echo "== $label: $duration s; load: $(uptime | sed 's/.*average: //')"
  before=$(cpu_ticks "$pid")
  switches=$(thread_switches "$pid")
  started=$(date +%s.%N)
  block=$(configured_latency sinks played)
  touch "$bench_dir/go"
  wait "$probe" || { echo "the probe failed:" >&2; cat "$bench_dir/probe.log" >&2; return 1; }
  bench_stop "$probe"
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  cpu=$(cpu_percent "$before" "$(cpu_ticks "$pid")" "$elapsed")
  wakes=$(join <(echo "$switches" | sort) <(thread_switches "$pid" | sort) |
    awk -v s="$elapsed" '{ n += $5 - $3 } END { printf "%.0f", n / s }')
  sed "s/^RESULT /RESULT case=$label cpu=$cpu wakes=$wakes block=${block// /} /" \
    "$bench_dir/probe.log" | grep 'window=all' | tee -a "$results"
  bench_sound_server_alive || echo "   the private sound server has gone; see pulse.log" >&2
}

# ours LABEL PROGRAM CODE LATENCY
ours() {
  local label=$1 program=$2 code=$3 latency=$4 flags status device
  flags=(-s 127.0.0.1:59010 -r "$code" -d played)
  [ "$latency" = default ] || flags+=(-l "$latency")
  probe_start
  bench_spawn listen "$program" "${flags[@]}"
  local client=$spawned
  bench_wait_for "$bench_dir/listen.log" "Playing at"
  sleep 3 # past the start
  measure "$label" "$client"
  status=$(grep 'latency' "$bench_dir/listen.log" | tail -1 | sed 's/.*dBFS  //' || true)
  echo "   client: $status"
  echo "STAGES case=$label $status" >>"$results"
  bench_stop "$client"
}

# theirs LATENCY_MSEC: in a sound server of its own (the same sinks): a
# second RTP pair in one PulseAudio daemon, after the first was unloaded,
# played garbled here. Not loop=1: on loopback every datagram would arrive
# twice.
theirs() {
  local msec=$1 recv send
  "$top/scripts/pulse-private.sh" stop "$PULSE_SERVER"
  eval "$("$top/scripts/pulse-private.sh" start)"
  pulse_pid=$(cat "$(dirname "${PULSE_SERVER#unix:}")/pid")
  bench_click_sinks
  probe_start
  recv=$(pactl load-module module-rtp-recv sink=played latency_msec="$msec")
  send=$(pactl load-module module-rtp-send source=captured.monitor)
  # The receiver plays once the sender's first announcement comes (every 5 s),
  # and then settles at its latency.
  for _ in $(seq 150); do
    pactl list short sink-inputs | grep -q rtp-recv && break
    sleep 0.1
  done
  sleep 5
  measure "rtp-$msec" "$pulse_pid"
  pactl unload-module "$send"
  pactl unload-module "$recv"
}

for case in $ours; do
  code=${case%/*}
  latency=${case#*/}
  ours "ours-$code-$latency" "$build/listen/echoplume-listen" "$code" "$latency"
  if [ -n "${BASE_LISTEN:-}" ]; then
    ours "base-$code-$latency" "$BASE_LISTEN" "$code" "$latency"
  fi
done
bench_stop "$server"
for msec in $rtp; do theirs "$msec"; done

echo
echo "End-to-end latency, ms (captured sink's monitor -> played sink's monitor, CLOCK_MONOTONIC," \
  "one process; ${duration} s a case; load: $(uptime | sed 's/.*average: //'))"
printf '%-18s %-9s %7s %7s %7s %7s %7s %7s %9s\n' case clicks p50 p90 p99 max cpu% wakes/s block
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-18s %-9s %7s %7s %7s %7s %7s %7s %9s\n", v["case"], v["matched"], v["p50"], v["p90"],
    v["p99"], v["max"], v["cpu"], v["wakes"], v["block"]
}' "$results"
echo "cpu%, wakes/s (context switches of all its threads): the client's, or for rtp the sound"
echo "server's (which also runs both sinks and the click player's streams)"
echo "block: the played sink's configured latency when the case started"
echo
echo "The client side of each of ours (its last status line):"
sed -n 's/^STAGES case=/  /p' "$results"
