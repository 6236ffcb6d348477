#include "capture/capture_loop.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/audio_input.h"
#include "capture/device_changes.h"
#include "capture/handover_trace.h"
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
std::atomic<const AudioUseHooks*> useHooks{nullptr};

// Signalled by NoteAudioUseChanged, waited on while the capture idles.
Event* UseChangedEvent() {
  static const std::unique_ptr<Event> event(Event::Create(false, false));
  return event.get();
}

void HandOver(uint8_t* buffer, uint32_t length) {
  handover_trace::Note(handover_trace::Stage::kBufferFull, length);
  audioBufferHandler.load(std::memory_order_relaxed)(buffer, length, 0);
  handover_trace::Note(handover_trace::Stage::kSent, length);
}

struct Packet {
  uint8_t* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
  uint64_t position = 0;  // the stream's frames before this packet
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
  uint64_t counterPosition;
  try {
    return client->GetBuffer(&packet->data, &packet->frames, &packet->flags, &packet->position,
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

void SetAudioUseHooks(const AudioUseHooks* hooks) {
  useHooks.store(hooks);
}

void NoteAudioUseChanged() {
  if (Event* event = UseChangedEvent()) event->Set();
}

// The thread's own state around the engine it captures for.
class CaptureThread {
 public:
  explicit CaptureThread(CWASAPICapture* capture) : capture_(capture) {}

  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  // Each returns false when the capture has to end.
  bool Loop();
  bool HandleSwitchRequest();
  bool ReadAfterTimeout();
  void ReadWhatArrived();
  // The stream's period, the wait and idling, by what uses the audio now.
  void UpdateUse();
  void SetUse(const AudioUse& use);
  int64_t PeriodOf(uint32_t bufferBytes) const;
  int WaitMs() const;
  bool CountEmptyRead(HRESULT hr);
  void ConvertPackets(Packet packet);
  // Frames until the next buffer is full.
  uint32_t FramesToNextBuffer() const;
  void ConvertPacket(const Packet& packet, const ChannelLayout& layout);
  void HandOverSilence();
  // Marks the capture as ended by itself and tells the network thread.
  void EndOnItsOwn();

  CWASAPICapture* capture_;
  uint32_t emptyReads_ = 0;
  bool dataSeen_ = false;  // audio was converted since the last gap report
  const AudioUseHooks* hooks_ = useHooks.load();
  AudioUse use_{AudioUse::kShown};  // the stream's own period
  Clock::time_point lastUse_ = Clock::now();
  std::unique_ptr<Event> network_;  // the hooks' socket, waited on while idle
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
// The stream's data wakes the thread as it arrives; the time-out stays the
// longest wait, so reads that find nothing still count gaps as before.
bool CaptureThread::Loop() {
  enum Wake { kShutdown, kSwitch, kData, kNetwork, kUseChanged };
  for (;;) {
    UpdateUse();
    Event* events[5];
    Wake wakes[5];
    int count = 0;
    const auto add = [&](Event* event, Wake wake) {
      if (!event) return;
      events[count] = event;
      wakes[count++] = wake;
    };
    add(capture_->shutdownEvent, kShutdown);
    add(capture_->switchRequestEvent, kSwitch);
    add(capture_->dataReadyEvent, kData);
    if (use_.kind == AudioUse::kNone) {
      add(network_.get(), kNetwork);
      add(UseChangedEvent(), kUseChanged);
    }
    const int woke = WaitForAnyEvent(events, count, WaitMs());
    handover_trace::Note(handover_trace::Stage::kWoke, woke == kWaitTimeout ? 1 : 0);
    if (woke == kWaitTimeout) {
      // A paused stream has nothing to read and no gap to count.
      if (use_.kind != AudioUse::kNone && !ReadAfterTimeout()) return false;
      continue;
    }
    switch (wakes[woke]) {
      case kShutdown:
        return true;
      case kSwitch:
        if (!HandleSwitchRequest()) return false;
        break;
      case kData:
        ReadWhatArrived();
        break;
      case kNetwork:
        hooks_->serviceNetwork();
        break;
      case kUseChanged:
        break;  // the next UpdateUse looks
    }
  }
}

// Streamed audio comes in periods of the shortest buffer taken; other audio
// in the stream's own period; while nobody uses it the stream pauses, and
// the network, which the buffers would otherwise serve, wakes the thread
// itself. Nothing used goes idle only after a while, so that a client that
// comes back soon finds the stream as it left it.
void CaptureThread::UpdateUse() {
  if (!hooks_) return;
  const Clock::time_point now = Clock::now();
  AudioUse use = hooks_->audioUse();
  if (use.kind != AudioUse::kNone) {
    lastUse_ = now;
  } else if (use_.kind != AudioUse::kNone &&
             now - lastUse_ < std::chrono::milliseconds(kIdleAfterMs)) {
    use = {AudioUse::kShown};
  }
  if (!(use == use_)) SetUse(use);
}

void CaptureThread::SetUse(const AudioUse& use) {
  if (use.kind == AudioUse::kNone && !network_ && hooks_->networkSocket() >= 0) {
    network_.reset(Event::ForDescriptor(hooks_->networkSocket()));
  }
  switch (use.kind) {
    case AudioUse::kStreamed:
      capture_->SetDevicePeriod(PeriodOf(use.bufferBytes));
      break;
    case AudioUse::kShown:
      capture_->SetDevicePeriod(0);
      break;
    case AudioUse::kNone:
      capture_->SetDevicePeriod(kIdlePeriodHundredNs);
      break;
  }
  capture_->SetPaused(use.kind == AudioUse::kNone);
  use_ = use;
}

// A little longer than the buffer: the sound server rounds its blocks down,
// and a buffer longer than a block can span three of them.
int64_t CaptureThread::PeriodOf(uint32_t bufferBytes) const {
  constexpr int64_t kHundredNsPerSecond = 10000000;
  const uint32_t frames = (bufferBytes - kBufferHeaderBytes) / kPcmFrameBytes;
  return (frames + frames / 8) * kHundredNsPerSecond / capture_->mixFormat->nSamplesPerSec;
}

// Streamed audio (and any without hooks) is read at least every
// latencyMs / 3; audio kept at the stream's own pace comes every latencyMs,
// so its wait is two of those, ending with the data rather than just before
// it; a paused stream has nothing to read.
int CaptureThread::WaitMs() const {
  if (!hooks_ || use_.kind == AudioUse::kStreamed) return capture_->latencyMs / 3;
  return use_.kind == AudioUse::kShown ? 2 * capture_->latencyMs : kIdleWaitMs;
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

// A signal whose data an earlier read already took finds nothing; only the
// time-outs count empty reads.
void CaptureThread::ReadWhatArrived() {
  Packet packet;
  const HRESULT hr = ReadPacket(capture_->captureClient, &packet);
  if (SUCCEEDED(hr) && packet.frames > 0) ConvertPackets(packet);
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
    // Asked before the next read, so what arrives after it finds the wish.
    if (use_.kind == AudioUse::kStreamed) {
      c.SetNextWake(packet.position + packet.frames, FramesToNextBuffer());
    }
    hr = ReadPacket(c.captureClient, &packet);
    if (FAILED(hr)) {
      printf("Error, unable to obtain capture buffer: 0x%x\n", static_cast<unsigned>(hr));
      return;
    }
    if (packet.frames == 0) return;
  }
}

uint32_t CaptureThread::FramesToNextBuffer() const {
  const CWASAPICapture& c = *capture_;
  const uint32_t uncompressed = c.uncompressedSize - c.uncompressedFill;
  const uint32_t compressed = c.compressedSize - c.compressedFill;
  return (uncompressed < compressed ? uncompressed : compressed) / kPcmFrameBytes;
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
