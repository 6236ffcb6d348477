// When each packet of the stream plays, on the audio context's clock
// (seconds). The page schedules every packet from its main thread as it
// arrives, so what is scheduled ahead of the clock then (the lead) must
// outlast everything that delays the next arrival: the server's bursts,
// the steps in which the browser's output renders (the clock moves by a
// whole block at once) and the pauses of this thread (the garbage
// collector's full collections above all: in Chromium the first comes about
// half a minute after the page loads, later ones from a quarter minute to
// four minutes apart, and each ends with a task that frees the source nodes
// finished since the one before, 3-6 us a node: 17-45 ms after a few
// minutes).
//
// The lead is steered to a target on average. The target starts low and
// rises by what an underrun (the clock passed the scheduled audio) cost, up
// to MAX_RAISE; after a silence longer than OUTAGE (the server stopped
// sending) playback starts over, as it does on a new connection. In the
// first SETTLE of a stream an underrun starts it over without raising the
// target: the browser's output renders a burst as it starts, which steady
// arrivals never meet again.
// After LEARN (long enough to have seen a full collection) the target comes
// down a step at a time, below where it started too, while the least lead
// over the last HEADROOM_SPAN, and the longest pause (or the lead an
// underrun needed) over the last PAUSE_SPAN, would still have kept a margin
// at the lower target: that span is longer than the collector's pauses are
// apart, so once one of them has raised the target, the next finds it ready.
// Audio far above the target is skipped, a little above it played faster,
// and the clocks' drift is followed by the same small speed changes.
"use strict";

(function (exports) {
  const START_TARGET = 0.02;
  const MIN_TARGET = 0.005;
  const MAX_TARGET = 0.3;
  const UNDERRUN_MARGIN = 0.002;
  const MAX_RAISE = 0.06;
  const OUTAGE = 0.25;
  const SETTLE = 0.5;
  const LEARN = 40;
  const HEADROOM_SPAN = 90;
  const PAUSE_SPAN = 300;
  const LOWER_EVERY = 1;
  const LOWER_STEP = 0.002;
  const LOWER_MARGIN = 0.003;
  // A lead that falls this much from one arrival to the next was stopped by
  // a pause (of this thread, or of the server): one that may come again at
  // any lead, unlike the steady arrivals' ups and downs.
  const PAUSE = 0.03;
  const SKIP_ABOVE = 0.06;
  // The speed changes by the averaged lead's error (1 ms: 0.1 %), within
  // these bounds.
  const MAX_SPEED_UP = 0.05;
  const MAX_SLOW_DOWN = 0.01;
  const AHEAD_SMOOTHING = 0.05;

  function Playout() {
    this.underruns = 0;
    this.skipped = 0;
    this.start();
  }

  // Listening starts: nothing learnt yet.
  Playout.prototype.start = function () {
    this.target = START_TARGET;
    this.checks = []; // of the last PAUSE_SPAN, oldest first
    this.check = new Check();
    this.since = 0; // the checks reach back to here
    this.restart();
  };

  // The stream starts over (a new connection, another codec): the next
  // packet is scheduled a target ahead of the clock.
  Playout.prototype.restart = function () {
    this.next = 0;
    this.began = 0; // when the first packet was scheduled
    this.lastNow = 0;
    this.lastDuration = 0;
    this.ahead = 0;
    this.smoothedAhead = this.target;
  };

  // A packet arrives with the clock at `now`: when it starts, or null when
  // it is to be skipped. The caller plays it and calls played().
  Playout.prototype.schedule = function (now) {
    // How far the lead fell since the packet before was scheduled.
    let drop = this.lastNow === 0 ? 0 : now - this.lastNow - this.lastDuration;
    this.lastNow = now;
    if (drop > OUTAGE) {
      this.next = 0;
      drop = 0;
    }
    if (this.next === 0) {
      this.next = now + this.target;
      this.began = now;
      if (this.since === 0) this.since = this.check.at = now;
    } else if (this.next < now) {
      this.underruns++;
      if (now - this.began >= SETTLE) this.raise(now - this.next, drop);
      this.next = now + this.target;
    }
    this.ahead = this.next - now;
    if (now - this.began >= SETTLE) this.check.take(this.ahead - this.target, drop);
    if (now - this.check.at >= LOWER_EVERY) this.lowerWhenSteady(now);
    if (this.ahead > this.target + SKIP_ABOVE) {
      this.skipped++;
      return null;
    }
    return this.next;
  };

  // The clock passed the scheduled audio by `cost`, the lead having fallen
  // by `drop` since the packet before. The target rises so that the lowest
  // lead of steady arrivals would have outlasted that.
  Playout.prototype.raise = function (cost, drop) {
    const steady = Math.min(0, this.leastOf("steady", HEADROOM_SPAN));
    const raised = Math.max(this.target + cost, drop - steady) + UNDERRUN_MARGIN;
    this.check.underrun(-cost - this.target, cost + this.target);
    this.target = Math.min(MAX_TARGET, this.target + MAX_RAISE, raised);
  };

  // The packet scheduled last plays for `duration` seconds.
  Playout.prototype.played = function (duration) {
    this.next += duration;
    this.lastDuration = duration;
  };

  // The speed for the packet scheduled last: 1 plays it as it came.
  Playout.prototype.speed = function () {
    this.smoothedAhead += (this.ahead - this.smoothedAhead) * AHEAD_SMOOTHING;
    const error = this.smoothedAhead - this.target;
    return 1 + Math.max(-MAX_SLOW_DOWN, Math.min(MAX_SPEED_UP, error));
  };

  // The least of a check's field over the last `span` seconds.
  Playout.prototype.leastOf = function (field, span) {
    let least = this.check[field];
    for (let i = Math.max(0, this.checks.length - span / LOWER_EVERY); i < this.checks.length; ++i) {
      least = Math.min(least, this.checks[i][field]);
    }
    return least;
  };

  // A step down, when the past span's lowest lead and its longest pause,
  // coming at the lowest lead of steady arrivals, would still have kept the
  // margin.
  Playout.prototype.lowerWhenSteady = function (now) {
    this.checks.push(this.check);
    if (this.checks.length > PAUSE_SPAN / LOWER_EVERY) this.checks.shift();
    this.check = new Check();
    this.check.at = now;
    const lower = this.target - LOWER_STEP;
    const longestPause = -this.leastOf("pause", PAUSE_SPAN);
    if (now - this.since < LEARN || lower < MIN_TARGET) return;
    if (lower + this.leastOf("least", HEADROOM_SPAN) < LOWER_MARGIN) return;
    if (lower + this.leastOf("steady", HEADROOM_SPAN) - longestPause < LOWER_MARGIN) return;
    this.target = lower;
  };

  // The arrivals between two checks: the least lead less the target, the
  // same of the arrivals that ended no pause, and the longest pause (as a
  // negative number, so that all three are least values).
  function Check() {
    this.at = 0;
    this.least = Infinity;
    this.steady = Infinity;
    this.pause = 0;
  }
  // An underrun is kept as long as a pause: the lead it needed.
  Check.prototype.underrun = function (slack, needed) {
    this.least = Math.min(this.least, slack);
    this.pause = Math.min(this.pause, -needed);
  };
  Check.prototype.take = function (slack, drop) {
    this.least = Math.min(this.least, slack);
    if (drop >= PAUSE) {
      this.pause = Math.min(this.pause, -drop);
    } else {
      this.steady = Math.min(this.steady, slack);
    }
  };

  exports.Playout = Playout;
})(typeof module === "object" ? module.exports : window);
