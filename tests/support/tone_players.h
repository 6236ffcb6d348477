// Tones played into the sinks of a private PulseAudio daemon, each by a
// tone_player process whose stream never follows the default sink (the
// daemon moves other streams of the old default sink to a new default).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/pulse_daemon.h"
#include "tests/support/server_process.h"

struct Tone {
  const char* sink;
  int frequency;
  int rate;
};

// Starts one player per tone into *players and waits (10 s at most) until the
// daemon plays them all (other streams may play too); *sinkInputs is its last
// listing of the playing streams.
bool PlayTones(PulseDaemon& daemon, std::span<const Tone> tones,
               std::vector<std::unique_ptr<ServerProcess>>* players, std::string* sinkInputs);
