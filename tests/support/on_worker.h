// Runs `body` on a worker thread while the window's thread (the caller) keeps
// handling events, so that calls the worker carries to the window run.
#pragma once

#include <QTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// False when `body` did not return within `timeout`.
inline bool OnWorker(const std::function<void()>& body,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done = true;
  });
  const bool returned =
      QTest::qWaitFor([&] { return done.load(); }, static_cast<int>(timeout.count()));
  if (returned) {
    worker.join();
  } else {
    worker.detach();
  }
  return returned;
}
