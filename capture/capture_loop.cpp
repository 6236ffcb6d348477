#include "capture/capture_loop.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "capture/audio_input.h"
#include "capture/wasapi_capture.h"

namespace {
// A packet of this many consecutive empty or failed reads is a gap.
constexpr uint32_t kEmptyReadsPerGap = 9;
constexpr float kFullScale = 32767.0f;
constexpr int32_t kPcmMax = 32767;
constexpr int32_t kPcmMin = -32768;
// A read that raised instead of returning.
constexpr HRESULT kReadRaised = -1;

int IgnoreAudioBuffer(uint8_t*, uint32_t, int) {
  return 0;
}
std::atomic<AudioBufferHandler> audioBufferHandler{IgnoreAudioBuffer};

void HandOver(uint8_t* buffer, uint32_t length) {
  audioBufferHandler.load(std::memory_order_relaxed)(buffer, length, 0);
}

// Saturates at the 16-bit range; NaN becomes silence.
int16_t ToPcm16(float sample) {
  const float scaled = sample * kFullScale;
  if (std::isnan(scaled)) return 0;
  if (scaled >= static_cast<float>(kPcmMax)) return kPcmMax;
  if (scaled <= static_cast<float>(kPcmMin)) return kPcmMin;
  return static_cast<int16_t>(RoundHalfAway(scaled));
}

void StoreLittleEndian16(uint8_t* out, int16_t value) {
  const auto bits = static_cast<uint16_t>(value);
  out[0] = static_cast<uint8_t>(bits & 0xff);
  out[1] = static_cast<uint8_t>(bits >> 8);
}

float LoadFloat(const uint8_t* frames, uint32_t index) {
  float value;
  memcpy(&value, frames + index * sizeof(float), sizeof value);
  return value;
}

struct Packet {
  uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
};

// Which samples of a captured frame become left and right, in floats from
// the frame's start. A one-channel frame gives its sample to both sides.
struct ChannelLayout {
  uint32_t channels;
  uint32_t left;
  uint32_t right;
};

ChannelLayout ChooseLayout(uint32_t channels) {
  uint32_t pair = 0;
  if (channels >= 4) {
    const int32_t chosen = channelPair.load(std::memory_order_relaxed);
    if (chosen >= 0 && static_cast<uint32_t>(chosen) <= channels / 2 - 1) pair = chosen;
  }
  const uint32_t left = 2 * pair;
  return {channels, left, channels >= 2 ? left + 1 : left};
}

HRESULT ReadPacket(IAudioCaptureClient* client, Packet* packet) {
  *packet = Packet{};
  uint64_t devicePosition;
  uint64_t counterPosition;
  try {
    return client->GetBuffer(&packet->data, &packet->frames, &packet->flags, &devicePosition,
                             &counterPosition);
  } catch (...) {
    *packet = Packet{};
    return kReadRaised;
  }
}
// Converts `packet` into one buffer, handing the buffer over each time it is full.
void ConvertInto(uint8_t* buffer, uint32_t size, uint32_t* fill, const Packet& packet,
                 const ChannelLayout& layout, uint32_t frameSize) {
  const bool silent = (packet.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  const uint8_t* source = packet.data;
  uint32_t remaining = packet.frames;
  while (remaining > 0) {
    const uint32_t room = (size - *fill) / kPcmFrameBytes;
    const uint32_t count = room < remaining ? room : remaining;
    uint8_t* out = buffer + *fill;
    for (uint32_t j = 0; j < count; ++j, out += kPcmFrameBytes) {
      const uint32_t frameStart = j * layout.channels;
      const int16_t left = silent ? 0 : ToPcm16(LoadFloat(source, frameStart + layout.left));
      const int16_t right = silent ? 0 : ToPcm16(LoadFloat(source, frameStart + layout.right));
      StoreLittleEndian16(out, left);
      StoreLittleEndian16(out + 2, right);
    }
    *fill += count * kPcmFrameBytes;
    if (*fill == size) {
      HandOver(buffer, size);
      *fill = kBufferHeaderBytes;
    }
    source += count * frameSize;
    remaining -= count;
  }
}
}  // namespace

void SetAudioBufferHandler(AudioBufferHandler handler) {
  audioBufferHandler.store(handler);
}

int32_t RoundHalfAway(float value) {
  if (value > 0) return static_cast<int32_t>(static_cast<double>(value) + 0.5);
  return static_cast<int32_t>(static_cast<double>(value) - 0.5);
}

// The thread's own state around the engine it captures for.
class CaptureThread {
 public:
  explicit CaptureThread(CWASAPICapture* capture) : capture_(capture) {}

  int Run();

 private:
  // Each returns false when the capture has to end.
  bool Loop();
  bool HandleSwitchRequest();
  bool ReadAfterTimeout();
  bool CountEmptyRead(HRESULT hr);
  void ConvertPackets(Packet packet);
  void HandOverSilence();

