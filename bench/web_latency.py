"""Drives the listening page in headless Chromium for bench/web_latency.sh:
end-to-end latency per rate code with where it goes, then the time from the
Listen click to sound.

web_latency_probe plays clicks into the captured sink and notes when each
onset reaches its monitor, a WebSocket listener of its own, and the monitor
of the sink Chromium plays into; the page's trace (window.echoplume.trace)
gives when the packet carrying each onset reached the page and where it was
scheduled on the audio context's clock. Every time is put on
CLOCK_MONOTONIC: performance.now() by the page's offset to it, the
context's clock by the moments the page read currentTime (rendered audio is
never later than its reading).

    web_latency.py BUILD STREAM_PORT WEB_PORT DURATION CODES...

With CLICK_TO_SOUND=0 the time to sound is not measured. With TRACE_DIR
set, each code's trace and probe output are kept there (trace-CODE.json,
probe-CODE.txt), and Chromium's own trace of the measured
windows (chromium-trace-CODES.json: its threads' tasks, the garbage collector's
pauses; chrome://tracing or Perfetto opens it)."""

import array
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_rig  # noqa: E402

SOUND_LEVEL = 1000  # of 32768: the tone has started
CLICK_TO_SOUND_RUNS = 10
TAP_MS = 5
# A later onset belongs to the click before it when it comes within this
# window (the clicks are 300 ms apart).
MATCH_EARLY_MS = 2
MATCH_LATE_MS = 200
# The context's clock against performance.now(): the readings this close in
# time to a click count.
CLOCK_WINDOW_MS = 2000
TRACE_EVERY = 2  # s between two collections of the page's trace
# What Chromium's trace records: every task of every thread, the garbage
# collector's phases, Web Audio's own events.
CHROMIUM_TRACE_CATEGORIES = "toplevel,v8,disabled-by-default-v8.gc,blink.user_timing,webaudio"
# Each code's window is this much longer than its clicks (starting, waiting).
CODE_OVERHEAD = 10
# The page's longest tasks shown from its trace, after its first seconds (it
# loads), with the full collections that ended this close before each.
PAUSES_SHOWN = 5
TRACE_WRITTEN = 60  # s at most after the traced time
PAUSES_AFTER = 5
GC_BEFORE_MS = 5
SYNC_TRIES = 20

STAGES = [
    ("server", "captured sink's monitor -> a WebSocket listener on loopback"),
    ("to page", "-> the page's onmessage (Chromium's network and IPC, the page's event loop)"),
    ("lead", "-> rendered (the audio scheduled ahead of the context's clock)"),
    ("output", "-> the played sink's monitor (Chromium's output path and the sound server)"),
]


