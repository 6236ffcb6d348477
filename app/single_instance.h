// One default instance per user: the counterpart of the named mutex that the
// Windows program creates with itself as its owner.
//
// Here an exclusive flock on a file named after the mutex in the user's
// runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>, else the temporary
// folder with the user id in the name). The system releases the lock when
// the process ends, however it ends.
#pragma once

#include <string>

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
