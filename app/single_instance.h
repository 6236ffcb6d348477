// One default instance per user: the counterpart of the named mutex that the
// Windows program creates with itself as its owner.
//
// Here an exclusive flock on a file named after the mutex in the user's
// runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, else the temporary
// folder with the user id in the name). The system releases the lock when
// the process ends, however it ends.
//
// Beside the lock, the instance that holds it listens on a Unix socket: a
// second default instance connects to it before it shows its box, and the
// running instance brings its window to the front.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

inline constexpr const char* kInstanceMutexName =
    "AFX_ECHOPLUMESERVER__332730CB_027F_41A8_9346_50850878CF53";

// The lock file for a mutex name.
std::string InstanceLockPath(const std::string& name);

class InstanceLock {
 public:
  enum class Result {
    kAcquired,
    kHeldElsewhere,  // another process holds it, or the file is not ours to open
    kUnavailable,    // no lock file could be had; the program runs without one
  };

  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result Acquire(const std::string& path);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The socket of the instance that holds the lock at `lockPath`.
std::string InstanceSocketPath(const std::string& lockPath);

// The holder's side: every connection from a process of the same user calls
// `onRequest` on the thread that listens (it needs a Qt event loop).
class RaiseRequests {
 public:
  RaiseRequests();
  ~RaiseRequests();
  RaiseRequests(const RaiseRequests&) = delete;
  RaiseRequests& operator=(const RaiseRequests&) = delete;

  // Only while holding the lock: a socket left by an instance that ended is
  // replaced. False when the socket cannot be had; nothing listens then.
  bool Listen(const std::string& path, std::function<void()> onRequest);

 private:
  void Accept();

  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> onRequest_;
};

// The second instance's side: false when nothing listens at `path`.
bool AskToComeToTheFront(const std::string& path);
