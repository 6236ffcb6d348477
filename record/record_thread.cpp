#include "record/record_thread.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "record/mp3_encoder.h"
#include "record/record_boxes.h"
#include "record/wav_writer.h"
#include "ui/main_window.h"

CircularFifo<FifoEntry, kRecordFifoEntries> recordFifo;

namespace {
constexpr auto kPassInterval = std::chrono::milliseconds(200);
constexpr int kLowestPriority = 19;  // the highest nice value
constexpr int kChannels = 2;

// Blocks travel from the capture thread to the record thread in recordFifo
// and come back through this ring, so that the capture thread allocates only
// while the recorder builds up its stock.
constexpr int32_t kStockBlockBytes = 1352;  // the capture path's 338 frames
constexpr uint32_t kStockBlocks = 256;
constexpr int kStockTopUp = 64;  // blocks added when a recording starts: ~450 ms
CircularFifo<uint8_t*, kStockBlocks> blockStock;

struct RecordTarget {
  std::string path;
  std::atomic<int> file{-1};
  int sampleRate = 0;
  bool isMp3 = true;
  int mp3Bitrate = 0;
  // Counts the recordings started, so that a stop and a start between two
  // passes still reads as a new recording; `prepared` is the last one given
  // its header or stream.
  uint32_t recording = 0;
  uint32_t prepared = 0;
};
// Guarded by recordLock; `file` is also read without it. A recording whose
// file failed is ended here: `file` goes back to -1 while the record
// command still holds the descriptor, until the window stops it.
RecordTarget target;

// Wakes the record thread, which waits here while nothing is recorded: with
// no file there is nothing for a pass to do but discard, and the pass after
// a stop has done that. A recording that this thread ended when its file
// failed may still get the capture's last block after that pass: one more
// pass discards it.
// The condition is never destroyed: the record thread is never joined and
// may still wait on it while the process runs its exit handlers, where
// destroying it would block the exit for good.
std::mutex startMutex;
std::condition_variable& recordingStarted = *new std::condition_variable;

void PauseBeforeNextPass() {
  std::unique_lock lock(startMutex);
  if (target.file.load() == -1 && recordFifo.IsEmpty()) {
    recordingStarted.wait(lock, [] { return target.file.load() != -1; });
    return;
  }
  lock.unlock();
  std::this_thread::sleep_for(kPassInterval);
}

uint8_t* TakeBlock(int32_t length) {
  uint8_t* block = nullptr;
  if (length <= kStockBlockBytes && blockStock.Dequeue(&block)) return block;
  return new (std::nothrow) uint8_t[std::max(length, kStockBlockBytes)];
}

// Consumer side: under recordLock.
void ReturnBlock(uint8_t* block, int32_t length) {
  if (length > kStockBlockBytes || !blockStock.Enqueue(block)) delete[] block;
}

void TopUpStock() {
  for (int i = 0; i < kStockTopUp; ++i) {
    auto* block = new (std::nothrow) uint8_t[kStockBlockBytes];
    if (!block || !blockStock.Enqueue(block)) {
      delete[] block;
      return;
    }
  }
}

// What a stop does to the file: the WAV sizes, or the MP3 stream's last
// frames and tag. False when that failed.
bool FinalizeFile() {
  const int file = target.file.load();
  if (target.isMp3) return CloseMp3Stream(file, target.path.c_str()) >= 0;
  return FinalizeWavHeader(file) == kWavSizeFieldBytes;
}

void FinalizeRecording() {
  if (FinalizeFile()) return;
  ShowRecordBox(target.isMp3
                    ? "Error, could not finalize MP3 file, it may not play properly"
                    : "Error, could not finalize WAV file header, file may not play properly");
}

// The file failed and the user is told so by `box`: the recording ends here.
// What the file holds is finalised as a stop would (no second box when that
// fails too), the capture queues nothing more for it, and the window hears
// of it; the record command closes the file when the window stops it.
void EndFailedRecording(const char* box) {
  if (box) ShowRecordBox(box);
  FinalizeFile();
  target.file.store(-1);
  ReportRecordingEndedByFailure();
}

// Gives the recording in the target its WAV header or MP3 stream. The
// stream's own failure has told the user why.
void PrepareRecording() {
  target.prepared = target.recording;
  const int file = target.file.load();
  if (target.isMp3) {
    if (OpenMp3Stream(kChannels, target.sampleRate, target.mp3Bitrate) < 0) {
      EndFailedRecording(nullptr);
    }
  } else if (WriteWavHeader(file, 0, kChannels, target.sampleRate) != kWavHeaderBytes) {
    ShowRecordBox("Error, could not write WAV file header");
  }
}

void WriteBlock(const FifoEntry& entry) {
  const int file = target.file.load();
  if (target.isMp3) {
    if (EncodeMp3Chunk(file, entry.data, entry.length) < 0) {
      EndFailedRecording("MP3 encode/write error");
    }
  } else if (write(file, entry.data, static_cast<size_t>(entry.length)) != entry.length) {
    EndFailedRecording("WAV write error");
  }
}

// A recording cut off by a crash, a kill or a power cut then reads as all it
// had written by its last pass.
void KeepWavSizesCurrent() {
  if (UpdateWavSizes(target.file.load()) < 0) EndFailedRecording("WAV write error");
}

// A file whose last name is gone (deleted, or its folder removed) takes
// every write and keeps none of them.
void EndIfFileDeleted() {
  struct stat status;
  if (fstat(target.file.load(), &status) == 0 && status.st_nlink == 0) {
    EndFailedRecording("The recording stopped: its file was deleted");
  }
}

// One pass of the record thread, under recordLock.
void RecordPass() {
  if (IsRecording() && target.prepared != target.recording) PrepareRecording();
  bool wrote = false;
  FifoEntry entry;
  while (IsRecording() && recordFifo.Dequeue(&entry)) {
    if (!entry.data) continue;
    WriteBlock(entry);
    wrote = true;
    ReturnBlock(entry.data, entry.length);
  }
  if (IsRecording() && wrote && !target.isMp3) KeepWavSizesCurrent();
  if (IsRecording()) EndIfFileDeleted();
  // Not recording, or no longer: what is queued belongs to no recording.
  if (!IsRecording()) DiscardPending();
}
}  // namespace

