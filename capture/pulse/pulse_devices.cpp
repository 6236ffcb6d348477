/*
 * Turns the sound server's sinks and sources into endpoint objects and passes the server's events
 * on to registered clients. The enumerator asks the core it was made with for the devices or the
 * defaults and wraps each result in a PulseDevice, which keeps a snapshot of the device and the
 * shared connection. Activate and GetState go back to the server through Query, while GetId and
 * OpenPropertyStore answer from the snapshot. EndpointEvents drops added and changed monitors
 * before it calls its clients.
 */
#include "capture/pulse/pulse_devices.h"

#include <cstring>
#include <new>
#include <string>

#include "capture/pulse/endpoint_mapping.h"
#include "capture/pulse/pulse_audio_client.h"

namespace {

class PulsePropertyStore final : public ComObject<IPropertyStore> {
 public:
  PulsePropertyStore(std::string friendlyName, std::string description)
      : friendlyName_(std::move(friendlyName)), description_(std::move(description)) {}

  HRESULT GetValue(PropertyKey key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // A key without a case leaves the switch and succeeds with a default-constructed value, so a
    // caller must look at the value and not just at the result.
    switch (key) {
      case PropertyKey::PKEY_Device_FriendlyName:
        return InitPropVariantFromString(friendlyName_.c_str(), value);
      case PropertyKey::PKEY_Device_DeviceDesc:
        return InitPropVariantFromString(description_.c_str(), value);
    }
    *value = PROPVARIANT{};
    return S_OK;
  }

 private:
  const std::string friendlyName_;
  const std::string description_;
};

bool Listed(const DeviceInfo& device, EDataFlow flow, uint32_t stateMask) {
  // For a source and eCapture both comparisons are false, hence equal, and the flow matches; for a
  // source and eRender they are true and false, and it does not. The state needs only one bit in
  // common with the mask.
  const bool flowMatches = flow == eAll || (flow == eRender) == (device.kind == DeviceKind::kSink);
  return flowMatches && (EndpointState(device) & stateMask) != 0;
}

}  // namespace

// Looks the device up by kind and name, not by the index in the snapshot, since a restarted server
// may number its devices anew. The core is fetched first, so it can be set even when the device
// lookup fails.
HRESULT PulseDevice::Query(std::shared_ptr<PulseCore>* core, DeviceInfo* current) const {
  const HRESULT hr = ToHresult(connection_->Get(core));
  if (FAILED(hr)) return hr;
  return ToHresult((*core)->QueryDevice(info_.kind, info_.name, current));
}

