// The record button's save dialog: a save-file dialog with an extra row in
// place of the file type row, offering MP3 or WAV and an MP3 bit rate. The
// choices are stored at once, whether or not the dialog is confirmed.
//
// Stands for the framework's CFileDialog (GetSaveFileName) with the child
// template IDD_XFILEDIALOG. Here it is Qt's own, non-native QFileDialog,
// whose grid layout can take the extra row; so a desktop whose file dialogs
// are native (GNOME, KDE portals) gets Qt's dialog too. The extra controls
// carry their template ids as object names (1001 the label, 1003 and 1004 the
// radios, 1005 the bit-rate list). The standard controls the dialog moves
// are Qt's fileNameLabel, fileNameEdit, fileTypeLabel and fileTypeCombo; the
// grid keeps the row aligned on every size change. The places bar is Qt's
// sidebar, hidden; Qt's dialog has no read-only box and asks before
// overwriting a file. The one filter "All Files" matches every name ("*": on
// Linux "*.*" would hide names without a dot). The radio state is applied
// before the dialog shows, which the template's 50 ms timer stood for.
//
// The common dialog opens in the folder it used last and sizes itself for
// its columns; here the dialog does both itself: it opens in the folder of
// the file last chosen, else the user's Music folder (XDG_MUSIC_DIR), else
// the home folder, and takes a size that shows its columns whole in its
// font, whatever the screen's dpi.
#pragma once

#include <QFileDialog>
#include <QString>

class QComboBox;
class QLabel;
class QRadioButton;

class CXFileDialog final : public QFileDialog {
 public:
  // Offers `fileName` in the folder to start in.
  explicit CXFileDialog(const QString& fileName, QWidget* parent = nullptr);

  // 1 when the user chose a file, 2 when cancelled.
  int DoModal();
  // The chosen file, with the default extension added to a name without one.
  QString GetPathName() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void AddExtraRow();
  void FitColumns();
  void OnInitDialog();
  // A radio button clicked, and before the dialog shows.
  void OnTypeClicked();
  void OnBitrateSelected(int index);

  QLabel* typeLabel_ = nullptr;
  QRadioButton* mp3_ = nullptr;
  QRadioButton* wav_ = nullptr;
  QComboBox* bitrates_ = nullptr;
};

// The value of the bit-rate entry last chosen in a save dialog (or selected
// when it opened): kbit/s, 0 for variable bit rate.
int ChosenMp3Bitrate();
