// Plays a stereo float tone into one sink of the sound server until killed,
// from a stream that may not move to another sink (the server moves other
// streams of the old default sink to a new default):
//
//   tone_player SINK RATE FREQUENCY
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

struct Tone {
  double rate;
  double frequency;
  uint64_t frame = 0;
};

void Write(pa_stream* stream, size_t bytes, void* data) {
  Tone& tone = *static_cast<Tone*>(data);
  std::vector<float> samples(bytes / sizeof(float));
  for (size_t i = 0; i + 1 < samples.size(); i += 2, ++tone.frame) {
    const double t = static_cast<double>(tone.frame) / tone.rate;
    samples[i] = samples[i + 1] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * tone.frequency * t));
  }
  pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                  PA_SEEK_RELATIVE);
}

void Fail(const char* what) {
  fprintf(stderr, "tone_player: %s\n", what);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: tone_player SINK RATE FREQUENCY");
  Tone tone{atof(argv[2]), atof(argv[3])};
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "tone_player");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) Fail("connect");
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) Fail("connection refused");
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(tone.rate), 2};
  pa_stream* stream = pa_stream_new(context, "tone", &spec, nullptr);
  pa_stream_set_write_callback(stream, Write, &tone);
  if (pa_stream_connect_playback(stream, argv[1], nullptr, PA_STREAM_DONT_MOVE, nullptr, nullptr) <
      0) {
    Fail("playback");
  }
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
