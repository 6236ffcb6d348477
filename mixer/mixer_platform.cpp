/*
 * Puts argument checks in front of the installed mixer back end, and provides a queue that carries
 * change messages between threads. Functions that take records or flags answer bad ones with an
 * error code; whatever passes goes on through MixerBackEnd. That back end is one process-wide
 * pointer, which must be set before a call reaches it. Posting threads append to the queue under
 * its lock, and the owner takes the messages out with Drain.
 */
#include "mixer/mixer_platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

void MixerMessageQueue::PostMixerMessage(uint32_t message, uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back({message, id});
  }
  // Notified after the lock is released, so a woken waiter need not block on this thread.
  posted_.notify_all();
}

int MixerMessageQueue::Drain(const std::function<void(const Message&)>& handle) {
  std::deque<Message> taken;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole queue and releases the lock before handling, so a handler may post again;
    // such messages wait for the next Drain and are not counted.
    taken.swap(messages_);
  }
  for (const Message& message : taken) handle(message);
  return static_cast<int>(taken.size());
}

bool MixerMessageQueue::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested first, so a message posted earlier returns at once and a wakeup
  // without one goes on waiting. The message stays queued.
  return posted_.wait_for(lock, timeout, [this] { return !messages_.empty(); });
}

namespace {

std::atomic<MixerPlatform*> installedPlatform{nullptr};

constexpr uint32_t kOpenDeviceFlags = MIXER_OBJECTF_WAVEOUT | MIXER_OBJECTF_WAVEIN;

}  // namespace

MixerPlatform& MixerBackEnd() {
  MixerPlatform* platform = installedPlatform.load();
  if (!platform) {
    fprintf(stderr, "No mixer platform installed\n");
    abort();
  }
  return *platform;
}

void SetMixerPlatform(MixerPlatform* platform) {
  // Just the pointer is kept, so the caller must keep the platform alive while calls can reach it.
  installedPlatform.store(platform);
}

uint32_t mixerGetNumDevs() {
  return MixerBackEnd().GetNumDevs();
}

MMRESULT mixerOpen(HMIXER* mixer, uint32_t device, MixerCallbackWindow* window, uint32_t flags) {
  if (!mixer) return MMSYSERR_INVALPARAM;
  *mixer = kNoMixerHandle;
  const uint32_t kind = flags & kOpenDeviceFlags;
  // Exactly one of the two flags must be set; both together give 0x30000000, which matches
  // neither.
  if (kind != MIXER_OBJECTF_WAVEOUT && kind != MIXER_OBJECTF_WAVEIN) return MMSYSERR_INVALFLAG;
  if ((flags & ~(kOpenDeviceFlags | CALLBACK_WINDOW)) != 0) return MMSYSERR_INVALFLAG;
  // The window and its flag come together or not at all.
  if (((flags & CALLBACK_WINDOW) != 0) != (window != nullptr)) return MMSYSERR_INVALPARAM;
  return MixerBackEnd().Open(mixer, device, kind == MIXER_OBJECTF_WAVEIN, window);
}

MMRESULT mixerClose(HMIXER mixer) {
  return MixerBackEnd().Close(mixer);
}

MMRESULT mixerGetDevCapsA(HMIXER mixer, MIXERCAPSA* caps, uint32_t size) {
  if (!caps || size != sizeof(MIXERCAPSA)) return MMSYSERR_INVALPARAM;
  return MixerBackEnd().GetDevCaps(mixer, caps);
}

MMRESULT mixerGetLineInfoA(HMIXER mixer, MIXERLINEA* line, uint32_t flags) {
  if (!line || line->cbStruct != sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
  const uint32_t query = flags & MIXER_GETLINEINFOF_QUERYMASK;
  // The handle flag is optional, and query values 2 to 15 are refused.
  if ((flags & ~(MIXER_GETLINEINFOF_QUERYMASK | MIXER_OBJECTF_HMIXER)) != 0 ||
      (query != MIXER_GETLINEINFOF_DESTINATION && query != MIXER_GETLINEINFOF_SOURCE)) {
    return MMSYSERR_INVALFLAG;
  }
  return MixerBackEnd().GetLineInfo(mixer, line, query);
}

MMRESULT mixerGetLineControlsA(HMIXER mixer, MIXERLINECONTROLSA* controls, uint32_t flags) {
  if (!controls || controls->cbStruct != sizeof(MIXERLINECONTROLSA) ||
      controls->cbmxctrl != sizeof(MIXERCONTROLA) || !controls->pamxctrl) {
    return MMSYSERR_INVALPARAM;
  }
  if (flags != MIXER_GETLINECONTROLSF_ALL) return MMSYSERR_INVALFLAG;
  return MixerBackEnd().GetLineControls(mixer, controls);
}

namespace {

MMRESULT CheckDetails(const MIXERCONTROLDETAILS* details) {
  // The order matters: the pointer is tested before the record is read.
  if (!details || details->cbStruct != sizeof(MIXERCONTROLDETAILS) || !details->paDetails ||
      details->cChannels == 0) {
    return MMSYSERR_INVALPARAM;
  }
  return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT mixerGetControlDetailsA(HMIXER mixer, MIXERCONTROLDETAILS* details, uint32_t flags) {
  if (const MMRESULT result = CheckDetails(details)) return result;
  if (flags != MIXER_GETCONTROLDETAILSF_VALUE && flags != MIXER_GETCONTROLDETAILSF_LISTTEXT) {
    return MMSYSERR_INVALFLAG;
  }
  const uint32_t itemSize = flags == MIXER_GETCONTROLDETAILSF_VALUE
                                ? sizeof(uint32_t)
                                : sizeof(MIXERCONTROLDETAILS_LISTTEXTA);
  // The item size depends on the query: 4 bytes for a value, 72 for an item text.
  if (details->cbDetails != itemSize) return MMSYSERR_INVALPARAM;
  return MixerBackEnd().GetControlDetails(mixer, details, flags);
}

MMRESULT mixerSetControlDetails(HMIXER mixer, const MIXERCONTROLDETAILS* details, uint32_t flags) {
  if (const MMRESULT result = CheckDetails(details)) return result;
  if (flags != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALFLAG;
  // Writes take values alone, so a record sized for item texts is refused.
  if (details->cbDetails != sizeof(uint32_t)) return MMSYSERR_INVALPARAM;
  return MixerBackEnd().SetControlDetails(mixer, details);
}
