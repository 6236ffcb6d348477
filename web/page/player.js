// The listening page: audio packets over a WebSocket, played through Web
// Audio by scheduling one AudioBufferSourceNode per packet, back to back. A page loaded from
// a LAN address over plain http is no secure context, so AudioWorklet,
// WebCodecs and SharedArrayBuffer are out of reach; Opus is decoded by
// opus-decoder's WebAssembly on this thread.
"use strict";

(function () {
  // Each message is an audio packet: a 16-byte header of little-endian
  // words (message id 0, sequence, flags, 0), then PCM or one Opus packet.
  const HEADER_BYTES = 16;
  const FLAG_48K = 0x2;
  const RATE_CODE_SHIFT = 6;
  const DATA_REQUEST = 1;
  // On the compressed path, 480 frames of PCM stand in for Opus.
  const FALLBACK_PCM_BYTES = 1920;
  const OPUS_CHANNELS = 2;
  // The server's answer when ten browsers listen already.
  const CLOSE_TRY_AGAIN_LATER = 1013;
  const CLOSE_POLICY = 1008;

  // The smallest output blocks the browser has: Chromium on PulseAudio
  // then adds 128 frames of its own (baseLatency) where "interactive" adds
  // 512, about 9 ms less from scheduled to heard.
  const LATENCY_HINT = 0;
  // Room in sample arrays beyond what a packet needs, so that a packet
  // played a little faster or slower fits the same arrays.
  const SPARE_FRAMES = 64;
  // An audio buffer is taken again this long after its packet ended on the
  // context's clock, and so many of one length are kept for reuse.
  const BUFFER_REUSE_AFTER = 0.05;
  const BUFFERS_KEPT = 8;
  // No audio for this long: the status says so.
  const SILENT_AFTER = 1.5;
  const RECONNECT_FIRST = 0.5;
  const RECONNECT_MAX = 4;

  const button = document.getElementById("listen");
  const codec = document.getElementById("codec");
  const statusLine = document.getElementById("status");
  const CODEC_NAMES = {};
  for (const option of codec.options) CODEC_NAMES[option.value] = option.textContent.split(",")[0].split(" (")[0];

  const savedCodec = window.localStorage && localStorage.getItem("echoplume.rateCode");
  if (savedCodec !== null && CODEC_NAMES[savedCodec] !== undefined) codec.value = savedCodec;

  // What the status line shows, also for scripts that drive the page.
  const stats = {
    state: "stopped", // stopped, connecting, playing, reconnecting, refused
    reason: "",
    rateCode: null,
    sampleRate: 0,
    latencyMs: 0,
    aheadMs: 0, // of it, scheduled and not played yet
    baseLatencyMs: 0, // of it, the browser's own (the context's baseLatency
    outputLatencyMs: 0, // and outputLatency)
    contextRate: 0,
    targetMs: 0,
    underruns: 0,
    skipped: 0, // packets, far above the target
    packets: 0,
    longestWaitMs: 0, // between two packets, since Listen
    // A script that measures the page may set an array here: each packet
    // played then adds [sequence, arrival (performance.now()), currentTime
    // then, its start on the context's clock, the stream's rate, the speed
    // it plays at, getOutputTimestamp()'s contextTime and performanceTime,
    // the target then].
    trace: null,
  };
  window.echoplume = stats;

  let context = null;
  let socket = null;
  let wanted = false; // the user pressed Listen and not Stop
  let reconnectDelay = RECONNECT_FIRST;
  let reconnectTimer = null;
  let opus = null;
  let opusCode = null;

  const playout = new Playout();
  let lastPacket = 0; // on the audio context's clock

  function createDecoder() {
    const library = window["opus-decoder"];
    if (!library) return;
    opus = new library.OpusDecoder({ channels: OPUS_CHANNELS });
    opus.ready.catch(() => { opus = null; });
  }

  function showStatus() {
    let text;
    switch (stats.state) {
      case "stopped": text = "Stopped."; break;
      case "connecting": text = "Connecting…"; break;
      case "reconnecting": text = "Reconnecting…"; break;
      case "refused": text = stats.reason; break;
      case "playing": {
        const parts = ["Playing", CODEC_NAMES[stats.rateCode] || "rate code " + stats.rateCode];
        if (stats.sampleRate) parts.push((stats.sampleRate / 1000).toFixed(1) + " kHz");
        parts.push("latency " + Math.round(stats.latencyMs) + " ms");
        parts.push(stats.underruns + (stats.underruns === 1 ? " underrun" : " underruns"));
        text = parts.join(" · ");
        if (context && context.currentTime - lastPacket > SILENT_AFTER) text += " (no audio from the server)";
        break;
      }
    }
    statusLine.textContent = text;
    document.body.dataset.state = stats.state;
    button.textContent = wanted ? "Stop" : "Listen";
    button.classList.toggle("stop", wanted);
  }

  function setState(state, reason) {
    stats.state = state;
    stats.reason = reason || "";
    showStatus();
  }

  function sendRequest() {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const request = new DataView(new ArrayBuffer(HEADER_BYTES));
    request.setUint32(0, DATA_REQUEST, true);
    request.setUint32(8, Number(codec.value) << RATE_CODE_SHIFT, true);
    socket.send(request.buffer);
  }

  function connect() {
    reconnectTimer = null;
    const address = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/audio";
    const ws = new WebSocket(address);
    socket = ws;
    ws.binaryType = "arraybuffer";
    ws.onopen = () => {
      reconnectDelay = RECONNECT_FIRST;
      sendRequest();
    };
    ws.onmessage = (event) => { if (socket === ws) onPacket(event.data); };
    ws.onclose = (event) => { if (socket === ws) onClosed(event); };
  }

  function onClosed(event) {
    socket = null;
    playout.restart();
    if (!wanted) return;
    if (event.code === CLOSE_TRY_AGAIN_LATER || event.code === CLOSE_POLICY) {
      wanted = false;
      setState("refused", event.reason || "The server refused this browser.");
      return;
    }
    setState("reconnecting");
    reconnectTimer = setTimeout(connect, reconnectDelay * 1000);
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX);
  }

  // Left and right samples, reused from packet to packet: the fewer
  // objects each packet leaves behind, the rarer and shorter the pauses the
  // garbage collector makes on this thread, where all audio is scheduled.
  function Samples() {
    this.channels = [new Float32Array(0), new Float32Array(0)];
    this.frames = 0;
  }
  Samples.prototype.reserve = function (frames) {
    if (this.channels[0].length < frames) {
      const room = frames + SPARE_FRAMES;
      this.channels = [new Float32Array(room), new Float32Array(room)];
    }
    this.frames = frames;
  };
  const pcm = new Samples();
  const resampled = new Samples();

  // Audio buffers, each taken again once the packet it held has played. A
  // new buffer per packet leaves its samples to the collector, and the
  // browser frees them with the finished source nodes all at once on this
  // thread, tens of milliseconds in one task after a full collection. A
  // buffer is exactly as long as its packet, so that every source plays a
  // whole buffer; as packets are played a little faster or slower they come
  // in a few lengths, kept apart.
  const buffers = {
    free: new Map(), // length -> buffers
    playing: [], // in the order scheduled
    ends: [], // on the context's clock, one per playing buffer
  };
  function bufferFor(samples, end) {
    const now = context.currentTime;
    while (buffers.playing.length && buffers.ends[0] + BUFFER_REUSE_AFTER < now) {
      const played = buffers.playing.shift();
      buffers.ends.shift();
      const same = buffers.free.get(played.length);
      if (!same) buffers.free.set(played.length, [played]);
      else if (same.length < BUFFERS_KEPT) same.push(played);
    }
    const same = buffers.free.get(samples.frames);
    const buffer = (same && same.pop()) ||
      context.createBuffer(2, samples.frames, context.sampleRate);
    // Each fills the buffer from the first samples.frames of its array.
    buffer.copyToChannel(samples.channels[0], 0);
    buffer.copyToChannel(samples.channels[1], 1);
    buffers.playing.push(buffer);
    buffers.ends.push(end);
    return buffer;
  }

  // One packet's payload as left and right samples, or null.
  function decode(payload, rateCode) {
    if (rateCode === 0 || rateCode === 4 || payload.byteLength === FALLBACK_PCM_BYTES) {
      const frames = payload.byteLength >> 2;
      const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
      pcm.reserve(frames);
      const [left, right] = pcm.channels;
      for (let i = 0; i < frames; ++i) {
        left[i] = view.getInt16(4 * i, true) / 32768;
        right[i] = view.getInt16(4 * i + 2, true) / 32768;
      }
      return pcm;
    }
    if (!opus) return null;
    if (opusCode !== rateCode) {
      if (opusCode !== null) opus.reset();
      opusCode = rateCode;
    }
    const decoded = opus.decodeFrame(payload);
    if (!decoded.samplesDecoded) return null;
    return { channels: decoded.channelData, frames: decoded.samplesDecoded };
  }

  function onPacket(data) {
    const arrival = stats.trace ? performance.now() : 0;
    if (data.byteLength <= HEADER_BYTES) return;
    const header = new DataView(data, 0, HEADER_BYTES);
    if (header.getUint32(0, true) !== 0) return;
    const flags = header.getUint32(8, true);
    const rateCode = (flags >> RATE_CODE_SHIFT) & 7;
    // Packets of an earlier choice may still be on their way.
    if (String(rateCode) !== codec.value) return;
    const samples = decode(new Uint8Array(data, HEADER_BYTES), rateCode);
    if (!samples) return;
    const rate = flags & FLAG_48K ? 48000 : 44100;
    stats.packets++;
    stats.rateCode = rateCode;
    stats.sampleRate = rate;
    play(samples, rate, header.getUint32(4, true), arrival);
    if (stats.state !== "playing") setState("playing");
  }

  // Packets come at the capture's rate, 44100 or 48000 Hz; they are
  // resampled to the context's own rate here (linear interpolation, carried
  // across packets), which also plays them a little faster or slower.
  const resampler = { position: 0, last: [0, 0] };
  function resample(samples, ratio) {
    const input = samples.frames;
    const frames = Math.max(0, Math.ceil((input - resampler.position) / ratio));
    resampled.reserve(frames);
    for (let c = 0; c < 2; ++c) {
      const x = samples.channels[c];
      const out = resampled.channels[c];
      const last = resampler.last[c];
      let position = resampler.position;
      for (let i = 0; i < frames; ++i, position += ratio) {
        const at = Math.floor(position);
        const a = at === 0 ? last : x[at - 1];
        out[i] = a + (x[at] - a) * (position - at);
      }
      resampler.last[c] = x[input - 1];
    }
    resampler.position += frames * ratio - input;
    return resampled;
  }

  function play(samples, rate, sequence, arrival) {
    const now = context.currentTime;
    if (playout.next !== 0) stats.longestWaitMs = Math.max(stats.longestWaitMs, (now - lastPacket) * 1000);
    lastPacket = now;
    const start = playout.schedule(now);
    stats.underruns = playout.underruns;
    stats.skipped = playout.skipped;
    stats.targetMs = playout.target * 1000;
    stats.aheadMs = playout.ahead * 1000;
    stats.baseLatencyMs = (context.baseLatency || 0) * 1000;
    stats.outputLatencyMs = (context.outputLatency || 0) * 1000;
    stats.contextRate = context.sampleRate;
    stats.latencyMs = stats.aheadMs + stats.baseLatencyMs + stats.outputLatencyMs;
    if (start === null) return;
    const speed = playout.speed();
    const out = resample(samples, (rate / context.sampleRate) * speed);
    if (out.frames === 0) return;
    const source = context.createBufferSource();
    source.buffer = bufferFor(out, start + out.frames / context.sampleRate);
    source.connect(context.destination);
    source.start(start);
    if (stats.trace) {
      const stamp = context.getOutputTimestamp ? context.getOutputTimestamp() : {};
      stats.trace.push([sequence, arrival, now, start, rate, speed, stamp.contextTime, stamp.performanceTime,
        playout.target]);
    }
    playout.played(out.frames / context.sampleRate);
  }

  function createContext() {
    const Context = window.AudioContext || window.webkitAudioContext;
    try {
      return new Context({ latencyHint: LATENCY_HINT });
    } catch (error) {
      // A browser that takes only the named hints.
      return new Context({ latencyHint: "interactive" });
    }
  }

  function start() {
    wanted = true;
    if (!context) context = createContext();
    context.resume();
    // Some browsers unlock audio only for a sound started inside the gesture.
    const unlock = context.createBufferSource();
    unlock.buffer = context.createBuffer(1, 1, context.sampleRate);
    unlock.connect(context.destination);
    unlock.start();
    playout.start();
    stats.longestWaitMs = 0;
    stats.targetMs = playout.target * 1000;
    setState("connecting");
    connect();
  }

  function stop() {
    wanted = false;
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    if (socket) socket.close();
    socket = null;
    playout.restart();
    if (context) context.suspend();
    setState("stopped");
  }

  button.addEventListener("click", () => (wanted ? stop() : start()));
  codec.addEventListener("change", () => {
    if (window.localStorage) localStorage.setItem("echoplume.rateCode", codec.value);
    playout.restart();
    sendRequest();
  });
  setInterval(showStatus, 1000);

  if ("mediaSession" in navigator) {
    navigator.mediaSession.metadata = new MediaMetadata({ title: "Echoplume Server", artist: location.host });
    navigator.mediaSession.setActionHandler("play", () => { if (!wanted) start(); });
    navigator.mediaSession.setActionHandler("pause", () => { if (wanted) stop(); });
    navigator.mediaSession.setActionHandler("stop", () => { if (wanted) stop(); });
  }
  createDecoder();
})();
