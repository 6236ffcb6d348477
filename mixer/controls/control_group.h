// The volume area's controls for one mixer destination: one column per line
// (the destination's own line for output, its source lines for input), each
// with a label, a volume slider, a balance slider (always hidden) and a mute
// box, bound to the line's volume and mute controls of the mixer.
//
// The windows are created at run time from the hidden templates of the main
// dialog (label 1005, balance 1007, volume 1009, mute 1000): the template's
// rectangle shifted by the column's position, its style and font. They are
// children of the dialog named by their control ids, four per column from the
// first id on. A Win32 dialog hears of a user's change through WM_COMMAND and
// WM_HSCROLL/WM_VSCROLL and hands it to each group; here every window's own
// user action (a slider action or a click, never a change the program makes)
// goes straight to the group that created it, as OnControlChanged with the
// window's id. Only those actions write to the mixer; a change the mixer
// reports (OnMixerControlChanged) sets the windows and writes nothing.
//
// User-interface thread only.
#pragma once

#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "mixer/controls/mixer_controls.h"
#include "mixer/mixer.h"

enum ControlItemKind : uint32_t { kBalanceControl = 0, kVolumeControl = 1, kMuteControl = 2 };

// One mixer-bound window (labels have none).
struct ControlItem {
  uint32_t windowId = 0;
  uint32_t mixerControlId = 0;  // kUnboundControl while unbound
  uint32_t column = 0;
  uint32_t kind = 0;  // ControlItemKind
  QWidget* window = nullptr;
};

inline constexpr uint32_t kUnboundControl = 0xFFFF;

class CControlGroup {
 public:
  CControlGroup() = default;
  // Destroys the windows.
  virtual ~CControlGroup();
  CControlGroup(const CControlGroup&) = delete;
  CControlGroup& operator=(const CControlGroup&) = delete;

  // Creates the columns for `destination` of `mixer` in `parent`, the first
  // at x (plus one column width), the source columns of input on top of each
  // other; returns the x position after the group. A closed mixer gives no
  // columns and the position two column widths on.
  int Build(CMixer* mixer, int destination, QWidget* parent, int x, int columnWidth,
            int firstControlId, bool input);
  int GetNextControlId() const { return nextControlId_; }
  // Writes the state of that window to the mixer; -1 for an id the group
  // does not own.
  int OnControlChanged(int windowId);
  // Shows the mixer's value of that control in the windows bound to it; -1
  // when none is, or the value cannot be read.
  int OnMixerControlChanged(uint32_t mixerControlId);
  // The windows of `column`; each output stays unchanged when missing.
  // Returns how many were found.
  int FindColumnControls(int column, CMixerSliderCtrl** volume, CMixerSliderHorz** balance,
                         CMixerCheckBoxMute** mute) const;
  // Shows only that column's label and volume slider.
  void ShowSourceColumn(int column);

 private:
  void BuildColumn(const MixerLine& line, int x);
  // Creates the column's window when it has none yet and binds it to `control`
  // when that is of its type: 1 when bound, else -1.
  int CreateBalanceSlider(const MixerControl& control, const uint32_t values[2], uint32_t channels,
                          int x);
  int CreateVolumeSlider(const MixerControl& control, const uint32_t values[2], uint32_t channels,
                         int x);
  int CreateMuteBox(const MixerControl& control, const uint32_t values[2], int x);
  // A window like template `templateId`, shifted by x, with the next id.
  template <class Window>
  Window* CreateFromTemplate(int templateId, int x, bool templateFont);
  void AddItem(uint32_t kind, QWidget* window);
  const ControlItem* FindItem(uint32_t windowId) const;
  // The control's value, its first two channels at least (zero when missing).
  int ReadValue(uint32_t mixerControlId, std::vector<uint32_t>* values) const;

  CMixer* mixer_ = nullptr;
  QWidget* parent_ = nullptr;
  int nextControlId_ = 0;
  std::vector<ControlItem> items_;
  int column_ = -1;  // the column being built
  // Per column.
  std::vector<QLabel*> labels_;
  std::vector<CMixerSliderHorz*> balanceSliders_;
  std::vector<CMixerSliderCtrl*> volumeSliders_;
  std::vector<CMixerCheckBoxMute*> muteBoxes_;
};