HRESULT PulseDevice::Activate(IAudioClient** client) {
  if (!client) return E_POINTER;
  *client = nullptr;
  std::shared_ptr<PulseCore> core;
  DeviceInfo current;
  const HRESULT hr = Query(&core, &current);
  if (FAILED(hr)) return hr;
  // A device whose port is unplugged can still be found on the server, so the query alone does not
  // rule it out.
  if (current.portUnavailable) return AUDCLNT_E_DEVICE_INVALIDATED;
  *client = new (std::nothrow) PulseAudioClient(std::move(core), info_.kind, info_.name);
  return *client ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseDevice::OpenPropertyStore(IPropertyStore** store) {
  if (!store) return E_POINTER;
  *store = new (std::nothrow) PulsePropertyStore(
      info_.description,
      DescribeDevice(info_.kind, info_.portName, info_.portDescription, info_.formFactor));
  return *store ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseDevice::GetId(char** id) {
  if (!id) return E_POINTER;
  const std::string text = info_.Id();
  *id = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!*id) return E_OUTOFMEMORY;
  // The extra byte copies the terminating null. The caller owns the block and frees it as COM task
  // memory.
  memcpy(*id, text.c_str(), text.size() + 1);
  return S_OK;
}

HRESULT PulseDevice::GetState(uint32_t* state) {
  if (!state) return E_POINTER;
  std::shared_ptr<PulseCore> core;
  DeviceInfo current;
  const HRESULT hr = Query(&core, &current);
  // This has to come before the general failure check: a missing device is a valid answer here,
  // while other failures, such as no server, are returned as errors.
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    *state = DEVICE_STATE_UNPLUGGED;
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  *state = EndpointState(current);
  return S_OK;
}

PulseDeviceCollection::~PulseDeviceCollection() {
  // Gives up the references that EnumAudioEndpoints created and moved into the collection.
  for (PulseDevice* device : devices_) device->Release();
}

HRESULT PulseDeviceCollection::GetCount(uint32_t* count) {
  if (!count) return E_POINTER;
  *count = static_cast<uint32_t>(devices_.size());
  return S_OK;
}

HRESULT PulseDeviceCollection::Item(uint32_t index, IMMDevice** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  if (index >= devices_.size()) return E_INVALIDARG;
  // The caller gets a reference of its own, so the endpoint may outlive the collection.
  devices_[index]->AddRef();
  *device = devices_[index];
  return S_OK;
}

HRESULT PulseDeviceEnumerator::EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                                                  IMMDeviceCollection** devices) {
  if (!devices) return E_POINTER;
  *devices = nullptr;
  std::vector<DeviceInfo> found;
  const HRESULT hr = ToHresult(core_->QueryDevices(&found));
  if (FAILED(hr)) return hr;
  std::vector<PulseDevice*> listed;
  for (DeviceInfo& info : found) {
    if (!Listed(info, flow, stateMask)) continue;
    auto* device = new (std::nothrow) PulseDevice(connection_, std::move(info));
    if (!device) {
      // No collection owns the endpoints made so far, so they are released here.
      for (PulseDevice* made : listed) made->Release();
      return E_OUTOFMEMORY;
    }
    listed.push_back(device);
  }
  *devices = new (std::nothrow) PulseDeviceCollection(std::move(listed));
  return *devices ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseDeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow flow, ERole /*role*/,
                                                       IMMDevice** endpoint) {
  if (!endpoint) return E_POINTER;
  *endpoint = nullptr;
  if (flow != eRender && flow != eCapture) return E_INVALIDARG;
  std::string sink;
  std::string source;
  HRESULT hr = ToHresult(core_->QueryDefaults(&sink, &source));
  if (FAILED(hr)) return hr;
  const DeviceKind kind = flow == eRender ? DeviceKind::kSink : DeviceKind::kSource;
  const std::string& name = flow == eRender ? sink : source;
  if (name.empty()) return E_NOTFOUND;
  DeviceInfo info;
  hr = ToHresult(core_->QueryDevice(kind, name, &info));
  // The server's default source can be a monitor, which is no endpoint; it is reported like a
  // default that has vanished.
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED || info.isMonitor) return E_NOTFOUND;
  if (FAILED(hr)) return hr;
  *endpoint = new (std::nothrow) PulseDevice(connection_, std::move(info));
  return *endpoint ? S_OK : E_OUTOFMEMORY;
}

HRESULT PulseDeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* client) {
  return endpoints_->Register(client);
}

HRESULT PulseDeviceEnumerator::UnregisterEndpointNotificationCallback(
    IMMNotificationClient* client) {
  return endpoints_->Unregister(client);
}

HRESULT EndpointEvents::Register(IMMNotificationClient* client) {
  return AddListener(clients_, client);
}

HRESULT EndpointEvents::Unregister(IMMNotificationClient* client) {
  return RemoveListener(clients_, client);
}

void EndpointEvents::DefaultChanged(DeviceKind kind, const std::string& name) {
  const EDataFlow flow = kind == DeviceKind::kSink ? eRender : eCapture;
  const std::string id = name.empty() ? "" : DeviceId(kind, name);
  // Clients get a null id when there is no default. The pointer refers into the local id, which
  // lives until ForEach has returned.
  const char* text = id.empty() ? nullptr : id.c_str();
  clients_.ForEach([&](IMMNotificationClient* client) {
    client->OnDefaultDeviceChanged(flow, eMultimedia, text);
    client->OnDefaultDeviceChanged(flow, eConsole, text);
  });
}

// Monitors are no endpoints.
void EndpointEvents::DeviceAdded(const DeviceInfo& device) {
  if (device.isMonitor) return;
  const std::string id = device.Id();
  clients_.ForEach([&](IMMNotificationClient* client) { client->OnDeviceAdded(id.c_str()); });
}

void EndpointEvents::DeviceChanged(const DeviceInfo& device) {
  if (device.isMonitor) return;
  const std::string id = device.Id();
  const uint32_t state = EndpointState(device);
  clients_.ForEach(
      [&](IMMNotificationClient* client) { client->OnDeviceStateChanged(id.c_str(), state); });
}
