// A main window for tests: records everything the server shows and hands out
// scripted input choices.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_window.h"

// Keeps what it is told in vectors and a counter, all under one mutex, so calls may come from one
// thread while a test reads from another. The meter and label it hands out share that mutex and
// record into their own vectors. Getters return copies made under the lock, so a test looks at a
// snapshot. Input runs the other way: choices the test queues are handed out oldest first, one per
// request.
class RecordingWindow final : public MainWindow {
 public:
  struct Status {
    int count;
    std::optional<std::string> text;  // nullopt: called with nullptr
    ClientKey client;
  };

  void ShowConnectionStatus(int count, const char* text, ClientKey client) override {
    std::lock_guard lock(mutex_);
    // The text is copied because the caller's buffer may not outlive the call; nullptr stays
    // distinct from "".
    statuses_.push_back({count, text ? std::optional<std::string>(text) : std::nullopt, client});
  }
  LevelMeter& levelMeter() override { return meter_; }
  ColorStatic& sampleRateLabel() override { return label_; }
  bool TakePendingInput(int* input) override {
    std::lock_guard lock(mutex_);
    // With nothing queued, *input is left untouched.
    if (pending_.empty()) return false;
    *input = pending_.front();
    pending_.pop_front();
    return true;
  }
  // Takes no lock itself: the callee locks the same non-recursive mutex. Going through it also
  // keeps boxes_ and captions_ the same length, index for index.
  void MessageBox(const char* text) override { CaptionedMessageBox("", text); }
  void CaptionedMessageBox(const char* caption, const char* text) override {
    std::lock_guard lock(mutex_);
    boxes_.emplace_back(text);
    captions_.emplace_back(caption);
  }

  void RecordingEndedByFailure() override {
    std::lock_guard lock(mutex_);
    ++recordingFailures_;
  }

  void ChooseInput(int index) {
    std::lock_guard lock(mutex_);
    pending_.push_back(index);
  }
  std::vector<Status> statuses() const { return Copy(statuses_); }
  std::vector<std::string> boxes() const { return Copy(boxes_); }
  std::vector<std::string> boxCaptions() const { return Copy(captions_); }  // "" when none
  int recordingFailures() const { return Copy(recordingFailures_); }
  void ClearBoxes() {
    std::lock_guard lock(mutex_);
    boxes_.clear();
    captions_.clear();
  }
  std::vector<std::array<int, 2>> levels() const { return Copy(meter_.levels); }
  std::vector<std::string> labelTexts() const { return Copy(label_.texts); }
  std::vector<TextColor> labelColors() const { return Copy(label_.colors); }

 private:
  // Takes a reference, so nothing is read before the lock is held, and the returned copy is
  // complete before the guard releases it.
  template <typename T>
  T Copy(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  class Meter final : public LevelMeter {
   public:
    explicit Meter(std::mutex& mutex) : mutex_(mutex) {}
    bool SetLevels(const int* values, int firstBand, int count) override {
      std::lock_guard lock(mutex_);
      // Only a full update of two bands from band 0 is recorded; a call with firstBand 1 leaves no
      // trace but still returns true.
      if (firstBand == 0 && count == 2) levels.push_back({values[0], values[1]});
      return true;
    }
    std::vector<std::array<int, 2>> levels;

   private:
    std::mutex& mutex_;
  };
  class Label final : public ColorStatic {
   public:
    explicit Label(std::mutex& mutex) : mutex_(mutex) {}
    void SetTextIfChanged(const char* text) override {
      std::lock_guard lock(mutex_);
      // Compares with the latest text only: "a", "a", "b", "a" is recorded as "a", "b", "a".
      if (texts.empty() || texts.back() != text) texts.emplace_back(text);
    }
    void SetStaticTextColor(TextColor color) override {
      std::lock_guard lock(mutex_);
      colors.push_back(color);
    }
    std::vector<std::string> texts;
    std::vector<TextColor> colors;

   private:
    std::mutex& mutex_;
  };

  // Must stay declared before meter_ and label_, which keep references to it: members are built in
  // this order and destroyed in reverse.
  mutable std::mutex mutex_;
  std::vector<Status> statuses_;
  std::vector<std::string> boxes_;
  std::vector<std::string> captions_;
  std::deque<int> pending_;
  int recordingFailures_ = 0;
  Meter meter_{mutex_};
  Label label_{mutex_};
};
