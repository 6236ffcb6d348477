// The commands of the main window's record button (a push-like check box
// that stays pressed while recording) and stop button. The window's thread.
#pragma once

class CxSkinButton;
class QWidget;
class RecordCommand;

// The record button was clicked, its check state already toggled: asks for a
// file with the save dialog over `window` and starts recording into it. A
// click during a recording changes nothing; a cancelled dialog or a failed
// start leaves the button unchecked.
void RecordButtonClicked(CxSkinButton& recordButton, RecordCommand& command, QWidget* window);

// Unchecks the record button and finishes a running recording.
void StopButtonClicked(CxSkinButton& recordButton, RecordCommand& command);
