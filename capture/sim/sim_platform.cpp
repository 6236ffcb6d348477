/*
 * Holds the state behind the simulated audio objects and decides how their calls are answered.
 * Tests add endpoints, reads, failure rules and hooks; calls then arrive through Enter, which
 * picks the scripted result, and capture reads go on to NextRead and ReleaseRead, which walk the
 * endpoint's script. One non-recursive mutex guards this state, and functions ending in Locked
 * need it held by the caller. Hooks, notifications and the release of removed callbacks therefore
 * run after it is unlocked, as they may call back into the platform.
 */
#include "capture/sim/sim_platform.h"

#include <algorithm>
#include <cerrno>

#include "capture/sim/sim_objects.h"

SimRead SimRead::Packet(std::vector<float> samples, bool silent) {
  return {Kind::kPacket, std::move(samples), silent, S_OK};
}
SimRead SimRead::Empty() {
  return {};
}
SimRead SimRead::Fail(HRESULT code) {
  return {Kind::kFail, {}, false, code};
}
SimRead SimRead::Throw() {
  return {Kind::kThrow, {}, false, S_OK};
}

void SimPlatform::AddEndpoint(SimEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  order_.push_back(endpoint.id);
  const std::string id = endpoint.id;
  endpoints_[id] = std::move(endpoint);
}

void SimPlatform::SetDefault(EDataFlow flow, const std::string& id) {
  std::lock_guard lock(mutex_);
  // Slot 1 is capture; any other flow uses slot 0, here and in the other uses of this array.
  defaultId_[flow == eCapture ? 1 : 0] = id;
}

void SimPlatform::SetFormat(const std::string& id, SimFormat format) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range when the endpoint was never added.
  endpoints_.at(id).format = std::move(format);
}

void SimPlatform::Script(const std::string& id, std::vector<SimRead> reads) {
  std::lock_guard lock(mutex_);
  // Creates the stream on first use, so a script may be set before its endpoint is added. The
  // endpoint must exist by the time a packet is read, because its channel count is needed.
  Stream& stream = streams_[id];
  for (SimRead& read : reads) stream.reads.push_back(std::move(read));
  // A reader that had drained the script may be waiting on the event and would otherwise miss the
  // new packet.
  SignalWaitingPacketLocked(stream);
}

// Must run after each change to the script, the read position or the event. Empty, failing and
// throwing reads do not signal, so a reader reaches those only by reading without a signal.
void SimPlatform::SignalWaitingPacketLocked(const Stream& stream) {
  if (stream.dataEvent && stream.next < stream.reads.size() &&
      stream.reads[stream.next].kind == SimRead::Kind::kPacket) {
    stream.dataEvent->Set();
  }
}

void SimPlatform::SetDataEvent(const std::string& id, Event* event) {
  std::lock_guard lock(mutex_);
  Stream& stream = streams_[id];
  stream.dataEvent = event;
  SignalWaitingPacketLocked(stream);
}

// Clears the event only if it is still the current one: when a second client has set its own
// event, the first client's departure leaves that in place. Signals are sent under the same lock,
// so none can reach the event after this returns.
void SimPlatform::ForgetDataEvent(const std::string& id, Event* event) {
  std::lock_guard lock(mutex_);
  Stream& stream = streams_[id];
  if (stream.dataEvent == event) stream.dataEvent = nullptr;
}

HRESULT SimPlatform::SetDevicePeriod(const std::string& id, int64_t period) {
  std::lock_guard lock(mutex_);
  // Periods come in units of 100 ns, so 100000 is logged as "10 ms"; a fraction of a millisecond
  // is dropped.
  LogLocked("Period " + id + " " + std::to_string(period / 10000) + " ms");
  return S_OK;
}

HRESULT SimPlatform::SetNextWake(const std::string& id, uint64_t position, uint32_t frames) {
  std::lock_guard lock(mutex_);
  LogLocked("Wake " + id + " " + std::to_string(position) + " " + std::to_string(frames));
  return S_OK;
}

void SimPlatform::Fail(SimStep step, HRESULT code, int nthCall) {
  std::lock_guard lock(mutex_);
  rules_.push_back({step, nthCall, code});
}

void SimPlatform::When(SimStep step, int nthCall, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  hooks_.push_back({step, nthCall, std::move(action)});
}

