// The server network thread: sets up the encoders and the ENet host, then
// keeps the chosen audio input open. Once an input is open, the capture
// thread drives all streaming through ProcessAudioBuffer.
#pragma once

#include <opus/opus.h>

#include <chrono>
#include <cstdint>

#include "ui/main_window.h"
#include "stream/protocol.h"

struct _ENetHost;

// The capture subsystem's entry points, as the server network thread uses them.
struct AudioInputOps {
  // 0 on success; -2 when the user was already told why it failed.
  int (*OpenAudioInput)(int index, bool* is48kHz);
  int (*StopAudioInput)();
  // True while an open input's capture has ended by itself.
  bool (*AudioInputEndedOnItsOwn)();
};

inline constexpr TextColor kSampleRateColor{112, 112, 176};

// An encoder for every rate code that has a bit rate; the others stay null.
void CreateRateEncoders(OpusEncoder* encoders[kRateCodeCount]);

// The command-line port when it is not 0, else ECHOPLUME_SERVER_PORT when it
// starts with a digit, else the default port.
uint16_t ChooseStreamPort(uint16_t commandLinePort);

// The server host on any IPv4 address at `port`; ends the process with exit
// code -1 after a message box when ENet cannot create it.
_ENetHost* CreateServerHost(uint16_t port);

// One pass of the input loop each time it is called: (re)opens the input the
// user chose, or the open input again when its capture ended by itself.
class InputLoop {
 public:
  InputLoop(MainWindow* window, const AudioInputOps& input, bool* is48kHz)
      : window_(window), input_(input), is48kHz_(is48kHz) {}
  void Step();

 private:
  void Reopen(int index);

  MainWindow* window_;
  AudioInputOps input_;
  bool* is48kHz_;
  bool haveInput_ = false;
  int openedInput_ = 0;
  std::chrono::steady_clock::time_point lastOpen_{};
};

// Thread body; never returns.
[[noreturn]] void ServerThread(MainWindow* mainWindow, uint16_t commandLinePort,
                               const AudioInputOps& input);
