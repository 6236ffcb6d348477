/*
 * Turns SIGTERM and SIGINT into a callback from the Qt event loop, through a pipe kept at file
 * scope because a signal handler receives no object.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int number) {
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const ssize_t ignored = write(signalPipe[1], &byte, 1);
}

void SetHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char byte;
    // Empties the pipe, so signals that arrive close together give one call; the non-blocking read
    // ends the loop.
    while (read(signalPipe[0], &byte, 1) == 1) {
    }
    onSignal_();
  });
  SetHandlers(OnStopSignal);
}

StopSignals::~StopSignals() {
  if (!notifier_) return;
  // Default actions return first, so that no handler writes to a closed descriptor.
  SetHandlers(SIG_DFL);
  notifier_.reset();
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}
