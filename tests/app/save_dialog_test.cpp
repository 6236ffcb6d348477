// The main window's record and stop buttons with their save dialog, on Qt's
// offscreen platform, driven as a user drives them: the dialog's extra row
// and its settings, the name typed, the file recorded through the real
// record thread and read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTreeView>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/recording_indicator.h"
#include "app/x_file_dialog.h"
#include "controls/skin_button.h"
#include "record/mp3_encoder.h"
#include "record/record_thread.h"
#include "settings/settings.h"
#include "stream/stream_server.h"
#include "tests/app/sim_window.h"
#include "tests/record/media_probe.h"
#include "tests/support/modal_answerer.h"
#include "tests/support/tone_frequency.h"

namespace {

namespace fs = std::filesystem;

constexpr int kToneHz = 1000;
constexpr char kWarning[] =
    "Warning: Non-standard file name extension used. Recording will proceed but you may want to "
    "rename the file later.";

template <class T = QWidget>
T* Child(const QWidget& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromUtf8(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

void Click(QWidget* widget) {
  QTest::mouseClick(widget, Qt::LeftButton);
}

// What a user does in the save dialog: picks a type and a bit-rate entry
// with the keyboard, types a name, and saves or cancels.
struct DialogChoice {
  bool mp3 = true;
  int bitrateEntry = -1;  // -1: leave the list as it opened
  std::string typedName;  // typed into the dialog's folder
  bool save = true;
};

void Choose(QDialog& dialog, const DialogChoice& choice, const fs::path& folder) {
  // Alt+T goes to the checked radio (and holds it down for 100 ms, as Qt's
  // shortcuts do); an arrow key moves the check.
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  auto* mp3 = Child<QRadioButton>(dialog, "1003");
  auto* wav = Child<QRadioButton>(dialog, "1004");
  QTest::keyClick(&dialog, Qt::Key_T, Qt::AltModifier);
  QTest::qWait(150);
  EXPECT_EQ(QApplication::focusWidget(), mp3->isChecked() ? mp3 : wav);
  if (choice.mp3 != mp3->isChecked()) {
    QTest::keyClick(QApplication::focusWidget(), choice.mp3 ? Qt::Key_Left : Qt::Key_Right);
  }
  EXPECT_EQ(mp3->isChecked(), choice.mp3);
  if (choice.bitrateEntry >= 0) {
    auto* list = Child<QComboBox>(dialog, "1005");
    QTest::keyClick(list, Qt::Key_Home);
    for (int i = 0; i < choice.bitrateEntry; ++i) QTest::keyClick(list, Qt::Key_Down);
  }
  auto& files = static_cast<QFileDialog&>(dialog);
  files.setDirectory(QString::fromStdString(folder.string()));
  auto* name = Child<QLineEdit>(dialog, "fileNameEdit");
  name->clear();
  QTest::keyClicks(name, QString::fromStdString(choice.typedName));
  // Not a mouse click: the completer's list of matching names, which may
  // open meanwhile, would take it.
  auto* buttons = Child<QDialogButtonBox>(dialog, "buttonBox");
  buttons->button(choice.save ? QDialogButtonBox::Save : QDialogButtonBox::Cancel)->click();
}

// Interleaved stereo blocks of a tone, one after the other in phase.
class ToneSource {
 public:
  explicit ToneSource(int rate) : rate_(rate) {}
  std::vector<uint8_t> Block(int frames) {
    std::vector<uint8_t> pcm(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i, ++frame_) {
      const auto value = static_cast<int16_t>(
          12000 * std::sin(2 * M_PI * kToneHz * static_cast<double>(frame_) / rate_));
      for (int channel = 0; channel < 2; ++channel) {
        pcm[i * 4 + channel * 2] = static_cast<uint8_t>(value & 0xFF);
        pcm[i * 4 + channel * 2 + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
      }
    }
    return pcm;
  }

 private:
  int rate_;
  long frame_ = 0;
};

class SaveDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string config =
        (fs::temp_directory_path() / ("echoplume-save-config-" + std::to_string(getpid())))
            .string();
    fs::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_EQ(LoadLameEncoderFrom({LAME_ENC_LIBRARY}), 0);
    static std::once_flag recorder;
    std::call_once(recorder, [] { std::thread(FileRecordThread).detach(); });
  }

  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("echoplume-save-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Settings::setFileDialogTypeMP3(true);
    Settings::setFileDialogEncOptMP3(2);
    window_ = OpenSimWindow();
    SetMessageBoxWindow(window_.get());
  }

  void TearDown() override {
    SetMessageBoxWindow(nullptr);
    window_.reset();
    fs::remove_all(folder_);
  }

  CxSkinButton* RecordButton() const {
    return ControlById<CxSkinButton>(window_.get(), kRecordButton);
  }
  CxSkinButton* StopButton() const { return ControlById<CxSkinButton>(window_.get(), kStopButton); }

  // Clicks the record button and makes `choice` in the dialog it opens.
  void Record(const DialogChoice& choice) {
    answerer_ = std::make_unique<ModalAnswerer>(
        std::vector<QMessageBox::StandardButton>{},
        [this, choice](QDialog& dialog) { Choose(dialog, choice, folder_); });
    Click(RecordButton());
  }

  // Feeds a second of the tone at `rate` and waits until the recorder has
  // written at least `bytes`.
  static bool FeedTone(const fs::path& file, int rate, uintmax_t bytes) {
    ToneSource tone(rate);
    for (int frames = 0; frames < rate; frames += 338) {
      const std::vector<uint8_t> block = tone.Block(338);
      RecordAudio(block.data(), static_cast<int32_t>(block.size()));
    }
    return QTest::qWaitFor(
        [&] {
          std::error_code error;
          return fs::file_size(file, error) >= bytes && !error;
        },
        5000);
  }

  fs::path folder_;
  std::unique_ptr<CEchoplumeServerDlg> window_;
  std::unique_ptr<ModalAnswerer> answerer_;
};

// The dialog's own controls and texts, and the choices stored at once on
// every change, also when the dialog is cancelled.
TEST_F(SaveDialog, OpensWithItsRowAndStoresEveryChoiceAtOnce) {
  bool seen = false;
  auto answerer = std::make_unique<ModalAnswerer>(
      std::vector<QMessageBox::StandardButton>{}, [&](QDialog& dialog) {
        seen = true;
        auto& files = static_cast<QFileDialog&>(dialog);
        EXPECT_EQ(dialog.windowTitle(), "Save audio as MP3 or WAV file");
        EXPECT_EQ(files.acceptMode(), QFileDialog::AcceptSave);
        EXPECT_FALSE(files.testOption(QFileDialog::DontConfirmOverwrite));
        EXPECT_TRUE(QRegularExpression("^Recording-\\d{8}-\\d{6}$")
                        .match(Child<QLineEdit>(dialog, "fileNameEdit")->text())
                        .hasMatch());
        EXPECT_FALSE(Child(dialog, "fileTypeCombo")->isVisible());
        EXPECT_FALSE(Child(dialog, "sidebar")->isVisible());
        auto* label = Child<QLabel>(dialog, "1001");
        EXPECT_EQ(label->text(), "Audio file &type:");
        // The extra row sits where the file type row was, beside the name's label.
        EXPECT_EQ(label->geometry().left(), Child(dialog, "fileNameLabel")->geometry().left());
        EXPECT_GT(label->geometry().top(), Child(dialog, "fileNameLabel")->geometry().bottom());
        EXPECT_EQ(Child<QRadioButton>(dialog, "1003")->text(), "MP3");
        EXPECT_EQ(Child<QRadioButton>(dialog, "1004")->text(), "WAV");

        auto* list = Child<QComboBox>(dialog, "1005");
        const std::vector<std::pair<QString, int>> entries = {{"64 kbits/s", 64},
                                                              {"128 kbits/s", 128},
                                                              {"160 kbits/s", 160},
                                                              {"192 kbits/s", 192},
                                                              {"224 kbits/s", 224},
                                                              {"320 kbits/s", 320},
                                                              {"VBR", 0}};
        ASSERT_EQ(list->count(), static_cast<int>(entries.size()));
        for (int i = 0; i < list->count(); ++i) {
          EXPECT_EQ(list->itemText(i), entries[i].first);
          EXPECT_EQ(list->itemData(i).toInt(), entries[i].second);
        }
        EXPECT_EQ(list->currentText(), "160 kbits/s");
        EXPECT_EQ(ChosenMp3Bitrate(), 160);
        EXPECT_TRUE(Child<QRadioButton>(dialog, "1003")->isChecked());
        EXPECT_EQ(files.defaultSuffix(), "mp3");

        QTest::keyClick(list, Qt::Key_End);
        Click(Child(dialog, "1004"));
        EXPECT_FALSE(list->isEnabled());
        EXPECT_EQ(files.defaultSuffix(), "wav");
        EXPECT_FALSE(QSettings("Echoplume", "Server").value("FileDialogTypeMP3").toBool());
        Click(Child(dialog, "1003"));
        EXPECT_TRUE(list->isEnabled());
        EXPECT_EQ(files.defaultSuffix(), "mp3");
        Click(Child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel));
      });
  Click(RecordButton());
  answerer.reset();
  ASSERT_TRUE(seen);
  EXPECT_EQ(RecordButton()->GetCheck(), 0);
  EXPECT_EQ(window_->recordCommand().recordFile, -1);
  EXPECT_EQ(Settings::getFileDialogEncOptMP3(), 6);
  EXPECT_EQ(QSettings("Echoplume", "Server").value("FileDialogEncOptMP3").toInt(), 6);
  EXPECT_EQ(ChosenMp3Bitrate(), 0);

  // The next dialog opens on "VBR".
  QString opened;
  ModalAnswerer again({}, [&](QDialog& dialog) {
    opened = Child<QComboBox>(dialog, "1005")->currentText();
    dialog.reject();
  });
  Click(RecordButton());
  EXPECT_EQ(opened, "VBR");
  EXPECT_EQ(RecordButton()->GetCheck(), 0);
}

// The dialog opens in the folder of the file last chosen, else in the
// user's Music folder, else at home.
TEST_F(SaveDialog, OpensInTheFolderLastUsedElseMusicElseHome) {
  const fs::path home = folder_ / "home";
  fs::create_directories(home);
  const std::string previousHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  const fs::path userDirs = fs::path(getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs";
  std::ofstream(userDirs) << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
  const auto opensIn = [] {
    CXFileDialog dialog(QStringLiteral("x"));
    return fs::path(dialog.directory().absolutePath().toStdString());
  };
  Settings::setFileDialogFolder("");
  EXPECT_EQ(opensIn(), home);  // no Music folder yet
  fs::create_directories(home / "Tunes");
  EXPECT_EQ(opensIn(), home / "Tunes");
  Settings::setFileDialogFolder((folder_ / "gone").c_str());
  EXPECT_EQ(opensIn(), home / "Tunes");

  // A file saved in another folder makes that one the next start.
  Record({.mp3 = false, .typedName = "take"});
  ASSERT_EQ(RecordButton()->GetCheck(), 1);
  Click(StopButton());
  EXPECT_EQ(opensIn(), folder_);
  Settings::loadSettings();
  EXPECT_EQ(opensIn(), folder_);

  fs::remove(userDirs);
  setenv("HOME", previousHome.c_str(), 1);
  Settings::setFileDialogFolder("");
}

// Every cell and heading of the file list fits its column, and the columns
// fit the list. Runs at 96 dpi and, with QT_FONT_DPI=144, at 144 dpi.
TEST_F(SaveDialog, ShowsItsColumnsWhole) {
  fs::create_directories(folder_ / "Live sets");
  std::ofstream(folder_ / "cover.png") << "\x89PNG\r\n\x1a\n";
  fs::resize_file(folder_ / "cover.png", 20000);
  std::ofstream(folder_ / "Recording-20261220-101500.mp3").close();
  fs::resize_file(folder_ / "Recording-20261220-101500.mp3", 4100000);
  Settings::setFileDialogFolder(folder_.c_str());
  CXFileDialog dialog(QStringLiteral("x"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* view = Child<QTreeView>(dialog, "treeView");
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) == 3; }));
  QCoreApplication::processEvents();  // the sizes and types filled in
  QHeaderView* header = view->header();
  const QFontMetrics metrics(view->font());
  for (int column = 0; column < header->count(); ++column) {
    const QString title = view->model()->headerData(column, Qt::Horizontal).toString();
    SCOPED_TRACE(title.toStdString());
    EXPECT_LT(metrics.horizontalAdvance(title), header->sectionSize(column));
    for (int row = 0; row < 3; ++row) {
      const QModelIndex cell = view->model()->index(row, column, view->rootIndex());
      const int icon = column == 0 ? view->iconSize().width() : 0;
      EXPECT_LT(metrics.horizontalAdvance(cell.data().toString()) + icon,
                header->sectionSize(column))
          << cell.data().toString().toStdString();
    }
  }
  const int last = header->count() - 1;
  EXPECT_LE(header->sectionPosition(last) + header->sectionSize(last), view->viewport()->width());
  Settings::setFileDialogFolder("");
}

