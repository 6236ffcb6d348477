// A MainWindow for tests: remembers every message box (which returns at once)
// and ignores everything else. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/main_window.h"

class RecordingWindow final : public MainWindow {
 public:
  void ShowConnectionStatus(int, const char*) override {}
  LevelMeter& levelMeter() override { return meter_; }
  ColorStatic& sampleRateLabel() override { return label_; }
  bool TakePendingInput(int*) override { return false; }
  void MessageBox(const char* text) override {
    std::lock_guard lock(mutex_);
    boxes_.emplace_back(text);
  }

  std::vector<std::string> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  class Meter final : public LevelMeter {
   public:
    void SetLevels(const int*, int, int) override {}
  };
  class Label final : public ColorStatic {
   public:
    void SetTextIfChanged(const char*) override {}
    void SetStaticTextColor(TextColor) override {}
  };

  mutable std::mutex mutex_;
  std::vector<std::string> boxes_;
  Meter meter_;
  Label label_;
};
