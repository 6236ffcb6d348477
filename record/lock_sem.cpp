/*
 * Wraps a recursive pthread mutex with an initialized_ flag that lock and unlock check before
 * touching it. The flag is 1 only between a successful constructor and the destructor; misuse goes
 * to RaiseSoftwareException, which aborts or, when continuable, returns.
 */
#include "record/lock_sem.h"

#include <cstdio>
#include <cstdlib>

void RaiseSoftwareException(uint32_t code, bool continuable) {
  printf("Software exception 0x%x%s\n", code, continuable ? "" : " (non-continuable)");
  // abort need not flush stdio buffers, so the message could be lost without this.
  fflush(stdout);
  if (!continuable) abort();
}

LockSem::LockSem() {
  pthread_mutexattr_t attributes;
  int error = pthread_mutexattr_init(&attributes);
  if (error == 0) {
    error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = pthread_mutex_init(&section_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (error != 0) {
    printf("LockSem::LockSem: Error from ::InitializeCriticalSectionAndSpinCount(): %u\n",
           static_cast<unsigned>(error));
    RaiseSoftwareException(kLockCreateFailed, false);
  }
  initialized_ = 1;
}

LockSem::~LockSem() {
  // A holder on another thread must not block the tear-down at process exit.
  pthread_mutex_trylock(&section_);
  initialized_ = 0;
  pthread_mutex_unlock(&section_);
  pthread_mutex_destroy(&section_);
}

void LockSem::lock() {
  if (initialized_ != 1) {
    printf("LockSem::lock: Attempt to lock uninitialized semaphore.\n");
    RaiseSoftwareException(kLockUninitialized, false);
  }
  pthread_mutex_lock(&section_);
}

void LockSem::unlock() {
  if (initialized_ != 1) {
    printf("LockSem::unlock: Attempt to unlock uninitialized semaphore.\n");
    RaiseSoftwareException(kLockUninitialized, true);
    // Reached because this exception is continuable: the mutex is then left alone.
    return;
  }
  pthread_mutex_unlock(&section_);
}
