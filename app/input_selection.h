// What the main window streams and the volume area that goes with it: the
// input list 1010 (the default device, then the capture layer's endpoints),
// the choice saved per command-line port, the hidden source list 1011 that
// follows the input mixer's recording-source multiplexer, the channel-pair
// radios 1030 to 1033, and the control groups of the output mixer and of the
// chosen input's mixer.
//
// Owns the mixers: entry 0 the output mixer, then the input mixers in the
// capture layer's order. Their change messages come from the sound server's
// thread and are carried to the window's thread as queued calls.
//
// The window's thread, except TakePendingInput.
#pragma once

#include <QComboBox>
#include <QRadioButton>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/input_list.h"
#include "app/window_thread.h"
#include "mixer/controls/control_group.h"
#include "mixer/mixer.h"

class CColorStatic;

inline constexpr int kFirstGroupControlId = 6000;

class InputSelection final : private MixerCallbackWindow {
 public:
  // dialog: the main window with its controls; port: the command line's, 0
  // for none.
  InputSelection(QWidget* dialog, WindowThread& thread, uint16_t port);
  ~InputSelection();
  InputSelection(const InputSelection&) = delete;
  InputSelection& operator=(const InputSelection&) = delete;

  // The mixer of wave output device 0, then those of the wave input devices
  // until one fails to open.
  void OpenMixers();
  // Fills list 1010, matches its entries to the input mixers and chooses the
  // saved input (else the default device), as pending for the server network
  // thread. dpi: the window's, for the column width of the groups.
  void FillInputList(int dpi);
  // The initialisation is over: from now on a choice is saved.
  void SaveChoices() { saveChoices_ = true; }
  // Any thread: true when an input was chosen since the last call, which
  // clears the mark; *input is the chosen list entry.
  bool TakePendingInput(int* input);
  // Shows the channel-pair radios the input's channel count offers.
  void RefreshChannelButtons();

  CControlGroup* outputGroup() const { return outputGroup_.get(); }

  // The user chose an entry of 1010 (the chosen one again too).
  void OnInputSelected();
  // An entry of 1011 was chosen: the multiplexer follows.
  void OnSourceSelected();
  // MM_MIXM_CONTROL_CHANGE for the control with that id.
  void OnMixerControlChange(uint32_t mixerControlId);

 private:
  static constexpr int kChannelPairs = 4;

  // Any thread: queues the message for the window's thread.
  void PostMixerMessage(uint32_t message, uint32_t id) override;
  // The index into mixers_ of the last input mixer whose device name and the
  // entry's name agree over the shorter length, case aside; -1 for none.
  int MatchInputMixer(const std::string& name) const;
  void RebuildControlGroups(int m);
  void SelectCurrentSource(int m, int d);
  void OnChannelPairClicked();

  QWidget* const dialog_;
  WindowThread& thread_;
  const uint16_t port_;
  QComboBox* const inputList_;
  QComboBox* const sourceList_;
  CColorStatic* const sampleRate_;
  QRadioButton* channelButtons_[kChannelPairs];

  std::vector<std::unique_ptr<CMixer>> mixers_;
  int outputMixerCount_ = 0;
  int inputMixerCount_ = 0;
  // Entry 0 for no selection, entry i + 1 for list entry i.
  int inputMixerIndex_[kMaxInputs + 1];
  std::unique_ptr<CControlGroup> outputGroup_;
  std::unique_ptr<CControlGroup> inputGroup_;
  // Read by the server network thread; the input is written before the mark.
  std::atomic<int32_t> selectedInput_{0};
  std::atomic<int32_t> inputPending_{0};
  int shownChannelCount_ = 0;
  int dpi_ = 96;
  bool saveChoices_ = false;
};
