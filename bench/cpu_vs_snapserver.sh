#!/usr/bin/env bash
# CPU and resident memory of echoplumed at rate code 2 to 10 clients against
# Debian's snapserver streaming Opus to 10 snapclients, in one run: the same
# private daemon, the same 440 Hz tone on the same 48000 Hz float sink
# ("studio"), the same window, one after the other. CPU is utime + stime from
# /proc/PID/stat over the steady window, as % of one core; memory is VmRSS at
# the window's end. Goals: echoplumed at most 0.4 times snapserver's CPU and
# 1.4 times its resident memory.
#
#   bench/cpu_vs_snapserver.sh   DURATION=60 (s, each window), WARM_UP=10 (s before each)
#                                BASELINE=20 (s of echoplumed with no client; 0: skip)
#                                SNAP_CODEC=opus:BITRATE:128000,COMPLEXITY:9
#                                SNAP_THREADS (snapserver's server.threads; default its own choice)
#                                CPUS=0,1 (run everything on these CPUs, as on a 2-core machine)
#                                PROFILE=1 (then 10 s of perf record on echoplumed, by thread
#                                and library; outside the measured windows)
#                                BEFORE=/path/to/other/build (its echoplumed too, after ours,
#                                for before and after figures)
#
# snapserver reads the monitor through parec writing into a pipe stream, so
# its side is snapserver plus parec (both shown). Its Opus encoder is set
# like echoplumed's rate code 2 encoder by default (128 kbit/s, libopus's
# default complexity 9; snapserver's own default is 192 kbit/s, complexity
# 10). The snapclients decode into a null file player. echoplumed's clients
# are one stream_clients process. The daemon's CPU is shown for each window,
# and echoplumed's per thread.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@" -- snapserver snapclient

duration=${DURATION:-60}
warm_up=${WARM_UP:-10}
baseline=${BASELINE:-20}
codec=${SNAP_CODEC:-opus:BITRATE:128000,COMPLEXITY:9}
profile_seconds=0
[ "${PROFILE:-0}" = 1 ] && profile_seconds=10
bench_setup
# The tone at the sink's own rate: no resampling anywhere.
pactl unload-module module-sine
pactl load-module module-sine sink=studio frequency=440 >/dev/null
pactl set-default-sink studio

# measure NAME SECONDS PID...: "comm percent" for each PID and the daemon over
# the next SECONDS, then "load ...", into $bench_dir/cpu.NAME.
measure() {
  local name=$1 seconds=$2 pid before=() after=() i=0
  shift 2
  for pid in "$@" "$pulse_pid"; do before+=("$(cpu_ticks "$pid")"); done
  local start end
  start=$(date +%s.%N)
  sleep "$seconds"
  for pid in "$@" "$pulse_pid"; do after+=("$(cpu_ticks "$pid")"); done
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  : >"$bench_dir/cpu.$name"
  for pid in "$@" "$pulse_pid"; do
    echo "$(cat "/proc/$pid/comm") $(cpu_percent "${before[i]}" "${after[i]}" "$seconds")" \
      >>"$bench_dir/cpu.$name"
    i=$((i + 1))
  done
  for pid in "$@"; do
    echo "rss.$(cat "/proc/$pid/comm") $(awk '/^VmRSS/ { print $2 / 1024 }' "/proc/$pid/status")" \
      >>"$bench_dir/cpu.$name"
  done
  echo "load $(uptime | sed 's/.*average: //')" >>"$bench_dir/cpu.$name"
  echo "monitor $(configured_latency sources studio.monitor)" >>"$bench_dir/cpu.$name"
  sed 's/^/   /' "$bench_dir/cpu.$name"
}

# figure NAME KEY: a value measure wrote.
figure() { awk -v k="$2" '$1 == k { $1 = ""; print substr($0, 2) }' "$bench_dir/cpu.$1"; }

# "tid comm ticks" for each thread of a process.
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(cat "$task/comm") $(sed 's/^.*) //' "$task/stat" | awk '{ print $12 + $13 }')"
  done
}

# Where a process's CPU goes, from perf's samples: by thread, then by library
# within each thread.
profile() {
  local data=$bench_dir/perf.data tid
  if ! perf record -g -o "$data" -p "$1" -- sleep "$profile_seconds" >/dev/null 2>&1; then
    echo "   perf record failed"
    return 0
  fi
  echo "   perf samples by thread:"
  perf report -i "$data" --no-children -g none -s pid 2>/dev/null | grep "%" | sed 's/^/   /'
  for tid in $(perf report -i "$data" --no-children -g none -s pid 2>/dev/null |
    awk '/%/ && $1 + 0 >= 5 { split($2, t, ":"); print t[1] }'); do
    echo "   thread $tid, by library (% of its samples):"
    perf report -i "$data" --no-children -g none --tid "$tid" --percentage relative -s dso \
      2>/dev/null | grep "%" | head -n 8 | sed 's/^/   /'
  done
}

