#!/usr/bin/env bash
# EchoplumeServer with its window open (on a private Xvfb display with
# openbox) against echoplumed, side by side in one run: each streams the same
# 440 Hz tone from the same private daemon to 10 reliable clients of rate
# codes 0, 1, 2, 3 and 5 (two each). CPU is utime + stime from /proc/PID/stat
# over WINDOWS windows of DURATION seconds (defaults 5 and 20), as % of one
# core; resident memory is the window program's VmRSS in each window and its
# VmHWM at the end. The X server draws the window in a process of its own:
# its CPU is shown, not counted. Goals: the window program at most 1.2 times
# echoplumed's CPU; under 45 MB resident.
#
#   bench/desktop_cpu.sh
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

windows=${WINDOWS:-5}
duration=${DURATION:-20}
codes=(0 1 2 3 5 0 1 2 3 5)
bench_setup
bench_start_display
xvfb=${bench_pids[0]}
bench_start_echoplumed
headless=$spawned
bench_start_desktop 59030
desktop=$spawned

seconds=$((windows * duration + 5))
bench_spawn clients-headless "$build/bench/stream_clients" 59010 "$seconds" "${codes[@]}"
bench_spawn clients-desktop "$build/bench/stream_clients" 59030 "$seconds" "${codes[@]}"
bench_wait_for "$bench_dir/clients-headless.log" "10 clients streaming"
bench_wait_for "$bench_dir/clients-desktop.log" "10 clients streaming"
sleep 2

results=$bench_dir/results
for _ in $(seq "$windows"); do
  a=$(cpu_ticks "$headless") b=$(cpu_ticks "$desktop") x=$(cpu_ticks "$xvfb")
  start=$(date +%s.%N)
  sleep "$duration"
  end=$(date +%s.%N)
  s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  echo "$(cpu_percent "$a" "$(cpu_ticks "$headless")" "$s")" \
    "$(cpu_percent "$b" "$(cpu_ticks "$desktop")" "$s")" \
    "$(cpu_percent "$x" "$(cpu_ticks "$xvfb")" "$s")" \
    "$(awk '/^VmRSS/ { print $2 }' "/proc/$desktop/status")" >>"$results"
done
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$desktop/status")
headless_hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$headless/status")
load=$(uptime | sed 's/.*average: //')

/usr/bin/python3 - "$results" "$hwm" "$headless_hwm" "$load" "$duration" <<'PY'
import statistics, sys
path, hwm, headless_hwm, load, duration = sys.argv[1:]
rows = [list(map(float, l.split())) for l in open(path)]
print(f"10 clients each (codes 0,1,2,3,5 x2), {len(rows)} windows of {duration} s; load {load}")
print("  % of one core:  echoplumed  EchoplumeServer  ratio   (Xvfb)   VmRSS MB")
ratios = []
for headless, desktop, xvfb, rss in rows:
    ratio = desktop / headless if headless else float("inf")
    ratios.append(ratio)
    print(f"                 {headless:9.2f}  {desktop:15.2f}  {ratio:5.2f}  ({xvfb:5.2f})  {rss / 1024:8.1f}")
median = statistics.median(ratios)
print(f"  median ratio {median:.2f}; EchoplumeServer VmHWM {int(hwm) / 1024:.1f} MB "
      f"(echoplumed {int(headless_hwm) / 1024:.1f} MB)")
print(f"goal (CPU at most 1.2 times echoplumed's): {'met' if median <= 1.2 else 'missed'}")
print(f"goal (under 45 MB resident): {'met' if int(hwm) < 45 * 1024 else 'missed'}")
PY
