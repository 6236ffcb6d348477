// The recorder: the capture thread queues a copy of every uncompressed
// buffer's PCM into recordFifo without locking; the file record thread, at
// the lowest priority, empties it into the record file every 200 ms as WAV or
// MP3. The record command starts and stops recordings with SetRecordTarget.
#pragma once

#include <cstdint>
#include <string>

#include "record/circular_fifo.h"

// One block of interleaved stereo 16-bit PCM; the entry owns `data`.
struct FifoEntry {
  uint8_t* data = nullptr;
  int32_t length = 0;  // bytes in the block
};

inline constexpr uint32_t kRecordFifoEntries = 5000;
extern CircularFifo<FifoEntry, kRecordFifoEntries> recordFifo;

// True while a record file is open and writing to it has not failed. Read
// without a lock by the capture thread.
bool IsRecording();

// The capture thread's record tap: queues a copy of `length` bytes of PCM.
// The copy is lost when no block can be had or the buffer is full.
void RecordAudio(const uint8_t* pcm, int32_t length);

// Frees every queued block. The caller holds recordLock (the consumer's side).
void DiscardPending();

// Starts a recording into the open `file` (its path kept for the MP3 tag), or
// with an empty path and file -1 stops the running one, finalising its file
// first. The caller closes the old descriptor afterwards. mp3Bitrate: kbit/s,
// 0 for variable bit rate.
void SetRecordTarget(const std::string& path, int file, int sampleRate, bool isMp3, int mp3Bitrate);

// Thread entry of the file record thread; never returns. When writing the
// file fails (a full disk, an I/O error, the file deleted), it tells the user
// in a box, finalises what was written, ends the recording and reports that
// through the window (ReportRecordingEndedByFailure).
[[noreturn]] void FileRecordThread();
