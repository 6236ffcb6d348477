// What the main window streams and the volume area that goes with it: the
// input list 1010 (the default device, then the capture layer's endpoints),
// the choice saved per command-line port, the hidden source list 1011 that
// follows the input mixer's recording-source multiplexer, the channel-pair
// radios 1030 to 1033, and the control groups of the output mixer and of the
// chosen input's mixer.
//
// Owns two mixers: the output mixer on the default sink, and the chosen
// input's mixer on the very device that input streams, by its endpoint id
// (inputs that are not capture devices have none). Both follow the devices:
// when the device volumes tell that devices came or went, the default sink
// moved or the sound server came or went, each mixer opens again on its
// device (the default sink as it is now) and the groups are rebuilt when what
// they show changed, else only set to the devices' values. The input list is
// read once the sound server first answers, at start or when it comes late,
// and then kept for the run.
//
// The window's thread, except TakePendingInput and the device news.
#pragma once

#include <QComboBox>
#include <QRadioButton>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/window_thread.h"
#include "mixer/controls/control_group.h"
#include "mixer/mixer.h"

class CColorStatic;

inline constexpr int kFirstGroupControlId = 6000;

class InputSelection final : private MixerCallbackWindow, private DeviceVolumes::Listener {
 public:
  // dialog: the main window with its controls; port: the command line's, 0
  // for none. Listens to the installed device volumes.
  InputSelection(QWidget* dialog, WindowThread& thread, uint16_t port);
  ~InputSelection();
  InputSelection(const InputSelection&) = delete;
  InputSelection& operator=(const InputSelection&) = delete;

  // The output mixer, on the default sink.
  void OpenMixers();
  // Fills list 1010 (only the default device while no sound server answers)
  // and chooses the saved input, else the default device, as pending for the
  // server network thread. dpi: the window's, for the column width of the
  // groups.
  void FillInputList(int dpi);
  // The initialisation is over: from now on the user's choices are saved.
  void SaveChoices() { saveChoices_ = true; }
  // Any thread: true when an input was chosen since the last call, which
  // clears the mark; *input is the chosen list entry.
  bool TakePendingInput(int* input);
  // The refresh timer's duties: the channel-pair radios the input's channel
  // count offers, and the list while the sound server has not answered yet.
  void PeriodicRefresh();

  CControlGroup* outputGroup() const { return outputGroup_.get(); }

  // The user chose an entry of 1010 (the chosen one again too).
  void OnInputSelected() { Select(true); }
  // An entry of 1011 was chosen: the multiplexer follows.
  void OnSourceSelected();
  // MM_MIXM_CONTROL_CHANGE for the control with that id.
  void OnMixerControlChange(uint32_t mixerControlId);

 private:
  static constexpr int kChannelPairs = 4;

  // Any thread: queues the message for the window's thread.
  void PostMixerMessage(uint32_t message, uint32_t id) override;
  void DeviceChanged(const DeviceVolume& /*device*/) override {}
  // Any thread: queues FollowDevices, once until it runs.
  void DevicesChanged() override;
  // Reads the list when it has not been read yet, then opens the mixers
  // again and shows what changed.
  void FollowDevices();
  // Fills 1010 from the capture layer; false while no sound server answers.
  bool ReadList();
  // The saved input, else the default device; pending for the server network
  // thread unless it is the one chosen already and pendingWhenUnchanged is false.
  void ChooseSavedInput(bool pendingWhenUnchanged);
  // The entry now chosen in 1010: its mixer, its controls and, when `pending`,
  // the pending mark; the choice is saved when the user made it.
  void Select(bool byUser, bool pending = true);
  void OpenOutputMixer();
  void OpenInputMixer();
  // The groups, and the source list of the input mixer.
  void ShowControls();
  void RebuildControlGroups();
  void SelectCurrentSource();
  // Every window of the groups set to its control's value.
  void RefreshControls();
  void RefreshChannelButtons();
  void OnChannelPairClicked();

  QWidget* const dialog_;
  WindowThread& thread_;
  const uint16_t port_;
  QComboBox* const inputList_;
  QComboBox* const sourceList_;
  CColorStatic* const sampleRate_;
  QRadioButton* channelButtons_[kChannelPairs];

  // The endpoint id of each entry of 1010; empty for the default device.
  std::vector<std::string> entryIds_;
  bool listRead_ = false;
  std::unique_ptr<CControlGroup> outputGroup_;
  std::unique_ptr<CControlGroup> inputGroup_;
  // Read by the server network thread; the input is written before the mark.
  std::atomic<int32_t> selectedInput_{0};
  std::atomic<int32_t> inputPending_{0};
  std::atomic<bool> followPending_{false};
  int shownChannelCount_ = 0;
  int dpi_ = 96;
  bool saveChoices_ = false;
  // Last, so they go first: no change message comes once they are gone.
  CMixer outputMixer_;
  CMixer inputMixer_;
};
