/*
 * Runs one connection to the sound server on a threaded main loop and turns its asynchronous API
 * into blocking queries and change notices. A query takes the loop lock, starts an operation and
 * sleeps in WaitLocked until a callback on the loop thread signals it, the time limit passes or
 * the connection fails. Change events take the other path: OnEvent asks for the device's details
 * without waiting, then calls watchers directly on the loop thread and posts the news for events_.
 * The remembered default names let OnServerInfo tell a real change of default from other server
 * news.
 */
#include "pulse/pulse_core.h"

#include <algorithm>
#include <cstring>

#include "pulse/pulse_transport.h"
#include "ui/diagnostics.h"

namespace {

// Wakes the waiter in AwaitLocked, which then looks at the operation's state itself.
void SignalLoop(pa_operation* /*operation*/, void* core) {
  static_cast<PulseCore*>(core)->Signal();
}

// Lives on the stack of WaitLocked, which frees the timer before returning, so the timer callback
// cannot find it gone.
struct TimeOut {
  PulseCore* core;
  bool passed = false;
};

void OnTimeOut(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*when*/,
               void* data) {
  auto* timeOut = static_cast<TimeOut*>(data);
  timeOut->passed = true;
  timeOut->core->Signal();
}

// The answer to one device query, filled on the main loop thread.
struct DeviceQuery {
  DeviceKind kind;
  std::vector<DeviceInfo>* devices;
  bool failed = false;
};

template <typename Info>
void OnDeviceInfo(pa_context* /*context*/, const Info* info, int eol, void* data) {
  auto* query = static_cast<DeviceQuery*>(data);
  // A negative eol reports an error and a positive one the end of the list. Both come without a
  // record, so the check below ends the call there.
  if (eol < 0) query->failed = true;
  if (!info) return;
  query->devices->push_back(DeviceInfo::From(*info));
}

struct DefaultsQuery {
  std::string sink;
  std::string source;
  bool placeholder = false;
};

// PipeWire's PulseAudio service names its placeholder for the default when
// this connection's view of the devices holds none; it can stay so after the
// devices are back, while a new connection sees them.
bool IsPlaceholder(const char* name) {
  return strcmp(name, "@DEFAULT_SINK@") == 0 || strcmp(name, "@DEFAULT_SOURCE@") == 0;
}

// The default's name, "" for none (a placeholder included).
std::string DefaultName(const char* name, bool* placeholder) {
  // The flag is set but never cleared here, so one flag can gather the result for both the sink
  // and the source name.
  if (!name) return "";
  if (!IsPlaceholder(name)) return name;
  *placeholder = true;
  return "";
}

void OnDefaults(pa_context* /*context*/, const pa_server_info* info, void* data) {
  auto* query = static_cast<DefaultsQuery*>(data);
  if (!info) return;
  query->sink = DefaultName(info->default_sink_name, &query->placeholder);
  query->source = DefaultName(info->default_source_name, &query->placeholder);
}

}  // namespace

PulseCore::PulseCore(std::chrono::milliseconds timeout, std::shared_ptr<ServerEvents> events)
    : timeout_(timeout), events_(std::move(events)) {}

PulseResult PulseCore::Connect(std::chrono::milliseconds timeout,
                               std::shared_ptr<ServerEvents> events,
                               std::shared_ptr<PulseCore>* core) {
  // When Start fails, this pointer's destructor takes down whatever was built so far, and the
  // caller's pointer stays as it was.
  std::shared_ptr<PulseCore> created(new PulseCore(timeout, std::move(events)));
  const PulseResult result = created->Start();
  if (result != PulseResult::kOk) return result;
  *core = std::move(created);
  return PulseResult::kOk;
}

