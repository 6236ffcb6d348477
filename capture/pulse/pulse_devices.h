// The endpoint side of the PulseAudio back end: the device enumerator, its
// collections, endpoints (sinks and the sources that are not monitors) and
// their property stores.
#pragma once

#include <memory>
#include <vector>

#include "capture/audio_platform.h"
#include "capture/com_object.h"
#include "capture/pulse/pulse_core.h"
#include "capture/pulse/pulse_device_info.h"

class PulseDevice final : public ComObject<IMMDevice> {
 public:
  PulseDevice(std::shared_ptr<PulseCore> core, DeviceInfo info)
      : core_(std::move(core)), info_(std::move(info)) {}

  // Fails with AUDCLNT_E_DEVICE_INVALIDATED when the device is gone or unplugged.
  HRESULT Activate(IAudioClient** client) override;
  // The names as they were when this endpoint was enumerated.
  HRESULT OpenPropertyStore(IPropertyStore** store) override;
  HRESULT GetId(char** id) override;
  // Asks the server; a device that is gone reads as unplugged.
  HRESULT GetState(uint32_t* state) override;

 private:
  std::shared_ptr<PulseCore> core_;
  const DeviceInfo info_;
};

class PulseDeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit PulseDeviceCollection(std::vector<PulseDevice*> devices)
      : devices_(std::move(devices)) {}

  HRESULT GetCount(uint32_t* count) override;
  HRESULT Item(uint32_t index, IMMDevice** device) override;

 private:
  ~PulseDeviceCollection() override;

  std::vector<PulseDevice*> devices_;
};

class PulseDeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  explicit PulseDeviceEnumerator(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                             IMMDeviceCollection** devices) override;
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override;
  // Registrations belong to the connection, not to this enumerator object.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;

 private:
  std::shared_ptr<PulseCore> core_;
};
