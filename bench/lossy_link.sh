#!/usr/bin/env bash
# echoplumed and ten echoplume-listen clients on the two sides of a lossy
# link: the server in the benchmark's network namespace, the clients in a
# second one, joined by two taps and two VDE switches with vde's wirefilter
# between them (DELAY ms each way, default 5, with JITTER ms of jitter,
# default 2, as the kernel here has no netem), and nftables dropping LOSS %
# of the datagrams in each direction at the clients' side. For each loss
# (default 1, 5 and 20 %) the clients run SECONDS (default 30): reliable and
# best-effort, PCM (rate code 0) and Opus (rate code 2), three reliable and
# two best-effort of each. Prints, per kind of client, the packets a second
# (the mean of the clients; the fewest any client had in a second past the
# first three), the sequence gaps (the most of any client), the links lost,
# and how often the server cleared a reliable queue. A client that keeps up
# has 130.5 PCM or 91.9 Opus packets a second (44100 Hz).
#
#   bench/lossy_link.sh [LOSS...]
#   ECHOPLUMED=... LISTEN=... bench/lossy_link.sh    other builds (before/after)
#   LOGS=folder bench/lossy_link.sh                  keeps the server's and clients' logs
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@" -- vde2 nftables

losses=("$@")
[ "${#losses[@]}" -gt 0 ] || losses=(1 5 20)
seconds=${SECONDS_PER_RUN:-30}
delay=${DELAY:-5}
jitter=${JITTER:-2}
listen=${LISTEN:-$build/listen/echoplume-listen}
server_ip=10.77.0.1
client_ip=10.77.0.2

bench_setup
link_pids=()
clients_ns=""
link_cleanup() {
  local pid
  for pid in "${link_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap link_cleanup EXIT

# The clients' namespace lives as long as this sleeper.
unshare --net sleep infinity &
clients_ns=$!
link_pids+=("$clients_ns")
in_clients() { nsenter --net="/proc/$clients_ns/ns/net" "$@"; }

vde_switch -s "$bench_dir/s1" -d -p "$bench_dir/s1.pid"
vde_switch -s "$bench_dir/s2" -d -p "$bench_dir/s2.pid"
wirefilter -v "$bench_dir/s1:$bench_dir/s2" -d "$delay+$jitter" --daemon \
  --pidfile "$bench_dir/wirefilter.pid"
vde_plug -d -p "$bench_dir/p1.pid" "vde://$bench_dir/s1" tap://vtap0
vde_plug -d -p "$bench_dir/p2.pid" "vde://$bench_dir/s2" tap://vtap1
for name in s1 s2 wirefilter p1 p2; do
  for _ in $(seq 50); do [ -s "$bench_dir/$name.pid" ] && break; sleep 0.1; done
  link_pids+=("$(cat "$bench_dir/$name.pid")")
done
for _ in $(seq 50); do ip link show vtap1 >/dev/null 2>&1 && break; sleep 0.1; done
ip link set vtap1 netns "$clients_ns"
ip addr add "$server_ip/24" dev vtap0
ip link set vtap0 up
in_clients ip link set lo up
in_clients ip addr add "$client_ip/24" dev vtap1
in_clients ip link set vtap1 up
in_clients nft add table inet lossy
in_clients nft add chain inet lossy in '{ type filter hook input priority 0; }'
in_clients nft add chain inet lossy out '{ type filter hook output priority 0; }'

# Drops LOSS % of what crosses the link, in each direction.
set_loss() {
  local permille=$(($1 * 10))
  in_clients nft flush chain inet lossy in
  in_clients nft flush chain inet lossy out
  [ "$permille" -gt 0 ] || return 0
  in_clients nft add rule inet lossy in iifname vtap1 numgen random mod 1000 '<' "$permille" drop
  in_clients nft add rule inet lossy out oifname vtap1 numgen random mod 1000 '<' "$permille" drop
}

# name rate-code delivery: reliable r, best-effort b
kinds=("pcm-reliable 0 r" "pcm-reliable 0 r" "pcm-reliable 0 r" "pcm-best-effort 0 b"
  "pcm-best-effort 0 b" "opus-reliable 2 r" "opus-reliable 2 r" "opus-reliable 2 r"
  "opus-best-effort 2 b" "opus-best-effort 2 b")

bench_start_echoplumed
server=$spawned
echo "server $(readlink -f "${ECHOPLUMED:-$build/app/echoplumed}"), clients $(readlink -f "$listen")"
echo "link: ${delay} ms each way with ${jitter} ms of jitter; ${#kinds[@]} clients for $seconds s a run"
printf '%-6s %-17s %18s %12s %10s\n' loss client "packets/s mean/min" "most gaps" "links lost"

for loss in "${losses[@]}"; do
  set_loss "$loss"
  cleared_before=$(grep -c "Clearing outgoing msg queue" "$bench_dir/echoplumed.log" || true)
  pids=()
  for i in "${!kinds[@]}"; do
    read -r kind code delivery <<<"${kinds[$i]}"
    args=(-s "$server_ip:59010" -r "$code" -n "$kind-$i" -o "$bench_dir/c$i.wav" -t "$seconds")
    [ "$delivery" = b ] && args+=(-b)
    in_clients "$listen" "${args[@]}" >"$bench_dir/c$i-$loss.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  cleared=$(($(grep -c "Clearing outgoing msg queue" "$bench_dir/echoplumed.log" || true) - cleared_before))
  for kind in pcm-reliable pcm-best-effort opus-reliable opus-best-effort; do
    logs=()
    for i in "${!kinds[@]}"; do
      if [ "${kinds[$i]%% *}" = "$kind" ]; then logs+=("$bench_dir/c$i-$loss.log"); fi
    done
    awk -v kind="$kind" -v loss="$loss" '
      FNR == 1 { file++; last = 0; seen = 0 }
      / packets [0-9]+  gaps / {
        for (f = 1; f <= NF; f++) {
          if ($f == "packets") packets = $(f + 1)
          if ($f == "gaps") gaps[file] = $(f + 1)
        }
        seen++
        if (seen > 3 && packets >= last) {
          second = packets - last
          if (min == "" || second < min) min = second
          total[file] += second; counted[file]++
        }
        last = packets
      }
      /lost|No audio from/ { lost++ }
      END {
        for (c = 1; c <= file; c++) {
          if (counted[c]) { sum += total[c] / counted[c]; n++ }
          if (gaps[c] > most) most = gaps[c]
        }
        printf "%-6s %-17s %11.1f/%-6s %12d %10d\n", loss "%", kind, n ? sum / n : 0,
          min == "" ? "-" : min, most, lost
      }' "${logs[@]}"
  done
  echo "       the server cleared a reliable client's queue $cleared times"
done
bench_stop "$server"
if [ -n "${LOGS:-}" ]; then
  mkdir -p "$LOGS"
  cp "$bench_dir"/*.log "$LOGS"/
fi
