// The listening page's playout (web/page/playout.js) against a simulated
// browser: packets that come late now and then, an audio clock that moves in
// whole render blocks, and a main thread that pauses. The simulation checks
// on its own that no scheduled audio ran dry, and what the target does.
//
//   node --test tests/web/playout_test.js (ctest: web.playout)
"use strict";

const { test } = require("node:test");
const assert = require("node:assert");
const path = require("node:path");
const { Playout } = require(path.join(__dirname, "..", "..", "web", "page", "playout.js"));

const PACKET = 0.01; // 480 frames at 48 kHz
const BLOCK = 512 / 48000; // the browser renders this much at a time
const MINUTE = 60;

// Deterministic lateness for packets, up to `most` seconds.
function lateness(most, seed = 1) {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return (state / 2147483648) * most;
  };
}

// Plays `seconds` of packets through a Playout. `late()` delays each packet;
// `pauses` are [at, duration] spans in which the page's thread is stopped
// (what arrives meanwhile is handled as it ends); `drift` runs the server's
// clock that much faster; from `jump.at` on the audio clock is `jump.by`
// ahead (the browser's output rendered a burst). Returns the playout, the
// gaps the audio had, and the largest lead after a packet was scheduled.
function simulate({ seconds, late = () => 0, pauses = [], drift = 0, block = BLOCK, burst, jump }) {
  const playout = new Playout();
  let gaps = 0;
  let scheduledEnd = -Infinity;
  let mostAhead = 0;
  const targets = [];
  for (let k = 0; k * PACKET < seconds; ++k) {
    let arrival = (k * PACKET) / (1 + drift) + late();
    if (burst && arrival >= burst.at && arrival < burst.at + burst.duration) arrival = burst.at + burst.duration;
    for (const [at, duration] of pauses) {
      if (arrival >= at && arrival < at + duration) arrival = at + duration;
    }
    // The clock shows the blocks rendered so far.
    const now = Math.floor(arrival / block) * block + (jump && arrival >= jump.at ? jump.by : 0);
    if (scheduledEnd !== -Infinity && now > scheduledEnd) gaps++;
    const start = playout.schedule(now);
    if (start === null) continue;
    const duration = PACKET / playout.speed();
    playout.played(duration);
    scheduledEnd = start + duration;
    mostAhead = Math.max(mostAhead, scheduledEnd - now);
    if (k % 10 === 0) targets.push([arrival, playout.target]);
  }
  return { playout, gaps, mostAhead, targetAt: (t) => targets.findLast(([at]) => at <= t)[1] };
}

test("steady arrivals: no underrun, and the target comes down below where it started", () => {
  // Each comes below the start within `downBy` seconds.
  for (const [name, options, downBy] of [
    ["on time", {}, MINUTE],
    ["late by up to 8 ms", { late: lateness(0.008) }, MINUTE],
    ["a server clock 0.3 % fast", { drift: 0.003, late: lateness(0.004) }, MINUTE],
    ["a server clock 0.3 % slow", { drift: -0.003, late: lateness(0.004) }, MINUTE],
    // The browser's first full collection of the page's garbage, half a
    // minute in, holds the thread for a task of about 16 ms; the target
    // comes down once that has left the span it looks back on.
    ["a 16 ms pause half a minute in", { late: lateness(0.005), pauses: [[30, 0.016]] },
      2.5 * MINUTE],
  ]) {
    const started = new Playout().target;
    const { playout, gaps, targetAt } = simulate({ seconds: 5 * MINUTE, ...options });
    assert.strictEqual(gaps, 0, name);
    assert.strictEqual(playout.underruns, 0, name);
    assert.strictEqual(playout.skipped, 0, name);
    assert.ok(playout.target < started, `${name}: target ${playout.target}`);
    assert.ok(targetAt(downBy) < started, `${name}: within ${downBy} s: ${targetAt(downBy)}`);
    // The drift is followed: the lead stays near the target.
    assert.ok(Math.abs(playout.smoothedAhead - playout.target) < 0.004, `${name}: ${playout.smoothedAhead}`);
  }
});

test("pauses of the page's thread every 25 s: one underrun at the first, then none for ten minutes", () => {
  const pauses = [];
  for (let at = 30; at < 10 * MINUTE; at += 25) pauses.push([at, 0.04]);
  const { playout, gaps, targetAt } = simulate({ seconds: 10 * MINUTE, late: lateness(0.005), pauses });
  assert.strictEqual(playout.underruns, 1);
  assert.strictEqual(gaps, 1);
  // What the pause cost is kept, not more.
  assert.ok(targetAt(31) >= 0.04, `after the pause: ${targetAt(31)}`);
  assert.ok(playout.target < 0.07, `at the end: ${playout.target}`);
});

test("pauses minutes apart, as Chromium makes them: an underrun at the first and at a longer one, no more", () => {
  // As a trace of ten minutes showed them, some in two parts.
  const pauses = [[30, 0.022], [105, 0.044], [250, 0.039], [470, 0.022], [470.033, 0.03],
    [589, 0.022], [589.033, 0.029]];
  const { playout, gaps } = simulate({ seconds: 10 * MINUTE, late: lateness(0.005), pauses });
  assert.strictEqual(playout.underruns, 2);
  assert.strictEqual(gaps, 2);
});

test("the target comes down again once the pauses stop, without another underrun", () => {
  const pauses = [[30, 0.06], [60, 0.06], [90, 0.06]];
  const { playout, targetAt } = simulate({ seconds: 10 * MINUTE, late: lateness(0.005), pauses });
  assert.strictEqual(playout.underruns, 1);
  // Not while the pauses go on and five minutes after the last one...
  assert.ok(targetAt(385) >= targetAt(91), `${targetAt(385)} after ${targetAt(91)}`);
  // ...then it does.
  assert.ok(playout.target < targetAt(385) - 0.02, `${playout.target} after ${targetAt(385)}`);
});

test("after the server stalled: its backlog is skipped down to the target, never piled up", () => {
  for (const [name, duration, raisesBy] of [["0.1 s", 0.1, 0.06], ["a second", 1, 0]]) {
    const before = simulate({ seconds: 20 }).playout.target;
    const { playout, mostAhead } = simulate({ seconds: 25, burst: { at: 20, duration } });
    assert.ok(playout.skipped > 0, name);
    assert.ok(mostAhead < playout.target + 0.06 + 2 * PACKET, `${name}: ${mostAhead}`);
    // A second of silence is the server's: no lesson for the target.
    assert.ok(playout.target <= before + raisesBy + 0.002, `${name}: ${playout.target} from ${before}`);
  }
});

test("the output's burst as it starts costs one gap and teaches nothing; the same later raises the target", () => {
  const started = new Playout().target;
  for (const [name, at, raised] of [["at the start", 0.2, false], ["a minute in", MINUTE, true]]) {
    const { playout, targetAt } = simulate({ seconds: at + 1, jump: { at, by: 0.04 } });
    assert.strictEqual(playout.underruns, 1, name);
    const before = targetAt(Math.max(0, at - 0.5));
    assert.strictEqual(targetAt(at + 0.5) > before + 0.01, raised, `${name}: ${targetAt(at + 0.5)} from ${before}`);
    if (!raised) assert.strictEqual(playout.target, started, name);
  }
});
