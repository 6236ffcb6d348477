/*
 * Launches one player process per tone, then polls the daemon's stream listing until it names the
 * process id of each new player.
 */
#include "tests/support/tone_players.h"

#include <algorithm>
#include <chrono>
#include <thread>

bool PlayTones(PulseDaemon& daemon, std::span<const Tone> tones,
               std::vector<std::unique_ptr<ServerProcess>>* players, std::string* sinkInputs) {
  for (const Tone& tone : tones) {
    players->push_back(std::make_unique<ServerProcess>(
        BuiltProgram("tests/support/tone_player"),
        std::vector<std::string>{tone.sink, std::to_string(tone.rate),
                                 std::to_string(tone.frequency)}));
  }
  // The new players' streams, whatever else plays (the program under test may).
  const auto playing = [&] {
    std::string streams;
    // Two listings per poll: the long one carries the process ids to search for, the short one
    // goes to the caller, on a time-out too.
    daemon.Pactl({"list", "sink-inputs"}, &streams);
    daemon.Pactl({"list", "short", "sink-inputs"}, sinkInputs);
    // Only the last tones.size() entries count, since *players may hold players of earlier calls.
    return std::all_of(players->end() - std::ssize(tones), players->end(), [&](const auto& player) {
      const std::string process =
          "application.process.id = \"" + std::to_string(player->pid()) + "\"";
      // The closing quote in the pattern keeps pid 123 from matching 1234.
      return streams.find(process) != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!playing()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
