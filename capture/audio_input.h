// The entry operations of the capture subsystem, called by the server network
// thread alone: open one entry of the input list, stop it again.
#pragma once

#include <atomic>
#include <cstdint>

// Channel count of the last mix format read (2 at start); the main window
// shows the channel-pair choice from it.
extern std::atomic<int32_t> mixChannelCount;
// The channel pair (0..3) captured from a mix of four or more channels;
// written by the main window, read by the capture thread on every packet.
extern std::atomic<int32_t> channelPair;

// Receives every full buffer on the capture thread: 1368 bytes (uncompressed
// path) or 1936 bytes (compressed path), a 16-byte header area first. The
// buffer may be written in place until the call returns. `ignored` is 0.
using AudioBufferHandler = int (*)(uint8_t* buffer, uint32_t length, int ignored);
// Installed before the first open; buffers are dropped until then.
void SetAudioBufferHandler(AudioBufferHandler handler);

// How the audio is used: clients take it as it comes, in buffers of
// `bufferBytes` at the shortest (the handler's lengths); something keeps it
// going at its own pace (a recording, a level meter on the screen, a client
// that takes nothing); or nothing uses it.
struct AudioUse {
  enum Kind { kNone, kShown, kStreamed };
  Kind kind = kNone;
  uint32_t bufferBytes = 0;
  friend bool operator==(const AudioUse&, const AudioUse&) = default;
};

// What the capture adapts to. Streamed audio comes in periods of the
// shortest buffer taken (a buffer is then complete at the latest one sound
// server block after the frame that began it); other audio in the stream's
// own period (the engine latency). After kIdleAfterMs of no use the capture
// idles: the stream asks for the longest period (so that the sound server
// need not run in short blocks for it) and pauses, and the capture thread
// waits on networkSocket() instead, running serviceNetwork() when it is
// readable, since no buffer comes to serve the network meanwhile. The use
// found at each wake-up counts (at least every kIdleWaitMs while idle);
// without hooks (the default) the capture keeps the stream as it opened it.
// Called on the capture thread.
struct AudioUseHooks {
  AudioUse (*audioUse)();
  int (*networkSocket)();
  void (*serviceNetwork)();
};
inline constexpr int kIdleAfterMs = 3000;
inline constexpr int64_t kIdlePeriodHundredNs = 5000000;
inline constexpr int kIdleWaitMs = 500;
// Installed before the first open.
void SetAudioUseHooks(const AudioUseHooks* hooks);
// Any thread: the use may have changed (a recording started, the meter came
// on the screen, a browser asked for audio), so an idle capture looks at it
// now rather than at its next kIdleWaitMs. Never blocks.
void NoteAudioUseChanged();

// Opens input list entry `index` (0: the default render endpoint) and starts
// capturing. 0 on success; -1 when memory is missing or the capture cannot
// start; kInputUserTold (-2) when the stream cannot be opened and the user was
// already told why; kInputNoSoundServer (-3), with nothing printed or shown,
// when no sound server answers; else the negative code of the platform
// start-up or the endpoint look-up.
// *is48kHz tells whether the input runs at 48000 Hz (else 44100 Hz).
int OpenAudioInput(int index, bool* is48kHz);
// Stops and releases the open input, if any. Returns 0.
int StopAudioInput();
void ReleaseAudioInput();
// True while an input is open whose capture thread ended by itself (a failed
// stream switch or reset): the input delivers nothing until it is reopened.
bool AudioInputEndedOnItsOwn();

// Returns the subsystem to its state at program start (no input, no cached
// endpoint list, start-up and 48 kHz advice pending), for programs that run
// the subsystem more than once, such as tests. A started PlaySilence thread
// must have ended.
void ResetCaptureSubsystem();