// A stored index outside the list opens on the default entry.
TEST_F(SaveDialog, AStoredIndexOutsideTheListOpensOn160) {
  Settings::setFileDialogEncOptMP3(9);
  CXFileDialog dialog(QStringLiteral("x"));
  EXPECT_EQ(Child<QComboBox>(dialog, "1005")->currentText(), "160 kbits/s");
  EXPECT_EQ(ChosenMp3Bitrate(), 160);
}

struct RecordCase {
  DialogChoice choice;
  bool at48kHz;
  const char* file;  // as it lands in the folder
  bool warns;
  const char* codec;
  const char* bitRate;  // ffprobe's, "" for any
};

// The type, the bit rate and the name chosen in the dialog and the input's
// rate reach the recorder; only a name whose extension does not match warns.
TEST_F(SaveDialog, RecordsWhatTheDialogChose) {
  const RecordCase cases[] = {
      {{.mp3 = false, .typedName = "plain"}, true, "plain.wav", false, "pcm_s16le", ""},
      {{.mp3 = true, .bitrateEntry = 1, .typedName = "named.wav"},
       false,
       "named.wav",
       true,
       "mp3",
       "128000"},
      {{.mp3 = true, .bitrateEntry = 5, .typedName = "caps.MP3"},
       true,
       "caps.MP3",
       false,
       "mp3",
       "320000"},
      // The list opens on the entry chosen last.
      {{.mp3 = true, .typedName = "again"}, false, "again.mp3", false, "mp3", "320000"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.file);
    TheStreamServer().is48kHz = c.at48kHz;
    const int rate = c.at48kHz ? 48000 : 44100;
    Record(c.choice);
    const fs::path file = folder_ / c.file;
    ASSERT_EQ(answerer_->dialogs(), 1);
    EXPECT_EQ(answerer_->boxes().size(), c.warns ? 1u : 0u);
    if (c.warns && !answerer_->boxes().empty()) {
      EXPECT_EQ(answerer_->boxes()[0].text, kWarning);
    }
    ASSERT_EQ(RecordButton()->GetCheck(), 1);
    ASSERT_NE(window_->recordCommand().recordFile, -1);
    const uintmax_t halfSecond = std::string(c.codec) == "mp3" ? 160 * 125 / 2 : rate * 2;
    ASSERT_TRUE(FeedTone(file, rate, halfSecond));

    Click(StopButton());
    EXPECT_EQ(RecordButton()->GetCheck(), 0);
    EXPECT_EQ(window_->recordCommand().recordFile, -1);
    const std::map<std::string, std::string> stream = ProbeStream(file.string());
    EXPECT_EQ(stream.at("codec_name"), c.codec);
    EXPECT_EQ(stream.at("sample_rate"), std::to_string(rate));
    if (*c.bitRate) {
      EXPECT_EQ(stream.at("bit_rate"), c.bitRate);
    }
    EXPECT_NEAR(ToneFrequency(DecodeLeft(file.string()), rate), kToneHz, 5);
  }
  TheStreamServer().is48kHz = false;
}

