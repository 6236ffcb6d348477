// The program's mutual-exclusion lock: a recursive mutex that refuses to be
// used before it has been set up (or after it has been torn down).
#pragma once

#include <pthread.h>

#include <cstdint>

// Codes of the software exceptions a misused lock raises.
inline constexpr uint32_t kLockUninitialized = 0xE0000002;
inline constexpr uint32_t kLockCreateFailed = 0xE0000003;

class LockSem {
 public:
  LockSem();
  ~LockSem();
  LockSem(const LockSem&) = delete;
  LockSem& operator=(const LockSem&) = delete;

  // Blocks while another thread holds the lock; the holder may lock again
  // and must then unlock as often.
  void lock();
  void unlock();

 private:
  pthread_mutex_t section_;
  uint8_t initialized_ = 0;
};

// Reports a software exception; a non-continuable one ends the process.
void RaiseSoftwareException(uint32_t code, bool continuable);
