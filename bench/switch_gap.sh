#!/usr/bin/env bash
# The audio a client misses when the default sink changes under echoplumed:
# a tone plays into every sink (from players that do not follow the default),
# and switch_gap_probe switches the default SWITCHES times (default 10) while
# one client receives PCM (rate code 4) and one Opus (rate code 2). Two cases:
# sinks of the same format (48000 Hz), and a change of rate (44100 <-> 48000
# Hz), all in FORMAT (default s16le, the stock PulseAudio format). Goals:
# under 150 ms for the same format, under 700 ms for a change of rate (median).
#
#   bench/switch_gap.sh                     SWITCHES=10 FORMAT=s16le
#   ECHOPLUMED=/path/to/echoplumed FORMAT=float32le bench/switch_gap.sh
#                                           another build, for a before figure
#   SOUND_SERVER=pipewire bench/switch_gap.sh   on PipeWire (pipewire-pulse)
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

switches=${SWITCHES:-10}
format=${FORMAT:-s16le}
bench_setup
pactl unload-module module-sine 2>/dev/null || true  # PipeWire has none
load_sink() {
  pactl load-module module-null-sink sink_name="$1" format="$format" rate="$2" \
    sink_properties=device.description="$1" >/dev/null
  bench_spawn "tone-$1" "$build/tests/support/tone_player" "$1" "$2" "$3"
}

results=$bench_dir/results
run_case() {
  local name=$1 a=$2 b=$3 goal=$4
  pactl set-default-sink "$a"
  bench_start_echoplumed
  local server=$spawned
  echo "== $name: $switches switches $a <-> $b; load: $(uptime | sed 's/.*load/load/')"
  "$build/bench/switch_gap_probe" 59010 "$switches" "$a" "$b" 4 2 |
    sed "s/^RESULT /RESULT case=$name goal=$goal /" | tee -a "$results"
  bench_stop "$server"
}

load_sink same1 48000 440
load_sink same2 48000 660
load_sink rate44 44100 550
run_case same-format same1 same2 150
run_case rate-change rate44 same1 700

echo
echo "Audio missing at a client per default-sink switch, $format sinks (median of $switches; load: $(uptime | sed 's/.*average: //'))"
printf '%-12s %-5s %8s %8s %8s %12s %s\n' case code median min max 'frames@48k' goal
awk '/^RESULT/ {
  for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "%-12s %-5s %6s ms %5s ms %5s ms %12s %s\n", v["case"], v["code"], v["median_ms"],
    v["min_ms"], v["max_ms"], v["frames48k"], (v["median_ms"] < v["goal"] ? "met" : "missed") " (< " v["goal"] " ms)"
}' "$results"
