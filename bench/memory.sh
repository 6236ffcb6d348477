#!/usr/bin/env bash
# Resident memory of echoplumed streaming a tone to 10 reliable clients of
# rate codes 0, 1, 2, 3 and 5 (two each) for SECONDS (default 40): VmRSS
# once a second and VmHWM from /proc, and where the pages go (smaps) at the
# end. Goal: under 20 MB resident.
#
#   bench/memory.sh
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

seconds=${SECONDS_STREAMING:-40}
bench_setup
bench_start_echoplumed
server=$spawned
sleep 2
idle_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")

bench_spawn clients "$build/bench/stream_clients" 59010 "$((seconds + 2))" 0 1 2 3 5 0 1 2 3 5
clients=$spawned
bench_wait_for "$bench_dir/clients.log" "10 clients streaming"
samples=$bench_dir/rss
for _ in $(seq "$seconds"); do
  awk '/^VmRSS/ { print $2 }' "/proc/$server/status" >>"$samples"
  sleep 1
done
load=$(uptime | sed 's/.*average: //')
cp "/proc/$server/status" "$bench_dir/status"
cp "/proc/$server/smaps" "$bench_dir/smaps"
threads=$(ls "/proc/$server/task" | wc -l)
status=0
wait "$clients" || status=$?
cat "$bench_dir/clients.log"
[ "$status" -eq 0 ] || echo "a client got no audio (status $status)"

/usr/bin/python3 - "$bench_dir/status" "$bench_dir/smaps" "$samples" "$idle_rss" "$threads" "$load" <<'PY'
import collections, statistics, sys
status_path, smaps_path, samples_path, idle, threads, load = sys.argv[1:]
status = {k: v.split()[0] for k, v in (l.split(":", 1) for l in open(status_path)) if v.strip()}
rss = [int(l) for l in open(samples_path)]
steady = statistics.median(rss[len(rss) // 2:])

# Resident and proportional kB per mapping, grouped: each library (code and
# data), the heap, thread stacks and guard pages, and other anonymous maps
# (glibc arenas of the worker threads, the capture ring, ENet's buffers).
groups = collections.defaultdict(lambda: [0, 0])
name = None
for line in open(smaps_path):
    fields = line.split()
    if "-" in fields[0] and len(fields[0]) > 8 and not fields[0].endswith(":"):
        path = fields[5] if len(fields) > 5 else ""
        name = path.rsplit("/", 1)[-1] if path else "[anonymous]"
    elif fields[0] == "Rss:":
        groups[name][0] += int(fields[1])
    elif fields[0] == "Pss:":
        groups[name][1] += int(fields[1])
total = sum(v[0] for v in groups.values())

print(f"\nechoplumed, 10 clients (codes 0,1,2,3,5 x2), {len(rss)} s; load {load}")
print(f"  before the clients: VmRSS {int(idle) / 1024:.1f} MB")
print(f"  streaming: VmRSS steady (median of the last half) {steady / 1024:.1f} MB, "
      f"max {max(rss) / 1024:.1f} MB; peak VmHWM {int(status['VmHWM']) / 1024:.1f} MB")
print(f"  at the end: RssAnon {int(status['RssAnon']) / 1024:.1f} MB, RssFile "
      f"{int(status['RssFile']) / 1024:.1f} MB, RssShmem {int(status['RssShmem']) / 1024:.1f} MB, "
      f"{threads} threads")
print("  where the resident pages are (kB, Rss and Pss), largest first:")
for n, (r, p) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:14]:
    print(f"    {r:7d} {p:7d}  {n}")
print(f"    {total:7d}          total")
verdict = "met" if int(status["VmHWM"]) < 20 * 1024 else "missed"
print(f"goal (under 20 MB resident): {verdict}")
PY
