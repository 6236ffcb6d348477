/*
 * Answers the COM-style audio interfaces from state kept in SimPlatform. Most calls take one path:
 * clear the out parameter, pass through SimPlatform::Enter, which may return a scripted failure,
 * then check the object's own state and build the answer. An enumerator leads to devices, a device
 * to audio clients and a property store, and a client to capture, render and session services once
 * Initialize has succeeded. Objects keep an endpoint id and look the endpoint up again when they
 * need it, so a change made in the platform shows in later calls.
 */
#include "capture/sim/sim_objects.h"

#include <cstring>
#include <stdexcept>

namespace {
const char* FlowName(EDataFlow flow) {
  switch (flow) {
    case eRender:
      return "render";
    case eCapture:
      return "capture";
    default:
      return "all";
  }
}

// Gives lower-case hex without padding, so 0x20000 becomes "0x20000". The longest result is "0x",
// eight digits and the terminator, 11 bytes of the 16.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Builds the header and its extra bytes in one CoTaskMemAlloc block, which the receiver frees with
// CoTaskMemFree. Returns null when the allocation fails.
WAVEFORMATEX* NewWaveFormat(const SimFormat& format) {
  auto* wave =
      static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX) + format.extra.size()));
  if (!wave) return nullptr;
  wave->wFormatTag = format.tag;
  wave->nChannels = format.channels;
  wave->nSamplesPerSec = format.rate;
  wave->wBitsPerSample = format.bits;
  // Bytes per frame: 2 channels of 32 bits give 2 * 32 / 8 = 8, and at 48000 Hz the next line
  // gives 384000 bytes per second.
  wave->nBlockAlign = static_cast<uint16_t>(format.channels * format.bits / 8);
  wave->nAvgBytesPerSec = format.rate * wave->nBlockAlign;
  wave->cbSize = static_cast<uint16_t>(format.extra.size());
  // wave + 1 is the first byte after the header, where readers look for the cbSize extra bytes.
  if (!format.extra.empty()) memcpy(wave + 1, format.extra.data(), format.extra.size());
  return wave;
}
}  // namespace

// The collection gets the ids that match at this moment; endpoints added later do not appear in
// it.
HRESULT SimEnumerator::EnumAudioEndpoints(EDataFlow flow, uint32_t stateMask,
                                          IMMDeviceCollection** devices) {
  *devices = nullptr;
  const HRESULT hr =
      sim_->Enter(SimStep::EnumEndpoints, std::string("EnumAudioEndpoints ") + FlowName(flow));
  if (FAILED(hr)) return hr;
  *devices = new SimCollection(sim_, sim_->EndpointIds(flow, stateMask));
  return S_OK;
}

// The role only goes into the log; one default per flow serves all roles. DefaultId treats every
// flow other than eCapture as render.
HRESULT SimEnumerator::GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) {
  *endpoint = nullptr;
  const HRESULT hr =
      sim_->Enter(SimStep::DefaultEndpoint, std::string("GetDefaultAudioEndpoint ") +
                                                FlowName(flow) + " " + std::to_string(role));
  if (FAILED(hr)) return hr;
  const std::string id = sim_->DefaultId(flow);
  // An empty id means that no default was set for this flow.
  if (id.empty()) return E_NOTFOUND;
  *endpoint = new SimDevice(sim_, id);
  return S_OK;
}

HRESULT SimEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* client) {
  const HRESULT hr =
      sim_->Enter(SimStep::RegisterEndpointCallback, "RegisterEndpointNotificationCallback");
  return FAILED(hr) ? hr : sim_->AddEndpointClient(client);
}

// A scripted failure returns before the list is touched, so the client then stays registered and
// the platform keeps its reference.
HRESULT SimEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient* client) {
  const HRESULT hr =
      sim_->Enter(SimStep::UnregisterEndpointCallback, "UnregisterEndpointNotificationCallback");
  return FAILED(hr) ? hr : sim_->RemoveEndpointClient(client);
}

