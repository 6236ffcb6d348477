"""Measures for bench/web_node_cost.sh, in headless Chromium with V8's gc()
exposed: finished source nodes, then a full collection, then the longest
stop of the page's thread in the second after it (the task that frees the
nodes runs then), each the median of RUNS.

    web_node_cost.py BUILD COUNT..."""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser_rig  # noqa: E402

RUNS = 3
SCRIPT = """
const [count, disconnect, done] = arguments;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  window.context = window.context || new AudioContext({ latencyHint: 0 });
  const context = window.context;
  await context.resume();
  gc();
  await sleep(300);
  const buffer = context.createBuffer(2, 128, context.sampleRate);
  let nodes = [];
  for (let made = 0; made < count; made += 100) {
    for (let i = 0; i < 100; ++i) {
      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      source.start(context.currentTime + 0.01);
      nodes.push(source);
    }
    await sleep(15);
  }
  await sleep(300);  // all have played
  if (disconnect) for (const source of nodes) source.disconnect();
  nodes = null;
  await sleep(300);
  const before = performance.now();
  gc();
  const collection = performance.now() - before;
  let last = performance.now();
  let longest = 0;
  while (performance.now() < before + 1000) {
    await sleep(0);
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }
  done([collection, longest]);
})();
"""


def main():
    build = sys.argv[1]
    rig = browser_rig.Rig(build)
    try:
        driver = rig.start_browser(["--js-flags=--expose-gc"])
        driver.get("data:text/html,<title>nodes</title>")
        driver.set_script_timeout(300)
        print("Finished source nodes freed by one full collection, ms (median of %d)" % RUNS)
        print("%7s %-13s %10s %14s" % ("nodes", "nodes were", "collection", "longest stop"))
        for count in (int(n) for n in sys.argv[2:]):
            for disconnect in (False, True):
                runs = [driver.execute_async_script(SCRIPT, count, disconnect) for _ in range(RUNS)]
                print("%7d %-13s %10.1f %14.1f" % (
                    count, "disconnected" if disconnect else "connected",
                    statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)))
    finally:
        rig.close()


if __name__ == "__main__":
    main()
