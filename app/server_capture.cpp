/*
 * Hands the capture its buffer handler and hook table; when asked for the audio use, a nonzero
 * shortest client buffer wins over audio merely kept.
 */
#include "app/server_capture.h"

#include "capture/audio_input.h"
#include "stream/stream_server.h"

namespace {
AudioUse ServerAudioUse() {
  if (const uint32_t bytes = ShortestClientBuffer()) return {AudioUse::kStreamed, bytes};
  return {AudioKept() ? AudioUse::kShown : AudioUse::kNone, 0};
}
}  // namespace

void ConnectCaptureToServer() {
  static const AudioUseHooks kServerHooks{ServerAudioUse, ServerSocket, ServiceServerHost};
  SetAudioBufferHandler(ProcessAudioBuffer);
  SetAudioUseHooks(&kServerHooks);
}
