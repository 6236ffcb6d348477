"""Drives the listening page in headless Chromium for bench/web_latency.sh:
end-to-end latency per rate code (listen_latency_probe: clicks into the
captured sink against the sink Chromium plays into, both monitors) with the
page's own figures, then the time from the Listen click to sound.

    web_latency.py BUILD WEB_PORT DURATION CODES..."""

import array
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_rig  # noqa: E402

SOUND_LEVEL = 1000  # of 32768: the tone has started
CLICK_TO_SOUND_RUNS = 10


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


def main():
    build, web_port, duration, codes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    rig = browser_rig.Rig(build)
    rig.web_port = web_port
    try:
        page = browser_rig.Page(rig.start_browser(), rig.page_address())
        for code in codes:
            page.choose(int(code))
            page.click_listen()
            page.wait_for(lambda: page.state() == "playing", "playing")
            time.sleep(3)
            start = page.stats()
            probe = subprocess.run([os.path.join(build, "bench", "listen_latency_probe"), "captured",
                                    "played", "48000", duration, "5"], env=rig.env,
                                   capture_output=True, text=True)
            end = page.stats()
            for line in probe.stdout.splitlines():
                if line.startswith("RESULT"):
                    print(f"{line} code={code} underruns={end['underruns'] - start['underruns']} "
                          f"skipped={end['skipped'] - start['skipped']} "
                          f"page_latency={end['latencyMs']:.0f} target={end['targetMs']:.0f}", flush=True)
            page.click_listen()
            page.wait_for(lambda: page.state() == "stopped", "stopped")
        rig.pactl("load-module", "module-sine", "sink=captured", "frequency=440")
        page.choose(int(codes[0]))
        times = sorted(click_to_sound(rig, page) for _ in range(CLICK_TO_SOUND_RUNS))
        print("CLICK_TO_SOUND code=%s runs=%d median=%.0f max=%.0f" %
              (codes[0], len(times), times[len(times) // 2], times[-1]), flush=True)
    finally:
        rig.close()


if __name__ == "__main__":
    main()
