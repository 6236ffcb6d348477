/*
 * Turns the record and stop buttons into an open file and a record target. RecordToPath opens the
 * file and hands its descriptor to SetRecordTarget; OnStopButton takes the target away and closes
 * the descriptor, which this command owns throughout.
 */
#include "record/record_command.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "record/mp3_encoder.h"
#include "record/record_thread.h"
#include "ui/main_window.h"

namespace {
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
}

bool HasFileExtension(const std::string& path, const char* extension) {
  const size_t length = strlen(extension);
  return path.size() >= length && strcasecmp(path.c_str() + path.size() - length, extension) == 0;
}

std::string RecordCommand::DefaultFileName(const std::tm& localTime) {
  char name[64];
  // A tm_year of 124 and a tm_mon of 0 print as 202401.
  snprintf(name, sizeof name, "Recording-%04d%02d%02d-%02d%02d%02d", localTime.tm_year + 1900,
           localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
           localTime.tm_sec);
  return name;
}

int RecordCommand::RecordToPath(const std::string& path, bool isMp3, int mp3Bitrate, bool is48kHz) {
  if (!HasFileExtension(path, isMp3 ? ".mp3" : ".wav")) {
    ShowMessageBox(
        "Warning: Non-standard file name extension used. Recording will proceed but you may want "
        "to rename the file later.");
  }
  // Loading comes before the stop, so a missing encoder leaves a running recording alone.
  if (isMp3 && LoadLameEncoder() != 0) return -1;
  // Must precede the open: O_TRUNC on the path being recorded would empty that file before it is
  // finalised.
  OnStopButton();
  // Read and write for everyone the umask lets have them, as for any new file.
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (file < 0) {
    ShowMessageBox("Could not open file %s for writing", path.c_str());
    return -1;
  }
  recordFile = file;
  recordPath = path;
  SetRecordTarget(path, recordFile, is48kHz ? 48000 : 44100, isMp3, mp3Bitrate);
  return 0;
}

void RecordCommand::OnStopButton() {
  if (recordFile == -1) return;
  // Finalising still writes through the descriptor, so the target is cleared before the close.
  SetRecordTarget("", -1, 0, false, 0);
  close(recordFile);
  recordFile = -1;
  recordPath.clear();
}

bool RecordCommand::EndedByFailure() const {
  return recordFile != -1 && !IsRecording();
}
