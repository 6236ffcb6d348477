/*
 * Keeps the input list, the two mixers and their control groups in step with the user, the saved
 * setting and the devices. A choice runs through Select, which stores the index, opens that
 * input's mixer, rebuilds the groups and marks the input for TakePendingInput. Mixer and device
 * news is posted to the window's thread, where OnMixerControlChange and FollowDevices handle it.
 * ReadList fills entryIds_ along with the list, and OpenInputMixer takes the device from there.
 */
#include "app/input_selection.h"

#include <algorithm>
#include <cstdio>

#include "app/command_line.h"
#include "app/dialog_builder.h"
#include "app/input_list.h"
#include "capture/audio_input.h"
#include "capture/endpoints.h"
#include "controls/color_static.h"
#include "settings/settings.h"
#include "ui/diagnostics.h"

namespace {

constexpr int kColumnWidthAt96Dpi = 120;
// The channel counts from which the radios 1030 to 1033 show.
constexpr int kChannelsForPair[] = {4, 4, 6, 8};

}  // namespace

InputSelection::InputSelection(QWidget* dialog, WindowThread& thread, uint16_t port)
    : dialog_(dialog),
      thread_(thread),
      port_(port),
      inputList_(ControlById<QComboBox>(dialog, kInputSelect)),
      sourceList_(ControlById<QComboBox>(dialog, kSourceSelect)),
      sampleRate_(ControlById<CColorStatic>(dialog, kSampleRate)) {
  const int ids[kChannelPairs] = {kChannelFront, kChannelCenter, kChannelSide, kChannelBack};
  for (int pair = 0; pair < kChannelPairs; ++pair) {
    channelButtons_[pair] = ControlById<QRadioButton>(dialog, ids[pair]);
    QObject::connect(channelButtons_[pair], &QRadioButton::clicked, dialog,
                     [this] { OnChannelPairClicked(); });
  }
  // A stored pair outside 0 to 3 checks the nearest radio; channelPair itself is left as it is.
  channelButtons_[std::clamp(channelPair.load(), 0, kChannelPairs - 1)]->setChecked(true);
  // The user's choices; choices the program makes call the handlers itself.
  QObject::connect(inputList_, &QComboBox::activated, dialog, [this] { OnInputSelected(); });
  QObject::connect(sourceList_, &QComboBox::activated, dialog, [this] { OnSourceSelected(); });
  DeviceVolumesBackEnd().Listen(this);
}

// The groups go first: their windows belong to the dialog, which outlives them.
InputSelection::~InputSelection() {
  DeviceVolumesBackEnd().Unlisten(this);
  inputGroup_.reset();
  outputGroup_.reset();
}

void InputSelection::OpenMixers() {
  OpenOutputMixer();
}

void InputSelection::OpenOutputMixer() {
  outputMixer_.Open(DeviceVolumesBackEnd().DefaultSink(), this, false);
}

void InputSelection::OpenInputMixer() {
  const auto entry = static_cast<size_t>(selectedInput_.load());
  // An index past the ids, as before the list is filled, gives the empty id, the same as the
  // default device.
  inputMixer_.Open(entry < entryIds_.size() ? entryIds_[entry] : "", this, true);
}

void InputSelection::FillInputList(int dpi) {
  dpi_ = dpi;
  ReadList();
  sourceList_->hide();
  sampleRate_->setText(QString());
  ChooseSavedInput(true);
}

bool InputSelection::ReadList() {
  std::vector<std::string> inputs;
  {
    // A sound server that is not there yet is no failure to print.
    HeldDiagnostics attempt;
    listRead_ = ReadInputList(&inputs);
    if (listRead_) attempt.Release();
  }
  inputList_->clear();
  entryIds_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputList_->insertItem(static_cast<int>(i), QString::fromUtf8(inputs[i]));
    // Kept at the same index as the list entry, as OpenInputMixer looks the id up by it.
    entryIds_.push_back(GetEndpointId(static_cast<int>(i)));
  }
  return listRead_;
}