// Counts and logs the call, picks its result and runs its hook. With Fail(step, a) and Fail(step,
// b, 2), call 1 returns a, call 2 returns b and call 3 returns a, in whichever order the rules
// were added.
HRESULT SimPlatform::Enter(SimStep step, std::string_view logEntry) {
  std::function<void()> action;
  HRESULT result = S_OK;
  {
    std::lock_guard lock(mutex_);
    // Counted before the rules are checked, so failed calls count too and the first call is number
    // 1.
    const int call = ++calls_[static_cast<int>(step)];
    if (!logEntry.empty()) LogLocked(logEntry);
    for (const Rule& rule : rules_) {
      if (rule.step != step) continue;
      if (rule.nthCall == call) {
        result = rule.code;
        // Stops at the first rule for exactly this call, so no later rule for every call can
        // overwrite it.
        break;
      }
      // Keeps looking, since a rule for this very call may follow. Among rules for every call the
      // last one added wins.
      if (rule.nthCall == 0) result = rule.code;
    }
    for (const Hook& hook : hooks_) {
      if (hook.step == step && hook.nthCall == call) action = hook.action;
    }
  }
  // Runs without the lock, so the action may call Script, SetDefault and the like. The result is
  // already chosen: a Fail added here affects only later calls.
  if (action) action();
  return result;
}

void SimPlatform::LogLocked(std::string_view entry) {
  log_.emplace_back(entry);
}

void SimPlatform::NotifyDefaultDeviceChanged(EDataFlow flow, ERole role) {
  std::vector<IMMNotificationClient*> clients;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    clients = endpointClients_;
    id = defaultId_[flow == eCapture ? 1 : 0];
    // The extra reference keeps each client alive through its callback even if it is unregistered
    // meanwhile. Such a client can still receive this one notification.
    for (IMMNotificationClient* client : clients) client->AddRef();
  }
  for (IMMNotificationClient* client : clients) {
    client->OnDefaultDeviceChanged(flow, role, id.c_str());
    client->Release();
  }
}

// Works on a referenced copy of the list, like the default-device notification. The sessions stay
// registered afterwards.
void SimPlatform::DisconnectSessions(AudioSessionDisconnectReason reason) {
  std::vector<IAudioSessionEvents*> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
    for (IAudioSessionEvents* events : sessions) events->AddRef();
  }
  for (IAudioSessionEvents* events : sessions) {
    events->OnSessionDisconnected(reason);
    events->Release();
  }
}

int SimPlatform::Calls(SimStep step) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<int>(step)];
}

std::vector<std::string> SimPlatform::Log(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> entries;
  for (const std::string& entry : log_) {
    if (entry.starts_with(prefix)) entries.push_back(entry);
  }
  return entries;
}

std::vector<int> SimPlatform::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

size_t SimPlatform::ReadsLeft(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto stream = streams_.find(id);
  // A packet that is handed out but not released still counts as left.
  return stream == streams_.end() ? 0 : stream->second.reads.size() - stream->second.next;
}

int SimPlatform::Registrations() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(endpointClients_.size() + sessions_.size());
}

HRESULT SimPlatform::CoInitializeEx() {
  return Enter(SimStep::CoInitialize, "CoInitializeEx");
}

void SimPlatform::CoUninitialize() {
  std::lock_guard lock(mutex_);
  LogLocked("CoUninitialize");
}

HRESULT SimPlatform::CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  *enumerator = nullptr;
  const HRESULT hr = Enter(SimStep::CreateEnumerator);
  if (FAILED(hr)) return hr;
  *enumerator = new SimEnumerator(this);
  return S_OK;
}

int SimPlatform::CreateEvent(bool manualReset, bool initiallySignalled, Event** event) {
  const int error = Enter(SimStep::CreateEvent);
  // The code is an errno value here, normally positive, so FAILED would miss it. Without a rule
  // the base class does the real work.
  if (error != 0) {
    *event = nullptr;
    errno = error;
    return error;
  }
  return AudioPlatform::CreateEvent(manualReset, initiallySignalled, event);
}

// On a scripted failure the body is never run and *thread is left untouched.
int SimPlatform::CreateThread(std::function<void()> body, std::thread* thread) {
  const int error = Enter(SimStep::CreateThread, "CreateThread");
  if (error != 0) {
    errno = error;
    return error;
  }
  return AudioPlatform::CreateThread(std::move(body), thread);
}

bool SimPlatform::RaiseThreadPriority() {
  return Enter(SimStep::RaisePriority) == 0;
}

MmcssHandle SimPlatform::AvSetMmThreadCharacteristics(const char* taskName) {
  const int error = Enter(SimStep::Mmcss, std::string("AvSetMmThreadCharacteristics ") + taskName);
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  // The address only serves as a non-null handle; the revert call ignores what it is given.
  return &mmcssToken_;
}

void SimPlatform::AvRevertMmThreadCharacteristics(MmcssHandle /*handle*/) {
  std::lock_guard lock(mutex_);
  LogLocked("AvRevertMmThreadCharacteristics");
}

