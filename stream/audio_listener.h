// A consumer of the captured audio besides the ENet clients (the browser
// listener): the fan-out feeds it each buffer on the capture thread, after
// the encode step, so that a rate code it uses is encoded once for it and
// for the ENet clients together.
#pragma once

#include <cstdint>

#include "stream/protocol.h"

// One buffer as the fan-out saw it. Pointers are valid during the call only.
struct AudioBufferEvent {
  const uint8_t* pcm;   // the stereo 16-bit frames after the header space
  uint32_t pcmBytes;    // 1352 on the uncompressed path, 1920 on the compressed one
  bool compressedPath;  // the 480-frame buffer that the rate codes 1 to 7 are served from
  uint32_t sequence;    // the buffer's sequence number on its path
  uint32_t flags;       // StreamFlag48kHz or 0
  // On the compressed path, the Opus packet of each rate code encoded for
  // this buffer (without the header); opusBytes 0 where none was made, and
  // such a code's listeners get the PCM instead.
  const uint8_t* opus[kRateCodeCount];
  uint32_t opusBytes[kRateCodeCount];
};

class AudioListener {
 public:
  // The rate codes to encode for this listener, bit n for code n. Read once
  // per compressed-path buffer on the capture thread: it must not block.
  virtual uint32_t RateCodesWanted() const = 0;
  // Every buffer from 16 bytes on, on the capture thread: it must neither
  // block nor allocate.
  virtual void OnAudioBuffer(const AudioBufferEvent& buffer) = 0;

 protected:
  ~AudioListener() = default;
};
