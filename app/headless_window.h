// The main window of a machine without a desktop: every text the window would
// show becomes a line on standard output, and message boxes never block.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "app/connection_status.h"
#include "ui/main_window.h"

class HeadlessWindow final : public MainWindow {
 public:
  HeadlessWindow();

  void ShowConnectionStatus(int count, const char* text, ClientKey client) override;
  LevelMeter& levelMeter() override { return meter_; }
  ColorStatic& sampleRateLabel() override { return sampleRate_; }
  bool TakePendingInput(int* input) override;
  void MessageBox(const char* text) override;

  // The number of browsers listening, from the web listener's thread.
  void ShowBrowserListeners(int browsers);

  // What a choice in the input list does: remember it and mark it pending.
  void ChooseInput(int index);

 private:
  class PrintedLabel final : public ColorStatic {
   public:
    explicit PrintedLabel(const char* name) : name_(name) {}
    void SetTextIfChanged(const char* text) override;
    void SetStaticTextColor(TextColor) override {}

   private:
    const char* name_;
    std::mutex mutex_;
    std::string text_;
  };
  class SilentMeter final : public LevelMeter {
   public:
    bool SetLevels(const int*, int, int) override { return true; }
  };

  std::mutex statusMutex_;
  ConnectionStatusText status_;
  PrintedLabel statusLine_{"Status"};
  PrintedLabel sampleRate_{"Sample rate"};
  SilentMeter meter_;
  std::atomic<int> selectedInput_{0};
  std::atomic<bool> inputPending_{false};
};
