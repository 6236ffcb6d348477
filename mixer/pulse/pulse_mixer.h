// The wave mixer layer on PulseAudio (and PipeWire's PulseAudio server).
//
// The mixer of wave output device 0 is the default sink as it is at open:
// one speakers destination whose own line has a volume fader (one item per
// channel, the sink's volume mapped linearly onto 0..65535, where 65535 is
// the server's normal volume and louder settings read as 65535) and a mute
// switch. The mixer of wave input device k is the k-th source that is not a
// monitor, in the order the capture layer lists them (by index): one wave-in
// destination with a multiplexer whose items are the source's ports (or the
// source itself when it has none) and one source line per item, each with the
// source's volume and mute. Choosing a multiplexer item switches the port.
//
// Device names are the devices' descriptions (cut to 31 bytes), as the
// capture layer names its endpoints. Control ids are (handle << 16) | n, so
// they are unique across open mixers and stable while a mixer is open.
// Changes of volume, mute or port, made by anyone, reach the callback window
// as MM_MIXM_CONTROL_CHANGE from the connection's main loop thread. A device
// that goes away while its mixer is open makes every read and write fail with
// MMSYSERR_NODRIVER.
#pragma once

#include <chrono>
#include <memory>

#include "mixer/mixer_table.h"
#include "pulse/device_info.h"
#include "pulse/pulse_connection.h"

// The table of the mixer of a sink (input false) or source, with control ids
// from idBase | 1 upward.
MixerTableDevice PulseMixerTable(const DeviceInfo& device, bool input, uint32_t idBase);

class PulseMixerPlatform final : public TableMixerPlatform {
 public:
  // Bounds the connection and every later wait on the server.
  static constexpr std::chrono::milliseconds kServerTimeout{5000};

  explicit PulseMixerPlatform(std::chrono::milliseconds serverTimeout = kServerTimeout);
  ~PulseMixerPlatform() override;

  // The larger of the number of sources that are not monitors and 1 when a
  // sink exists; 0 without a sound server.
  uint32_t GetNumDevs() override;

 protected:
  MMRESULT OpenDevice(uint32_t device, bool input, MixerCallbackWindow* window, HMIXER handle,
                      std::unique_ptr<TableMixer>* mixer) override;

 private:
  // The connection, made on first use and again after it was lost; nullptr
  // when no server answers.
  std::shared_ptr<PulseCore> Core();

  PulseConnection connection_;
};
