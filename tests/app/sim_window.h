// The main window as the offscreen tests of its commands open it: on the sim
// audio platform and device volumes, with worker threads that only say they
// started.
#pragma once

#include <memory>

#include "app/echoplume_server_dlg.h"
#include "capture/audio_platform.h"
#include "capture/sim/sim_platform.h"
#include "pulse/sim/sim_device_volumes.h"

// Initialised and shown.
inline std::unique_ptr<CEchoplumeServerDlg> OpenSimWindow() {
  static SimPlatform platform;
  SetAudioPlatform(&platform);
  static SimDeviceVolumes volumes;
  SetDeviceVolumes(&volumes);
  const auto started = [] { return true; };
  auto window = std::make_unique<CEchoplumeServerDlg>(
      0, WorkerThreads{[](MainWindow*, uint16_t) { return true; }, started, started});
  window->OnInitDialog();
  window->show();
  return window;
}
