/*
 * Checks that the lock is recursive for its holder and excludes other threads, and what it does
 * once destroyed: unlock reports and returns, lock ends the process.
 */
#include "record/lock_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include "tests/support/stdout_capture.h"

namespace {

TEST(LockSem, HolderMayLockAgainAndOthersWaitUntilTheLastUnlock) {
  LockSem lock;
  std::atomic<bool> entered{false};
  lock.lock();
  lock.lock();
  std::thread other([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  lock.unlock();
  // One of two locks is still held; the pause gives the other thread time to enter if the first
  // unlock had wrongly released it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  lock.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

// A lock whose storage outlives it, as a static lock's does at process exit.
struct TornDown {
  TornDown() { std::destroy_at(new (storage) LockSem); }
  LockSem& lock() { return *std::launder(reinterpret_cast<LockSem*>(storage)); }
  alignas(LockSem) unsigned char storage[sizeof(LockSem)];
};

TEST(LockSem, UnlockAfterTearDownReportsAndReturns) {
  TornDown tornDown;
  StdoutCapture out;
  tornDown.lock().unlock();
  EXPECT_EQ(out.Text(),
            "LockSem::unlock: Attempt to unlock uninitialized semaphore.\n"
            "Software exception 0xe0000002\n");
}

TEST(LockSemDeathTest, LockAfterTearDownEndsTheProcess) {
  // A death test matches what the child writes to stderr, so stdout, where the lock reports, is
  // pointed there first.
  EXPECT_DEATH(
      {
        TornDown tornDown;
        dup2(STDERR_FILENO, STDOUT_FILENO);
        tornDown.lock().lock();
      },
      "LockSem::lock: Attempt to lock uninitialized semaphore.\n"
      "Software exception 0xe0000002 \\(non-continuable\\)");
}

}  // namespace
