// One run of the client: find or resolve the server, connect, ask for the
// stream, decode what arrives into an output, and reconnect when the link
// drops, until the time limit, a stop request or the server replacing us.
#pragma once

#include <csignal>

#include "listen/audio_output.h"
#include "listen/listen_options.h"

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitReplaced = 2;

// Runs until done; returns the process's exit status. `stop` is set by a
// signal handler.
int RunListenSession(const ListenOptions& options, AudioOutput& output,
                     const volatile sig_atomic_t& stop);