// Does not pass through Enter, so this call is neither counted nor open to scripted failures.
HRESULT SimCollection::GetCount(uint32_t* count) {
  *count = static_cast<uint32_t>(ids_.size());
  return S_OK;
}

// A scripted failure comes before the range check, so it is returned even for a bad index.
HRESULT SimCollection::Item(uint32_t index, IMMDevice** device) {
  *device = nullptr;
  const HRESULT hr = sim_->Enter(SimStep::Item);
  if (FAILED(hr)) return hr;
  if (index >= ids_.size()) return E_INVALIDARG;
  *device = new SimDevice(sim_, ids_[index]);
  return S_OK;
}

HRESULT SimDevice::Activate(IAudioClient** client) {
  *client = nullptr;
  const HRESULT hr = sim_->Enter(SimStep::Activate, "Activate " + id_);
  if (FAILED(hr)) return hr;
  // Looked up after Enter, because an action hooked to this step runs inside Enter and may have
  // changed the endpoint.
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  if (!endpoint || endpoint->state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
  *client = new SimAudioClient(sim_, id_);
  return S_OK;
}

HRESULT SimDevice::OpenPropertyStore(IPropertyStore** store) {
  *store = nullptr;
  const HRESULT hr = sim_->Enter(SimStep::OpenPropertyStore);
  if (FAILED(hr)) return hr;
  *store = new SimPropertyStore(sim_, id_);
  return S_OK;
}

// The caller owns the returned string and frees it with CoTaskMemFree. The copy takes size() + 1
// bytes to include the terminator.
HRESULT SimDevice::GetId(char** id) {
  *id = static_cast<char*>(CoTaskMemAlloc(id_.size() + 1));
  if (!*id) return E_OUTOFMEMORY;
  memcpy(*id, id_.c_str(), id_.size() + 1);
  return S_OK;
}

HRESULT SimDevice::GetState(uint32_t* state) {
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  *state = endpoint ? endpoint->state : DEVICE_STATE_UNPLUGGED;
  return S_OK;
}

HRESULT SimPropertyStore::GetValue(PropertyKey key, PROPVARIANT* value) {
  *value = PROPVARIANT{};
  const HRESULT hr = sim_->Enter(SimStep::GetValue);
  if (FAILED(hr)) return hr;
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  if (!endpoint) return E_NOTFOUND;
  // Every key other than the friendly name is answered with the description.
  const std::optional<std::string>& text =
      key == PropertyKey::PKEY_Device_FriendlyName ? endpoint->friendlyName : endpoint->description;
  if (text) return InitPropVariantFromString(text->c_str(), value);
  // A missing friendly name yields an integer, so callers meet a value of the wrong type. A
  // missing description leaves the cleared value from above, also with S_OK.
  if (key == PropertyKey::PKEY_Device_FriendlyName) *value = PROPVARIANT{VT_UI4, 7, nullptr};
  return S_OK;
}

// Only the stream flags and the duration are used, the duration just for the log. Nothing is
// stored until every check has passed, so a client whose Initialize failed can try again.
HRESULT SimAudioClient::Initialize(uint32_t /*shareMode*/, uint32_t streamFlags,
                                   int64_t bufferDuration, int64_t /*periodicity*/,
                                   const WAVEFORMATEX* /*format*/, const void* /*sessionId*/) {
  const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
  // Loopback and plain streams count as separate steps, so a test can fail one and let the other,
  // such as a fallback, succeed.
  const HRESULT hr = sim_->Enter(loopback ? SimStep::InitializeLoopback : SimStep::InitializePlain,
                                 "Initialize " + id_ + " flags=" + Hex(streamFlags) +
                                     " duration=" + std::to_string(bufferDuration));
  if (FAILED(hr)) return hr;
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  if (!endpoint) return AUDCLNT_E_DEVICE_INVALIDATED;
  // Loopback records what a render endpoint plays, so a capture endpoint is refused.
  if (loopback && endpoint->flow != eRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  initialized_ = true;
  loopback_ = loopback;
  return S_OK;
}

// The platform holds the event as a raw pointer. Without this, a later Script call could signal an
// event that its owner has already destroyed.
SimAudioClient::~SimAudioClient() {
  if (dataEvent_) sim_->ForgetDataEvent(id_, dataEvent_);
}

// Swaps the event the platform signals; null just detaches the old one. If a packet is already
// waiting, SetDataEvent signals the new event at once, so a reader that attaches late still wakes.
HRESULT SimAudioClient::SetEventHandle(Event* event) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (dataEvent_) sim_->ForgetDataEvent(id_, dataEvent_);
  dataEvent_ = event;
  if (event) sim_->SetDataEvent(id_, event);
  return S_OK;
}

HRESULT SimAudioClient::SetNextWake(uint64_t devicePosition, uint32_t frames) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  return sim_->SetNextWake(id_, devicePosition, frames);
}

