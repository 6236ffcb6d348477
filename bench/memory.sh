#!/usr/bin/env bash
# Resident memory of the servers while they stream a tone: VmRSS once a
# second and VmHWM from /proc, and where the pages go (smaps) at the end.
#
#   bench/memory.sh            echoplumed, 10 reliable clients of rate codes
#                              0, 1, 2, 3 and 5 (two each) for SECONDS_STREAMING
#                              (default 40). Goal: under 20 MB resident.
#   bench/memory.sh desktop    EchoplumeServer with its window on a private Xvfb
#                              display (openbox), and echoplumed beside it, 3
#                              clients each (rate codes 0, 2, 2) for
#                              SECONDS_STREAMING (default 300): what the desktop
#                              program holds beyond echoplumed, mapping by
#                              mapping, and its threads. Goal: under 40 MB.
#                              EchoplumeServer=... measures another build.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

mode=${1:-headless}
bench_setup
if [ "$mode" = desktop ]; then
  seconds=${SECONDS_STREAMING:-300}
  codes=(0 2 2)
  goal_mb=40
  bench_start_display
  bench_start_echoplumed
  headless=$spawned
  bench_start_desktop 59030 "${EchoplumeServer:-}"
  server=$spawned
  bench_spawn clients-headless "$build/bench/stream_clients" 59010 "$((seconds + 2))" "${codes[@]}"
  bench_wait_for "$bench_dir/clients-headless.log" "${#codes[@]} clients streaming"
  port=59030
else
  seconds=${SECONDS_STREAMING:-40}
  codes=(0 1 2 3 5 0 1 2 3 5)
  goal_mb=20
  bench_start_echoplumed
  server=$spawned
  headless=""
  port=59010
fi
sleep 2
idle_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")

bench_spawn clients "$build/bench/stream_clients" "$port" "$((seconds + 2))" "${codes[@]}"
clients=$spawned
bench_wait_for "$bench_dir/clients.log" "${#codes[@]} clients streaming"
samples=$bench_dir/rss
for _ in $(seq "$seconds"); do
  awk '/^VmRSS/ { print $2 }' "/proc/$server/status" >>"$samples"
  sleep 1
done
load=$(uptime | sed 's/.*average: //')
cp "/proc/$server/status" "$bench_dir/status"
cp "/proc/$server/smaps" "$bench_dir/smaps"
: >"$bench_dir/threads"
for task in /proc/"$server"/task/*; do cat "$task/comm" >>"$bench_dir/threads"; done
if [ -n "$headless" ]; then
  cp "/proc/$headless/smaps" "$bench_dir/smaps-headless"
else
  : >"$bench_dir/smaps-headless"
fi
status=0
wait "$clients" || status=$?
cat "$bench_dir/clients.log"
[ "$status" -eq 0 ] || echo "a client got no audio (status $status)"

/usr/bin/python3 - "$bench_dir" "$idle_rss" "$load" "$mode" "$goal_mb" "${#codes[@]}" <<'PY'
import collections, statistics, sys
directory, idle, load, mode, goal_mb, clients = sys.argv[1:]
status = {k: v.split()[0] for k, v in (l.split(":", 1) for l in open(f"{directory}/status"))
          if v.strip()}
rss = [int(l) for l in open(f"{directory}/rss")]
steady = statistics.median(rss[len(rss) // 2:])

# Resident and proportional kB per mapping, grouped: each library (code and
# data), the heap, thread stacks and guard pages, and other anonymous maps
# (glibc arenas of the worker threads, the capture ring, ENet's buffers).
def groups_of(path):
    groups = collections.defaultdict(lambda: [0, 0])
    name = None
    for line in open(path):
        fields = line.split()
        if "-" in fields[0] and len(fields[0]) > 8 and not fields[0].endswith(":"):
            path = fields[5] if len(fields) > 5 else ""
            name = path.rsplit("/", 1)[-1] if path else "[anonymous]"
        elif fields[0] == "Rss:":
            groups[name][0] += int(fields[1])
        elif fields[0] == "Pss:":
            groups[name][1] += int(fields[1])
    return groups

groups = groups_of(f"{directory}/smaps")
total = sum(v[0] for v in groups.values())
program = "EchoplumeServer" if mode == "desktop" else "echoplumed"
threads = collections.Counter(l.strip() for l in open(f"{directory}/threads"))

print(f"\n{program}, {clients} clients, {len(rss)} s; load {load}")
print(f"  before the clients: VmRSS {int(idle) / 1024:.1f} MB")
print(f"  streaming: VmRSS steady (median of the last half) {steady / 1024:.1f} MB, "
      f"max {max(rss) / 1024:.1f} MB; peak VmHWM {int(status['VmHWM']) / 1024:.1f} MB")
print(f"  at the end: RssAnon {int(status['RssAnon']) / 1024:.1f} MB, RssFile "
      f"{int(status['RssFile']) / 1024:.1f} MB, RssShmem {int(status['RssShmem']) / 1024:.1f} MB, "
      f"{sum(threads.values())} threads: "
      + ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(threads.items())))
headless = groups_of(f"{directory}/smaps-headless")
if headless:
    print("  where the resident pages are (kB, Rss and Pss; and echoplumed's Rss), largest first:")
    for n, (r, p) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:24]:
        print(f"    {r:7d} {p:7d} {headless[n][0] if n in headless else 0:7d}  {n}")
    print(f"    {total:7d}         {sum(v[0] for v in headless.values()):7d}  total")
else:
    print("  where the resident pages are (kB, Rss and Pss), largest first:")
    for n, (r, p) in sorted(groups.items(), key=lambda kv: -kv[1][0])[:14]:
        print(f"    {r:7d} {p:7d}  {n}")
    print(f"    {total:7d}          total")
verdict = "met" if int(status["VmHWM"]) < int(goal_mb) * 1024 else "missed"
print(f"goal (under {goal_mb} MB resident): {verdict}")
PY
