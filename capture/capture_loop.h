// The capture thread: reads the stream when it signals data (and at the
// latest every latencyMs / 3; while streaming the stream also signals as soon
// as the rest of the next buffer has arrived), converts each packet of 32-bit
// float frames into 16-bit stereo in both buffers, hands every full buffer to
// the audio buffer handler, keeps the clients fed with silence while no audio
// arrives, performs stream switches and resets, and idles while nobody
// listens.
#pragma once

#include <cstdint>

#include "capture/audio_platform.h"
#include "capture/pcm_conversion.h"

class CWASAPICapture;

// The thread routine: 0, or the failure code of the thread's platform
// initialisation.
int CaptureLoop(CWASAPICapture* capture);