HRESULT SimAudioClient::SetDevicePeriod(int64_t period) {
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  return sim_->SetDevicePeriod(id_, period);
}

HRESULT SimAudioClient::GetBufferSize(uint32_t* frames) {
  *frames = 0;
  const HRESULT hr = sim_->Enter(SimStep::GetBufferSize);
  if (FAILED(hr)) return hr;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = sim_->Endpoint(id_)->renderBufferFrames;
  return S_OK;
}

HRESULT SimAudioClient::GetCurrentPadding(uint32_t* frames) {
  *frames = 0;
  const HRESULT hr = sim_->Enter(SimStep::GetCurrentPadding);
  if (FAILED(hr)) return hr;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = sim_->Endpoint(id_)->renderPadding;
  return S_OK;
}

HRESULT SimAudioClient::GetMixFormat(WAVEFORMATEX** format) {
  *format = nullptr;
  const HRESULT hr = sim_->Enter(SimStep::GetMixFormat);
  if (FAILED(hr)) return hr;
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  if (!endpoint) return AUDCLNT_E_DEVICE_INVALIDATED;
  *format = NewWaveFormat(endpoint->format);
  return *format ? S_OK : E_OUTOFMEMORY;
}

// Logged even when the client is not initialised. No running state is kept, so capture reads are
// served whether or not the stream was started.
HRESULT SimAudioClient::Start() {
  const HRESULT hr = sim_->Enter(SimStep::Start, "Start " + id_);
  if (FAILED(hr)) return hr;
  return initialized_ ? S_OK : AUDCLNT_E_NOT_INITIALIZED;
}

HRESULT SimAudioClient::Stop() {
  return sim_->Enter(SimStep::Stop, "Stop " + id_);
}

// Shared gate of the GetService branches. The order decides which error wins: scripted failure,
// then missing Initialize, then a service that does not suit the stream.
HRESULT SimAudioClient::CheckService(SimStep step, const char* name, bool usable) {
  const HRESULT hr = sim_->Enter(step, std::string("GetService ") + name + " " + id_);
  if (FAILED(hr)) return hr;
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  return usable ? S_OK : AUDCLNT_E_WRONG_ENDPOINT_TYPE;
}

