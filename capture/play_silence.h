// Keeps a shared-mode render stream on the default render endpoint full of
// silence for the life of the process, so that a loopback capture of that
// endpoint always has a running stream to copy.
#pragma once

// The thread routine; `ignored` is unused. Returns only after a failure, with
// its code, once the user has closed the message box that reports it.
int PlaySilence(void* ignored);
