"""What the browser tests and benchmarks of the listening page stand on: a
private PulseAudio daemon, echoplumed, headless Chromium driven through
chromium-driver, parec on the sink Chromium plays into, and web_clients.
Everything it starts ends with close()."""

import array
import math
import os
import shutil
import signal
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

HOST = "echoplume.test"
# echoplumed captures one of the sinks Cap44 and Cap48, each playing a tone
# of its own; Chromium plays into "played", the default sink from the start
# (a browser follows the default sink, and the daemon moves streams of the
# first default to a new one: either way a tone would reach the wrong sink).
TONES = {"Cap44": 440, "Cap48": 660}
DEVICES = """
load-module module-null-sink sink_name=played format=float32le rate=48000 sink_properties=device.description=Played
load-module module-null-sink sink_name=cap44 format=float32le rate=44100 sink_properties=device.description=Cap44
load-module module-null-sink sink_name=cap48 format=float32le rate=48000 sink_properties=device.description=Cap48
set-default-sink played
load-module module-sine sink=cap44 frequency=440
load-module module-sine sink=cap48 frequency=660
"""
RECORD_RATE = 48000
FRAME_BYTES = 4
# A gap: a stretch this long with no sample above a tenth of the tone's level.
GAP_MS = 5
# A break in the sine (a frame lost or played twice where two packets meet):
# a step from one sample to the next that the tone's own curve misses by
# this share of the largest step it makes. Resampling and rounding miss it
# by a hundredth at most.
BREAK_SHARE = 0.125
# Chromium's output drops rendering now and then on a busy or noisy machine:
# its audio clock then falls behind the page's own clock. A window in which
# it fell this much behind (ms) heard Chromium's gaps, not the page's, and
# others are listened to instead, up to so many.
OUTPUT_LOSS_MS = 3
OUTPUT_LOSS_WINDOWS = 6


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def find_program(name):
    path = shutil.which(name)
    if not path:
        raise RuntimeError(f"{name} is not installed (scripts/deps.sh installs it)")
    return path


class Process:
    """A child whose output goes to a file; ends with stop()."""

    def __init__(self, arguments, log, env):
        self.log = log
        with open(log, "wb") as out:
            self.child = subprocess.Popen(arguments, stdout=out, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, env=env)

    def output(self):
        with open(self.log, errors="replace") as text:
            return text.read()

    def wait_for(self, text, timeout=15):
        return wait_until(lambda: text in self.output(), timeout)

    def stop(self):
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGTERM)
            try:
                self.child.wait(5)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()


class ToneResult:
    def __init__(self, frequency, expected, gaps, level, breaks):
        self.frequency = frequency
        self.expected = expected
        self.gaps = gaps
        self.level = level
        self.breaks = breaks
        self.ok = (abs(frequency - expected) < 0.02 * expected and not gaps and not breaks
                   and level > 1000)
        self.earlier = []  # what the windows before this one heard
        self.output_loss = 0  # ms the browser's audio clock fell behind meanwhile

    def describe(self):
        return "".join(f"{text}\n" for text in self.earlier) + (
                f"heard {self.frequency:.1f} Hz (expected {self.expected} Hz), level {self.level}, "
                f"gaps at {self.gaps[:10]} ms, breaks in the sine at {self.breaks[:10]} ms, "
                f"the browser's output lost {self.output_loss:.0f} ms")


def breaks(left, frequency, level):
    """Where a sine of `frequency` and `level` breaks off, ms: a sample away
    from what the two before it make of the curve."""
    step = 2 * math.pi * frequency / RECORD_RATE
    curve = 2 * math.cos(step)
    most = BREAK_SHARE * level * step
    return [i * 1000 // RECORD_RATE for i in range(2, len(left))
            if abs(left[i] - curve * left[i - 1] + left[i - 2]) > most]


