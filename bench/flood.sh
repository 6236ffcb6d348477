#!/usr/bin/env bash
# echoplumed under a flood of random datagrams (1 to 1400 bytes of random
# bytes) sent as fast as loopback takes them, for DURATION seconds (default
# 30), while two reliable clients stream PCM and Opus at rate code 2. Shows
# the server's CPU (all threads, % of one core) before and during the flood,
# what its log grew by, and each client's fewest packets in a second against
# its rate (44100 / 338 and 44100 / 480 a second). No goal: ENet reads its
# socket only in the service step, so a flood of the stream port competes
# with the clients' acknowledgements for the socket's receive buffer.
#
#   bench/flood.sh [stream|discovery]    the stream port (default) or the
#                                        discovery group; FLOOD_THREADS=1
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

target=${1:-stream}
duration=${DURATION:-30}
quiet=10
case "$target" in
  stream) address=127.0.0.1 port=59010 ;;
  discovery) address=231.232.233.235 port=59011 ;;
  *) echo "usage: flood.sh [stream|discovery]" >&2; exit 2 ;;
esac
bench_setup
bench_start_echoplumed
server=$spawned
bench_spawn clients "$build/bench/stream_clients" 59010 $((quiet + duration + 2)) 0 2
clients=$spawned
bench_wait_for "$bench_dir/clients.log" "2 clients streaming"

ticks=$(cpu_ticks "$server")
sleep "$quiet"
quiet_cpu=$(cpu_percent "$ticks" "$(cpu_ticks "$server")" "$quiet")
log_before=$(stat -c %s "$bench_dir/echoplumed.log")
ticks=$(cpu_ticks "$server")
flood=$("$build/bench/datagram_flood" "$address" "$port" "$duration" "${FLOOD_THREADS:-1}")
flood_cpu=$(cpu_percent "$ticks" "$(cpu_ticks "$server")" "$duration")
log_growth=$(($(stat -c %s "$bench_dir/echoplumed.log") - log_before))
status=0
wait "$clients" || status=$?

echo "flood of the $target port ($address:$port), $duration s; load $(uptime | sed 's/.*average: //')"
echo "  $flood"
echo "  echoplumed CPU: $quiet_cpu % of a core before the flood, $flood_cpu % during it"
echo "  its log grew by $log_growth bytes during the flood"
grep -v "packets in each second" "$bench_dir/clients.log" | sed 's/^/  /'
# The whole seconds before and during the flood, leaving out those at its edges.
grep "packets in each second" "$bench_dir/clients.log" |
  awk -v quiet="$quiet" -v duration="$duration" '{
    sub(/.*second:/, ""); n = split($0, c, " ")
    qmin = fmin = 1e9; qsum = fsum = qn = fn = 0
    for (s = 1; s < quiet; ++s) { qsum += c[s + 1]; ++qn; if (c[s + 1] < qmin) qmin = c[s + 1] }
    for (s = quiet + 1; s < quiet + duration && s < n; ++s) {
      fsum += c[s + 1]; ++fn; if (c[s + 1] < fmin) fmin = c[s + 1]
    }
    printf "  client %d: before the flood %.1f packets/s (fewest %d), during it %.1f/s (fewest %d)\n",
      NR - 1, qsum / qn, qmin, fsum / fn, fmin
  }'
[ "$status" -eq 0 ] || echo "  a client got no audio or was disconnected (status $status)"
kill -0 "$server" 2>/dev/null || echo "  echoplumed has ended"
