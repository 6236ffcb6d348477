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
#include "pulse/pulse_connection.h"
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

// An endpoint is the device of its name on whichever connection is live: it
// keeps resolving to the same device after the sound server restarted, and
// to none (as an unplugged endpoint) while no device has the name.
class PulseDevice final : public ComObject<IMMDevice> {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> connection, DeviceInfo info)
      : connection_(std::move(connection)), info_(std::move(info)) {}

  // Fails with AUDCLNT_E_DEVICE_INVALIDATED when the device is gone or
  // unplugged, AUDCLNT_E_SERVICE_NOT_RUNNING without a sound server.
  HRESULT Activate(IAudioClient** client) override;
  // The names as they were when this endpoint was enumerated.
  HRESULT OpenPropertyStore(IPropertyStore** store) override;
  HRESULT GetId(char** id) override;
  // Asks the server; a device that is gone reads as unplugged.
  HRESULT GetState(uint32_t* state) override;

 private:
  // The device as the live connection sees it now, with that connection.
  HRESULT Query(std::shared_ptr<PulseCore>* core, DeviceInfo* current) const;

  const std::shared_ptr<PulseConnection> connection_;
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
  // core: the connection's live core when the enumerator was made.
  PulseDeviceEnumerator(std::shared_ptr<PulseConnection> connection,
                        std::shared_ptr<PulseCore> core, std::shared_ptr<EndpointEvents> endpoints)
      : connection_(std::move(connection)),
        core_(std::move(core)),
        endpoints_(std::move(endpoints)) {}

  HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                             IMMDeviceCollection** devices) override;
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override;
  // Registrations belong to the platform, not to this enumerator object.
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<PulseCore> core_;
  std::shared_ptr<EndpointEvents> endpoints_;
};
