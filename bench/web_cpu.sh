#!/usr/bin/env bash
# echoplumed's CPU streaming to 10 browser listeners against 10 ENet clients
# on the same rate codes, interleaved in one run: for each code, a window
# with 10 ENet clients (stream_clients) and one with 10 WebSocket listeners
# that read as the page does (web_clients), each after a warm-up; also the
# server's threads' wake-ups. Goal: the browsers cost at most 1.3 times.
#
#   bench/web_cpu.sh     DURATION=30 (seconds per window), CODES="2 0", ROUNDS=2
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

duration=${DURATION:-30}
codes=${CODES:-2 0}
rounds=${ROUNDS:-2}
warm_up=3
bench_setup
bench_start_echoplumed
server=$spawned
bench_wait_for "$bench_dir/echoplumed.log" "Web listener on" 10

# window KIND CODE: CPU % of one core of the server over $duration s.
window() {
  local kind=$1 code=$2 codes=() pid
  for _ in $(seq 10); do codes+=("$code"); done
  if [ "$kind" = enet ]; then
    bench_spawn clients "$build/bench/stream_clients" 59010 $((warm_up + duration + 2)) "${codes[@]}"
    pid=$spawned
    bench_wait_for "$bench_dir/clients.log" "10 clients streaming"
  else
    bench_spawn clients "$build/tests/support/web_clients" 127.0.0.1 59080 10 "$code"
    pid=$spawned
    bench_wait_for "$bench_dir/clients.log" "listening 10"
  fi
  sleep "$warm_up"
  local before started
  before=$(cpu_ticks "$server")
  started=$(date +%s.%N)
  sleep "$duration"
  local elapsed
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  cpu=$(cpu_percent "$before" "$(cpu_ticks "$server")" "$elapsed")
  bench_stop "$pid"
  sleep 1
}

echo "load: $(uptime | sed 's/.*average: //')"
printf '%-5s %-6s %9s %9s %7s\n' round code enet% web% ratio
for round in $(seq "$rounds"); do
  for code in $codes; do
    window enet "$code"
    enet=$cpu
    window web "$code"
    web=$cpu
    printf '%-5s %-6s %9s %9s %7s\n' "$round" "$code" "$enet" "$web" \
      "$(awk -v a="$enet" -v b="$web" 'BEGIN { printf "%.2f", b / a }')"
  done
done
bench_stop "$server"
echo "load: $(uptime | sed 's/.*average: //')"