void InputSelection::ChooseSavedInput(bool pendingWhenUnchanged) {
  std::vector<std::string> inputs;
  for (int i = 0; i < inputList_->count(); ++i) {
    inputs.push_back(inputList_->itemText(i).toStdString());
  }
  const int saved = MatchSavedInput(inputs, Settings::getInputSelect(PortSuffix(port_).c_str()));
  const bool pending = pendingWhenUnchanged || saved != selectedInput_.load();
  inputList_->setCurrentIndex(saved);
  Select(false, pending);
}

void InputSelection::Select(bool byUser, bool pending) {
  selectedInput_.store(inputList_->currentIndex());
  sampleRate_->SetTextIfChanged(QString());
  // Choices made by the program leave the setting alone, so falling back to entry 0 while the
  // saved device is absent does not overwrite its name.
  if (byUser && saveChoices_) {
    Settings::setInputSelect(inputList_->currentText().toUtf8().constData(),
                             PortSuffix(port_).c_str());
  }
  // The groups are built from the mixer, so it is opened before ShowControls.
  OpenInputMixer();
  ShowControls();
  if (pending) inputPending_.store(1);
}

bool InputSelection::TakePendingInput(int* input) {
  // The mark is cleared before the index is read. A choice made in between sets the mark again, so
  // the next call reports it and none is lost.
  if (inputPending_.exchange(0) == 0) return false;
  *input = selectedInput_.load();
  return true;
}

void InputSelection::ShowControls() {
  RebuildControlGroups();
  if (inputMixer_.chosenDestination < 0) return;
  sourceList_->clear();
  const int d = inputMixer_.chosenDestination;
  for (int s = 0; s < inputMixer_.GetSourceCount(d); ++s) {
    MixerLine line;
    if (inputMixer_.GetSourceLine(d, s, &line) == 0) {
      sourceList_->insertItem(s, QString::fromStdString(line.name));
    }
  }
  SelectCurrentSource();
}

void InputSelection::RebuildControlGroups() {
  inputGroup_.reset();
  outputGroup_.reset();
  // At 144 dpi a column is 144 * 120 / 96 = 180 wide.
  const int columnWidth = dpi_ * kColumnWidthAt96Dpi / 96;
  outputGroup_ = std::make_unique<CControlGroup>();
  // The returned position and the group's next control id are where the input group carries on.
  const int next = outputGroup_->Build(&outputMixer_, outputMixer_.chosenDestination, dialog_, 0,
                                       columnWidth, kFirstGroupControlId, false);
  if (inputMixer_.chosenDestination < 0) return;
  inputGroup_ = std::make_unique<CControlGroup>();
  inputGroup_->Build(&inputMixer_, inputMixer_.chosenDestination, dialog_, next, columnWidth,
                     outputGroup_->GetNextControlId(), true);
}

// Shows the source that the multiplexer, control 0 of the destination, is set to. When its value
// cannot be read or is not in the list, the last source is chosen; without sources the index is
// -1, which clears the selection. setCurrentIndex does not emit activated, so nothing is written
// back to the mixer.
void InputSelection::SelectCurrentSource() {
  const int d = inputMixer_.chosenDestination;
  int chosen = inputMixer_.GetSourceCount(d) - 1;
  std::string text;
  if (inputMixer_.GetDestinationControlValue(d, 0, &text) < 0) {
    printf("Source set-to-current failed, could not get destination %d control state\n", d);
  } else {
    const int found = sourceList_->findText(QString::fromStdString(text), Qt::MatchFixedString);
    if (found >= 0) chosen = found;
  }
  sourceList_->setCurrentIndex(chosen);
  if (inputGroup_) inputGroup_->ShowSourceColumn(sourceList_->currentIndex());
}