def click_to_sound(rig, page):
    """ms from the Listen click to the tone on the played sink's monitor."""
    parec = subprocess.Popen(["parec", "--device=played.monitor", "--format=s16le", "--rate=48000",
                              "--channels=1", "--latency-msec=5", "--raw"],
                             stdout=subprocess.PIPE, env=rig.env)
    try:
        time.sleep(0.5)
        os.set_blocking(parec.stdout.fileno(), False)
        while parec.stdout.read(65536):
            pass
        clicked = time.monotonic()
        page.click_listen()
        deadline = clicked + 5
        while time.monotonic() < deadline:
            chunk = parec.stdout.read(4096)
            if not chunk:
                time.sleep(0.001)
                continue
            samples = array.array("h")
            samples.frombytes(chunk[:len(chunk) // 2 * 2])
            if max(abs(v) for v in samples) > SOUND_LEVEL:
                return (time.monotonic() - clicked) * 1000
        return float("nan")
    finally:
        parec.kill()
        parec.wait()
        page.click_listen()
        page.wait_for(lambda: page.state() == "stopped", "stopped")


def performance_offset(driver):
    """CLOCK_MONOTONIC ms less the page's performance.now(), from the
    quickest of a few round trips."""
    best = None
    for _ in range(SYNC_TRIES):
        before = time.monotonic() * 1000
        now = driver.execute_script("return performance.now()")
        after = time.monotonic() * 1000
        if best is None or after - before < best[0]:
            best = (after - before, (before + after) / 2 - now)
    return best[1]


def take_trace(driver):
    return driver.execute_script(
        "const t = window.echoplume.trace || []; window.echoplume.trace = []; return t;")


def chromium_stream_latency(rig):
    """The sound server's latency of Chromium's playback stream, ms: its
    buffer and the sink's, or None (PipeWire's PulseAudio server tells none)."""
    listing = subprocess.run(["pactl", "list", "sink-inputs"], env=rig.env, capture_output=True,
                             text=True).stdout
    for block in listing.split("\n\n"):
        if "Chromium" not in block and "chromium" not in block:
            continue
        buffer = re.search(r"Buffer Latency: (\d+) usec", block)
        sink = re.search(r"Sink Latency: (\d+) usec", block)
        if buffer and sink and int(buffer.group(1)) + int(sink.group(1)) > 0:
            return (int(buffer.group(1)) + int(sink.group(1))) / 1000
    return None


def first_after(times, t):
    for u in times:
        if t - MATCH_EARLY_MS <= u <= t + MATCH_LATE_MS:
            return u
    return None


def percentile(values, p):
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-p * len(ordered) // 1))))
    return ordered[rank - 1]


def breakdown(onsets, trace, offset):
    """Per click: the time of each stage, ms, or None where one is missing."""
    by_sequence = {entry[0]: entry for entry in trace}
    # (performance ms when read, context ms read) for the clock mapping.
    readings = sorted((entry[1], entry[2] * 1000) for entry in trace)
    clicks = []
    for reference in onsets["captured"]:
        played = first_after(onsets["played"], reference)
        socket = next((s for s in onsets["socket"]
                       if reference - MATCH_EARLY_MS <= s[0] <= reference + MATCH_LATE_MS), None)
        if played is None or socket is None or socket[1] not in by_sequence:
            continue
        entry = by_sequence[socket[1]]
        arrival = entry[1] + offset
        scheduled = (entry[3] + socket[2] / (entry[4] * entry[5])) * 1000
        near = [p - c for p, c in readings if abs(p + offset - arrival) < CLOCK_WINDOW_MS]
        rendered = scheduled + min(near) + offset
        clicks.append({"server": socket[0] - reference, "to page": arrival - socket[0],
                       "lead": rendered - arrival, "output": played - rendered,
                       "total": played - reference,
                       "scheduled lead": scheduled - entry[2] * 1000})
    return clicks


def lateness(arrivals):
    """Each arrival against a steady clock through the first and the last,
    less the earliest: how late the packet came, ms."""
    first, last = min(arrivals), max(arrivals)
    step = (arrivals[last] - arrivals[first]) / (last - first)
    late = [arrivals[s] - (arrivals[first] + (s - first) * step) for s in arrivals]
    return [v - min(late) for v in late]


def jitter(packets, enet, trace, offset):
    """Rows of (name, values, what) on how unevenly the audio comes."""
    page = {entry[0]: entry[1] + offset for entry in trace}
    both = [s for s in page if s in packets]
    readings = [entry[1] - entry[2] * 1000 for entry in trace]
    rows = []
    web_and_enet = [packets[s] - enet[s] for s in packets if s in enet]
    if web_and_enet:
        rows.append(("web adds", web_and_enet,
                     "WebSocket listener less an ENet client of the same rate code, every packet"))
    if len(packets) > 1:
        rows.append(("arrival@socket", lateness(packets),
                     "how late packets reach the WebSocket listener (the server's bursts)"))
    if len(both) > 1:
        rows.append(("arrival@page", lateness({s: page[s] for s in both}),
                     "how late they reach the page's onmessage"))
        rows.append(("page adds", [page[s] - packets[s] for s in both],
                     "socket -> onmessage, every packet"))
    if readings:
        rows.append(("clock age", [r - min(readings) for r in readings],
                     "how old currentTime is as the page reads it (render steps)"))
        leads = [(entry[3] - entry[2]) * 1000 for entry in trace]
        rows.append(("lead@arrival", leads,
                     f"scheduled audio left as a packet arrives; least {min(leads):.1f}"))
    return rows


def print_stage(code, name, values, what):
    print(f"STAGE code={code} stage={name.replace(' ', '_')} p50={percentile(values, 0.5):.1f} "
          f"p90={percentile(values, 0.9):.1f} p99={percentile(values, 0.99):.1f} "
          f"max={max(values):.1f}  # {what}")


def print_breakdown(code, clicks, stream_latency, stats, jitter_rows):
    if not clicks:
        print(f"STAGE code={code} stage=none  # no click was followed through every stage")
        return
    rows = STAGES + [("total", "captured sink's monitor -> played sink's monitor"),
                     ("scheduled lead", "of the lead: the page's start time less currentTime "
                                        "on arrival")]
    for name, what in rows:
        print_stage(code, name, [c[name] for c in clicks], what)
    for row in jitter_rows:
        print_stage(code, *row)
    if stream_latency:
        print_stage(code, "sound server", stream_latency,
                    "of the output: Chromium's stream, its buffer and the sink's (pactl)")
    print(f"STAGE code={code} stage=page_says baseLatency={stats['baseLatencyMs']:.1f} "
          f"outputLatency={stats['outputLatencyMs']:.1f} contextRate={stats['contextRate']}")


def measure(rig, page, driver, code, duration):
    page.choose(code)
    page.click_listen()
    page.wait_for(lambda: page.state() == "playing", "playing")
    time.sleep(3)
    start = page.stats()
    offset = performance_offset(driver)
    driver.execute_script("window.echoplume.trace = []")
    # Its output waits in a file: the pipe would fill while it runs.
    report = tempfile.TemporaryFile("w+")
    probe = subprocess.Popen([os.path.join(rig.build, "bench", "web_latency_probe"), "captured",
                              "played", "48000", duration, str(TAP_MS), str(rig.web_port),
                              str(code), str(rig.port)], env=rig.env, stdout=report, text=True)
    trace, stream_latency = [], []
    while probe.poll() is None:
        time.sleep(TRACE_EVERY)
        trace += take_trace(driver)
        latency = chromium_stream_latency(rig)
        if latency is not None:
            stream_latency.append(latency)
    report.seek(0)
    output = report.read()
    trace += take_trace(driver)
    driver.execute_script("window.echoplume.trace = null")
    offset = (offset + performance_offset(driver)) / 2
    keep = os.environ.get("TRACE_DIR")
    if keep:
        with open(os.path.join(keep, f"trace-{code}.json"), "w") as out:
            json.dump({"offset": offset, "trace": trace}, out)
        with open(os.path.join(keep, f"probe-{code}.txt"), "w") as out:
            out.write(output)
    end = page.stats()
    onsets = {"captured": [], "played": [], "socket": []}
    packets, enet = {}, {}
    for line in output.splitlines():
        fields = line.split()
        if line.startswith("RESULT"):
            print(f"{line} code={code} underruns={end['underruns'] - start['underruns']} "
                  f"skipped={end['skipped'] - start['skipped']} first_underruns={start['underruns']} "
                  f"page_latency={end['latencyMs']:.0f} target={end['targetMs']:.0f}", flush=True)
        elif fields[:1] == ["PACKET"]:
            packets[int(fields[1])] = float(fields[2])
        elif fields[:1] == ["ENET"]:
            enet[int(fields[1])] = float(fields[2])
        elif fields[:2] == ["ONSET", "socket"]:
            onsets["socket"].append((float(fields[2]), int(fields[3]), int(fields[4])))
        elif fields[:1] == ["ONSET"]:
            onsets[fields[1]].append(float(fields[2]))
    print_breakdown(code, breakdown(onsets, trace, offset), stream_latency, end,
                    jitter(packets, enet, trace, offset))
    page.click_listen()
    page.wait_for(lambda: page.state() == "stopped", "stopped")


def chromium_trace_flags(codes, seconds):
    """Chromium's flags to trace its first `seconds`, when TRACE_DIR is set."""
    keep = os.environ.get("TRACE_DIR")
    if not keep:
        return []
    name = f"chromium-trace-{'-'.join(codes)}.json"
    return [f"--trace-startup={CHROMIUM_TRACE_CATEGORIES}", f"--trace-startup-duration={seconds}",
            "--trace-startup-format=json", f"--trace-startup-file={os.path.join(keep, name)}"]


def print_page_pauses(path, codes):
    """The longest tasks on the page's thread in Chromium's trace (the
    renderer's main thread with the most tasks), after its first seconds,
    with the garbage collections that ended just before each."""
    if not os.path.exists(path):
        return
    with open(path) as trace:
        events = json.load(trace)["traceEvents"]
    renderers = {(e["pid"], e["tid"]) for e in events
                 if e.get("ph") == "M" and e["name"] == "thread_name"
                 and e["args"].get("name") == "CrRendererMain"}
    tasks = {}
    for event in events:
        if (event.get("ph") == "X" and event["name"] == "ThreadControllerImpl::RunTask"
                and (event["pid"], event["tid"]) in renderers):
            tasks.setdefault((event["pid"], event["tid"]), []).append(event)
    if not tasks:
        return
    thread, page = max(tasks.items(), key=lambda item: len(item[1]))
    first = min(e["ts"] for e in page)
    collections = [e for e in events if e.get("ph") == "X" and e["name"] == "MajorGC"
                   and (e["pid"], e["tid"]) == thread]
    later = [e for e in page if e["ts"] > first + PAUSES_AFTER * 1e6]
    for task in sorted(later, key=lambda e: -e["dur"])[:PAUSES_SHOWN]:
        collection = sum(c["dur"] for c in collections
                         if task["ts"] - GC_BEFORE_MS * 1000 <= c["ts"] + c["dur"] <= task["ts"])
        source = task.get("args", {}).get("src_func", "?")
        print(f"PAUSE code={'-'.join(codes)} at={(task['ts'] - first) / 1e6:.1f} "
              f"ms={task['dur'] / 1000:.1f} task={source} "
              f"full_collection_before={collection / 1000:.1f}", flush=True)


def print_click_to_sound(rig, page, code):
    page.choose(code)
    tone = subprocess.Popen(["bash", "-c", "sox -q -n -t raw -r 48000 -e signed -b 16 -c 1 - "
                             "synth 3600 sine 440 | pacat --device=captured --format=s16le "
                             "--rate=48000 --channels=1 --raw"], env=rig.env,
                            start_new_session=True)
    try:
        times = sorted(click_to_sound(rig, page) for _ in range(CLICK_TO_SOUND_RUNS))
    finally:
        os.killpg(tone.pid, signal.SIGTERM)
        tone.wait()
    print("CLICK_TO_SOUND code=%s runs=%d median=%.0f max=%.0f" %
          (code, len(times), times[len(times) // 2], times[-1]), flush=True)


def trace_file(flags):
    return flags[-1].split("=", 1)[1]


def main():
    build, stream_port, web_port, duration = sys.argv[1:5]
    codes = sys.argv[5:]
    rig = browser_rig.Rig(build)
    rig.port, rig.web_port = int(stream_port), int(web_port)
    trace_flags = chromium_trace_flags(codes, len(codes) * (int(duration) + CODE_OVERHEAD))
    try:
        driver = rig.start_browser(trace_flags)
        page = browser_rig.Page(driver, rig.page_address())
        for code in codes:
            measure(rig, page, driver, int(code), duration)
        if os.environ.get("CLICK_TO_SOUND") != "0":
            print_click_to_sound(rig, page, int(codes[0]))
        # Chromium writes its trace once the traced time is over.
        if trace_flags:
            browser_rig.wait_until(lambda: os.path.exists(trace_file(trace_flags)), TRACE_WRITTEN)
    finally:
        rig.close()
    if trace_flags:
        print_page_pauses(trace_file(trace_flags), codes)


if __name__ == "__main__":
    main()
