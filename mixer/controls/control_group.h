// The volume area's controls for one mixer destination: one column per line
// (the destination's own line for output, then its source lines), each with
// a label, a volume slider, a balance slider (always hidden) and a mute box,
// bound to the line's volume and mute controls of the mixer.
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
#include <functional>
#include <memory>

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
  // at x (plus one column width), later source columns on top of each other
  // one row step lower; returns the x position after the group. For input
  // the destination's own line gets no column.
  int Build(CMixer* mixer, int destination, QWidget* parent, int x, int columnWidth, int rowStep,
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
  // The two channel values of a control as the windows use them. A control
  // of more channels is read and written whole: the windows show its first
  // two, and a write gives the others the larger of those two.
  struct ChannelValues {
    static constexpr uint32_t kItems = 32;  // the most channels PulseAudio has
    uint32_t items[kItems] = {};
  };
  // One control of the line: its record, or false.
  using ControlRecord = std::function<bool(int control, MIXERCONTROLA* out)>;
  using ControlValue = std::function<int(int control, void* buffer, uint32_t* size)>;

  void BuildColumn(const QString& label, const MIXERLINEA& line, int controlCount,
                   const ControlRecord& record, const ControlValue& value, int x, int y,
                   bool sourceColumn);
  // Creates the column's window when it has none yet and binds it to `control`
  // when that is of its type: 1 when bound, else -1.
  int CreateBalanceSlider(const MIXERCONTROLA& control, const uint32_t values[2], uint32_t channels,
                          int x, int y);
  int CreateVolumeSlider(const MIXERCONTROLA& control, const uint32_t values[2], uint32_t channels,
                         int x, int y);
  int CreateMuteBox(const MIXERCONTROLA& control, const uint32_t values[2], int x, int y);
  // A window like template `templateId`, shifted by (x, y), with the next id.
  template <class Window>
  Window* CreateFromTemplate(int templateId, int x, int y, bool templateFont);
  void AddItem(uint32_t kind, QWidget* window);
  const ControlItem* FindItem(uint32_t windowId) const;
  static int ReadValue(const std::function<int(void*, uint32_t*)>& read, ChannelValues* values);
  int WriteValue(uint32_t mixerControlId, ChannelValues* values);

  CMixer* mixer_ = nullptr;
  QWidget* parent_ = nullptr;
  uint32_t columnCount_ = 0;
  int nextControlId_ = 0;
  std::unique_ptr<ControlItem[]> items_;
  uint32_t itemCount_ = 0;
  int column_ = -1;  // the column being built
  std::unique_ptr<QLabel*[]> labels_;
  std::unique_ptr<CMixerSliderHorz*[]> balanceSliders_;
  std::unique_ptr<CMixerSliderCtrl*[]> volumeSliders_;
  std::unique_ptr<CMixerCheckBoxMute*[]> muteBoxes_;
};