run_snapserver() {
  echo "== snapserver ($codec), 10 snapclients"
  local snap=$bench_dir/snap
  mkdir -p "$snap/data"
  mkfifo "$snap/fifo"
  cat >"$snap/snapserver.conf" <<CONF
[server]
datadir = $snap/data
${SNAP_THREADS:+threads = $SNAP_THREADS}
[http]
enabled = false
[tcp]
bind_to_address = 127.0.0.1
[stream]
bind_to_address = 127.0.0.1
source = pipe://$snap/fifo?name=tone&mode=read
sampleformat = 48000:16:2
codec = $codec
[logging]
filter = *:info
CONF
  # No system bus: the server has nothing to announce itself to.
  bench_spawn snapserver env DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
    snapserver -c "$snap/snapserver.conf" --logging.sink=stdout
  local server=$spawned
  bench_spawn parec sh -c "exec parec --device=studio.monitor --raw --format=s16le --rate=48000 \
    --channels=2 >'$snap/fifo'"
  local parec=$spawned
  bench_wait_for "$bench_dir/snapserver.log" "Stream: {"
  grep -o "Number of threads.*" "$bench_dir/snapserver.log" | sed 's/^/   /'
  local clients=() i
  for i in $(seq 10); do
    bench_spawn "snapclient$i" snapclient -h 127.0.0.1 --hostID "bench$i" -i "$i" \
      --player file:filename=null --logsink stdout
    clients+=("$spawned")
  done
  sleep "$warm_up"
  snap_hellos=$(grep -c "Hello from" "$bench_dir/snapserver.log" || true)
  echo "   $snap_hellos snapclients connected"
  measure snap "$duration" "$server" "$parec"
  snap_state=$(grep "State changed" "$bench_dir/snapserver.log" | tail -n 1 | sed 's/.*=> //')
  snap_playing=$(grep -l "Sampleformat: 48000:16:2" "$bench_dir"/snapclient*.log | wc -l)
  echo "   stream state at the end: $snap_state; $snap_playing snapclients opened their player"
  for i in "${clients[@]}" "$parec" "$server"; do bench_stop "$i"; done
}

# run_echoplumed NAME PROGRAM
run_echoplumed() {
  local name=$1
  echo "== echoplumed ($name), rate code 2"
  ECHOPLUMED=$2 bench_start_echoplumed
  local server=$spawned
  sleep "$warm_up"
  if [ "$baseline" -gt 0 ]; then
    echo "   no client, ${baseline} s:"
    measure "base.$name" "$baseline" "$server"
  fi
  bench_spawn clients "$build/bench/stream_clients" 59010 $((warm_up + duration + profile_seconds + 3)) \
    2 2 2 2 2 2 2 2 2 2
  local clients=$spawned
  sleep "$warm_up"
  echo "   10 clients, ${duration} s:"
  thread_ticks "$server" | sort >"$bench_dir/threads.before"
  measure "echo.$name" "$duration" "$server"
  thread_ticks "$server" | sort >"$bench_dir/threads.after"
  echo "   per thread (% of one core, tid, name):"
  join "$bench_dir/threads.before" "$bench_dir/threads.after" |
    awk -v s="$duration" -v hz="$(getconf CLK_TCK)" \
      '{ printf "   %6.2f  %s %s\n", ($5 - $3) / hz / s * 100, $1, $2 }' | sort -rn
  [ "$profile_seconds" -gt 0 ] && profile "$server"
  local status=0
  wait "$clients" || status=$?
  sed 's/^/   /' "$bench_dir/clients.log"
  [ "$status" -eq 0 ] || echo "   a client got no audio (status $status)"
  bench_stop "$server"
}

run_snapserver
names=(after)
run_echoplumed after "$build/app/echoplumed"
if [ -n "${BEFORE:-}" ]; then
  names+=(before)
  run_echoplumed before "$BEFORE/app/echoplumed"
fi

snap_server=$(figure snap snapserver)
snap_parec=$(figure snap parec)
snap_rss=$(figure snap rss.snapserver)
echo
echo "CPU, % of one core over ${duration} s windows; VmRSS at their end, MB"
echo "  snapserver $snap_server + parec $snap_parec (10 snapclients, $snap_hellos connected);" \
  "daemon $(figure snap pulseaudio); snapserver $snap_rss MB; load $(figure snap load)"
for name in "${names[@]}"; do
  [ "$baseline" -gt 0 ] && echo "  echoplumed ($name) with no client: $(figure "base.$name" echoplumed);" \
    "daemon $(figure "base.$name" pulseaudio)"
  echo_server=$(figure "echo.$name" echoplumed)
  echo_rss=$(figure "echo.$name" rss.echoplumed)
  echo "  echoplumed ($name) rate code 2 to 10 clients: $echo_server; daemon" \
    "$(figure "echo.$name" pulseaudio); $echo_rss MB; load $(figure "echo.$name" load)"
  awk -v n="$name" -v e="$echo_server" -v s="$snap_server" -v p="$snap_parec" -v er="$echo_rss" \
    -v sr="$snap_rss" 'BEGIN {
    printf "  %s: CPU / (snapserver + parec) = %.3f, / snapserver alone = %.3f (goal <= 0.4: %s); RSS / snapserver = %.2f (goal <= 1.4: %s)\n",
      n, e / (s + p), e / s, e / (s + p) <= 0.4 ? "met" : "missed", er / sr, er / sr <= 1.4 ? "met" : "missed" }'
done
