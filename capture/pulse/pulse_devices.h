// The endpoint side of the PulseAudio back end: the device enumerator, its
// collections, endpoints (sinks and the sources that are not monitors) and
// their property stores.
#pragma once

#include <memory>
#include <vector>

#include "capture/audio_platform.h"
#include "capture/com_object.h"
#include "pulse/device_info.h"
#include "pulse/listener_set.h"
#include "pulse/pulse_core.h"

// The endpoint notification clients registered with any enumerator of the
// platform: told of the server's new defaults (for both roles), of new
// endpoints, and of any change to an endpoint as a state change with its state.
class EndpointEvents final : public ServerEvents {
 public:
  HRESULT Register(IMMNotificationClient* client);
  HRESULT Unregister(IMMNotificationClient* client);
  void DefaultChanged(DeviceKind kind, const std::string& name) override;
  void DeviceAdded(const DeviceInfo& device) override;
  void DeviceChanged(const DeviceInfo& device) override;

 private:
  ListenerSet<IMMNotificationClient> clients_;
};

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
  PulseDeviceEnumerator(std::shared_ptr<PulseCore> core, std::shared_ptr<EndpointEvents> endpoints)
      : core_(std::move(core)), endpoints_(std::move(endpoints)) {}

  HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                             IMMDeviceCollection** devices) override;
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override;
  // Registrations belong to the platform, not to this enumerator object.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;

 private:
  std::shared_ptr<PulseCore> core_;
  std::shared_ptr<EndpointEvents> endpoints_;
};