// While it records, the window shows the time and the file's name under the
// buttons, each second, and the tray tip says so; the stop button ends both.
TEST_F(SaveDialog, ARunningRecordingShowsItsFileAndTime) {
  auto* line = ControlById<QLabel>(window_.get(), kRecordingState);
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->isVisible());
  Record({.mp3 = false, .typedName = "evening"});
  ASSERT_EQ(RecordButton()->GetCheck(), 1);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "0:00  evening.wav");
  EXPECT_EQ(line->toolTip(), QString::fromStdString((folder_ / "evening.wav").string()));
  EXPECT_EQ(window_->trayTip(), "Open Echoplume Server\nRecording to evening.wav (0:00)");
  // A second later (or more, on a loaded machine), both show the new time.
  EXPECT_TRUE(QTest::qWaitFor([&] { return line->text() != "0:00  evening.wav"; }, 5000));
  const QString time = line->text().section(QLatin1Char(' '), 0, 0);
  EXPECT_TRUE(QRegularExpression("^0:0[1-9]$").match(time).hasMatch()) << time.toStdString();
  EXPECT_EQ(line->text(), time + "  evening.wav");
  EXPECT_EQ(window_->trayTip(), "Open Echoplume Server\nRecording to evening.wav (" + time + ")");

  Click(StopButton());
  EXPECT_FALSE(line->isVisible());
  EXPECT_EQ(window_->trayTip(), "Open Echoplume Server");
}

