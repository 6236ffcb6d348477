// The input list and the one-time platform start-up. Entry 0 is the default
// render endpoint in the multimedia role; entry i >= 1 is item i - 1 of the
// collection of every endpoint (render and capture, active or unplugged),
// enumerated by the first FindEndpoint and kept unchanged for the whole run.
#pragma once

#include "capture/audio_platform.h"

// Initialises the platform on the calling thread and starts the PlaySilence
// thread unless ECHOPLUME_SERVER_NOSILENCE is "1" or "on". 0; a negative
// platform code; -1 when the thread was started before; or the positive
// error code of a failed thread start.
int WInit();

// Resolves list entry `index`. Each output is optional; without `endpoint`
// the endpoint found is released at once, otherwise the caller owns one
// reference. *role is the multimedia role (1) for entry 0. 0 or a negative code.
int FindEndpoint(IMMDevice** endpoint, int index, bool* isDefault, int* role);

// The display name of list entry `index` (UTF-8, at most 255 characters),
// allocated with malloc for the caller to free; nullptr past the end of the
// list, before the collection exists, or on failure.
char* GetEndpointName(int index);

// Releases the cached collection and joins an ended PlaySilence thread.
void ResetEndpoints();
