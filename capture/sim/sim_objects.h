// The COM-style objects the sim hands out. Each holds the id of its endpoint
// and asks the SimPlatform for everything else.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "capture/com_object.h"
#include "capture/sim/sim_platform.h"

// Counts itself in the platform, so tests can check that nothing leaks.
template <typename Interface>
class SimObject : public ComObject<Interface> {
 protected:
  // The platform must outlive every object made with it, since the destructor still calls into it.
  explicit SimObject(SimPlatform* sim) : sim_(sim) { sim_->ObjectCreated(); }
  ~SimObject() override { sim_->ObjectDestroyed(); }

  // Not owned.
  SimPlatform* sim_;
};

// Keeps no state of its own: callbacks registered through one enumerator live in the platform and
// can be removed through another.
class SimEnumerator final : public SimObject<IMMDeviceEnumerator> {
 public:
  explicit SimEnumerator(SimPlatform* sim) : SimObject(sim) {}
  HRESULT EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                             IMMDeviceCollection** devices) override;
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override;
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;
};

class SimCollection final : public SimObject<IMMDeviceCollection> {
 public:
  SimCollection(SimPlatform* sim, std::vector<std::string> ids)
      : SimObject(sim), ids_(std::move(ids)) {}
  HRESULT GetCount(uint32_t* count) override;
  // Creates a new device object on each call, so asking twice for one index gives two objects to
  // release.
  HRESULT Item(uint32_t index, IMMDevice** device) override;

 private:
  // Fixed at enumeration, so indexes stay stable while the platform's endpoints change.
  std::vector<std::string> ids_;
};

class SimDevice final : public SimObject<IMMDevice> {
 public:
  SimDevice(SimPlatform* sim, std::string id) : SimObject(sim), id_(std::move(id)) {}
  HRESULT Activate(IAudioClient** client) override;
  HRESULT OpenPropertyStore(IPropertyStore** store) override;
  HRESULT GetId(char** id) override;
  HRESULT GetState(uint32_t* state) override;

 private:
  std::string id_;
};

class SimPropertyStore final : public SimObject<IPropertyStore> {
 public:
  SimPropertyStore(SimPlatform* sim, std::string id) : SimObject(sim), id_(std::move(id)) {}
  HRESULT GetValue(PropertyKey key, PROPVARIANT* value) override;

 private:
  std::string id_;
};

// A stream on one endpoint. Initialize may succeed once; until then Start, the buffer queries, the
// event and period setters and the known services answer AUDCLNT_E_NOT_INITIALIZED, while
// GetMixFormat and Stop work at any time.
class SimAudioClient final : public SimObject<IAudioClient> {
 public:
  SimAudioClient(SimPlatform* sim, std::string id) : SimObject(sim), id_(std::move(id)) {}
  ~SimAudioClient() override;
  HRESULT Initialize(uint32_t shareMode, uint32_t streamFlags, int64_t bufferDuration,
                     int64_t periodicity, const WAVEFORMATEX* format,
                     const void* sessionId) override;
  HRESULT GetBufferSize(uint32_t* frames) override;
  HRESULT GetCurrentPadding(uint32_t* frames) override;
  HRESULT GetMixFormat(WAVEFORMATEX** format) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT GetService(InterfaceId iid, void** service) override;
  HRESULT SetEventHandle(Event* event) override;
  HRESULT SetDevicePeriod(int64_t period) override;
  // Logged; the scripted stream signals each packet anyway.
  HRESULT SetNextWake(uint64_t devicePosition, uint32_t frames) override;

 private:
  // `usable` tells whether the service suits this stream's direction.
  HRESULT CheckService(SimStep step, const char* name, bool usable);

  std::string id_;
  // Set by a successful Initialize and never cleared.
  bool initialized_ = false;
  // Only meaningful once initialized_ is true.
  bool loopback_ = false;
  // Not owned. The platform holds the same pointer, so it must be withdrawn there before this
  // client goes.
  Event* dataEvent_ = nullptr;
};

// Has no read position of its own: the packet handed out is tracked per endpoint in the platform,
// so a release through one client also ends a packet that another client of that endpoint
// obtained.
class SimCaptureClient final : public SimObject<IAudioCaptureClient> {
 public:
  SimCaptureClient(SimPlatform* sim, std::string id) : SimObject(sim), id_(std::move(id)) {}
  HRESULT GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags, uint64_t* devicePosition,
                    uint64_t* counterPosition) override;
  HRESULT ReleaseBuffer(uint32_t frames) override;

 private:
  std::string id_;
};

class SimRenderClient final : public SimObject<IAudioRenderClient> {
 public:
  SimRenderClient(SimPlatform* sim, uint32_t blockAlign)
      : SimObject(sim), blockAlign_(blockAlign) {}
  HRESULT GetBuffer(uint32_t frames, uint8_t** data) override;
  HRESULT ReleaseBuffer(uint32_t frames, uint32_t flags) override;

 private:
  // Bytes per frame, fixed when the service is created; a later SetFormat does not change it.
  uint32_t blockAlign_;
  // Backs the pointer GetBuffer returns, which is therefore valid until the next GetBuffer or the
  // end of this object.
  std::vector<uint8_t> buffer_;
};

// Does not remember what was registered through it. Releasing the control leaves the registration
// in the platform until it is explicitly removed.
class SimSessionControl final : public SimObject<IAudioSessionControl> {
 public:
  SimSessionControl(SimPlatform* sim, std::string id) : SimObject(sim), id_(std::move(id)) {}
  HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) override;
  HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) override;

 private:
  std::string id_;
};
