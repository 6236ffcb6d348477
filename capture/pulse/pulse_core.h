// The connection the PulseAudio back end shares between its objects: one
// threaded main loop with one context, the bounded waits on the server, the
// device queries, and the notifications derived from the server's events.
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_platform.h"
#include "capture/pulse/pulse_device_info.h"

// Listeners registered for one kind of notification. The set holds a
// reference to each; calls go to a snapshot taken without the set's lock
// held, so a listener may register or unregister from inside its callback.
template <typename Listener>
class ListenerSet {
 public:
  ListenerSet() = default;
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;
  ~ListenerSet() {
    for (Listener* listener : listeners_) listener->Release();
  }

  HRESULT Add(Listener* listener) {
    if (!listener) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
      return E_INVALIDARG;
    }
    listener->AddRef();
    listeners_.push_back(listener);
    return S_OK;
  }

  HRESULT Remove(Listener* listener) {
    if (!listener) return E_POINTER;
    {
      std::lock_guard lock(mutex_);
      auto found = std::find(listeners_.begin(), listeners_.end(), listener);
      if (found == listeners_.end()) return E_NOTFOUND;
      listeners_.erase(found);
    }
    listener->Release();
    return S_OK;
  }

  template <typename Call>
  void ForEach(Call call) {
    std::vector<Listener*> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = listeners_;
      for (Listener* listener : snapshot) listener->AddRef();
    }
    for (Listener* listener : snapshot) {
      call(listener);
      listener->Release();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Listener*> listeners_;
};

using EndpointListeners = ListenerSet<IMMNotificationClient>;
using SessionListeners = ListenerSet<IAudioSessionEvents>;

// Runs notification tasks, in order, on a thread of its own, so listeners are
// called with no pulse lock held and may call back into the platform.
class NotificationThread {
 public:
  NotificationThread();
  // Joins the thread, or lets it finish by itself when called from it.
  ~NotificationThread();
  void Post(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void Run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// Something that wants to hear about one sink or source: a record stream
// about its source, a mixer about its device. Called on the main loop thread
// with the loop lock held.
class DeviceWatcher {
 public:
  virtual DeviceKind WatchedKind() const = 0;
  virtual uint32_t WatchedIndex() const = 0;
  virtual void DeviceChanged(const DeviceInfo& device) = 0;
  virtual void DeviceRemoved() = 0;

 protected:
  ~DeviceWatcher() = default;
};

class PulseCore {
 public:
  // Connects to the server named by PULSE_SERVER or the client configuration
  // (never spawning one). Fails with AUDCLNT_E_SERVICE_NOT_RUNNING when no
  // server answers within `timeout`, which also bounds every later wait.
  static HRESULT Connect(std::chrono::milliseconds timeout, std::shared_ptr<PulseCore>* core);
  ~PulseCore();
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;

  // The main loop lock; pulse objects are used only while it is held.
  class Lock {
   public:
    explicit Lock(const PulseCore& core) : loop_(core.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `finished` holds, the connection fails or
  // the time-out passes. Returns `finished()`.
  bool WaitLocked(const std::function<bool()>& finished);
  // With the lock held: waits for `operation` and drops it, cancelling it on a
  // time-out. True when it completed.
  bool AwaitLocked(pa_operation* operation);
  // Wakes every WaitLocked; for callbacks on the main loop thread.
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }

  bool Connected() const;
  pa_context* Context() const { return context_; }

  // Without the lock: fresh answers from the server. A device that does not
  // exist gives AUDCLNT_E_DEVICE_INVALIDATED; a server that does not answer,
  // AUDCLNT_E_SERVICE_NOT_RUNNING.
  HRESULT QueryDevice(DeviceKind kind, const std::string& name, DeviceInfo* info);
  // Sinks, then sources that are not monitors, each by index.
  HRESULT QueryDevices(std::vector<DeviceInfo>* devices);
  HRESULT QueryDefaults(std::string* sink, std::string* source);

  EndpointListeners& Endpoints() { return *endpoints_; }
  void Post(std::function<void()> task) { notifications_.Post(std::move(task)); }

  // With the lock held.
  void Watch(DeviceWatcher* watcher) { watchers_.push_back(watcher); }
  void Unwatch(DeviceWatcher* watcher) { std::erase(watchers_, watcher); }

 private:
  explicit PulseCore(std::chrono::milliseconds timeout);
  HRESULT Start();
  HRESULT SubscribeLocked();

  static void OnContextState(pa_context* context, void* self);
  static void OnEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                      void* self);
  static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self);
  template <typename Info>
  static void OnWatchedDeviceInfo(pa_context* context, const Info* info, int eol, void* self);
  // The watchers of one device, copied: a watcher may unwatch itself when told.
  std::vector<DeviceWatcher*> WatchersOf(DeviceKind kind, uint32_t index) const;
  void DefaultChanged(EDataFlow flow, const std::string& name);

  const std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Guarded by the loop lock.
  std::string defaultSink_;
  std::string defaultSource_;
  std::vector<DeviceWatcher*> watchers_;
  std::shared_ptr<EndpointListeners> endpoints_ = std::make_shared<EndpointListeners>();
  // Declared last: stopped first, after the main loop has posted its last task.
  NotificationThread notifications_;
};
