// MP3 recording through our encoder library, liblame_enc.so, loaded at run
// time. The record command loads it; the file record thread opens a stream
// per recording and feeds it; SetRecordTarget closes it when the recording
// stops. Every stream call runs under recordLock, one at a time.
#pragma once

#include <string>
#include <vector>

#include "record/lame_enc/lame_enc_api.h"

inline constexpr char kLameLibraryName[] = "liblame_enc.so";

// The configuration of every recording's stream. bitrate: kbit/s, 0 for
// variable bit rate.
BE_CONFIG Mp3Config(int channels, int sampleRate, int bitrate);

// 0 when the library is ready, -1 (after a message box) when not. Tries the
// normal library search by name first, then the program's own library folder.
int LoadLameEncoder();
// The same from the given places, in order: a bare name goes through the
// normal library search, a path is loaded as it is.
int LoadLameEncoderFrom(const std::vector<std::string>& places);
// The program's own library folder: ../lib/echoplume beside the executable's
// folder, in the build tree as where it is installed.
std::string InstalledLameLibrary();

// Each returns 0 or -1; each returns 0 at once while the library is not loaded.
int OpenMp3Stream(int channels, int sampleRate, int bitrate);
// Encodes `length` bytes of interleaved 16-bit PCM and appends the result.
int EncodeMp3Chunk(int file, const uint8_t* data, int length);
// Flushes into `file`, ends the stream and has the library tag the file at
// `path`. Without an open stream (it failed to open) there is nothing to end.
int CloseMp3Stream(int file, const char* path);
