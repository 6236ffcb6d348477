// The input list and the one-time platform start-up. Entry 0 is the default
// render endpoint in the multimedia role; entry i >= 1 is item i - 1 of the
// collection of every endpoint (render and capture, active or unplugged),
// enumerated by the first FindEndpoint that reaches the platform (a sound
// server that is not there yet is no empty collection) and kept unchanged for
// the whole run. Any thread.
#pragma once

#include <string>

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
// list, before the collection exists, or on failure (printed).
char* GetEndpointName(int index);

// The endpoint id of list entry `index` >= 1: it names the same device for
// the whole run, also after a restart of the sound server. Empty for entry 0
// (whichever device is the default), past the end of the list or before the
// collection exists.
std::string GetEndpointId(int index);

// True once the collection is cached.
bool EndpointListCached();

// Releases the cached collection and joins an ended PlaySilence thread.
void ResetEndpoints();
