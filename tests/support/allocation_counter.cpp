/*
 * Routes the replaced global operator new through Allocate, which takes memory from malloc and
 * tallies the call if counting is on and the calling thread is one of those chosen.
 */
#include "tests/support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
std::atomic<CountedThreads> counted{CountedThreads::kAllButThis};
std::thread::id starter;

void* Allocate(size_t size) {
  if (counting.load(std::memory_order_acquire)) {
    const bool isStarter = std::this_thread::get_id() == starter;
    // Counts when both sides agree: under kAllButThis a worker has false on both sides and counts,
    // while the starter has true against false and does not.
    if (isStarter == (counted.load(std::memory_order_relaxed) == CountedThreads::kOnlyThis)) {
      ++allocations;
    }
  }
  // malloc(0) may return null, which operator new would report as std::bad_alloc.
  return malloc(size ? size : 1);
}
}  // namespace

void StartCountingAllocations(CountedThreads which) {
  starter = std::this_thread::get_id();
  counted.store(which, std::memory_order_relaxed);
  // Must come last: the release store publishes starter, a plain variable, to threads whose
  // acquire load sees true.
  counting.store(true, std::memory_order_release);
}

void StopCountingAllocations() {
  counting.store(false, std::memory_order_release);
}

int CountedAllocations() {
  return allocations.load();
}

void* operator new(size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* memory) noexcept {
  free(memory);
}
void operator delete[](void* memory) noexcept {
  free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
  free(memory);
}
