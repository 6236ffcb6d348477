#!/usr/bin/env bash
# A soak of echoplumed: hours of streaming, client churn, default-device
# switches and recording, watching whether the server grows.
#
#   bench/soak.sh [SECONDS [WARM_UP_SECONDS]]    (default 7200 and 600)
#
# Two float32 null sinks at 48000 Hz, each with a tone; echoplumed streams the
# default one and records it to WAV the whole time. soak_clients keeps six
# reliable clients on rate codes 0 to 5 and three that come and go every 5 to
# 20 s; the default sink changes every SWITCH_SECONDS (default 180). Every
# 10 s the script samples the server's VmRSS, VmHWM, RssAnon, RssShmem,
# threads, file descriptors and CPU time. At the end it prints each figure's
# slope per hour after the warm-up (least squares), the clients' packet rates
# and gaps, and the recording's length against the wall clock. Goal: VmRSS
# grows by less than 100 kB an hour after the warm-up.
#
# SOAK_OUT=DIR keeps the samples and logs in DIR (else they go with the run).
# ECHOPLUME_BUILD_DIR picks the build to run, as for the other benchmarks.
set -euo pipefail
. "$(dirname "$0")/bench_env.sh"
bench_enter "$0" "$@"

seconds=${1:-7200}
warmup=${2:-600}
switch_every=${SWITCH_SECONDS:-180}
sample_every=10
bench_setup
out=${SOAK_OUT:-$bench_dir}
mkdir -p "$out"

pactl unload-module module-sine
sinks=(soak_a soak_b)
frequency=440
for sink in "${sinks[@]}"; do
  pactl load-module module-null-sink sink_name="$sink" format=float32le rate=48000 \
    sink_properties=device.description="$sink" >/dev/null
  pactl load-module module-sine sink="$sink" frequency="$frequency" >/dev/null
  frequency=660
done
pactl set-default-sink "${sinks[0]}"

recording=$bench_dir/soak.wav
bench_start_echoplumed -r "$recording"
server=$spawned
bench_wait_for "$bench_dir/echoplumed.log" "Recording to"
record_start=$EPOCHREALTIME

bench_spawn clients "$build/bench/soak_clients" 59010 "$seconds"
clients=$spawned
bench_wait_for "$bench_dir/clients.log" "long-lived clients streaming"
echo "soak of $seconds s (warm-up $warmup s), default sink switch every $switch_every s;" \
  "load: $(uptime | sed 's/.*average: //')"

# One line per sample: seconds since the clients started, then the fields named.
# (/proc/PID/status lists VmHWM before VmRSS; the last awk puts VmRSS first.)
samples=$out/samples.tsv
echo "t rss_kb hwm_kb anon_kb file_kb shmem_kb threads fds cpu_ticks" >"$samples"
sample() {
  local status=/proc/$server/status
  printf '%s %s %s %s\n' "$1" \
    "$(awk '/^(VmRSS|VmHWM|RssAnon|RssFile|RssShmem|Threads):/ { printf "%s ", $2 }' "$status")" \
    "$(ls "/proc/$server/fd" | wc -l)" "$(cpu_ticks "$server")" |
    awk '{ print $1, $3, $2, $4, $5, $6, $7, $8, $9 }' >>"$samples"
}

start=${EPOCHREALTIME/./}
switches=0
next_switch=$switch_every
for ((tick = 0; ; tick += sample_every)); do
  kill -0 "$clients" 2>/dev/null || break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "echoplumed ended during the soak:" >&2
    tail -20 "$bench_dir/echoplumed.log" >&2
    exit 1
  fi
  sample "$tick"
  [ "$tick" -ge "$warmup" ] && [ ! -e "$out/smaps.warm-up" ] && cp "/proc/$server/smaps" "$out/smaps.warm-up"
  # The last sample's mappings, taken while the clients still run: once they
  # have gone, the server's queues for them hold memory until their peers time out.
  cp "/proc/$server/smaps" "$out/smaps.end"
  if [ "$tick" -ge "$next_switch" ]; then
    switches=$((switches + 1))
    pactl set-default-sink "${sinks[$((switches % 2))]}"
    next_switch=$((next_switch + switch_every))
  fi
  # Sleep to the next multiple of the interval, so the samples do not drift.
  wake=$((start + (tick + sample_every) * 1000000))
  now=${EPOCHREALTIME/./}
  [ "$wake" -gt "$now" ] && sleep "$(awk -v d=$((wake - now)) 'BEGIN { print d / 1e6 }')"
done
status=0
wait "$clients" || status=$?
record_stop=$EPOCHREALTIME
bench_stop "$server"
load=$(uptime | sed 's/.*average: //')
grep -q "Recording finished" "$bench_dir/echoplumed.log" || echo "the recording was not finished"
[ "$status" -eq 0 ] || echo "a long-lived client lost its connection or got no audio (status $status)"
cp "$bench_dir/clients.log" "$bench_dir/echoplumed.log" "$out/" 2>/dev/null || true

