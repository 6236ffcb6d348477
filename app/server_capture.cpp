#include "app/server_capture.h"

#include "capture/audio_input.h"
#include "stream/stream_server.h"

namespace {
AudioUse ServerAudioUse() {
  if (AudioTaken()) return AudioUse::kStreamed;
  return AudioShown() ? AudioUse::kShown : AudioUse::kNone;
}
}  // namespace

void ConnectCaptureToServer() {
  static const AudioUseHooks kServerHooks{ServerAudioUse, ServerSocket, ServiceServerHost};
  SetAudioBufferHandler(ProcessAudioBuffer);
  SetAudioUseHooks(&kServerHooks);
}
