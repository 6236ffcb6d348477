// The news the server network thread waits on between its polls: of the
// audio devices, and of the open input's capture ending by itself.
#pragma once

#include "capture/audio_platform.h"

// An endpoint notification client that marks the news it cares for, for a
// thread that waits on it or looks. Lives as long as its owner, who
// unregisters it before it goes; the platform's references do not own it.
class DeviceNews final : public IMMNotificationClient {
 public:
  enum class Kind {
    kAnyDevice,      // a new default, a device added, a device's state changed
    kDefaultRender,  // a new default render endpoint (either role)
  };
  explicit DeviceNews(Kind kind);
  ~DeviceNews();
  DeviceNews(const DeviceNews&) = delete;
  DeviceNews& operator=(const DeviceNews&) = delete;

  // True when news came within `timeoutMs` (0: came since the last look), which
  // clears the mark.
  bool Wait(int timeoutMs);
  // Marks news by hand.
  void Mark();

  HRESULT QueryInterface(InterfaceId iid, void** object) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnDeviceStateChanged(const char*, uint32_t) override;
  HRESULT OnDeviceAdded(const char*) override;
  HRESULT OnDeviceRemoved(const char*) override { return S_OK; }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, const char* deviceId) override;
  HRESULT OnPropertyValueChanged(const char*, PropertyKey) override { return S_OK; }

 private:
  const Kind kind_;
  Event* const changed_;
};

// Waits up to `timeoutMs` for the audio platform to report a new default
// device, a device added or a device's state changed, or for the capture to
// end by itself (since the last call); true when one came. Registers for the
// device news on first use, and again at most every 2 s while the platform
// cannot be reached.
bool WaitForAudioNews(int timeoutMs);

// The capture thread ended without being asked to.
void NotifyCaptureEnded();

// Unregisters, for ResetCaptureSubsystem.
void ResetDeviceChangeWatch();