TEST(RecordingLine, ElapsedTimeReadsAsMinutesThenHours) {
  EXPECT_EQ(ElapsedText(0), "0:00");
  EXPECT_EQ(ElapsedText(61), "1:01");
  EXPECT_EQ(ElapsedText(3599), "59:59");
  EXPECT_EQ(ElapsedText(3600), "1:00:00");
  EXPECT_EQ(ElapsedText(36061), "10:01:01");
}

TEST_F(SaveDialog, APressDuringARecordingChangesNothing) {
  Record({.mp3 = false, .typedName = "running"});
  ASSERT_EQ(RecordButton()->GetCheck(), 1);
  const int file = window_->recordCommand().recordFile;
  ASSERT_NE(file, -1);
  Click(RecordButton());
  EXPECT_EQ(answerer_->dialogs(), 1);
  EXPECT_EQ(RecordButton()->GetCheck(), 1);
  EXPECT_EQ(window_->recordCommand().recordFile, file);
  Click(StopButton());
  EXPECT_EQ(RecordButton()->GetCheck(), 0);
  // Without a recording the stop button only unchecks the record button.
  RecordButton()->SetCheck(1);
  Click(StopButton());
  EXPECT_EQ(RecordButton()->GetCheck(), 0);
}

// The folder of a running recording is removed: the user is told once and
// the record button no longer shows a recording.
TEST_F(SaveDialog, ARecordingWhoseFolderIsRemovedEndsAndSaysSo) {
  Record({.mp3 = false, .typedName = "lost.wav"});
  ASSERT_EQ(RecordButton()->GetCheck(), 1);
  ASSERT_TRUE(FeedTone(folder_ / "lost.wav", 44100, 44100));
  fs::remove_all(folder_);
  const std::vector<uint8_t> block = ToneSource(44100).Block(338);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        RecordAudio(block.data(), static_cast<int32_t>(block.size()));
        return RecordButton()->GetCheck() == 0 && !answerer_->boxes().empty();
      },
      5000));
  EXPECT_EQ(window_->recordCommand().recordFile, -1);
  ASSERT_EQ(answerer_->boxes().size(), 1u);
  EXPECT_EQ(answerer_->boxes()[0].text, "The recording stopped: its file was deleted");
}

// A name that cannot be opened for writing, even by root: a link to a folder that is gone.
TEST_F(SaveDialog, AFileThatCannotBeOpenedShowsTheBoxAndUnchecks) {
  fs::create_symlink(folder_ / "gone" / "take.wav", folder_ / "link.wav");
  Record({.mp3 = false, .typedName = "link.wav"});
  EXPECT_EQ(RecordButton()->GetCheck(), 0);
  EXPECT_EQ(window_->recordCommand().recordFile, -1);
  ASSERT_EQ(answerer_->boxes().size(), 1u);
  EXPECT_EQ(answerer_->boxes()[0].text,
            QString::fromStdString("Could not open file " + (folder_ / "link.wav").string() +
                                   " for writing"));
}

}  // namespace
