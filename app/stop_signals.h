// SIGTERM and SIGINT (a session ending, Ctrl+C in a terminal) as a call on
// the window's thread: the handler writes into a pipe that a QSocketNotifier
// watches, the only safe way out of a signal handler into Qt.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

class StopSignals final : public QObject {
 public:
  // Installs the handlers; `onSignal` runs on this thread for each signal.
  explicit StopSignals(std::function<void()> onSignal);
  ~StopSignals() override;

 private:
  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
