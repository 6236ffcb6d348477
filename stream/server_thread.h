// The server network thread: sets up the encoders and the ENet host, then
// keeps the chosen audio input open. While an input is open, the capture
// thread drives all streaming through ProcessAudioBuffer; while none is,
// this thread services the host, so clients are answered all the same.
#pragma once

#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "stream/protocol.h"
#include "ui/main_window.h"

struct _ENetHost;

// OpenAudioInput's results besides 0 and the platform's failure codes.
inline constexpr int kInputUserTold = -2;  // the user was told why it failed
// No sound server answers (yet); nothing was said. The input is tried again
// until one does, quietly: a sound server that starts after the program, or
// restarts, is no failure to show.
inline constexpr int kInputNoSoundServer = -3;

// The capture subsystem's entry points, as the server network thread uses them.
struct AudioInputOps {
  // 0 on success, kInputUserTold, kInputNoSoundServer, or a failure code.
  int (*OpenAudioInput)(int index, bool* is48kHz);
  int (*StopAudioInput)();
  // True while an open input's capture has ended by itself.
  bool (*AudioInputEndedOnItsOwn)();
  // Waits up to timeoutMs for news of the audio devices (a new default, a
  // device added or changed) or of the capture ending by itself; true when
  // some came. Without it the thread sleeps between its polls.
  bool (*WaitForAudioNews)(int timeoutMs) = nullptr;
};

inline constexpr TextColor kSampleRateColor{112, 112, 176};

// An encoder for every rate code that has a bit rate; the others stay null.
void CreateRateEncoders(OpusEncoder* encoders[kRateCodeCount]);

// The command-line port when it is not 0, else ECHOPLUME_SERVER_PORT when it
// starts with a digit, else the default port.
uint16_t ChooseStreamPort(uint16_t commandLinePort);

// The server host on any IPv4 address at `port` (0: any free port), which
// admits connects when full (AdmitConnectsWhenFull); ends the process with
// exit code -1 after a message box when ENet cannot create it.
_ENetHost* CreateServerHost(uint16_t port);

// One pass of the input loop each time it is called: (re)opens the input the
// user chose; else, while the last open of the input failed, tries it again
// at once after device news and otherwise every 2 s; else opens the input
// again when its capture ended by itself (a failed stream switch or reset).
// Automatic attempts, and any attempt while no sound server answers, show no
// box: each kind of failure is one line.
class InputLoop {
 public:
  InputLoop(MainWindow* window, const AudioInputOps& input, bool* is48kHz)
      : window_(window), input_(input), is48kHz_(is48kHz) {}
  // devicesChanged: the audio platform reported device news since the last step.
  void Step(bool devicesChanged = false);
  // True from an open that succeeded until the capture is stopped or has
  // ended by itself: its thread services the host meanwhile. Only Step
  // starts a capture, so a false stays false until the next Step.
  bool CaptureRunning() const;

 private:
  enum class Attempt { kChosen, kReopen, kRetry };
  void Open(int index, Attempt attempt);
  // An automatic attempt's failure: one line for each kind (code and reasons).
  void ReportFailedAttempt(int index, int result, const std::string& reasons);
  void ShowRate();

  MainWindow* window_;
  AudioInputOps input_;
  bool* is48kHz_;
  bool haveInput_ = false;
  int openedInput_ = 0;
  bool failing_ = false;  // the last open of openedInput_ failed
  std::set<std::string> failureKinds_;
  std::chrono::steady_clock::time_point lastOpen_{};
};

// Thread body; never returns.
[[noreturn]] void ServerThread(MainWindow* mainWindow, uint16_t commandLinePort,
                               const AudioInputOps& input);