void InputSelection::OnSourceSelected() {
  const int d = inputMixer_.chosenDestination;
  if (d < 0) return;
  const int s = sourceList_->currentIndex();
  if (inputGroup_) inputGroup_->ShowSourceColumn(s);
  const std::string text = s >= 0 ? sourceList_->itemText(s).toStdString() : "";
  if (s < 0 || inputMixer_.SetDestinationControlValue(d, 0, text) < 0) {
    printf("Source select failed, could not set destination %d control state to '%s'\n", d,
           text.c_str());
  }
}

void InputSelection::PostMixerMessage(uint32_t message, uint32_t id) {
  if (message != MM_MIXM_CONTROL_CHANGE) return;
  thread_.Post([this, id] { OnMixerControlChange(id); });
}

void InputSelection::OnMixerControlChange(uint32_t mixerControlId) {
  const int d = inputMixer_.chosenDestination;
  // A changed multiplexer moves the chosen source; both groups are told of the id in either case.
  if (d >= 0 && inputMixer_.GetDestinationControlId(d, 0) == mixerControlId) SelectCurrentSource();
  if (outputGroup_) outputGroup_->OnMixerControlChanged(mixerControlId);
  if (inputGroup_) inputGroup_->OnMixerControlChanged(mixerControlId);
}

void InputSelection::DevicesChanged() {
  if (followPending_.exchange(true)) return;
  thread_.Post([this] { FollowDevices(); });
}

void InputSelection::FollowDevices() {
  // Cleared before the devices are read, so news that comes during the run queues another one.
  followPending_.store(false);
  // A sound server that came late: its devices are listed from now on, and
  // the saved input is streamed when it is another than the one tried so far.
  if (!listRead_ && ReadList()) ChooseSavedInput(false);
  // Copied, since the mixers are about to be opened again. Taken after ChooseSavedInput, so that
  // its rebuild is not done twice.
  const std::string outputId = outputMixer_.deviceId();
  const std::vector<MixerLine> output = outputMixer_.lines();
  const std::string inputId = inputMixer_.deviceId();
  const std::vector<MixerLine> input = inputMixer_.lines();
  OpenOutputMixer();
  OpenInputMixer();
  if (outputMixer_.deviceId() != outputId || outputMixer_.lines() != output ||
      inputMixer_.deviceId() != inputId || inputMixer_.lines() != input) {
    ShowControls();
  } else {
    RefreshControls();
  }
}

void InputSelection::RefreshControls() {
  for (const CMixer* mixer : {&outputMixer_, &inputMixer_}) {
    for (const MixerLine& line : mixer->lines()) {
      for (const MixerControl& control : line.controls) OnMixerControlChange(control.id);
    }
  }
}

void InputSelection::PeriodicRefresh() {
  RefreshChannelButtons();
  if (!listRead_) FollowDevices();
}

void InputSelection::OnChannelPairClicked() {
  for (int pair = 0; pair < kChannelPairs; ++pair) {
    if (channelButtons_[pair]->isChecked()) channelPair.store(pair);
  }
}

// Shows the radios that fit the channel count: 4 channels show two, 6 three, 8 all four, and fewer
// than 4 none. A chosen pair that is gone falls back to the first: with pair 3 chosen, a drop from
// 8 to 6 channels gives 3 > 6 / 2 - 1 = 2, so pair 0 is stored. setChecked does not emit clicked,
// hence the store by hand. Below 4 channels the stored pair is kept.
void InputSelection::RefreshChannelButtons() {
  const int channels = mixChannelCount.load();
  if (channels == shownChannelCount_) return;
  for (int pair = 0; pair < kChannelPairs; ++pair) {
    channelButtons_[pair]->setVisible(channels >= kChannelsForPair[pair]);
  }
  if (channels >= 4 && channelPair.load() > channels / 2 - 1) {
    channelPair.store(0);
    channelButtons_[0]->setChecked(true);
  }
  shownChannelCount_ = channels;
}