/usr/bin/python3 - "$out" "$bench_dir/clients.log" "$recording" "$record_start" \
  "$record_stop" "$warmup" "$switches" "$load" "$(getconf CLK_TCK)" <<'PY'
import collections, os, statistics, sys, wave
out, clients_path, wav_path, rec_start, rec_stop, warmup, switches, load, hz = sys.argv[1:]
samples_path = os.path.join(out, "samples.tsv")
warmup, switches, hz = int(warmup), int(switches), int(hz)
lines = open(samples_path).read().split("\n")
names = lines[0].split()
rows = [dict(zip(names, map(int, l.split()))) for l in lines[1:] if l.strip()]
after = [r for r in rows if r["t"] >= warmup]
if len(after) < 3:
    sys.exit(f"only {len(after)} samples after the warm-up: run longer")

def slope_per_hour(points):
    # Least-squares slope of (seconds, value), per hour.
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx * 3600

def around(t, name):
    # Median of the three samples nearest t, against one-sample spikes.
    return statistics.median(r[name] for r in sorted(rows, key=lambda r: abs(r["t"] - t))[:3])

cpu = [(b["t"], (b["cpu_ticks"] - a["cpu_ticks"]) / hz / (b["t"] - a["t"]) * 100)
       for a, b in zip(rows, rows[1:]) if b["t"] > a["t"]]
cpu_after = [c for c in cpu if c[0] > warmup]
hours = (after[-1]["t"] - after[0]["t"]) / 3600
print(f"\nechoplumed soak: {rows[-1]['t']} s, {len(rows)} samples every 10 s, "
      f"warm-up {warmup} s, {switches} default-sink switches; load at the end {load}")
print(f"{'figure':10} {'start':>9} {'warm-up':>9} {'end':>9} {'max':>9} {'slope/h':>10} "
      f"{'end-warm/h':>10}")
for name, unit in [("rss_kb", "kB"), ("hwm_kb", "kB"), ("anon_kb", "kB"), ("file_kb", "kB"),
                   ("shmem_kb", "kB"), ("threads", ""), ("fds", "")]:
    start = rows[0][name]
    warm = around(warmup, name)
    end = around(rows[-1]["t"], name)
    slope = slope_per_hour([(r["t"], r[name]) for r in after])
    print(f"{name:10} {start:9} {warm:9.0f} {end:9.0f} {max(r[name] for r in rows):9} "
          f"{slope:10.1f} {(end - warm) / hours:10.1f}")
cpu_values = [c[1] for c in cpu_after]
half = len(cpu_values) // 2
print(f"cpu %      median {statistics.median(cpu_values):.2f} after the warm-up: first half "
      f"{statistics.median(cpu_values[:half]):.2f}, second half {statistics.median(cpu_values[half:]):.2f}, "
      f"slope {slope_per_hour(cpu_after):+.2f} points/h")

def resident_by_mapping(path):
    # Resident kB per mapping name: a file, [heap], [stack], [anonymous], memfd:...
    groups = collections.Counter()
    name = None
    for line in open(path):
        fields = line.split()
        if fields and "-" in fields[0] and not fields[0].endswith(":"):
            name = " ".join(fields[5:]) if len(fields) > 5 else "[anonymous]"
            name = name.rsplit("/", 1)[-1] if name.startswith("/") else name
        elif fields and fields[0] == "Rss:":
            groups[name] += int(fields[1])
    return groups

warm_maps = resident_by_mapping(os.path.join(out, "smaps.warm-up"))
end_maps = resident_by_mapping(os.path.join(out, "smaps.end"))
grown = sorted(((end_maps[n] - warm_maps[n], n) for n in set(warm_maps) | set(end_maps)),
               reverse=True)
print("resident kB by mapping, warm-up -> end (the largest changes):")
for change, name in [g for g in grown if g[0] != 0][:8]:
    print(f"  {warm_maps[name]:7} -> {end_maps[name]:7} ({change:+6})  {name}")

print("\nclients (rate in packets/s; gaps: arrivals out of sequence; breaks: silences of 100 ms or more)")
for line in open(clients_path):
    if line.startswith(("LONG", "CHURN")) or "lost its connection" in line:
        print("  " + line.strip())

with wave.open(wav_path) as w:
    rate = w.getframerate()
    length = w.getnframes() / rate
    data_frames = (os.path.getsize(wav_path) - 44) / (w.getsampwidth() * w.getnchannels())
wall = float(rec_stop) - float(rec_start)
print(f"\nrecording: {length:.2f} s at {rate} Hz in the header, {data_frames / rate:.2f} s of data; "
      f"wall clock {wall:.2f} s; short by {wall - length:.2f} s "
      f"({(wall - length) / max(switches, 1) * 1000:.0f} ms a switch)")

rss_slope = slope_per_hour([(r["t"], r["rss_kb"]) for r in after])
verdict = "met" if rss_slope < 100 else "missed"
print(f"goal (VmRSS under 100 kB an hour after the warm-up): {verdict} ({rss_slope:.1f} kB/h)")
PY
