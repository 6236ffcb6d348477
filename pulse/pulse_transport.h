// How this program's PulseAudio connections carry audio: over the socket,
// not through shared memory.
//
// With shared memory the sound server hands over recorded audio as slots of
// its memory pools, mapped into this process. Every page this process ever
// reads stays resident here and VmRSS counts it, so with each device switch,
// and with other programs' sound passing through the same pools, the process
// grows towards the size of the server's pools (64 MiB each by default). Over
// the socket the audio costs one more copy, about 400 kB a second for 48 kHz
// float stereo, and the process keeps the size it has.
//
// libpulse takes the choice only from its client configuration file, so the
// process points PULSE_CLIENTCONFIG at a configuration of its own: shared
// memory off, then the file (and its .d snippets) libpulse would have read,
// so the user's settings still apply, an explicit "enable-shm = yes" too.
#pragma once

#include <string>
#include <vector>

// Where libpulse looks for its client configuration; empty fields are unset.
struct ClientConfigPlaces {
  std::string clientConfig;  // PULSE_CLIENTCONFIG: this file and no other
  std::string configPath;    // PULSE_CONFIG_PATH: the folder of the user's client.conf
  std::string home;          // the home folder, for ~/.pulse and ~/.config/pulse
  std::string global;        // the system's client.conf
};

// The places of this process: its environment, its home folder and
// /etc/pulse/client.conf.
ClientConfigPlaces ProcessClientConfigPlaces();

// The files libpulse reads, in order: the first configuration file found
// (PULSE_CLIENTCONFIG alone when set; else the user's, else the system's),
// then the *.conf files of the folder of the same name plus ".d", sorted.
std::vector<std::string> ClientConfigFiles(const ClientConfigPlaces& places);

// The configuration that turns shared memory off and then includes `files`
// by their absolute paths. Files that cannot be read are left out: an include
// that fails would end libpulse's reading of the whole configuration.
std::string SocketTransportConfig(const std::vector<std::string>& files);

// Once per process, before its first PulseAudio context and best before any
// other thread starts (it sets an environment variable): writes the
// configuration into a memory file and points PULSE_CLIENTCONFIG at it. The
// file stays open for the life of the process and is inherited, so programs
// this one starts read the same configuration.
void UseSocketTransport();
