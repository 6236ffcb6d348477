/*
 * Passes audio from one writing thread to one reading thread without a lock. The bytes lie in a
 * circular store, and a second ring of slots describes each contiguous piece. Push fills both and
 * then publishes through slotsWritten_; Peek shows the oldest piece and Pop gives its space back.
 * Allocate resets both sides, so neither may be running then.
 */
#include "capture/pulse/capture_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

bool CaptureRing::Allocate(size_t bytes, uint32_t frameBytes) {
  if (frameBytes == 0) return false;
  frameBytes_ = frameBytes;
  bytesWritten_ = 0;
  position_ = 0;
  slotsWritten_.store(0);
  slotsRead_.store(0);
  bytesRead_.store(0);
  // Rounded down to whole frames, but at least one: 1000 bytes at 12 a frame give 996.
  capacity_ = std::max<size_t>(bytes / frameBytes, 1) * frameBytes;
  storage_.reset(new (std::nothrow) uint8_t[capacity_]);
  return storage_ != nullptr;
}

bool CaptureRing::Push(const void* data, size_t bytes, uint64_t timestamp) {
  const uint64_t frames = bytes / frameBytes_;
  if (frames == 0) return true;
  const size_t length = frames * frameBytes_;
  const uint64_t slotsWritten = slotsWritten_.load(std::memory_order_relaxed);
  const size_t freeBytes = capacity_ - (bytesWritten_ - bytesRead_.load(std::memory_order_acquire));
  const size_t freeSlots = kSlots - (slotsWritten - slotsRead_.load(std::memory_order_acquire));
  const size_t offset = bytesWritten_ % capacity_;
  const size_t first = std::min(length, capacity_ - offset);
  // A packet that crosses the end of the store takes two slots: with capacity 800, offset 640 and
  // length 320, 160 bytes go to the end and 160 to the start.
  const size_t pieces = first == length ? 1 : 2;
  if (length > freeBytes || pieces > freeSlots) {
    // A refused packet still advances the position, so the reader can see the gap.
    position_ += frames;
    return false;
  }

  const auto* source = static_cast<const uint8_t*>(data);
  size_t done = 0;
  for (size_t piece = 0; piece < pieces; ++piece) {
    const size_t at = (bytesWritten_ + done) % capacity_;
    const size_t size = piece == 0 ? first : length - first;
    if (source) {
      memcpy(&storage_[at], source + done, size);
    } else {
      memset(&storage_[at], 0, size);
    }
    slots_[(slotsWritten + piece) % kSlots] =
        Slot{at, static_cast<uint32_t>(size / frameBytes_), source == nullptr,
             position_ + done / frameBytes_, timestamp};
    done += size;
  }
  bytesWritten_ += length;
  position_ += frames;
  slotsWritten_.store(slotsWritten + pieces, std::memory_order_release);
  return true;
}

// The packet points into the store and stays valid until Pop, because Push counts its bytes as
// taken until then.
bool CaptureRing::Peek(Packet* packet) const {
  const uint64_t read = slotsRead_.load(std::memory_order_relaxed);
  if (read == slotsWritten_.load(std::memory_order_acquire)) return false;
  const Slot& slot = slots_[read % kSlots];
  *packet = Packet{&storage_[slot.offset], slot.frames, slot.silent, slot.position, slot.timestamp};
  return true;
}

void CaptureRing::Pop() {
  const uint64_t read = slotsRead_.load(std::memory_order_relaxed);
  if (read == slotsWritten_.load(std::memory_order_acquire)) return;
  const Slot& slot = slots_[read % kSlots];
  bytesRead_.store(bytesRead_.load(std::memory_order_relaxed) + uint64_t{slot.frames} * frameBytes_,
                   std::memory_order_release);
  // Comes last, since the writer may reuse the slot once this is stored.
  slotsRead_.store(read + 1, std::memory_order_release);
}