PulseResult PulseCore::Start() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return PulseResult::kOutOfMemory;
  pa_threaded_mainloop_set_name(loop_, "pulse-loop");
  UseSocketTransport();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Echoplume Server");
  if (!context_) return PulseResult::kOutOfMemory;
  // Set before connecting so that no state change goes unseen.
  pa_context_set_state_callback(context_, OnContextState, this);
  // Connect (and its failure) needs no running loop yet.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Print("PulseAudio: cannot connect: %s\n", pa_strerror(pa_context_errno(context_)));
    return PulseResult::kNoServer;
  }
  if (pa_threaded_mainloop_start(loop_) < 0) return PulseResult::kFailed;

  Lock lock(*this);
  // The loop already runs, so the state may have changed before the lock was taken. WaitLocked
  // tests the condition before it first sleeps, so such a change is not missed.
  WaitLocked([this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || Connected(); });
  if (!Connected()) {
    // A context that is still good but not ready means the wait ran out of time; there is no error
    // code to print then.
    const bool refused = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    Print("PulseAudio: no sound server answered: %s\n",
          refused ? pa_strerror(pa_context_errno(context_)) : "timed out");
    return PulseResult::kNoServer;
  }
  return SubscribeLocked();
}

PulseResult PulseCore::SubscribeLocked() {
  // Subscribing comes before reading the defaults, so a change made between the two still arrives
  // as an event.
  pa_context_set_subscribe_callback(context_, OnEvent, this);
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
  if (!AwaitLocked(pa_context_subscribe(context_, mask, nullptr, nullptr))) {
    return PulseResult::kNoServer;
  }
  DefaultsQuery defaults;
  if (!AwaitLocked(pa_context_get_server_info(context_, OnDefaults, &defaults))) {
    return PulseResult::kNoServer;
  }
  // The names OnServerInfo compares later answers with.
  defaultSink_ = defaults.sink;
  defaultSource_ = defaults.source;
  return PulseResult::kOk;
}

