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
