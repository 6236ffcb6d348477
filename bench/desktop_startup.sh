#!/usr/bin/env bash
# Time from launching EchoplumeServer to its window shown (mapped and viewable
# on a private Xvfb display with openbox), RUNS times (default 10), with a
# private PulseAudio daemon playing a tone. Goal: median under 500 ms.
#
#   bench/desktop_startup.sh
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

runs=${RUNS:-10}
bench_setup
bench_start_display
mkdir -p "$bench_dir/config" "$bench_dir/runtime"
chmod 700 "$bench_dir/runtime"
times=$bench_dir/times
for run in $(seq "$runs"); do
  start=$(date +%s%N)
  bench_spawn "desktop-$run" env XDG_CONFIG_HOME="$bench_dir/config" \
    XDG_RUNTIME_DIR="$bench_dir/runtime" "$build/app/EchoplumeServer"
  program=$spawned
  shown=""
  for _ in $(seq 2000); do
    if [ -n "$(desktop_window "$program")" ]; then
      shown=$(date +%s%N)
      break
    fi
    kill -0 "$program" 2>/dev/null || break
    sleep 0.002
  done
  [ -n "$shown" ] || { echo "run $run: no window"; cat "$bench_dir/desktop-$run.log"; exit 1; }
  echo $(((shown - start) / 1000000)) >>"$times"
  bench_stop "$program"
done
load=$(uptime | sed 's/.*average: //')

/usr/bin/python3 - "$times" "$load" <<'PY'
import statistics, sys
times = [int(l) for l in open(sys.argv[1])]
median = statistics.median(times)
print(f"EchoplumeServer, launch to window shown, {len(times)} runs; load {sys.argv[2]}")
print(f"  ms: {' '.join(map(str, times))}")
print(f"  median {median:.0f} ms, min {min(times)} ms, max {max(times)} ms")
print(f"goal (median under 500 ms): {'met' if median < 500 else 'missed'}")
PY