def output_loss(trace):
    """How far the page's audio clock fell behind its own clock over a
    trace of packets (ms): the least lag of the last packets less that of the
    first (the audio clock moves in render blocks, so single readings lag
    by up to a block)."""
    lags = [entry[1] - entry[2] * 1000 for entry in trace or []]
    if len(lags) < 20:
        return 0
    return min(lags[-10:]) - min(lags[:10])


def analyse(samples, expected):
    """Frequency (median spacing of rising zero crossings), level and gaps of
    the left channel of interleaved 16-bit stereo."""
    left = samples[0::2]
    periods = []
    previous = None
    for i in range(1, len(left)):
        a, b = left[i - 1], left[i]
        if a < 0 <= b:
            crossing = i - 1 + a / (a - b)
            if previous is not None:
                periods.append(crossing - previous)
            previous = crossing
    periods.sort()
    frequency = RECORD_RATE / periods[len(periods) // 2] if periods else 0
    block = RECORD_RATE * GAP_MS // 1000
    peaks = [max(abs(v) for v in left[i:i + block]) for i in range(0, len(left) - block + 1, block)]
    level = sorted(peaks)[len(peaks) // 2] if peaks else 0
    gaps = [i * GAP_MS for i, peak in enumerate(peaks) if peak < level / 10]
    return ToneResult(frequency, expected, gaps, level,
                      breaks(left, frequency, level) if frequency and not gaps else [])


class Rig:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="echoplume-browser-")
        self.env = dict(os.environ)
        self.daemon = None
        self.server = None
        self.servers = 0
        self.input = None
        self.driver = None
        self.others = []
        # Ports of its own, as tests run side by side in one namespace.
        self.port = 50000 + os.getpid() % 4000 * 2
        self.web_port = self.port + 70

    def start_sound_server(self):
        native = os.path.join(self.dir, "native")
        script = os.path.join(self.dir, "daemon.pa")
        with open(script, "w") as out:
            out.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={native}\n")
            out.write(DEVICES)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir,
               "PULSE_RUNTIME_PATH": self.dir, "PULSE_STATE_PATH": os.path.join(self.dir, "state")}
        self.daemon = Process(["pulseaudio", "-n", f"--file={script}", "--daemonize=no",
                               "--system=no", "--use-pid-file=no", "--exit-idle-time=-1",
                               "--realtime=no", "--high-priority=no", "--log-target=stderr"],
                              os.path.join(self.dir, "pulse.log"), env)
        self.env["PULSE_SERVER"] = "unix:" + native
        if not wait_until(lambda: self.pactl("info", check=False) == 0, 15):
            raise RuntimeError("PulseAudio did not start:\n" + self.daemon.output())

    def pactl(self, *arguments, check=True):
        result = subprocess.run(["pactl", *arguments], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(arguments)} failed")
        return result.returncode

    def current_tone(self):
        return TONES[self.input]

    def start_server(self, input="Cap44", arguments=()):
        """echoplumed streaming `input`, its web listener on the default port
        for its stream port (+70)."""
        self.input = input
        config = os.path.join(self.dir, "config")
        os.makedirs(config, exist_ok=True)
        env = dict(self.env, ECHOPLUME_SERVER_PORT=str(self.port), XDG_CONFIG_HOME=config)
        self.servers += 1
        self.server = Process([os.path.join(self.build, "app", "echoplumed"), "-i", input,
                               *arguments],
                              os.path.join(self.dir, f"echoplumed-{self.servers}.log"), env)
        if not (self.server.wait_for("Web listener on") and self.server.wait_for("Mix format:")):
            raise RuntimeError("echoplumed did not start:\n" + self.server.output())

    def stop_server(self):
        self.server.stop()

    def server_log(self):
        return self.server.output() if self.server else ""

    def wait_for_log(self, text, timeout=10):
        return self.server.wait_for(text, timeout)

    def page_address(self):
        return f"http://{HOST}:{self.web_port}/"

    def start_browser(self, extra_flags=()):
        options = webdriver.ChromeOptions()
        options.binary_location = find_program("chromium")
        for flag in [*extra_flags, "--headless=new", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--autoplay-policy=no-user-gesture-required",
                     f"--host-resolver-rules=MAP {HOST} 127.0.0.1",
                     f"--user-data-dir={os.path.join(self.dir, 'chromium')}"]:
            options.add_argument(flag)
        # Chromium refuses to start as root with its sandbox on.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        env = dict(self.env, PULSE_SINK="played")
        service = Service(find_program("chromedriver"), env=env,
                          log_path=os.path.join(self.dir, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        return self.driver

    def web_clients(self, count, rate_code, stall=False):
        arguments = [os.path.join(self.build, "tests", "support", "web_clients"), "127.0.0.1",
                     str(self.web_port), str(count), str(rate_code)]
        if stall:
            arguments.append("stall")
        clients = Process(arguments, os.path.join(self.dir, f"clients-{len(self.others)}.log"),
                          self.env)
        self.others.append(clients)
        if not clients.wait_for(f"listening {count}"):
            raise RuntimeError("web_clients did not connect:\n" + clients.output())
        return clients

    def record(self, seconds, skip=0.3):
        """seconds of the played sink's monitor, after skip seconds."""
        parec = subprocess.Popen(["parec", "--device=played.monitor", "--format=s16le",
                                  f"--rate={RECORD_RATE}", "--channels=2", "--latency-msec=20",
                                  "--raw"], stdout=subprocess.PIPE, env=self.env)
        try:
            wanted = int((seconds + skip) * RECORD_RATE) * FRAME_BYTES
            data = bytearray()
            deadline = time.monotonic() + seconds + skip + 10
            while len(data) < wanted and time.monotonic() < deadline:
                chunk = parec.stdout.read1(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            parec.kill()
            parec.wait()
            parec.stdout.close()
        samples = array.array("h")
        start = int(skip * RECORD_RATE) * FRAME_BYTES
        samples.frombytes(bytes(data[start:wanted]))
        return samples

    def hear_tone(self, frequency, tries=3, seconds=2):
        """The tone as the played sink hears it; on a loaded machine a window
        may catch a rare glitch, so the best of a few windows counts, and a
        window in which Chromium's own output dropped rendering does not."""
        def more(results):
            lossy = sum(result.output_loss >= OUTPUT_LOSS_MS for result in results)
            return len(results) < tries + min(lossy, OUTPUT_LOSS_WINDOWS)

        results = []
        while not results or not results[-1].ok and more(results):
            self.driver.execute_script("window.echoplume.trace = []")
            result = analyse(self.record(seconds), frequency)
            result.output_loss = output_loss(self.driver.execute_script(
                "const t = window.echoplume.trace; window.echoplume.trace = null; return t"))
            results.append(result)
        results[-1].earlier = [result.describe() for result in results[:-1]]
        return results[-1]

    def close(self):
        if self.driver:
            self.driver.quit()
        for process in self.others:
            process.stop()
        if self.server:
            self.server.stop()
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Page:
    """The listening page in one window of the browser."""

    def __init__(self, driver, address):
        self.driver = driver
        driver.get(address)
        self.wait_for(lambda: driver.execute_script("return !!window.echoplume"), "the page")

    def stats(self):
        return self.driver.execute_script("return window.echoplume")

    def state(self):
        return self.stats()["state"]

    def status_text(self):
        return self.driver.find_element(By.ID, "status").text

    def choose(self, rate_code):
        Select(self.driver.find_element(By.ID, "codec")).select_by_value(str(rate_code))

    def click_listen(self):
        self.driver.find_element(By.ID, "listen").click()

    def wait_for(self, condition, what, details=lambda: "", timeout=15):
        if not wait_until(condition, timeout):
            raise AssertionError(f"no {what} after {timeout} s; status: {self.status_text()!r}\n"
                                 + details())