  CWASAPICapture* capture_;
  uint32_t emptyReads_ = 0;
  bool dataSeen_ = false;  // audio was converted since the last gap report
};

int CaptureThread::Run() {
  if (!Platform().RaiseThreadPriority()) printf("Warning, could not set thread priority\n");
  const HRESULT hr = Platform().CoInitializeEx();
  if (FAILED(hr)) {
    printf("Unable to initialize COM in render thread: 0x%x\n", static_cast<unsigned>(hr));
    capture_->endedOnItsOwn_ = true;
    return hr;
  }
  const MmcssHandle mmcss = Platform().AvSetMmThreadCharacteristics("Audio");
  if (!mmcss) printf("Unable to enable MMCSS on capture thread: %d\n", errno);

  capture_->uncompressedFill = kBufferHeaderBytes;
  capture_->compressedFill = kBufferHeaderBytes;
  if (!Loop()) capture_->endedOnItsOwn_ = true;

  if (mmcss) Platform().AvRevertMmThreadCharacteristics(mmcss);
  Platform().CoUninitialize();
  return 0;
}

// Returns true when asked to stop, false when the capture ended on its own.
bool CaptureThread::Loop() {
  Event* const events[] = {capture_->shutdownEvent, capture_->switchRequestEvent};
  const int pollMs = capture_->latencyMs / 3;
  for (;;) {
    switch (WaitForAnyEvent(events, 2, pollMs)) {
      case 0:
        return true;
      case 1:
        if (!HandleSwitchRequest()) return false;
        break;
      default:
        if (!ReadAfterTimeout()) return false;
        break;
    }
  }
}

// A session notification that arrives while a switch runs signals the request
// again after the switch has finished; such a request has nothing left to do.
bool CaptureThread::HandleSwitchRequest() {
  if (!capture_->switchPending) return true;
  return capture_->SwitchStream(false) == 0;
}

bool CaptureThread::ReadAfterTimeout() {
  Packet packet;
  const HRESULT hr = ReadPacket(capture_->captureClient, &packet);
  if (FAILED(hr) || packet.frames == 0) return CountEmptyRead(hr);
  ConvertPackets(packet);
  return true;
}

// Every ninth consecutive empty read hands over a pair of silent buffers; the
// first gap after audio has flowed is reported and resets the stream first.
bool CaptureThread::CountEmptyRead(HRESULT hr) {
  if (++emptyReads_ < kEmptyReadsPerGap) return true;
  emptyReads_ = 0;
  if (dataSeen_) {
    dataSeen_ = false;
    printf("Gap or error in audio data stream (hr = 0x%x)\n", static_cast<unsigned>(hr));
    const int reset = capture_->SwitchStream(true);
    if (reset < 0) {
      printf("Unable to reset audio stream after consecutive empty buf: 0x%x\n",
             static_cast<unsigned>(reset));
      return false;
    }
  }
  HandOverSilence();
  return true;
}

// Fill offsets stay: audio already in a buffer is replaced by the silence and
// the next packet continues where the last one ended.
void CaptureThread::HandOverSilence() {
  memset(capture_->uncompressedBuffer, 0, capture_->uncompressedSize);
  HandOver(capture_->uncompressedBuffer, capture_->uncompressedSize);
  memset(capture_->compressedBuffer, 0, capture_->compressedSize);
  HandOver(capture_->compressedBuffer, capture_->compressedSize);
}

// Converts packets until the stream has none waiting. Read and release
// failures here are printed and end the burst; they are not empty reads.
void CaptureThread::ConvertPackets(Packet packet) {
  CWASAPICapture& c = *capture_;
  for (;;) {
    const ChannelLayout layout = ChooseLayout(c.mixFormat->nChannels);
    emptyReads_ = 0;
    dataSeen_ = true;
    ConvertInto(c.uncompressedBuffer, c.uncompressedSize, &c.uncompressedFill, packet, layout,
                c.frameSize);
    ConvertInto(c.compressedBuffer, c.compressedSize, &c.compressedFill, packet, layout,
                c.frameSize);
    HRESULT hr = c.captureClient->ReleaseBuffer(packet.frames);
    if (FAILED(hr)) {
      printf("Error, unable to release capture buffer: 0x%x\n", static_cast<unsigned>(hr));
      return;
    }
    hr = ReadPacket(c.captureClient, &packet);
    if (FAILED(hr)) {
      printf("Error, unable to obtain capture buffer: 0x%x\n", static_cast<unsigned>(hr));
      return;
    }
    if (packet.frames == 0) return;
  }
}

int CaptureLoop(CWASAPICapture* capture) {
  return CaptureThread(capture).Run();
}
