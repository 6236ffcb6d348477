// Message boxes of the recorder. A box belongs to the window's thread, which
// may itself be waiting for recordLock to stop a recording: so a box raised
// while recordLock is held is noted and shown once the lock is released.
#pragma once

#include "record/lock_sem.h"

// Guards the record target; held by the file record thread while it writes
// and by SetRecordTarget while it finalises and replaces the target.
extern LockSem recordLock;

// text: a string literal. Shown at once, or when the holder of recordLock on
// this thread releases it.
void ShowRecordBox(const char* text);

// Holds recordLock from construction (and from each Lock) to each Unlock (or
// destruction), and shows the boxes noted meanwhile after unlocking.
class RecordLockScope {
 public:
  RecordLockScope() { Lock(); }
  ~RecordLockScope() {
    if (held_) Unlock();
  }
  RecordLockScope(const RecordLockScope&) = delete;
  RecordLockScope& operator=(const RecordLockScope&) = delete;

  void Lock();
  void Unlock();

 private:
  static constexpr int kMaxBoxes = 4;
  const char* boxes_[kMaxBoxes] = {};
  int boxCount_ = 0;
  bool held_ = false;
  RecordLockScope* outer_ = nullptr;

  friend void ShowRecordBox(const char* text);
};
