// The news the server network thread waits on between its polls: of the
// audio devices, and of the open input's capture ending by itself.
#pragma once

// Waits up to `timeoutMs` for the audio platform to report a new default
// device, a device added or a device's state changed, or for the capture to
// end by itself (since the last call); true when one came. Registers for the
// device news on first use, and again at most every 2 s while the platform
// cannot be reached.
bool WaitForAudioNews(int timeoutMs);

// The capture thread ended without being asked to.
void NotifyCaptureEnded();

// Unregisters, for ResetCaptureSubsystem.
void ResetDeviceChangeWatch();
