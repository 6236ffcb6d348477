#include "app/input_selection.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/dialog_builder.h"
#include "app/utf8_text.h"
#include "capture/audio_input.h"
#include "controls/color_static.h"
#include "settings/settings.h"

namespace {

constexpr int kColumnWidthAt96Dpi = 120;
// A multiplexer's value is the text of its selected item.
constexpr uint32_t kSourceTextBytes = 100;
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
  std::fill(std::begin(inputMixerIndex_), std::end(inputMixerIndex_), -1);
  const int ids[kChannelPairs] = {kChannelFront, kChannelCenter, kChannelSide, kChannelBack};
  for (int pair = 0; pair < kChannelPairs; ++pair) {
    channelButtons_[pair] = ControlById<QRadioButton>(dialog, ids[pair]);
    QObject::connect(channelButtons_[pair], &QRadioButton::clicked, dialog,
                     [this] { OnChannelPairClicked(); });
  }
  channelButtons_[std::clamp(channelPair.load(), 0, kChannelPairs - 1)]->setChecked(true);
  // The user's choices; choices the program makes call the handlers itself.
  QObject::connect(inputList_, &QComboBox::activated, dialog, [this] { OnInputSelected(); });
  QObject::connect(sourceList_, &QComboBox::activated, dialog, [this] { OnSourceSelected(); });
}

// The groups go first: their windows belong to the dialog, which outlives them.
InputSelection::~InputSelection() {
  inputGroup_.reset();
  outputGroup_.reset();
}

void InputSelection::OpenMixers() {
  const uint32_t devices = mixerGetNumDevs();
  if (devices == 0) return;
  for (uint32_t i = 0; i <= devices; ++i) mixers_.push_back(std::make_unique<CMixer>());
  if (mixers_[0]->Open(0, this, false) == 0) outputMixerCount_ = 1;
  // Every wave input device has an entry, so the device count bounds the loop.
  for (uint32_t k = 0; k < devices; ++k) {
    if (mixers_[k + 1]->Open(k, this, true) != 0) break;
    inputMixerCount_ = static_cast<int>(k + 1);
  }
}

void InputSelection::FillInputList(int dpi) {
  dpi_ = dpi;
  const std::string saved = Settings::getInputSelect(PortSuffix(port_).c_str());
  const std::vector<std::string> inputs = ReadInputList();
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputList_->insertItem(static_cast<int>(i), QString::fromUtf8(inputs[i]));
    inputMixerIndex_[i + 1] = MatchInputMixer(inputs[i]);
  }
  sourceList_->hide();
  sampleRate_->setText(QString());
  inputList_->setCurrentIndex(MatchSavedInput(inputs, saved));
  OnInputSelected();
}

int InputSelection::MatchInputMixer(const std::string& name) const {
  int match = -1;
  for (int j = 1; j <= outputMixerCount_ + inputMixerCount_ - 1; ++j) {
    MIXERCAPSA caps;
    if (mixers_[j]->GetCaps(&caps) < 0) continue;
    const size_t length = std::min(name.size(), strlen(caps.szPname));
    if (strncasecmp(name.c_str(), caps.szPname, length) == 0) match = j;
  }
  return match;
}

void InputSelection::OnInputSelected() {
  selectedInput_.store(inputList_->currentIndex());
  const int m = inputMixerIndex_[selectedInput_.load() + 1];
  sampleRate_->SetTextIfChanged(QString());
  if (saveChoices_) {
    Settings::setInputSelect(inputList_->currentText().toUtf8().constData(),
                             PortSuffix(port_).c_str());
  }
  RebuildControlGroups(m);
  if (m >= 0) {
    CMixer& mixer = *mixers_[m];
    const int d = mixer.chosenDestination;
    sourceList_->clear();
    for (int s = 0; s < mixer.GetSourceCount(d); ++s) {
      MIXERLINEA line;
      if (mixer.GetSourceLine(d, s, &line) == 0) {
        sourceList_->insertItem(s, QString::fromUtf8(line.szName));
      }
    }
    SelectCurrentSource(m, d);
  }
  inputPending_.store(1);
}

bool InputSelection::TakePendingInput(int* input) {
  if (inputPending_.exchange(0) == 0) return false;
  *input = selectedInput_.load();
  return true;
}

void InputSelection::RebuildControlGroups(int m) {
  inputGroup_.reset();
  outputGroup_.reset();
  if (mixers_.empty()) return;
  const int columnWidth = dpi_ * kColumnWidthAt96Dpi / 96;
  outputGroup_ = std::make_unique<CControlGroup>();
  const int next = outputGroup_->Build(mixers_[0].get(), mixers_[0]->chosenDestination, dialog_, 0,
                                       columnWidth, 0, kFirstGroupControlId, false);
  if (m < 0) return;
  inputGroup_ = std::make_unique<CControlGroup>();
  inputGroup_->Build(mixers_[m].get(), mixers_[m]->chosenDestination, dialog_, next, columnWidth, 0,
                     outputGroup_->GetNextControlId(), true);
}

void InputSelection::SelectCurrentSource(int m, int d) {
  CMixer& mixer = *mixers_[m];
  const int last = mixer.GetSourceCount(d) - 1;
  char text[kSourceTextBytes];
  uint32_t size = sizeof text;
  int chosen = last;
  if (mixer.GetDestinationControlValue(d, 0, text, &size) < 0) {
    printf("Source set-to-current failed, could not get destination %d control state\n", d);
  } else {
    const int found = sourceList_->findText(QString::fromUtf8(text), Qt::MatchFixedString);
    if (found >= 0) chosen = found;
  }
  sourceList_->setCurrentIndex(chosen);
  if (inputGroup_) inputGroup_->ShowSourceColumn(sourceList_->currentIndex());
}

void InputSelection::OnSourceSelected() {
  const int m = inputMixerIndex_[inputList_->currentIndex() + 1];
  if (m < 0) return;
  const int s = sourceList_->currentIndex();
  if (inputGroup_) inputGroup_->ShowSourceColumn(s);
  CMixer& mixer = *mixers_[m];
  const int d = mixer.chosenDestination;
  if (mixer.GetDestinationControlCount(d) != 1) return;
  char text[kSourceTextBytes] = {};
  if (s >= 0) {
    const QByteArray name = sourceList_->itemText(s).toUtf8();
    memcpy(text, name.constData(),
           Utf8CutLength(std::string_view(name.constData(), name.size()), sizeof text - 1));
  }
  uint32_t size = sizeof text;
  if (s < 0 || mixer.SetDestinationControlValue(d, 0, text, &size) < 0) {
    printf("Source select failed, could not set destination %d control state to '%s'\n", d, text);
  }
}

void InputSelection::PostMixerMessage(uint32_t message, uint32_t id) {
  if (message != MM_MIXM_CONTROL_CHANGE) return;
  thread_.Post([this, id] { OnMixerControlChange(id); });
}

void InputSelection::OnMixerControlChange(uint32_t mixerControlId) {
  const int m = inputMixerIndex_[selectedInput_.load() + 1];
  if (m >= 0) {
    const int d = mixers_[m]->chosenDestination;
    if (mixers_[m]->GetDestinationControlId(d, 0) == mixerControlId) SelectCurrentSource(m, d);
  }
  if (outputGroup_) outputGroup_->OnMixerControlChanged(mixerControlId);
  if (inputGroup_) inputGroup_->OnMixerControlChanged(mixerControlId);
}

void InputSelection::OnChannelPairClicked() {
  for (int pair = 0; pair < kChannelPairs; ++pair) {
    if (channelButtons_[pair]->isChecked()) channelPair.store(pair);
  }
}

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
