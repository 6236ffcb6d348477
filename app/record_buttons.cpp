/*
 * Ties the record and stop buttons to the RecordCommand: a click asks for a path, starts the
 * recording with the set file type and bitrate, and the button's check state is put right when
 * that fails.
 */
#include "app/record_buttons.h"

#include <QFile>
#include <ctime>
#include <string>

#include "app/x_file_dialog.h"
#include "controls/skin_button.h"
#include "record/record_command.h"
#include "settings/settings.h"
#include "stream/stream_server.h"

void RecordButtonClicked(CxSkinButton& recordButton, RecordCommand& command, QWidget* window) {
  // Unchecked after the click means it was pressed before, so a recording was already running.
  if (recordButton.GetCheck() == 0) {
    // Only the stop button ends a recording.
    recordButton.SetCheck(1);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CXFileDialog dialog(QString::fromStdString(RecordCommand::DefaultFileName(local)), window);
  if (dialog.DoModal() != 1) {
    recordButton.SetCheck(0);
    return;
  }
  // The path is passed on in the file system's encoding.
  const std::string path = QFile::encodeName(dialog.GetPathName()).toStdString();
  // is48kHz changes only while the input is reopened; read without a lock.
  if (command.RecordToPath(path, Settings::getFileDialogTypeMP3(), ChosenMp3Bitrate(),
                           TheStreamServer().is48kHz) != 0) {
    recordButton.SetCheck(0);
  }
}

void StopButtonClicked(CxSkinButton& recordButton, RecordCommand& command) {
  recordButton.SetCheck(0);
  command.OnStopButton();
}
