#include "app/x_file_dialog.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QRadioButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTreeView>
#include <algorithm>
#include <iterator>

#include "settings/settings.h"

namespace {

// Ids of the extra row's controls.
constexpr int kTypeLabelId = 1001;
constexpr int kMp3RadioId = 1003;
constexpr int kWavRadioId = 1004;
constexpr int kBitrateListId = 1005;

struct BitrateEntry {
  const char* text;
  int kbps;  // 0: variable bit rate
};
constexpr BitrateEntry kBitrateEntries[] = {
    {"64 kbits/s", 64},   {"128 kbits/s", 128}, {"160 kbits/s", 160}, {"192 kbits/s", 192},
    {"224 kbits/s", 224}, {"320 kbits/s", 320}, {"VBR", 0},
};
// The entry a stored index outside the list falls back to: "160 kbits/s".
constexpr int kDefaultBitrateEntry = 2;

int chosenMp3Bitrate = kBitrateEntries[kDefaultBitrateEntry].kbps;

// The widest texts the list's columns show: name, size, type and date (the
// file model writes dates in the system locale's short format).
QString ColumnSample(int column) {
  switch (column) {
    case 0:
      return QStringLiteral("Recording-20261231-235959.mp3");
    case 1:
      return QStringLiteral("1023.99 KiB");
    case 2:
      return QStringLiteral("MP3 audio");
    default:
      return QLocale::system().toString(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)),
                                        QLocale::ShortFormat);
  }
}

// The folder of the file last chosen, else the user's Music folder, else home.
QString StartFolder() {
  const QString last = QString::fromUtf8(Settings::getFileDialogFolder());
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
  return QDir::homePath();
}

template <class T>
T* Named(T* widget, int id) {
  widget->setObjectName(QString::number(id));
  return widget;
}

}  // namespace

int ChosenMp3Bitrate() {
  return chosenMp3Bitrate;
}

CXFileDialog::CXFileDialog(const QString& fileName, QWidget* parent) : QFileDialog(parent) {
  setOption(QFileDialog::DontUseNativeDialog);
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setWindowTitle(QStringLiteral("Save audio as MP3 or WAV file"));
  setNameFilter(QStringLiteral("All Files (*)"));
  setDirectory(StartFolder());
  selectFile(fileName);
  if (auto* sidebar = findChild<QWidget*>(QStringLiteral("sidebar"))) sidebar->hide();
  AddExtraRow();
  FitColumns();
  OnInitDialog();
  connect(this, &QFileDialog::fileSelected, this, [](const QString& file) {
    Settings::setFileDialogFolder(QFileInfo(file).absolutePath().toUtf8().constData());
  });
}

// Each column at least as wide as its widest text (also over widths a dialog
// of another dpi left in Qt's saved state).
void CXFileDialog::FitColumns() {
  auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!view) return;
  QHeaderView* header = view->header();
  const QFontMetrics metrics(view->font());
  const int padding = 2 * metrics.averageCharWidth();
  for (int column = 0; column < header->count(); ++column) {
    const QString title = header->model()->headerData(column, Qt::Horizontal).toString();
    const int text = std::max(metrics.horizontalAdvance(ColumnSample(column)),
                              metrics.horizontalAdvance(title) + padding);  // and its arrow
    const int icon = column == 0 ? view->iconSize().width() : 0;
    header->resizeSection(column, std::max(header->sectionSize(column), text + icon + padding));
  }
}

// Laid out now, just before it shows: as wide as the list's columns with the
// list's frame and scroll bar.
void CXFileDialog::showEvent(QShowEvent* event) {
  QFileDialog::showEvent(event);
  auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!view) return;
  const QHeaderView* header = view->header();
  int needed = 2 * view->frameWidth() + view->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < header->count(); ++column) needed += header->sectionSize(column);
  if (needed > view->width()) resize(width() + needed - view->width(), height());
}

void CXFileDialog::AddExtraRow() {
  // Qt's own dialog lays its controls out in a grid, the file type row last.
  auto* grid = static_cast<QGridLayout*>(layout());
  auto* typeLabel = findChild<QLabel*>(QStringLiteral("fileTypeLabel"));
  int row, column, rowSpan, columnSpan;
  grid->getItemPosition(grid->indexOf(typeLabel), &row, &column, &rowSpan, &columnSpan);
  typeLabel->hide();
  findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->hide();

  typeLabel_ = Named(new QLabel(QStringLiteral("Audio file &type:"), this), kTypeLabelId);
  auto* controls = new QWidget(this);
  auto* line = new QHBoxLayout(controls);
  line->setContentsMargins(0, 0, 0, 0);
  mp3_ = Named(new QRadioButton(QStringLiteral("MP3"), controls), kMp3RadioId);
  wav_ = Named(new QRadioButton(QStringLiteral("WAV"), controls), kWavRadioId);
  bitrates_ = Named(new QComboBox(controls), kBitrateListId);
  line->addWidget(mp3_);
  line->addWidget(wav_);
  line->addWidget(bitrates_);
  line->addStretch();
  grid->addWidget(typeLabel_, row, column);
  grid->addWidget(controls, row, column + 1);

  // A click, or an arrow key moving the check: the radio that becomes checked.
  const auto checked = [this](bool on) {
    if (on) OnTypeClicked();
  };
  connect(mp3_, &QRadioButton::toggled, this, checked);
  connect(wav_, &QRadioButton::toggled, this, checked);
  connect(bitrates_, &QComboBox::activated, this, &CXFileDialog::OnBitrateSelected);
}

void CXFileDialog::OnInitDialog() {
  for (const BitrateEntry& entry : kBitrateEntries)
    bitrates_->addItem(QString::fromUtf8(entry.text), entry.kbps);
  int index = Settings::getFileDialogEncOptMP3();
  if (index < 0 || index >= static_cast<int>(std::size(kBitrateEntries)))
    index = kDefaultBitrateEntry;
  bitrates_->setCurrentIndex(index);
  chosenMp3Bitrate = kBitrateEntries[index].kbps;
  // Checking the radio applies it, as a click does.
  (Settings::getFileDialogTypeMP3() ? mp3_ : wav_)->setChecked(true);
}

void CXFileDialog::OnTypeClicked() {
  const bool mp3 = mp3_->isChecked();
  Settings::setFileDialogTypeMP3(mp3);
  bitrates_->setEnabled(mp3);
  setDefaultSuffix(mp3 ? QStringLiteral("mp3") : QStringLiteral("wav"));
  // Alt+T goes to the checked radio: Qt clicks a label's buddy button.
  typeLabel_->setBuddy(mp3 ? mp3_ : wav_);
}

void CXFileDialog::OnBitrateSelected(int index) {
  Settings::setFileDialogEncOptMP3(index);
  chosenMp3Bitrate = kBitrateEntries[index].kbps;
}

int CXFileDialog::DoModal() {
  return exec() == QDialog::Accepted ? 1 : 2;
}

QString CXFileDialog::GetPathName() const {
  const QStringList files = selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}
