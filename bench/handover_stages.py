#!/usr/bin/env python3
"""Where each click's milliseconds went inside echoplumed.

    handover_stages.py HANDOVERS ONSETS

HANDOVERS: echoplumed's hand-over time stamps (ECHOPLUME_HANDOVER_TRACE);
ONSETS: latency_probe's onset times (LATENCY_ONSETS), both on CLOCK_MONOTONIC.
For each click carried on the uncompressed path: the reference's onset (the
monitor's block reaching the probe), the same block reaching echoplumed's
record stream (block), the capture thread's wake (wake), the buffer holding
the onset complete (fill), its arrival at the probe (client: the fan-out,
the send and loopback), and the buffer handler's whole time (handler: the
fan-out, the send and the service of the network). Prints a line a click,
the percentiles of each stage, the slowest clicks with the record stream's
deliveries while their buffer filled, the deliveries' sizes and spacing, and
the sound server's blocks as echoplumed's stream and the reference's got them.
"""
import bisect
import sys

PCM_BYTES = 1368
MATCH_MS = 60.0
# Deliveries closer than this belong to one of the sound server's blocks.
BLOCK_GAP_MS = 2.0


def read_handovers(path):
    events = {}
    for line in open(path):
        ns, stage, value = line.split()
        events.setdefault(stage, []).append((int(ns) / 1e6, int(value)))
    return events


def read_onsets(path):
    reference, carried, tap = [], [], []
    for line in open(path):
        fields = line.split()
        if fields[0] == "reference":
            reference.append(float(fields[1]))
        elif fields[0] == "tap":
            tap.append((float(fields[1]), int(fields[2])))
        elif fields[1] == "0":
            carried.append(float(fields[2]))
    return reference, carried, tap


def blocks_of(deliveries):
    """Frames a block: deliveries under BLOCK_GAP_MS apart are one block."""
    blocks, last = [], None
    for t, frames in deliveries:
        if last is not None and t - last < BLOCK_GAP_MS:
            blocks[-1] += frames
        else:
            blocks.append(frames)
        last = t
    return blocks


def describe_blocks(name, blocks):
    usual = percentile(blocks, 50)
    common = sorted(((blocks.count(n), n) for n in set(blocks)), reverse=True)[:6]
    print(f"{name} blocks (deliveries under {BLOCK_GAP_MS} ms apart): {len(blocks)}, frames p10"
          f" {percentile(blocks, 10)} / p50 {usual} / p90 {percentile(blocks, 90)}; short of the"
          f" usual by a tenth or more: {sum(1 for n in blocks if n < 0.9 * usual) / len(blocks):.0%};"
          f" most common: " + ", ".join(f"{n} x{count}" for count, n in common))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def nearest(times, t):
    i = bisect.bisect_left(times, t)
    candidates = [j for j in (i - 1, i) if 0 <= j < len(times)]
    return min(candidates, key=lambda j: abs(times[j] - t)) if candidates else None


def first_after(times, t):
    i = bisect.bisect_left(times, t)
    return i if i < len(times) else None


def last_before(times, t):
    i = bisect.bisect_right(times, t) - 1
    return i if i >= 0 else None


def main():
    handovers, (reference, carried, tap) = read_handovers(sys.argv[1]), read_onsets(sys.argv[2])
    arrived = handovers.get("arrived", [])
    arrived_t = [t for t, _ in arrived]
    woke_t = [t for t, _ in handovers.get("woke", [])]
    full_t = [t for t, v in handovers.get("full", []) if v == PCM_BYTES]
    sent_t = [t for t, v in handovers.get("sent", []) if v == PCM_BYTES]

    # The handler's own time is noted as it returns, which may be after the
    # client has the packet: the buffer is the last one complete before the
    # onset arrived, and "client" is from its completion to that arrival.
    stages = ["block", "wake", "fill", "client", "total", "handler"]
    rows = []
    for t0 in reference:
        j = bisect.bisect_left(carried, t0 - 2)
        if j == len(carried) or carried[j] > t0 + MATCH_MS:
            continue
        t1 = carried[j]
        a = nearest(arrived_t, t0)
        f = last_before(full_t, t1)
        if a is None or f is None:
            continue
        w = first_after(woke_t, arrived_t[a])
        s = first_after(sent_t, full_t[f])
        if w is None or s is None:
            continue
        ta, tw, tf, ts = arrived_t[a], woke_t[w], full_t[f], sent_t[s]
        deliveries = [(arrived_t[k] - ta, arrived[k][1])
                      for k in range(a, bisect.bisect_right(arrived_t, tf))]
        rows.append((t0, [ta - t0, tw - ta, tf - tw, t1 - tf, t1 - t0, ts - tf], deliveries))

    print("click_ms " + " ".join(f"{name:>7}" for name in stages) + "  deliveries while filling")
    for t0, values, deliveries in rows:
        print(f"{t0:.1f} " + " ".join(f"{v:7.2f}" for v in values) + f"  {len(deliveries)}")
    if not rows:
        print("no click matched")
        return
    print(f"\nclicks {len(rows)}; stage ms p50 / p90 / p99 / max:")
    for i, name in enumerate(stages):
        values = [r[1][i] for r in rows]
        print(f"  {name:8} " + " / ".join(f"{percentile(values, p):.2f}" for p in (50, 90, 99))
              + f" / {max(values):.2f}")
    print("\nslowest clicks: record stream deliveries while the buffer filled (ms after the first, frames)")
    total = stages.index("total")
    for t0, values, deliveries in sorted(rows, key=lambda r: -r[1][total])[:5]:
        shown = ", ".join(f"{dt:.2f}:{frames}" for dt, frames in deliveries)
        print(f"  {values[total]:.2f} ms at {t0:.1f}: {shown}")
    gaps = [b - a for a, b in zip(arrived_t, arrived_t[1:])]
    sizes = [v for _, v in arrived]
    print(f"\nrecord stream deliveries: {len(sizes)}; frames p50 {percentile(sizes, 50)}"
          f" / min {min(sizes)} / max {max(sizes)}; spacing ms p50 {percentile(gaps, 50):.2f}"
          f" / p99 {percentile(gaps, 99):.2f} / max {max(gaps):.2f}")
    describe_blocks("echoplumed's record stream:", blocks_of(arrived))
    if tap:
        describe_blocks("the reference's record stream:", blocks_of(tap))
    spacing = [b - a for a, b in zip(sent_t, sent_t[1:])]
    if spacing:
        print(f"uncompressed buffers sent: {len(sent_t)}; spacing ms p50 {percentile(spacing, 50):.2f}"
              f" / p99 {percentile(spacing, 99):.2f} / max {max(spacing):.2f}")
    print(f"capture wakes: {len(woke_t)} ({sum(1 for _, v in handovers.get('woke', []) if v)} on"
          f" time-out); signals: {len(handovers.get('signalled', []))}")


main()
