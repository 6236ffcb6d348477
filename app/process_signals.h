// Signal dispositions both server programs set first thing in main, before
// any library (PulseAudio's shared-memory pool among them) creates a file.
#pragma once

// Past a file-size limit (ulimit -f) a write or a file extension then fails
// with EFBIG, which the recorder shows in its write-error box and PulseAudio
// answers with a private memory pool, instead of SIGXFSZ ending the process.
void IgnoreFileSizeLimitSignal();