bool IsRecording() {
  return target.file.load(std::memory_order_relaxed) != -1;
}

void RecordAudio(const uint8_t* pcm, int32_t length) {
  // A stock-size block the full buffer refused, kept for the next buffer.
  static uint8_t* spare = nullptr;
  const bool stockSize = length <= kStockBlockBytes;
  uint8_t* block = stockSize && spare ? std::exchange(spare, nullptr) : TakeBlock(length);
  if (!block) return;
  memcpy(block, pcm, static_cast<size_t>(length));
  if (recordFifo.Enqueue({block, length})) return;
  if (stockSize && !spare) {
    spare = block;
  } else {
    delete[] block;
  }
}

void DiscardPending() {
  FifoEntry entry;
  while (recordFifo.Dequeue(&entry)) {
    if (entry.data) ReturnBlock(entry.data, entry.length);
  }
}

void SetRecordTarget(const std::string& path, int file, int sampleRate, bool isMp3,
                     int mp3Bitrate) {
  RecordLockScope held;
  if (file == -1 && IsRecording()) {
    // A recording the record thread has not reached yet still gets a whole file.
    if (target.prepared != target.recording) PrepareRecording();
    if (IsRecording()) FinalizeRecording();
  }
  // What is queued belongs to the recording that ends here, or to none.
  DiscardPending();
  target.path = path;
  target.sampleRate = sampleRate;
  target.isMp3 = isMp3;
  target.mp3Bitrate = mp3Bitrate;
  if (file != -1) {
    ++target.recording;
    TopUpStock();
  }
  target.file.store(file);
  if (file != -1) {
    // Taken once: the record thread has either seen the file or is waiting.
    { std::lock_guard lock(startMutex); }
    recordingStarted.notify_one();
  }
}

void FileRecordThread() {
  printf("File record thread started\n");
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestPriority) != 0) {
    ShowMessageBox("Error, could not set priority of file record thread");
  }
  RecordLockScope held;
  for (;;) {
    held.Unlock();
    PauseBeforeNextPass();
    held.Lock();
    RecordPass();
  }
}
