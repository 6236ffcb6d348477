// The narrow interface through which the streaming server and the capture
// subsystem reach the main window. Worker threads call it; an implementation
// carries each call to its own user-interface thread (or prints it, headless).
#pragma once

#include <cstdint>

// Text colour of a label, as red, green and blue.
struct TextColor {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const TextColor&, const TextColor&) = default;
};

// The stereo level meter.
class LevelMeter {
 public:
  // Hands `count` band values, starting at band `firstBand`, on the 0..32768
  // scale; false when firstBand < 0 or values is null.
  virtual bool SetLevels(const int* values, int firstBand, int count) = 0;

 protected:
  ~LevelMeter() = default;
};

// A coloured static text.
class ColorStatic {
 public:
  // Replaces the text only when it differs from the text shown.
  virtual void SetTextIfChanged(const char* text) = 0;
  virtual void SetStaticTextColor(TextColor color) = 0;

 protected:
  ~ColorStatic() = default;
};

// Which client connection a status report is about: the same key from the
// connect to the disconnect, and no other connection's meanwhile.
using ClientKey = const void*;

class MainWindow {
 public:
  // count: connected clients. client: the connection the report is about.
  // text: its description, "" (it connected) or nullptr (it disconnected).
  // The streaming server calls it for each request: it must not wait for a
  // window's thread.
  virtual void ShowConnectionStatus(int count, const char* text, ClientKey client) = 0;
  virtual LevelMeter& levelMeter() = 0;
  virtual ColorStatic& sampleRateLabel() = 0;
  // True when the user chose an input since the last call; clears that mark
  // and gives the chosen input list index.
  virtual bool TakePendingInput(int* input) = 0;
  // A modal box with an OK button; returns once the user has closed it.
  virtual void MessageBox(const char* text) = 0;
  // The same with a caption of its own; windows without captions show the text alone.
  virtual void CaptionedMessageBox(const char* caption, const char* text) {
    (void)caption;
    MessageBox(text);
  }
  // The running recording has ended by a failure of its file (a box tells
  // the user which): what it holds is finalised and nothing more is
  // recorded, so the record button and whatever shows the recording go back
  // to "not recording", as after the stop button. The record thread calls
  // it, holding recordLock: it must not wait for a window's thread.
  virtual void RecordingEndedByFailure() {}

 protected:
  ~MainWindow() = default;
};

// Message boxes may come from any thread and from code that holds no window
// pointer; they go to the window installed here (standard output without one),
// unless the calling thread holds them back (ui/diagnostics.h). So does the
// end of a recording by a failure.
void SetMessageBoxWindow(MainWindow* window);
void ReportRecordingEndedByFailure();
void ShowMessageBox(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ShowCaptionedMessageBox(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
