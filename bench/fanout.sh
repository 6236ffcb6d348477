#!/usr/bin/env bash
# Runs the fan-out benchmark on loopback inside the private network namespace
# and derives the two figures that matter from its CPU times:
#  - the 10-client compressed call against the sum of the encodes it does;
#  - the send cost per served client.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" python3
"$top/scripts/build.sh" >/dev/null
. "$top/scripts/netns.sh"
out=$(mktemp)
in_netns "${ECHOPLUME_BUILD_DIR:-$top/build}/bench/fanout_bench" \
  --benchmark_repetitions="${REPETITIONS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_format=console --benchmark_out_format=json --benchmark_out="$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"].replace("/iterations:3000", "").replace("/iterations:20000", ""): b
        for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def cpu(name): return runs[name]["cpu_time"] / 1000.0
def counter(name, key): return runs[name][key]
call = lambda length, clients: f"BM_ProcessAudioBuffer/length:{length}/clients:{clients}"
bare, paced = "BM_OpusEncode/rate_code:0/paced:0", "BM_OpusEncode/rate_code:0/paced:1"
for code in (1, 2, 3, 5):
    print(f"bare opus_encode, rate code {code}: {cpu(f'BM_OpusEncode/rate_code:{code}/paced:0'):6.1f} us")
print(f"the four bare encodes: {cpu(bare):.1f} us; paced like the capture thread: {cpu(paced):.1f} us")
for clients in (0, 1, 10):
    for length in (1368, 1936):
        c = call(length, clients)
        print(f"{clients:2d} clients, {length}-byte buffer: {cpu(c):7.1f} us CPU "
              f"(user {counter(c, 'user_us'):6.1f}, system {counter(c, 'system_us'):5.1f}, "
              f"inside opus_encode {counter(c, 'encode_us'):6.1f})")
c10 = call(1936, 10)
inside = counter(c10, "encode_us")
print(f"10-client compressed call / its own encodes: {cpu(c10) / inside:.3f}; "
      f"/ bare encodes: {cpu(c10) / cpu(bare):.3f}; / paced encodes: {cpu(c10) / cpu(paced):.3f} "
      f"(goal <= 1.15)")
for length, served in ((1936, 8), (1368, 2)):  # codes 1, 2, 3, 5 twice each; code 0 twice
    c = call(length, 10)
    per = (cpu(c) - counter(c, "encode_us") - cpu(call(length, 0))) / served
    print(f"send cost per served client, {length}-byte path: {per:.1f} us (goal < 10)")
for size in (100, 1368):
    print(f"kernel alone, send of a {size}-byte datagram and receive of its acknowledgement "
          f"on loopback: {cpu(f'BM_LoopbackDatagramPair/bytes:{size}'):.1f} us")
PY
rm -f "$out"
