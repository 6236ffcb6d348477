// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio
// server), shared by the objects of a platform layer: one threaded main loop
// with one context, the bounded waits on the server, the device queries, and
// the notifications derived from the server's events.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pulse/device_info.h"
#include "pulse/device_watcher.h"
#include "pulse/notification_thread.h"

// What a request to the sound server came to.
enum class PulseResult { kOk, kNoServer, kNoDevice, kFailed, kOutOfMemory };

// Where the server's news goes: called on the notification thread, in order,
// with no pulse lock held.
class ServerEvents {
 public:
  virtual ~ServerEvents() = default;
  // name: the new default sink or source; empty when there is none.
  virtual void DefaultChanged(DeviceKind kind, const std::string& name) = 0;
  // A sink or source appeared, or something about it changed (its port,
  // format, volume, state...).
  virtual void DeviceAdded(const DeviceInfo& device) = 0;
  virtual void DeviceChanged(const DeviceInfo& device) = 0;
  // The server's index of a sink or source that is gone.
  virtual void DeviceRemoved(DeviceKind /*kind*/, uint32_t /*index*/) {}
  // The connection that was ready failed or ended: the server went away.
  virtual void ConnectionLost() {}
};

class PulseCore {
 public:
  // Connects to the server named by PULSE_SERVER or the client configuration
  // (never spawning one). Fails with kNoServer when no server answers within
  // `timeout`, which also bounds every later wait. `events` may be null.
  static PulseResult Connect(std::chrono::milliseconds timeout,
                             std::shared_ptr<ServerEvents> events,
                             std::shared_ptr<PulseCore>* core);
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
  // True once the server answered a default with a placeholder: this
  // connection may no longer see every device, and the next use should make
  // a new one.
  bool Outdated() const { return outdated_; }
  pa_context* Context() const { return context_; }

  // Without the lock: fresh answers from the server. A device that does not
  // exist gives kNoDevice; a server that does not answer, kNoServer.
  PulseResult QueryDevice(DeviceKind kind, const std::string& name, DeviceInfo* info);
  // Sinks, then sources that are not monitors, each by index.
  PulseResult QueryDevices(std::vector<DeviceInfo>* devices);
  PulseResult QueryDefaults(std::string* sink, std::string* source);

  // Runs `task` on the notification thread.
  void Post(std::function<void()> task) { notifications_.Post(std::move(task)); }

  // With the lock held.
  void Watch(DeviceWatcher* watcher) { watchers_.push_back(watcher); }
  void Unwatch(DeviceWatcher* watcher) { std::erase(watchers_, watcher); }

 private:
  PulseCore(std::chrono::milliseconds timeout, std::shared_ptr<ServerEvents> events);
  PulseResult Start();
  PulseResult SubscribeLocked();

  static void OnContextState(pa_context* context, void* self);
  static void OnEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                      void* self);
  static void OnServerInfo(pa_context* context, const pa_server_info* info, void* self);
  // A new (kAdded) or changed device's details.
  template <typename Info, bool kAdded>
  static void OnDeviceNews(pa_context* context, const Info* info, int eol, void* self);
  // The watchers of one device, copied: a watcher may unwatch itself when told.
  std::vector<DeviceWatcher*> WatchersOf(DeviceKind kind, uint32_t index) const;
  void DefaultChanged(DeviceKind kind, const std::string& name);

  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<ServerEvents> events_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> outdated_{false};
  bool ready_ = false;  // the connection was ready; main loop thread
  // Guarded by the loop lock.
  std::string defaultSink_;
  std::string defaultSource_;
  std::vector<DeviceWatcher*> watchers_;
  // Declared last: stopped first, after the main loop has posted its last task.
  NotificationThread notifications_;
};
