/*
 * Sleeps in poll until the descriptor is readable or time runs out.
 */
#include "listen/audio_output.h"

#include <poll.h>

void AudioOutput::WaitForInput(int fd, std::chrono::milliseconds timeout) {
  pollfd input{fd, POLLIN, 0};
  poll(&input, 1, static_cast<int>(timeout.count()));
}
