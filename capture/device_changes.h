// The device news the server network thread waits on between its polls.
#pragma once

// Waits up to `timeoutMs` for the audio platform to report a new default
// device, a device added or a device's state changed (since the last call);
// true when it did. Registers for that news on first use, and again at most
// every 2 s while the platform cannot be reached.
bool WaitForDeviceChange(int timeoutMs);

// Unregisters, for ResetCaptureSubsystem.
void ResetDeviceChangeWatch();
