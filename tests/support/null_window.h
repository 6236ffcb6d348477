// A main window that shows nothing, for benchmarks and fuzzing; tests derive
// from it to watch one part.
#pragma once

#include "ui/main_window.h"

class NullWindow : public MainWindow {
 public:
  void ShowConnectionStatus(int, const char*, ClientKey) override {}
  LevelMeter& levelMeter() override { return meter_; }
  ColorStatic& sampleRateLabel() override { return label_; }
  bool TakePendingInput(int*) override { return false; }
  void MessageBox(const char*) override {}

 private:
  struct : LevelMeter {
    bool SetLevels(const int*, int, int) override { return true; }
  } meter_;
  struct : ColorStatic {
    void SetTextIfChanged(const char*) override {}
    void SetStaticTextColor(TextColor) override {}
  } label_;
};