// Records the request and yields instead of waiting, so long delays cost a test no time.
void SimPlatform::Sleep(int milliseconds) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
  }
  std::this_thread::yield();
}

// Returns a copy, which the caller can read without the lock.
std::optional<SimEndpoint> SimPlatform::Endpoint(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto endpoint = endpoints_.find(id);
  if (endpoint == endpoints_.end()) return std::nullopt;
  return endpoint->second;
}

std::vector<std::string> SimPlatform::EndpointIds(EDataFlow flow, uint32_t stateMask) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const std::string& id : order_) {
    // Cannot throw: AddEndpoint fills both containers under one lock and nothing is removed from
    // them.
    const SimEndpoint& endpoint = endpoints_.at(id);
    if ((flow == eAll || endpoint.flow == flow) && (endpoint.state & stateMask)) ids.push_back(id);
  }
  return ids;
}

std::string SimPlatform::DefaultId(EDataFlow flow) const {
  std::lock_guard lock(mutex_);
  return defaultId_[flow == eCapture ? 1 : 0];
}

// Writes the out parameters only when it has something to report, so the caller must clear them
// first. S_OK with 0 frames means that there is nothing to read now.
HRESULT SimPlatform::NextRead(const std::string& id, uint8_t** data, uint32_t* frames,
                              uint32_t* flags, uint64_t* position, bool* raise) {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(id);
  if (found == streams_.end() || found->second.next == found->second.reads.size()) return S_OK;
  Stream& stream = found->second;
  // *data will point into this element. Script only appends to the deque, which leaves existing
  // elements in place, so the pointer stays valid while a packet is out.
  SimRead& read = stream.reads[stream.next];
  switch (read.kind) {
    case SimRead::Kind::kPacket: {
      const uint16_t channels = endpoints_.at(id).format.channels;
      *frames = static_cast<uint32_t>(read.samples.size() / channels);
      // A packet with fewer samples than channels gives no whole frame. It is used up here,
      // because a reader that got 0 frames has nothing to release and the script would stall.
      if (*frames == 0) {
        ++stream.next;
        SignalWaitingPacketLocked(stream);
        return S_OK;
      }
      *data = reinterpret_cast<uint8_t*>(read.samples.data());
      *flags = read.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
      *position = stream.released;
      // The position does not advance yet, so another read before the release returns the same
      // packet.
      stream.handedOut = true;
      return S_OK;
    }
    case SimRead::Kind::kEmpty:
      ++stream.next;
      SignalWaitingPacketLocked(stream);
      return S_OK;
    case SimRead::Kind::kFail:
      ++stream.next;
      SignalWaitingPacketLocked(stream);
      return read.code;
    case SimRead::Kind::kThrow:
      ++stream.next;
      SignalWaitingPacketLocked(stream);
      *raise = true;
      return S_OK;
  }
  return S_OK;
}

void SimPlatform::ReleaseRead(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(id);
  // A release with no packet out must not skip a read.
  if (found == streams_.end() || !found->second.handedOut) return;
  Stream& stream = found->second;
  stream.handedOut = false;
  // Moves the next packet's device position on: 960 samples in 2 channels add 480 frames.
  stream.released += stream.reads[stream.next].samples.size() / endpoints_.at(id).format.channels;
  ++stream.next;
  SignalWaitingPacketLocked(stream);
}

HRESULT SimPlatform::AddEndpointClient(IMMNotificationClient* client) {
  std::lock_guard lock(mutex_);
  // The list owns one reference per entry. A client registered twice is listed twice and must be
  // removed twice.
  client->AddRef();
  endpointClients_.push_back(client);
  return S_OK;
}

HRESULT SimPlatform::RemoveEndpointClient(IMMNotificationClient* client) {
  IMMNotificationClient* removed = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find(endpointClients_.begin(), endpointClients_.end(), client);
    if (found == endpointClients_.end()) return E_NOTFOUND;
    removed = *found;
    endpointClients_.erase(found);
  }
  // Done after unlocking, because the last release may destroy the client, and a destructor that
  // calls the platform would deadlock under the lock.
  removed->Release();
  return S_OK;
}

HRESULT SimPlatform::AddSession(IAudioSessionEvents* events) {
  std::lock_guard lock(mutex_);
  events->AddRef();
  sessions_.push_back(events);
  return S_OK;
}

HRESULT SimPlatform::RemoveSession(IAudioSessionEvents* events) {
  IAudioSessionEvents* removed = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find(sessions_.begin(), sessions_.end(), events);
    if (found == sessions_.end()) return E_NOTFOUND;
    removed = *found;
    sessions_.erase(found);
  }
  // Outside the lock for the same reason as in RemoveEndpointClient.
  removed->Release();
  return S_OK;
}
