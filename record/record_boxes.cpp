/*
 * Keeps, per thread, a stack of the scopes holding recordLock, so that ShowRecordBox can park a
 * message in the innermost one until it unlocks.
 */
#include "record/record_boxes.h"

#include "ui/main_window.h"

LockSem recordLock;

namespace {
// The innermost scope that holds recordLock on this thread, if any.
thread_local RecordLockScope* holder = nullptr;
}  // namespace

void RecordLockScope::Lock() {
  recordLock.lock();
  held_ = true;
  outer_ = holder;
  holder = this;
}

void RecordLockScope::Unlock() {
  holder = outer_;
  held_ = false;
  recordLock.unlock();
  const int count = boxCount_;
  boxCount_ = 0;
  // If an outer scope still holds the lock, this hands the boxes on to that one.
  for (int i = 0; i < count; ++i) ShowRecordBox(boxes_[i]);
}

void ShowRecordBox(const char* text) {
  if (holder && holder->boxCount_ < RecordLockScope::kMaxBoxes) {
    holder->boxes_[holder->boxCount_++] = text;
    return;
  }
  ShowMessageBox("%s", text);
}
