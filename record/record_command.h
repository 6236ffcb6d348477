// The record command: what the record button does once the save dialog has
// given a path, and the stop button. recordFile is the open record file,
// shared with the record target; -1 while no recording runs. Runs on one
// thread (the window's).
#pragma once

#include <ctime>
#include <string>

// True when `path` ends in `extension` (such as ".mp3"), in any case.
bool HasFileExtension(const std::string& path, const char* extension);

class RecordCommand {
 public:
  // "Recording-YYYYMMDD-hhmmss" for a local time.
  static std::string DefaultFileName(const std::tm& localTime);

  // Warns about a name whose extension does not match the format, loads the
  // encoder for MP3, ends a running recording, opens the path and starts
  // recording into it. mp3Bitrate: kbit/s, 0 for variable bit rate. 0 when
  // the recording runs; -1 (after a message box) when not.
  int RecordToPath(const std::string& path, bool isMp3, int mp3Bitrate, bool is48kHz);

  // Finalises and closes a running recording; nothing without one.
  void OnStopButton();
  // True when this command's recording was ended by the recorder because
  // its file failed: OnStopButton then only closes the file.
  bool EndedByFailure() const;

  int recordFile = -1;
  std::string recordPath;  // the file recordFile writes; "" while none
};