PulseCore::~PulseCore() {
  if (context_) {
    {
      Lock lock(*this);
      // The callbacks go first: disconnecting changes the state, and OnContextState would
      // otherwise report a deliberate close as a lost connection.
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  if (loop_) {
    // Stopping waits for the loop thread, which needs the loop lock to finish, so the lock above
    // has been released by now. The context went first because it uses the loop's API.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

// Sleeps with the loop lock given up until the condition holds, the time limit passes or the
// context fails. The caller must hold the lock. The result is the condition itself, so an answer
// that arrives together with the timeout still counts.
bool PulseCore::WaitLocked(const std::function<bool()>& finished) {
  // Waiting on the main loop thread itself would never wake.
  if (pa_threaded_mainloop_in_thread(loop_)) return finished();
  TimeOut timeOut{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval deadline;
  pa_gettimeofday(&deadline);
  // The timer takes microseconds: a timeout of 5000 ms becomes 5000000.
  pa_timeval_add(&deadline,
                 std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count());
  pa_time_event* timer = api->time_new(api, &deadline, OnTimeOut, &timeOut);
  // Any callback may signal the loop, so a wake-up proves nothing and everything is tested again.
  while (!finished() && !timeOut.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(timer);
  return finished();
}

// Waits for an operation and gives up the caller's reference to it. True means that the exchange
// ended, not that the server granted the request, so callers must still look at what their
// callback stored.
bool PulseCore::AwaitLocked(pa_operation* operation) {
  // The library returns no operation when it cannot send the request, for instance on a dead
  // connection.
  if (!operation) return false;
  pa_operation_set_state_callback(operation, SignalLoop, this);
  WaitLocked([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  const pa_operation_state_t state = pa_operation_get_state(operation);
  // After a timeout the answer could still come and write into the caller's query, which is on a
  // stack about to unwind. Cancelling keeps the callback from running.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return state == PA_OPERATION_DONE;
}

bool PulseCore::Connected() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PulseResult PulseCore::QueryDevice(DeviceKind kind, const std::string& name, DeviceInfo* info) {
  std::vector<DeviceInfo> found;
  DeviceQuery query{kind, &found};
  Lock lock(*this);
  pa_operation* operation = kind == DeviceKind::kSink
                                ? pa_context_get_sink_info_by_name(
                                      context_, name.c_str(), OnDeviceInfo<pa_sink_info>, &query)
                                : pa_context_get_source_info_by_name(
                                      context_, name.c_str(), OnDeviceInfo<pa_source_info>, &query);
  if (!AwaitLocked(operation)) return PulseResult::kNoServer;
  // For an unknown name the server answers with an error and no record, so the list stays empty
  // although the wait succeeded.
  if (found.empty()) return PulseResult::kNoDevice;
  *info = std::move(found.front());
  return PulseResult::kOk;
}

// Lists sinks first, then sources without monitors, each by index. Sinks 4 and 1 with sources 3, 2
// (a monitor) and 0 give sinks 1, 4 and then sources 0, 3. On failure the caller's list is left
// unchanged.
PulseResult PulseCore::QueryDevices(std::vector<DeviceInfo>* devices) {
  std::vector<DeviceInfo> sinks;
  std::vector<DeviceInfo> sources;
  DeviceQuery sinkQuery{DeviceKind::kSink, &sinks};
  DeviceQuery sourceQuery{DeviceKind::kSource, &sources};
  {
    Lock lock(*this);
    if (!AwaitLocked(
            pa_context_get_sink_info_list(context_, OnDeviceInfo<pa_sink_info>, &sinkQuery)) ||
        !AwaitLocked(pa_context_get_source_info_list(context_, OnDeviceInfo<pa_source_info>,
                                                     &sourceQuery))) {
      return PulseResult::kNoServer;
    }
  }
  // An error partway can leave some records behind, so a partial list is dropped rather than
  // passed on.
  if (sinkQuery.failed || sourceQuery.failed) return PulseResult::kFailed;
  std::erase_if(sources, [](const DeviceInfo& source) { return source.isMonitor; });
  const auto byIndex = [](const DeviceInfo& a, const DeviceInfo& b) { return a.index < b.index; };
  std::sort(sinks.begin(), sinks.end(), byIndex);
  std::sort(sources.begin(), sources.end(), byIndex);
  devices->clear();
  devices->insert(devices->end(), sinks.begin(), sinks.end());
  devices->insert(devices->end(), sources.begin(), sources.end());
  return PulseResult::kOk;
}

PulseResult PulseCore::QueryDefaults(std::string* sink, std::string* source) {
  DefaultsQuery query;
  {
    Lock lock(*this);
    if (!AwaitLocked(pa_context_get_server_info(context_, OnDefaults, &query))) {
      return PulseResult::kNoServer;
    }
  }
  // Makes PulseConnection::Get replace this connection on its next use; the current answer still
  // reports the default as none.
  if (query.placeholder) outdated_ = true;
  // Either output may be null when the caller wants just the other name.
  if (sink) *sink = std::move(query.sink);
  if (source) *source = std::move(query.source);
  return PulseResult::kOk;
}

void PulseCore::OnContextState(pa_context* context, void* self) {
  auto* core = static_cast<PulseCore*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) core->ready_ = true;
  // A context that fails before it was ever ready is reported by Start's result instead. Clearing
  // ready_ keeps a second bad state from announcing the loss twice.
  if (!PA_CONTEXT_IS_GOOD(state) && core->ready_) {
    core->ready_ = false;
    if (core->events_) core->Post([events = core->events_] { events->ConnectionLost(); });
  }
  // Signalled on every change, since Start waits for readiness and other waits must end when the
  // context fails.
  core->Signal();
}

// An event carries just a kind, a type and an index, so anything more has to be asked for. This
// runs on the loop thread, where waiting for the answer would block its delivery.
void PulseCore::OnEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                        void* self) {
  auto* core = static_cast<PulseCore*>(self);
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    pa_operation* operation = pa_context_get_server_info(context, OnServerInfo, core);
    // Drops this side's reference; the request goes on and its answer reaches OnServerInfo.
    if (operation) pa_operation_unref(operation);
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const DeviceKind kind =
      facility == PA_SUBSCRIPTION_EVENT_SINK ? DeviceKind::kSink : DeviceKind::kSource;
  // A removed device can no longer be queried, so its index is all that is passed on.
  if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (DeviceWatcher* watcher : core->WatchersOf(kind, index)) watcher->DeviceRemoved();
    if (core->events_) {
      core->Post([events = core->events_, kind, index] { events->DeviceRemoved(kind, index); });
    }
    return;
  }
  // The details of a new or changed device, for its watchers and the events.
  if (!core->events_ && core->WatchersOf(kind, index).empty()) return;
  // The callback's one data pointer already carries the core, so whether the device is new travels
  // as a template argument.
  const bool added = type == PA_SUBSCRIPTION_EVENT_NEW;
  pa_operation* operation =
      kind == DeviceKind::kSink
          ? pa_context_get_sink_info_by_index(
                context, index,
                added ? OnDeviceNews<pa_sink_info, true> : OnDeviceNews<pa_sink_info, false>, core)
          : pa_context_get_source_info_by_index(
                context, index,
                added ? OnDeviceNews<pa_source_info, true> : OnDeviceNews<pa_source_info, false>,
                core);
  if (operation) pa_operation_unref(operation);
}

// The answer goes to the watchers of its moment, so none can be gone.
template <typename Info, bool kAdded>
void PulseCore::OnDeviceNews(pa_context* /*context*/, const Info* info, int /*eol*/, void* self) {
  // The call that ends the list and the one for a device that vanished in the meantime carry no
  // record.
  if (!info) return;
  auto* core = static_cast<PulseCore*>(self);
  const DeviceInfo device = DeviceInfo::From(*info);
  // Watchers hear of changes but not of arrivals, which go to events_ alone.
  if (!kAdded) {
    for (DeviceWatcher* watcher : core->WatchersOf(device.kind, device.index)) {
      watcher->DeviceChanged(device);
    }
  }
  if (!core->events_) return;
  // The task holds its own copies of the device and the events pointer, because the server's
  // record is valid only during this callback.
  core->Post([events = core->events_, device] {
    if (kAdded) {
      events->DeviceAdded(device);
    } else {
      events->DeviceChanged(device);
    }
  });
}

std::vector<DeviceWatcher*> PulseCore::WatchersOf(DeviceKind kind, uint32_t index) const {
  std::vector<DeviceWatcher*> watching;
  for (DeviceWatcher* watcher : watchers_) {
    // Both must match, as sinks and sources are numbered separately: sink 3 and source 3 can exist
    // together.
    if (watcher->WatchedKind() == kind && watcher->WatchedIndex() == index) {
      watching.push_back(watcher);
    }
  }
  return watching;
}

void PulseCore::OnServerInfo(pa_context* /*context*/, const pa_server_info* info, void* self) {
  if (!info) return;
  auto* core = static_cast<PulseCore*>(self);
  bool placeholder = false;
  const std::string sink = DefaultName(info->default_sink_name, &placeholder);
  const std::string source = DefaultName(info->default_source_name, &placeholder);
  if (placeholder) core->outdated_ = true;
  // Server events also come for other reasons, so an unchanged name stays silent. If the name
  // turns into the placeholder, sink is empty: a known default then changes to "" and the
  // connection is marked outdated.
  if (sink != core->defaultSink_) {
    core->defaultSink_ = sink;
    core->DefaultChanged(DeviceKind::kSink, sink);
  }
  if (source != core->defaultSource_) {
    core->defaultSource_ = source;
    core->DefaultChanged(DeviceKind::kSource, source);
  }
}

void PulseCore::DefaultChanged(DeviceKind kind, const std::string& name) {
  if (!events_) return;
  // The name is captured by value because the task may run after the caller's string is gone.
  Post([events = events_, kind, name] { events->DefaultChanged(kind, name); });
}