// A plain stream on a render endpoint plays; every other stream records.
HRESULT SimAudioClient::GetService(InterfaceId iid, void** service) {
  *service = nullptr;
  const std::optional<SimEndpoint> endpoint = sim_->Endpoint(id_);
  // A plain render stream plays. A loopback stream on the same endpoint, or any stream on a
  // capture endpoint, gets the capture service instead. Before Initialize loopback_ is still
  // false, but CheckService refuses that case first.
  const bool plays = endpoint && endpoint->flow == eRender && !loopback_;
  HRESULT hr;
  switch (iid) {
    case InterfaceId::IAudioCaptureClient:
      hr = CheckService(SimStep::GetCaptureService, "capture", !plays);
      // The cast to the interface comes before the pointer turns into void*, because the caller
      // casts it back to that interface type and not to the concrete class.
      if (SUCCEEDED(hr))
        *service = static_cast<IAudioCaptureClient*>(new SimCaptureClient(sim_, id_));
      return hr;
    case InterfaceId::IAudioRenderClient:
      hr = CheckService(SimStep::GetRenderService, "render", plays);
      if (SUCCEEDED(hr)) {
        // CheckService succeeds here only if plays is true, which implies that endpoint holds a
        // value.
        const uint16_t channels = endpoint->format.channels;
        *service = static_cast<IAudioRenderClient*>(
            new SimRenderClient(sim_, channels * endpoint->format.bits / 8));
      }
      return hr;
    case InterfaceId::IAudioSessionControl:
      hr = CheckService(SimStep::GetSessionService, "session", true);
      if (SUCCEEDED(hr)) {
        *service = static_cast<IAudioSessionControl*>(new SimSessionControl(sim_, id_));
      }
      return hr;
    default:
      return E_NOINTERFACE;
  }
}

HRESULT SimCaptureClient::GetBuffer(uint8_t** data, uint32_t* frames, uint32_t* flags,
                                    uint64_t* devicePosition, uint64_t* counterPosition) {
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  // Both position pointers may be null, so the read fills a local first. The counter position is
  // always reported as 0.
  uint64_t position = 0;
  if (counterPosition) *counterPosition = 0;
  HRESULT hr = sim_->Enter(SimStep::CaptureGetBuffer);
  if (FAILED(hr)) return hr;
  bool raise = false;
  hr = sim_->NextRead(id_, data, frames, flags, &position, &raise);
  if (devicePosition) *devicePosition = position;
  // Thrown only after NextRead has returned and released the platform's lock; the read is already
  // used up by then.
  if (raise) throw std::runtime_error("scripted capture read failure");
  return hr;
}

HRESULT SimCaptureClient::ReleaseBuffer(uint32_t /*frames*/) {
  const HRESULT hr = sim_->Enter(SimStep::CaptureReleaseBuffer);
  // Runs whatever Enter returned; otherwise the next GetBuffer would hand out the same packet
  // again. The frame count is ignored and the whole packet goes.
  sim_->ReleaseRead(id_);
  return hr;
}

HRESULT SimRenderClient::GetBuffer(uint32_t frames, uint8_t** data) {
  *data = nullptr;
  const HRESULT hr =
      sim_->Enter(SimStep::RenderGetBuffer, "Render GetBuffer " + std::to_string(frames));
  if (FAILED(hr)) return hr;
  // The non-zero fill keeps fresh memory from passing for silence. Widening before the
  // multiplication avoids 32-bit overflow; 480 frames of 8 bytes take 3840 bytes. A new call
  // overwrites the buffer and may move it, so earlier pointers must not be used.
  buffer_.assign(static_cast<size_t>(frames) * blockAlign_, 0xAA);
  *data = buffer_.data();
  return S_OK;
}

// Only leaves a log entry: the samples are not looked at, and the endpoint's padding does not
// change.
HRESULT SimRenderClient::ReleaseBuffer(uint32_t frames, uint32_t flags) {
  return sim_->Enter(SimStep::RenderReleaseBuffer,
                     "Render ReleaseBuffer " + std::to_string(frames) + " flags=" + Hex(flags));
}

// The id only goes into the log. The platform keeps one list for all endpoints, so
// DisconnectSessions reaches every registered session.
HRESULT SimSessionControl::RegisterAudioSessionNotification(IAudioSessionEvents* events) {
  const HRESULT hr =
      sim_->Enter(SimStep::RegisterSession, "RegisterAudioSessionNotification " + id_);
  return FAILED(hr) ? hr : sim_->AddSession(events);
}

HRESULT SimSessionControl::UnregisterAudioSessionNotification(IAudioSessionEvents* events) {
  const HRESULT hr =
      sim_->Enter(SimStep::UnregisterSession, "UnregisterAudioSessionNotification " + id_);
  return FAILED(hr) ? hr : sim_->RemoveSession(events);
}
