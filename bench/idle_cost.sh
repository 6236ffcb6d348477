#!/usr/bin/env bash
# What the server costs while nobody listens and while it streams: wake-ups a
# second of each of its threads (voluntary and involuntary context switches,
# from /proc) and its CPU, and the sound server's, with no client, 1 client and
# 10 clients (Opus, rate code 2, or CODE), a tone playing into the default sink; the
# sound server alone first, as the base. Twice: the headless echoplumed, and
# EchoplumeServer started into the tray ("Tray on Start", on a private Xvfb
# display with openbox and the trayer tray host), its window never shown.
#
#   bench/idle_cost.sh                      SECONDS_PER_RUN=10 per measurement,
#                                           CODE=2 (the clients' rate code)
#   BEFORE=/path/to/other/build bench/idle_cost.sh
#                                           the same with that build's programs,
#                                           interleaved, for before and after figures
#
# Goal while nobody listens: at most 20 wake-ups a second for the server, the
# sound server within 10 of its own base.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

seconds=${SECONDS_PER_RUN:-10}
# The capture idles after 3 s without a listener.
settle=6
bench_setup

# measure LABEL PID: wake-ups a second per thread over $seconds, and CPU; the
# totals also go to $bench_dir/summary as "LABEL|wake-ups|cpu".
measure() {
  local label=$1 pid=$2 before after ticks0 ticks1 cpu
  before=$(thread_switches "$pid")
  ticks0=$(cpu_ticks "$pid")
  sleep "$seconds"
  after=$(thread_switches "$pid")
  ticks1=$(cpu_ticks "$pid")
  cpu=$(cpu_percent "$ticks0" "$ticks1" "$seconds")
  {
    echo "-- $label: $cpu % of a core"
    join <(echo "$before" | sort) <(echo "$after" | sort) |
      awk -v s="$seconds" '{ rate[$2] += ($5 - $3) / s; total += ($5 - $3) / s }
        END { for (n in rate) if (rate[n] >= 0.05) printf "   %-16s %7.1f /s\n", n, rate[n];
              printf "   %-16s %7.1f /s\n", "(all)", total }' |
      sort -k2 -n -r
  } >"$bench_dir/measure.$pid"
  awk -v l="$label" -v c="$cpu" '$1 == "(all)" { print l "|" $2 "|" c }' \
    "$bench_dir/measure.$pid" >>"$bench_dir/summary"
  cat "$bench_dir/measure.$pid"
}

# The server and the sound server over the same seconds.
measure_both() {
  local label=$1 server=$2 report
  measure "$label: server" "$server" >"$bench_dir/server.txt" &
  report=$!
  measure "$label: sound server" "$pulse_pid" >"$bench_dir/pulse.txt"
  wait "$report"
  cat "$bench_dir/server.txt" "$bench_dir/pulse.txt"
}

tray_host() {
  bench_start_display
  bench_spawn trayer trayer --edge top --align right --widthtype pixel --width 200 --height 32 \
    --SetDockType true
  for _ in $(seq 100); do
    "$build/tests/app/x_probe" tray 2>/dev/null && return 0
    sleep 0.1
  done
  echo "trayer did not start" >&2
  return 1
}

# start_server KIND BUILD: echoplumed, or EchoplumeServer into the tray, from
# BUILD, streaming on port 59010; its process id in $spawned.
start_server() {
  local kind=$1 from=$2
  if [ "$kind" = headless ]; then
    ECHOPLUMED=$from/app/echoplumed bench_start_echoplumed
    return 0
  fi
  local home=$bench_dir/desktop
  rm -rf "$home"
  mkdir -p "$home/config/Echoplume" "$home/runtime"
  chmod 700 "$home/runtime"
  printf '[General]\nMinToTray=1\n' >"$home/config/Echoplume/Server.conf"
  bench_spawn desktop env ECHOPLUME_SERVER_PORT=59010 XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" "$from/app/EchoplumeServer"
  bench_wait_for "$bench_dir/desktop.log" "Mix format:" 30
  [ -z "$(desktop_window "$spawned")" ] || { echo "the window shows; not in the tray" >&2; return 1; }
}

# run KIND BUILD NAME: the server with 0, 1 and 10 clients.
run() {
  local kind=$1 from=$2 name=$3 server clients client_pid codes
  start_server "$kind" "$from"
  server=$spawned
  sleep "$settle"
  for clients in 0 1 10; do
    client_pid=""
    if [ "$clients" -gt 0 ]; then
      codes=$(for _ in $(seq "$clients"); do printf '%s ' "${CODE:-2}"; done)
      # shellcheck disable=SC2086
      bench_spawn clients "$build/bench/stream_clients" 59010 $((seconds + 6)) $codes
      client_pid=$spawned
      sleep 3
    fi
    measure_both "$name $kind, $clients clients" "$server"
    [ -n "$client_pid" ] && bench_stop "$client_pid"
  done
  bench_stop "$server"
}

echo "== load: $(uptime | sed 's/.*load/load/'); $seconds s per measurement"
measure "sound server alone" "$pulse_pid"
tray_host
builds=("$build|after")
[ -n "${BEFORE:-}" ] && builds+=("$BEFORE|before")
for kind in headless tray; do
  for entry in "${builds[@]}"; do
    run "$kind" "${entry%%|*}" "${entry##*|}"
  done
done

echo
echo "Wake-ups a second and % of a core (load: $(uptime | sed 's/.*average: //'))"
base=$(awk -F'|' '$1 == "sound server alone" { print $2 }' "$bench_dir/summary")
echo "sound server alone: $base /s"
printf '%-34s %12s %8s %14s %8s\n' case server cpu "sound server" cpu
awk -F'|' '$1 ~ /: server$/ { key = substr($1, 1, length($1) - 8); s[key] = $2; sc[key] = $3; order[++n] = key }
  $1 ~ /: sound server$/ { key = substr($1, 1, length($1) - 14); p[key] = $2; pc[key] = $3 }
  END { for (i = 1; i <= n; ++i) { k = order[i]
    printf "%-34s %10.1f/s %7s%% %12.1f/s %7s%%\n", k, s[k], sc[k], p[k], pc[k] } }' "$bench_dir/summary"
awk -F'|' -v base="$base" '$1 ~ /^after .*, 0 clients: server$/ { if ($2 > 20) miss = miss " server" }
  $1 ~ /^after .*, 0 clients: sound server$/ { if ($2 > base + 10) miss = miss " sound-server" }
  END { print "goal while nobody listens (server <= 20/s, sound server <= base + 10): " \
    (miss == "" ? "met" : "missed:" miss) }' "$bench_dir/summary"
