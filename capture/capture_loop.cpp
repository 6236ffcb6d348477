#include "capture/capture_loop.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/audio_input.h"
#include "capture/device_changes.h"
#include "capture/wasapi_capture.h"

namespace {
// A packet of this many consecutive empty or failed reads is a gap.
constexpr uint32_t kEmptyReadsPerGap = 9;
// Frames converted at a time: a packet is converted once, into this scratch
// area on the capture thread's stack, and copied into both buffers.
constexpr uint32_t kScratchFrames = 4096;
// A read that raised instead of returning.
constexpr HRESULT kReadRaised = -1;

int IgnoreAudioBuffer(uint8_t*, uint32_t, int) {
  return 0;
}
std::atomic<AudioBufferHandler> audioBufferHandler{IgnoreAudioBuffer};

void HandOver(uint8_t* buffer, uint32_t length) {
  audioBufferHandler.load(std::memory_order_relaxed)(buffer, length, 0);
}

struct Packet {
  uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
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

// Appends converted frames to one buffer, handing the buffer over each time
// it is full.
void Append(uint8_t* buffer, uint32_t size, uint32_t* fill, const uint8_t* pcm, uint32_t frames) {
  while (frames > 0) {
    const uint32_t room = (size - *fill) / kPcmFrameBytes;
    const uint32_t count = room < frames ? room : frames;
    memcpy(buffer + *fill, pcm, count * kPcmFrameBytes);
    *fill += count * kPcmFrameBytes;
    if (*fill == size) {
      HandOver(buffer, size);
      *fill = kBufferHeaderBytes;
    }
    pcm += count * kPcmFrameBytes;
    frames -= count;
  }
}
}  // namespace

void SetAudioBufferHandler(AudioBufferHandler handler) {
  audioBufferHandler.store(handler);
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
  void ConvertPacket(const Packet& packet, const ChannelLayout& layout);
  void HandOverSilence();
  // Marks the capture as ended by itself and tells the network thread.
  void EndOnItsOwn();

  CWASAPICapture* capture_;
  uint32_t emptyReads_ = 0;
  bool dataSeen_ = false;  // audio was converted since the last gap report
  // The conversion stores 16-bit samples, in whole vectors where it can.
  alignas(16) uint8_t scratch_[kScratchFrames * kPcmFrameBytes];
};

int CaptureThread::Run() {
  pthread_setname_np(pthread_self(), "capture");
  if (!Platform().RaiseThreadPriority()) printf("Warning, could not set thread priority\n");
  const HRESULT hr = Platform().CoInitializeEx();
  if (FAILED(hr)) {
    printf("Unable to initialize the audio platform in render thread: 0x%x\n",
           static_cast<unsigned>(hr));
    EndOnItsOwn();
    return hr;
  }
  const MmcssHandle mmcss = Platform().AvSetMmThreadCharacteristics("Audio");
  if (!mmcss) printf("Unable to enable real-time scheduling on capture thread: %d\n", errno);

  capture_->uncompressedFill = kBufferHeaderBytes;
  capture_->compressedFill = kBufferHeaderBytes;
  if (!Loop()) EndOnItsOwn();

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

void CaptureThread::EndOnItsOwn() {
  capture_->endedOnItsOwn_ = true;
  NotifyCaptureEnded();
}

// A session notification that arrives while a switch runs signals the request
// again after the switch has finished; such a request has nothing left to do.
// A new loopback stream delivers its first packet only at its device's next
// block, up to the device's latency away: the wait for it is no gap after
// audio, and resetting the stream would start the wait again and could lose
// that block.
bool CaptureThread::HandleSwitchRequest() {
  if (!capture_->switchPending) return true;
  if (capture_->SwitchStream(false) != 0) return false;
  dataSeen_ = false;
  return true;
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
    ConvertPacket(packet, layout);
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

// The same frames go into both buffers: each stretch of the packet is
// converted once and copied into each.
void CaptureThread::ConvertPacket(const Packet& packet, const ChannelLayout& layout) {
  CWASAPICapture& c = *capture_;
  const bool silent = (packet.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  for (uint32_t done = 0; done < packet.frames;) {
    const uint32_t left = packet.frames - done;
    const uint32_t frames = left < kScratchFrames ? left : kScratchFrames;
    if (silent) {
      memset(scratch_, 0, frames * kPcmFrameBytes);
    } else {
      ConvertFrames(packet.data + done * c.frameSize, frames, layout, scratch_);
    }
    Append(c.uncompressedBuffer, c.uncompressedSize, &c.uncompressedFill, scratch_, frames);
    Append(c.compressedBuffer, c.compressedSize, &c.compressedFill, scratch_, frames);
    done += frames;
  }
}

int CaptureLoop(CWASAPICapture* capture) {
  return CaptureThread(capture).Run();
}
