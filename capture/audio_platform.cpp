/*
 * Implements the platform's thread services and value helpers on POSIX. Events wrap a descriptor,
 * and both single and multiple waits go through one poll loop, which then lets the event decide
 * whether the caller may take the signal. The thread services report failure through errno,
 * including where the underlying call returns or throws its error instead. The installed platform
 * is one process-wide pointer that has to be set before anything asks for it.
 */
#include "capture/audio_platform.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

void* CoTaskMemAlloc(size_t bytes) {
  return malloc(bytes);
}
void CoTaskMemFree(void* memory) {
  free(memory);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  // Only text owns memory; resetting the value to empty afterwards means a second clear frees
  // nothing.
  if (value->vt == VT_LPSTR) CoTaskMemFree(value->pszVal);
  *value = PROPVARIANT{};
  return S_OK;
}

// Overwrites the value without freeing what it held, so pass an empty or cleared one.
HRESULT InitPropVariantFromString(const char* text, PROPVARIANT* value) {
  if (!text || !value) return E_POINTER;
  const size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(CoTaskMemAlloc(size));
  if (!copy) return E_OUTOFMEMORY;
  memcpy(copy, text, size);
  *value = PROPVARIANT{VT_LPSTR, 0, copy};
  return S_OK;
}

Event* Event::Create(bool manualReset, bool initiallySignalled) {
  // Non-blocking, because Reset and TryConsume read a counter that may already be zero and must
  // return at once.
  const int fd = eventfd(initiallySignalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return new Event(fd, manualReset);
}

Event* Event::ForDescriptor(int descriptor) {
  // Manual reset keeps TryConsume from reading, so the owner's data stays in the descriptor.
  return new Event(descriptor, true, false);
}

Event::~Event() {
  if (ownsFd_) close(fd_);
}

// Adds one to the counter; a read takes the whole count, so three calls before a wait wake an
// auto-reset waiter once.
void Event::Set() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

void Event::Reset() {
  uint64_t count;
  [[maybe_unused]] ssize_t got = read(fd_, &count, sizeof count);
}

// An auto-reset event is taken by the one waiter whose read empties the
// counter; a manual-reset event stays signalled for every waiter.
bool Event::TryConsume() {
  if (manualReset_) return true;
  uint64_t count;
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool Event::Wait(int timeoutMs) {
  Event* self = this;
  return WaitForAnyEvent(&self, 1, timeoutMs) == 0;
}

int WaitForAnyEvent(Event* const* events, int count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  pollfd fds[8];
  if (count > 8) count = 8;
  for (;;) {
    for (int i = 0; i < count; ++i) fds[i] = {events[i]->fd_, POLLIN, 0};
    int wait = -1;
    if (timeoutMs >= 0) {
      // Rounded up: 0.4 ms left waits 1 ms, where truncation to 0 would spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int ready = poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) return kWaitTimeout;
    for (int i = 0; ready > 0 && i < count; ++i) {
      // Another waiter may have emptied the counter since poll returned; the loop then waits again
      // for the time left.
      if ((fds[i].revents & POLLIN) && events[i]->TryConsume()) return i;
    }
    if (timeoutMs >= 0 && Clock::now() >= deadline) return kWaitTimeout;
  }
}

int AudioPlatform::CreateEvent(bool manualReset, bool initiallySignalled, Event** event) {
  *event = Event::Create(manualReset, initiallySignalled);
  return *event ? 0 : errno;
}

// The target must not hold a joinable thread, since assigning over one terminates the process.
int AudioPlatform::CreateThread(std::function<void()> body, std::thread* thread) {
  try {
    *thread = std::thread(std::move(body));
    return 0;
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return errno;
  }
}

bool AudioPlatform::RaiseThreadPriority() {
  // A nice value of -5 for this thread alone; refused without CAP_SYS_NICE
  // or a permissive RLIMIT_NICE.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5) == 0;
}

namespace {
// Stands for a granted real-time registration; there is nothing to hold.
int mmcssToken;
constexpr int kAudioRealtimePriority = 5;
}  // namespace

MmcssHandle AudioPlatform::AvSetMmThreadCharacteristics(const char* /*taskName*/) {
  sched_param param{};
  param.sched_priority = kAudioRealtimePriority;
  const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // pthread functions return their error and leave errno alone, so it is copied for the caller.
  if (error != 0) {
    errno = error;
    return nullptr;
  }
  return &mmcssToken;
}

void AudioPlatform::AvRevertMmThreadCharacteristics(MmcssHandle handle) {
  if (!handle) return;
  // SCHED_OTHER accepts only priority 0, which the empty initialiser gives.
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void AudioPlatform::Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
std::atomic<AudioPlatform*> installedPlatform{nullptr};
}

AudioPlatform& Platform() {
  AudioPlatform* platform = installedPlatform.load();
  if (!platform) {
    fprintf(stderr, "No audio platform installed\n");
    abort();
  }
  return *platform;
}

// Stores the bare pointer without taking ownership; the object must outlive every use through
// Platform().
void SetAudioPlatform(AudioPlatform* platform) {
  installedPlatform.store(platform);
}
