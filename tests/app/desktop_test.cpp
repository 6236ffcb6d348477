// The desktop program's main window on Qt's offscreen platform: its layout
// in dialog units, initialisation, title and timer, keys, context menu and
// About box, the connection status, and the window seam that worker threads
// call (boxes that wait, calls after the window has closed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolTip>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/about_dlg.h"
#include "app/command_line.h"
#include "app/console_window.h"
#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/version_text.h"
#include "capture/audio_platform.h"
#include "capture/sim/sim_platform.h"
#include "controls/color_static.h"
#include "controls/peak_meter_ctrl.h"
#include "controls/skin_button.h"
#include "pulse/sim/sim_device_volumes.h"
#include "record/record_thread.h"
#include "settings/settings.h"
#include "tests/support/on_worker.h"

namespace {

using namespace std::chrono_literals;

// Accepts every message box that opens on the window's thread, keeping its
// caption and text; runs `beforeClose` first.
class BoxCloser {
 public:
  struct Box {
    QString caption;
    QString text;
  };

  // Polls every 10 ms from a timer on the thread that creates the closer, so it also fires inside
  // the nested event loop a message box runs. That is how a box opened by blocking code gets
  // closed. The callback captures `this`, so the closer must stay where it was created and outlive
  // the boxes it is to close.
  explicit BoxCloser(std::function<void()> beforeClose = [] {}) {
    timer_.callOnTimeout([this, beforeClose] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        // A closed box can still exist as a hidden top-level widget. Skipping the hidden ones
        // keeps one box from being recorded twice.
        if (!box || !box->isVisible()) continue;
        // Caption and text are copied before done(), which ends the box's event loop and lets its
        // opener destroy it.
        boxes_.push_back({box->windowTitle(), box->text()});
        beforeClose();
        box->done(QMessageBox::Ok);
      }
    });
    timer_.start(10);
  }
  const std::vector<Box>& boxes() const { return boxes_; }

 private:
  QTimer timer_;
  std::vector<Box> boxes_;
};

class DesktopWindow : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture. The platform and the volumes are
  // function-local statics because their addresses are handed out here and have to stay valid in
  // every later test. The process id in the directory name keeps test programs that run at the
  // same time out of each other's settings.
  static void SetUpTestSuite() {
    static const std::string config =
        (std::filesystem::temp_directory_path() / ("echoplume-desktop-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    static SimPlatform platform;
    SetAudioPlatform(&platform);
    static SimDeviceVolumes volumes;
    SetDeviceVolumes(&volumes);
  }

  // Builds the window and runs its initialisation, which starts the entries of `threads_`. A test
  // that wants another thread function must therefore replace it before this call. The window is
  // not shown here; tests that need focus, keys or visibility call show() themselves.
  std::unique_ptr<CEchoplumeServerDlg> OpenWindow(uint16_t port = 0,
                                                  ConsoleWindow* console = nullptr) {
    auto window = std::make_unique<CEchoplumeServerDlg>(port, threads_, console);
    window->OnInitDialog();
    return window;
  }

  template <class T = QWidget>
  static T* Control(const CEchoplumeServerDlg& window, int id) {
    T* control = ControlById<T>(&window, id);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a missing control the test goes on with a null pointer, and the
    // message gives the id.
    EXPECT_NE(control, nullptr) << "control " << id;
    return control;
  }

  static QString StatusText(const CEchoplumeServerDlg& window) {
    return Control<CColorStatic>(window, kStatus)->text();
  }
  // The text colour is read from the label's own palette, so it can be checked without drawing the
  // window.
  static QColor StatusColor(const CEchoplumeServerDlg& window) {
    return Control<CColorStatic>(window, kStatus)->palette().color(QPalette::WindowText);
  }

  // Names of the thread functions in the order the window called them, the server's with the port
  // it was given.
  std::vector<std::string> started_;
  WorkerThreads threads_{
      [this](MainWindow*, uint16_t port) {
        started_.push_back("server " + std::to_string(port));
        return true;
      },
      [this] {
        started_.push_back("discovery");
        return true;
      },
      [this] {
        started_.push_back("record");
        return true;
      },
  };
};

// The window ignores what it does not know (session managers pass their own
// tokens); echoplumed refuses it.
TEST(CommandLine, WindowAndHeadlessReadTheSameLine) {
  // An empty `headlessError` means echoplumed accepts the line. With an error, the other headless
  // results are not compared; with help or version, neither port is.
  struct Case {
    std::vector<const char*> tokens;
    bool help;
    bool version;
    uint16_t windowPort;
    uint16_t headlessPort;
    std::string headlessError;
  };
  // Some values show how a token is read. "70000" does not fit 16 bits and gives 70000 - 65536 =
  // 4464, and "abc" gives 0 without an error. In "-p -p 59040" the second -p is not taken as the
  // value of the first, so the port is 59040. Help and version end the reading: "--help -x" gives
  // no error for -x, whereas in "x -h" the x comes first and is refused.
  const Case cases[] = {
      {{"EchoplumeServer"}, false, false, 0, 0, ""},
      {{"EchoplumeServer", "-p", "59020"}, false, false, 59020, 59020, ""},
      {{"EchoplumeServer", "/p", "59020"}, false, false, 59020, 59020, ""},
      {{"EchoplumeServer", "-p"}, false, false, 0, 0, "option -p needs a value"},
      {{"EchoplumeServer", "-p", "abc"}, false, false, 0, 0, ""},
      {{"EchoplumeServer", "-p", "70000"}, false, false, 4464, 4464, ""},
      {{"EchoplumeServer", "-p", "59020", "-p", "59030"}, false, false, 59030, 59030, ""},
      {{"EchoplumeServer", "-p", "-p", "59040"}, false, false, 59040, 59040, ""},
      {{"EchoplumeServer", "-P", "59020"}, false, false, 0, 0, "unknown option -P"},
      {{"EchoplumeServer", "--port", "59020"}, false, false, 0, 0, "unknown option --port"},
      {{"EchoplumeServer", "-sm-client-id", "x1"},
       false,
       false,
       0,
       0,
       "unknown option -sm-client-id"},
      {{"EchoplumeServer", "59020"}, false, false, 0, 0, "unexpected argument 59020"},
      // To the window "-i" is an ordinary token; to echoplumed it takes the next one.
      {{"EchoplumeServer", "-i", "-p", "59050"},
       false,
       false,
       59050,
       0,
       "unexpected argument 59050"},
      {{"EchoplumeServer", "-l", "-r", "x.wav", "-i", "2"}, false, false, 0, 0, ""},
      {{"EchoplumeServer", "-r"}, false, false, 0, 0, "option -r needs a value"},
      {{"EchoplumeServer", "-p", "59020", "/help"}, true, false, 59020, 59020, ""},
      {{"EchoplumeServer", "/?", "-p", "59020"}, true, false, 0, 0, ""},
      {{"EchoplumeServer", "x", "-h"}, true, false, 0, 0, "unexpected argument x"},
      {{"EchoplumeServer", "--help", "-x"}, true, false, 0, 0, ""},
      {{"EchoplumeServer", "--version"}, false, true, 0, 0, ""},
      {{"EchoplumeServer", "-p", "59020", "--version", "-h"}, false, true, 59020, 59020, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        ::testing::PrintToString(std::vector<std::string>(c.tokens.begin(), c.tokens.end())));
    const int count = static_cast<int>(c.tokens.size());
    const CommandLine window =
        ParseCommandLine(count, c.tokens.data(), CommandLineOptions::kWindow);
    const CommandLine headless =
        ParseCommandLine(count, c.tokens.data(), CommandLineOptions::kHeadless);
    EXPECT_EQ(window.help, c.help);
    EXPECT_EQ(window.version, c.version);
    // The window reports no error for any row, including those echoplumed refuses.
    EXPECT_EQ(window.error, "");
    EXPECT_EQ(headless.error, c.headlessError);
    if (c.headlessError.empty()) {
      EXPECT_EQ(headless.help, c.help);
      EXPECT_EQ(headless.version, c.version);
    }
    if (c.help || c.version) continue;
    EXPECT_EQ(window.port, c.windowPort);
    if (c.headlessError.empty()) {
      EXPECT_EQ(headless.port, c.headlessPort);
    }
    // Holds for "-i 2" as well: the window does not take its input from the command line.
    EXPECT_FALSE(window.input);
  }
}

TEST(VersionText, DropsTrailingZeroWords) {
  EXPECT_EQ(FormatVersionText({2, 5, 0, 0}), "2.5");
  EXPECT_EQ(FormatVersionText({2, 5, 1, 0}), "2.5.1");
  EXPECT_EQ(FormatVersionText({2, 5, 0, 3}), "2.5.0.3");
  EXPECT_EQ(FormatVersionText({0, 1, 0, 0}), "0.1");
}

// Liberation Sans at 10 pt and 96 dpi: base units of 8 x 15 pixels.
TEST_F(DesktopWindow, ControlsSitAtTheirDialogUnitsWithTheirIdsAsNames) {
  const QFont font(QStringLiteral("Arial"), 10);
  // The pixel numbers below hold for this font alone, so another substitute for Arial stops the
  // test here instead of failing line by line.
  ASSERT_EQ(QFontInfo(font).family(), "Liberation Sans");
  // 10 points at 96 dpi are 10 * 96 / 72 = 13.3 pixels, which Qt reports as 13.
  if (QFontInfo(font).pixelSize() != 13) GTEST_SKIP() << "the screen is not 96 dpi";
  auto window = OpenWindow();
  // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
  // base height, here 2 and 1.875 pixels. The window is thus 320 x 200 units: 320 * 2 = 640 and
  // 200 * 1.875 = 375. Fractions are rounded: the status line's top of 64 is 34 units, 63.75
  // pixels.
  EXPECT_EQ(window->size(), QSize(640, 375));
  EXPECT_EQ(Control(*window, kStatus)->geometry(), QRect(130, 64, 180, 24));
  EXPECT_EQ(Control(*window, kLevelMeter)->geometry(), QRect(352, 193, 28, 152));
  EXPECT_EQ(Control(*window, kInputSelect)->geometry().topLeft(), QPoint(354, 54));
  EXPECT_EQ(Control(*window, kInputSelect)->width(), 248);
  EXPECT_EQ(Control<QLabel>(*window, kVolumeHeading)->text(), "Audio Output          Audio Input");

  // The templates and the controls of later features exist, hidden.
  for (int id : {kLabelTemplate, kBalanceTemplate, kVolumeTemplate, kMuteTemplate, kBalanceText,
                 kVolumeText, kOkButton, kCancelButton, kSourceSelect, kChannelFront,
                 kChannelCenter, kChannelSide, kChannelBack}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Control(*window, id)->isHidden());
  }
  EXPECT_FALSE(Control(*window, kOkButton)->isEnabled());
  EXPECT_EQ(Control<QSlider>(*window, kVolumeTemplate)->tickPosition(), QSlider::TicksBothSides);
  EXPECT_EQ(Control<QCheckBox>(*window, kMuteTemplate)->text(), "Mute");
  auto* minimize = Control<QComboBox>(*window, kMinimizeTo);
  ASSERT_EQ(minimize->count(), 3);
  // The position in the list is the number of the option: choosing entry 1 stores TrayOnStart, as
  // the test of the minimize list shows.
  EXPECT_EQ(minimize->itemText(1), "Tray on Start");
}

TEST_F(DesktopWindow, InitialisationStartsTheThreadsAndHandsOverTheStartInput) {
  auto window = OpenWindow(59020);
  // The comparison covers the order too: the server comes first, with the port passed to the
  // window, then discovery, then recording.
  EXPECT_EQ(started_, (std::vector<std::string>{"server 59020", "discovery", "record"}));
  int input = -1;
  // The start input is handed over once. The first call returns true and fills in 0, the second
  // returns false because nothing is pending any more.
  EXPECT_TRUE(window->TakePendingInput(&input));
  EXPECT_EQ(input, 0);
  EXPECT_FALSE(window->TakePendingInput(&input));
  EXPECT_EQ(Control<CColorStatic>(*window, kSampleRate)->text(), "");
  EXPECT_EQ(StatusText(*window), " Disconnected");
  EXPECT_EQ(Control<CPeakMeterCtrl>(*window, kLevelMeter)->GetBandCount(), 2);
  EXPECT_TRUE(Control<CPeakMeterCtrl>(*window, kLevelMeter)->IsAnimating());
  EXPECT_EQ(Control(*window, kStopButton)->accessibleName(), "Stop recording");
  EXPECT_EQ(Control(*window, kRecordButton)->accessibleName(), "Start recording");
  EXPECT_TRUE(Control<QLabel>(*window, kVolumeHeading)->font().bold());
  EXPECT_TRUE(Control<QLabel>(*window, kRecordHeading)->font().bold());
  // The hint's font is seven tenths of the window's in whole pixels: with 13 pixels, 13 * 7 / 10 =
  // 9.
  EXPECT_EQ(QFontInfo(Control(*window, kAddressHint)->font()).pixelSize(),
            QFontInfo(window->font()).pixelSize() * 7 / 10);
}

// Runs at 96 dpi and, with QT_FONT_DPI=144, at 144 dpi.
TEST_F(DesktopWindow, PictureAndRecordButtonsFollowTheScreensDpi) {
  // The sizes are listed for each resolution instead of being scaled in the test, because they do
  // not all grow by the same factor: the picture goes from 160 to 240, exactly 1.5 times, but the
  // buttons from 48 to 74 and not to 72.
  struct Row {
    int dpi;
    QSize picture;
    int buttonPixels;
  };
  const Row rows[] = {{96, {160, 120}, 48}, {144, {240, 180}, 74}};
  auto window = OpenWindow();
  const Row* row = nullptr;
  for (const Row& r : rows) {
    if (r.dpi == window->dpi()) row = &r;
  }
  // At a resolution without a row the test fails with the dpi in its message; it is not skipped.
  ASSERT_NE(row, nullptr) << "no row for " << window->dpi() << " dpi";
  EXPECT_EQ(Control<QLabel>(*window, kPicture)->pixmap().size(), row->picture);
  EXPECT_EQ(Control(*window, kPicture)->size(), row->picture);
  EXPECT_EQ(Control(*window, kStopButton)->size(), QSize(row->buttonPixels, row->buttonPixels));
  EXPECT_EQ(Control(*window, kRecordButton)->size(), QSize(row->buttonPixels, row->buttonPixels));
}

TEST_F(DesktopWindow, TitleShowsTheVersionUntilTheFirstTick) {
  const QString version = QString::fromStdString(FormatVersionText(ProgramFileVersion()));
  for (uint16_t port : {0, 59020}) {
    auto window = OpenWindow(port);
    EXPECT_EQ(window->windowTitle(), "Echoplume Server v" + version + " (Linux)");
    // Called directly instead of waiting for the timer. The second call further down shows that
    // later ticks leave the title as the first one set it.
    window->OnTimer();
    EXPECT_EQ(window->windowTitle(), port ? "Echoplume Server 59020" : "Echoplume Server");
    window->OnTimer();
    EXPECT_EQ(window->windowTitle(), port ? "Echoplume Server 59020" : "Echoplume Server");
  }
}

TEST_F(DesktopWindow, TheTimerTicksEveryThreeSeconds) {
  auto window = OpenWindow();
  // Taken after the window has started its timer, so the measured time is a little shorter than
  // the real interval. A tick 5% early comes at 2850 ms, and the bound of 2800 ms leaves 50 ms for
  // that gap.
  const auto start = std::chrono::steady_clock::now();
  // The title without the version is the sign of the first tick. The macro handles events while it
  // waits, which the timer needs in order to fire.
  QTRY_COMPARE_WITH_TIMEOUT(window->windowTitle(), QString("Echoplume Server"), 6000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2800ms);  // a coarse timer: 5% early at most
}

// The status line as clients come, describe themselves and leave, called
// from a worker thread as the streaming server calls it. It names the client
// that reported last among those still connected; its tool tip is the whole
// text.
TEST_F(DesktopWindow, StatusLineFollowsTheClients) {
  const std::string longText(300, 'd');
  // 127 two-byte characters and one more: byte 255 would split it.
  std::string twoByte;
  for (int i = 0; i < 128; ++i) twoByte += "\xC3\xA9";
  // The elements serve only as distinct addresses that identify the clients; their values play no
  // part.
  const int clients[5] = {};
  const auto key = [&](int client) { return static_cast<ClientKey>(&clients[client]); };
  struct Step {
    int count;
    int client;
    const char* text;  // "": it connected; nullptr: it left
    QString shown;
  };
  // The rows form one sequence, and each depends on those before it. A count appears from two
  // clients on. A newly connected client without a name hides the other names until it reports or
  // leaves. When client 1 leaves, its name is forgotten: it comes back with "", so once client 0
  // has gone the line says " Connected" and not "Pixel 7". A count of 0 gives " Disconnected" even
  // if a text comes with it.
  const Step steps[] = {
      {1, 0, "", " Connected"},
      {1, 0, "phone-1", " Connected to phone-1"},
      {2, 1, "", " Connected (2)"},
      {2, 1, "Pixel 7", " Connected to Pixel 7 (2)"},
      {3, 2, "", " Connected (3)"},
      // A client that leaves before describing itself.
      {2, 2, nullptr, " Connected to Pixel 7 (2)"},
      // The client of the last report leaves: the name of one still connected.
      {1, 1, nullptr, " Connected to phone-1"},
      {2, 1, "", " Connected (2)"},
      {2, 0, "phone-9", " Connected to phone-9 (2)"},
      {1, 0, nullptr, " Connected"},
      {0, 1, nullptr, " Disconnected"},
      {1, 3, "", " Connected"},
      // Shown whole, kept to 255 bytes, cut before a character.
      {1, 3, longText.c_str(), " Connected to " + QString::fromStdString(longText)},
      {2, 4, "", " Connected (2)"},
      {1, 4, nullptr, " Connected to " + QString::fromStdString(longText.substr(0, 255))},
      {1, 3, twoByte.c_str(), " Connected to " + QString::fromUtf8(twoByte)},
      {2, 4, "", " Connected (2)"},
      {1, 4, nullptr, " Connected to " + QString::fromUtf8(twoByte.substr(0, 254))},
      {1, 3, "<b>x</b> &amp;", " Connected to <b>x</b> &amp;"},
      {1, 3, "ok \xFF\xFE!", " Connected to ok \uFFFD\uFFFD!"},
      {0, 3, "phone-1", " Disconnected"},
  };
  auto window = OpenWindow();
  auto* line = Control<CColorStatic>(*window, kStatus);
  EXPECT_EQ(StatusColor(*window), QColor(255, 64, 0));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown.left(60).toStdString());
    ASSERT_TRUE(
        OnWorker([&] { window->ShowConnectionStatus(step.count, step.text, key(step.client)); }));
    QCoreApplication::processEvents();  // the task the call left for the window's thread
    // The tool tip carries the same text without the leading space that sets the label off from
    // its edge.
    EXPECT_EQ(line->toolTip(), step.shown.trimmed());
    // Whether a text fits depends on the font and the resolution. One that is too wide is
    // shortened in the label, so here it is compared through the tool tip alone; the next test
    // looks at the shortened form.
    if (line->fontMetrics().horizontalAdvance(step.shown) <= line->contentsRect().width()) {
      EXPECT_EQ(StatusText(*window), step.shown);
    }
    EXPECT_EQ(StatusColor(*window), step.count > 0 ? QColor(0, 160, 0) : QColor(255, 64, 0));
  }
  // Plain text is what makes the row with <b> and &amp; appear literally instead of being rendered
  // as markup.
  EXPECT_EQ(line->textFormat(), Qt::PlainText);
}

// A name too long for the line is cut with "…" before the count, which
// always shows; the line's text fits it. Runs at 96 dpi and, with
// QT_FONT_DPI=144, at 144 dpi.
TEST_F(DesktopWindow, StatusLineCutsALongNameAndKeepsTheCount) {
  const int clients[3] = {};
  auto window = OpenWindow();
  auto* line = Control<CColorStatic>(*window, kStatus);
  // The same measure as the window has to meet: the width of the text in the label's font against
  // the room inside its margins.
  const auto fits = [&](const QString& text) {
    return line->fontMetrics().horizontalAdvance(text) <= line->contentsRect().width();
  };
  // Three clients connect one after the other, so that the count of 3 in the loop belongs to
  // clients the window has heard of.
  window->ShowConnectionStatus(1, "", &clients[0]);
  window->ShowConnectionStatus(2, "", &clients[1]);
  window->ShowConnectionStatus(3, "", &clients[2]);
  // A name that is short, one that is long, and 200 wide characters of three UTF-8 bytes each.
  // Those 600 bytes exceed the 255 kept for later, yet the tool tip must hold the name whole while
  // it is the current report.
  for (const QString& name : {QStringLiteral("Kitchen tablet"),
                              QStringLiteral("Samsung Galaxy S21 Ultra of the living room"),
                              QString(200, QChar(0x4E2D))}) {
    SCOPED_TRACE(name.left(50).toStdString());
    window->ShowConnectionStatus(3, name.toUtf8().constData(), &clients[2]);
    QCoreApplication::processEvents();
    const QString full = " Connected to " + name + " (3)";
    const QString shown = StatusText(*window);
    EXPECT_TRUE(fits(shown)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(" (3)")) << shown.toStdString();
    EXPECT_EQ(line->toolTip(), full.trimmed());
    // Which names fit differs between 96 and 144 dpi, so the branch follows the measured width and
    // not the name. A shortened text must still keep at least the first three characters of the
    // name.
    if (fits(full)) {
      EXPECT_EQ(shown, full);
    } else {
      EXPECT_TRUE(shown.startsWith(" Connected to " + name.left(3))) << shown.toStdString();
      EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026 (3)"))) << shown.toStdString();
    }
  }
}

// Browsers follow the apps' text, from the web listener's thread; the line
// shortens the name to keep them in view, the tool tip holds the whole text.
TEST_F(DesktopWindow, StatusLineCountsBrowsersAfterTheClients) {
  const int clients[2] = {};
  struct Step {
    int count;     // -1: a change of browsers only
    int browsers;  // with count -1
    int client;
    const char* text;
    QString shown;
    bool connected;
  };
  // Browsers and clients are counted apart, and the state of one outlasts changes of the other.
  // When the second client leaves, "phone-1" returns with the browser still listed, and when the
  // last client leaves the line stays connected for the two browsers. It turns to " Disconnected"
  // only when both counts are 0.
  const Step steps[] = {
      {-1, 1, 0, nullptr, " Connected to 1 browser", true},
      {1, 0, 0, "phone-1", " Connected to phone-1, 1 browser", true},
      {2, 0, 1, "", " Connected (2), 1 browser", true},
      {1, 0, 1, nullptr, " Connected to phone-1, 1 browser", true},
      {-1, 2, 0, nullptr, " Connected to phone-1, 2 browsers", true},
      {0, 0, 0, nullptr, " Connected to 2 browsers", true},
      {-1, 0, 0, nullptr, " Disconnected", false},
  };
  auto window = OpenWindow();
  auto* line = Control<CColorStatic>(*window, kStatus);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown.toStdString());
    ASSERT_TRUE(OnWorker([&] {
      if (step.count < 0) {
        window->ShowBrowserListeners(step.browsers);
      } else {
        window->ShowConnectionStatus(step.count, step.text, &clients[step.client]);
      }
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(line->toolTip(), step.shown.trimmed());
    // The part after the first comma, " 1 browser" for " Connected to phone-1, 1 browser". It must
    // survive at the end of the label even when the name is shortened. Without a comma the part is
    // empty and this check says nothing; the tool tip covers those rows.
    const QString browsers = step.shown.section(QLatin1Char(','), 1);
    EXPECT_TRUE(StatusText(*window).endsWith(browsers)) << StatusText(*window).toStdString();
    EXPECT_LE(line->fontMetrics().horizontalAdvance(StatusText(*window)),
              line->contentsRect().width());
    EXPECT_EQ(StatusColor(*window), step.connected ? QColor(0, 160, 0) : QColor(255, 64, 0));
  }
}

// The streaming server's thread calls the status for every request it
// handles: a flood of them returns while the window's thread is busy, and
// the window then shows what the whole sequence gives, the name of the
// client still connected included.
TEST_F(DesktopWindow, StatusCallsDoNotWaitForTheWindowAndEndInTheLatestState) {
  const int clients[2] = {};
  auto window = OpenWindow();
  // From here until wait_for() returns, this thread handles no events, which is what a busy window
  // looks like to the worker.
  auto worker = std::async(std::launch::async, [&] {
    window->ShowConnectionStatus(1, "", &clients[0]);
    window->ShowConnectionStatus(1, "phone-1", &clients[0]);
    // Client 1 comes and goes 1000 times and never gives a name. What has to remain is client 0
    // with the name it reported before the loop.
    for (int i = 0; i < 1000; ++i) {
      window->ShowConnectionStatus(2, "", &clients[1]);
      window->ShowConnectionStatus(1, nullptr, &clients[1]);
    }
  });
  // The future of std::async waits for its thread when it is destroyed. Leaving the test with the
  // worker still blocked would hang the program, so closing the seam has to come before FAIL().
  if (worker.wait_for(5s) != std::future_status::ready) {
    window->windowThread().Close();  // lets the worker go
    FAIL() << "the worker waited for the window's thread";
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(StatusText(*window), " Connected to phone-1");
  EXPECT_EQ(StatusColor(*window), QColor(0, 160, 0));
}

TEST_F(DesktopWindow, AWorkersBoxWaitsForTheUser) {
  auto window = OpenWindow();
  // Atomic because the worker writes it while the closer reads it on the window's thread.
  std::atomic<bool> returned{false};
  std::vector<bool> returnedWhileOpen;
  BoxCloser closer([&] { returnedWhileOpen.push_back(returned); });
  // Connects the free function ShowMessageBox to this window. It is disconnected again below,
  // before the window is destroyed, because later callers would otherwise reach a window that no
  // longer exists.
  SetMessageBoxWindow(window.get());
  // The box opens on this thread, and the closer's timer fires here too, so both depend on events
  // being handled while the worker waits.
  ASSERT_TRUE(OnWorker([&] {
    ShowMessageBox("Could not open file %s for writing", "/x");
    returned = true;
  }));
  SetMessageBoxWindow(nullptr);
  ASSERT_EQ(closer.boxes().size(), 1u);
  EXPECT_EQ(closer.boxes()[0].caption, "Echoplume Server");
  EXPECT_EQ(closer.boxes()[0].text, "Could not open file /x for writing");
  // A single false: one box was open, and at that moment the worker had not yet come back from its
  // call.
  EXPECT_EQ(returnedWhileOpen, std::vector<bool>{false});

  // Called on the window itself, so it works although the free function has been disconnected, and
  // it brings its own caption.
  ASSERT_TRUE(OnWorker([&] { window->CaptionedMessageBox("Version check", "A newer version"); }));
  ASSERT_EQ(closer.boxes().size(), 2u);
  EXPECT_EQ(closer.boxes()[1].caption, "Version check");
}

TEST_F(DesktopWindow, WorkerLabelCallsReachTheWindowsThread) {
  auto window = OpenWindow();
  // Unlike the status calls, a label call returns after the window's thread has carried it out.
  // The label can therefore be checked without handling events first.
  ASSERT_TRUE(OnWorker([&] {
    window->sampleRateLabel().SetTextIfChanged(" 48.0 kHz");
    window->sampleRateLabel().SetStaticTextColor({112, 112, 176});
  }));
  auto* label = Control<CColorStatic>(*window, kSampleRate);
  EXPECT_EQ(label->text(), " 48.0 kHz");
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(112, 112, 176));
}

// A worker waiting on the window is let go when the window closes, what it
// left for the window is dropped, and later calls return at once without
// touching it, even when nothing handles events.
TEST_F(DesktopWindow, CallsAfterTheWindowClosedDoNothing) {
  auto window = OpenWindow();
  window->show();
  // The first call leaves its task and returns; the label call is the one that waits, since this
  // thread handles no events. The timeout checked next shows that the worker is really blocked
  // before the window closes.
  auto waiting = std::async(std::launch::async, [&] {
    window->ShowConnectionStatus(1, "early", nullptr);
    window->sampleRateLabel().SetTextIfChanged(" 48.0 kHz");
  });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  window->OnCancel();
  // Waiting on a future handles no events, so the worker can only have been released by the
  // closing itself.
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(window->isHidden());

  auto late = std::async(std::launch::async, [&] {
    window->ShowConnectionStatus(2, "late", nullptr);
    window->MessageBox("late box");
    window->sampleRateLabel().SetTextIfChanged(" 44.1 kHz");
  });
  EXPECT_EQ(late.wait_for(2s), std::future_status::ready);
  // Gives anything still queued the chance to run. The labels keep their initial texts, so both
  // the "early" status and the label text of the released worker were dropped.
  QCoreApplication::processEvents();
  EXPECT_EQ(StatusText(*window), " Disconnected");
  EXPECT_EQ(Control<CColorStatic>(*window, kSampleRate)->text(), "");
}

// The address's tip shows while another window is active too.
TEST_F(DesktopWindow, AddressTipShowsOnAnInactiveWindow) {
  auto window = OpenWindow();
  window->show();
  // A second window takes the activation away. Without it the address's window could be the active
  // one, and the tip would show there in any case.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_FALSE(window->isActiveWindow());
  auto* address = Control(*window, kServerAddress);
  // A fixed text makes the comparison independent of the addresses of the machine that runs the
  // test.
  address->setToolTip(QStringLiteral("192.168.1.20\n10.0.0.7"));
  // The tip appears some time after the mouse comes to rest, so the test handles events for up to
  // five seconds.
  QTest::mouseMove(address, QPoint(5, 5));
  EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000));
  EXPECT_EQ(QToolTip::text(), "192.168.1.20\n10.0.0.7");
  // The tip is shared by the whole application and would otherwise still be visible in the next
  // test.
  QToolTip::hideText();
}

// The lowest row of text pixels of `control` in a picture of its window:
// the baseline of a text without descenders.
int BaselineIn(const QImage& window, const QWidget& control) {
  const QRect area = control.geometry();
  const QRgb background = window.pixel(area.topLeft());
  for (int y = area.bottom(); y >= area.top(); --y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (window.pixel(x, y) != background) return y;
    }
  }
  return -1;
}

// "Status:" and the status beside it, "Server Address:" and the address.
TEST_F(DesktopWindow, LabelsAndTheirTextsShareABaseline) {
  auto window = OpenWindow();
  // Digits and dots have no descenders, so the lowest row drawn is the baseline.
  Control<QLabel>(*window, kServerAddress)->setText(QStringLiteral(" 192.168.1.20"));
  const QImage shown = window->grab().toImage();
  // Finds the fixed label of a line by its top edge. Controls with an id carry it as their object
  // name, so an empty name tells the fixed labels from the control itself, which has the same top.
  const auto labelBeside = [&](int id) {
    const QRect text = Control(*window, id)->geometry();
    for (auto* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (label->objectName().isEmpty() && label->geometry().top() == text.top()) return label;
    }
    // The cast gives both return statements the same type, which the deduced return type of the
    // lambda requires.
    return static_cast<QLabel*>(nullptr);
  };
  for (int id : {kStatus, kServerAddress}) {
    SCOPED_TRACE(id);
    const QLabel* label = labelBeside(id);
    ASSERT_NE(label, nullptr);
    const int baseline = BaselineIn(shown, *label);
    // Rules out -1, with which two empty labels would count as sharing a baseline.
    EXPECT_GT(baseline, 0);
    EXPECT_EQ(BaselineIn(shown, *Control(*window, id)), baseline);
  }
}

// Tab shows where the keyboard is on the record buttons: a frame as the
// style draws it, between the edge of the button's square and its symbol.
// Runs at 96 dpi and, with QT_FONT_DPI=144, at 144 dpi.
TEST_F(DesktopWindow, RecordButtonsShowTheKeyboardFocus) {
  auto window = OpenWindow();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (int id : {kStopButton, kRecordButton}) {
    SCOPED_TRACE(id);
    auto* button = Control(*window, id);
    const QImage before = button->grab().toImage();
    // The limit of 20 makes a button that Tab does not reach fail the test instead of looping for
    // ever. The key goes to the widget that has the focus, or to the window while none has.
    for (int tab = 0; tab < 20 && QApplication::focusWidget() != button; ++tab) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(),
                      Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), button);
    const QImage focused = button->grab().toImage();
    ASSERT_EQ(focused.size(), before.size());
    // What changed: the frame and what it holds, inside the square's edge.
    QRect changed;
    for (int y = 0; y < focused.height(); ++y) {
      for (int x = 0; x < focused.width(); ++x) {
        // Grows the rectangle by one pixel at a time; it stays null if the two pictures are equal.
        if (focused.pixel(x, y) != before.pixel(x, y)) changed |= QRect(x, y, 1, 1);
      }
    }
    ASSERT_FALSE(changed.isNull()) << "no focus frame";
    // A twentieth of the side, rounded down: 2 pixels of 48 and 3 of 74. For 48 the change must
    // lie within columns 2 to 45 and be wider than 36, so a small mark beside the symbol would not
    // pass as a frame.
    const int edge = button->width() / 20;
    EXPECT_GE(changed.left(), edge);
    EXPECT_GE(changed.top(), edge);
    EXPECT_LE(changed.right(), button->width() - 1 - edge);
    EXPECT_LE(changed.bottom(), button->height() - 1 - edge);
    EXPECT_GT(changed.width(), button->width() * 3 / 4);
    EXPECT_GT(changed.height(), button->height() * 3 / 4);
  }
}

TEST_F(DesktopWindow, EscapeAndEnterLeaveTheWindowOpen) {
  auto window = OpenWindow();
  bool finished = false;
  QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // A plain QDialog is rejected by Escape, and Return or Enter clicks its default button. None of
  // the three may end this window.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  QTest::keyClick(window.get(), Qt::Key_Return);
  QTest::keyClick(window.get(), Qt::Key_Enter);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(window->isVisible());
  // The counter-check: closing does emit finished(), so the false above comes from the keys being
  // ignored and not from a missing connection.
  window->close();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(DesktopWindow, CtrlDTogglesTheConsoleAndCtrlPKicksTheMeter) {
  // Declared before the window, so it is destroyed after it; the window holds a pointer to it.
  ConsoleWindow console;
  auto window = OpenWindow(0, &console);
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
  EXPECT_TRUE(console.isVisible());
  QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
  EXPECT_FALSE(console.isVisible());

  auto* meter = Control<CPeakMeterCtrl>(*window, kLevelMeter);
  QTest::keyClick(window.get(), Qt::Key_P, Qt::ControlModifier);
  // The level reaches the meter with some delay, so the first band is waited for. The second has
  // half its peak, 16384, and is there as soon as the first is.
  QTRY_COMPARE_WITH_TIMEOUT(meter->GetBandLevel(0).peakLevel, 32768, 2000);
  EXPECT_EQ(meter->GetBandLevel(1).peakLevel, 16384);
}

TEST_F(DesktopWindow, CtrlDWithoutAConsoleShowsNothing) {
  auto window = OpenWindow();
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const auto visibleWindows = [] {
    int count = 0;
    // A visible window adds 1, a hidden one 0. Counting them all also catches a window that the
    // key might have created.
    for (QWidget* widget : QApplication::topLevelWidgets()) count += widget->isVisible();
    return count;
  };
  const int before = visibleWindows();
  QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
  EXPECT_EQ(visibleWindows(), before);
}

TEST_F(DesktopWindow, ContextMenuHoldsTheSystemMenuItems) {
  Settings::loadSettings();
  // Set after loading, so that a stored value cannot replace it, and before the window opens,
  // which takes its state from the settings.
  Settings::setEnableHotkeys(true);
  auto window = OpenWindow();
  QStringList texts;
  for (QAction* item : window->contextMenu().actions()) texts << item->text();
  // Separators have an empty text and count as entries, which is why the hotkeys item is at index
  // 2. The tab divides an item's name from its shortcut.
  EXPECT_EQ(texts, (QStringList{"Listen in a Browser...", "", "Enable Global Hotkeys",
                                "    Volume up\tAlt+O", "    Volume down\tAlt+K", "    Mute\tAlt+M",
                                "", "&About Echoplume Server..."}));
  QAction* hotkeys = window->contextMenu().actions()[2];
  EXPECT_TRUE(hotkeys->isChecked());

  hotkeys->trigger();
  EXPECT_FALSE(window->hotkeysEnabled());
  EXPECT_FALSE(hotkeys->isChecked());
  // A second window stands for the next start of the program: it must find the hotkeys switched
  // off in the settings. Switching them on again below also restores the value for later tests.
  auto restarted = OpenWindow();
  EXPECT_FALSE(restarted->hotkeysEnabled());
  EXPECT_FALSE(restarted->contextMenu().actions()[2]->isChecked());

  restarted->contextMenu().actions()[2]->trigger();
  EXPECT_TRUE(restarted->hotkeysEnabled());
  EXPECT_TRUE(Settings::getEnableHotkeys());
}

TEST_F(DesktopWindow, AboutBoxNamesTheVersionAndLinux) {
  auto window = OpenWindow();
  QString caption;
  QString version;
  // Queued before the menu item is triggered, because that call does not return until the box is
  // closed. The function runs inside the box's event loop, reads the texts and ends the box with
  // its OK button.
  QTimer::singleShot(0, [&] {
    auto* box = window->findChild<CAboutDlg*>();
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    version = ControlById<QLabel>(box, kAboutVersion)->text();
    ControlById<QPushButton>(box, kOkButton)->click();
  });
  window->contextMenu().actions().last()->trigger();
  EXPECT_EQ(caption, "About EchoplumeServer");
  EXPECT_EQ(version, "Echoplume Server Version " + window->versionText() + " (Linux)");
}

// Every line of the About box shows whole, in the window's font. Runs at 96
// dpi and, with QT_FONT_DPI=144, at 144 dpi.
TEST_F(DesktopWindow, AboutBoxShowsItsWholeTextInTheWindowsFont) {
  auto window = OpenWindow();
  // Never shown: the sizes compared below have to be right once the box is constructed.
  CAboutDlg box(window->versionText(), window.get());
  const QList<QLabel*> lines = box.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  int texts = 0;
  for (const QLabel* line : lines) {
    if (line->text().isEmpty()) continue;  // the icon
    ++texts;
    SCOPED_TRACE(line->text().toStdString());
    EXPECT_EQ(QFontInfo(line->font()).family(), QFontInfo(window->font()).family());
    EXPECT_EQ(QFontInfo(line->font()).pixelSize(), QFontInfo(window->font()).pixelSize());
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
    EXPECT_LE(line->fontMetrics().height(), line->height());
    EXPECT_TRUE(box.rect().contains(line->geometry()));
  }
  // Makes sure the loop has really checked the lines; a box without labels would otherwise pass.
  EXPECT_EQ(texts, 3);
}

TEST_F(DesktopWindow, MinimizeListShowsAndStoresTheOption) {
  Settings::loadSettings();
  Settings::setMinToTray(TaskBar);
  auto window = OpenWindow();
  auto* list = Control<QComboBox>(*window, kMinimizeTo);
  EXPECT_EQ(list->currentIndex(), 2);
  // QComboBox emits activated() for a choice by the user but not for setCurrentIndex(). The
  // setting follows that signal, which is why the test emits it by hand next.
  list->setCurrentIndex(0);  // not the user's choice: nothing stored
  EXPECT_EQ(Settings::getMinToTray(), TaskBar);
  emit list->activated(1);
  EXPECT_EQ(Settings::getMinToTray(), TrayOnStart);

  // A number outside the three options selects nothing, index -1, instead of some entry the user
  // never chose. Tray is put back afterwards, since the settings are shared by the tests of this
  // program.
  Settings::setMinToTray(static_cast<MinToTrayOption>(7));
  EXPECT_EQ(Control<QComboBox>(*OpenWindow(), kMinimizeTo)->currentIndex(), -1);
  Settings::setMinToTray(Tray);
}

// Closing the window ends a running recording with a whole file.
TEST_F(DesktopWindow, ClosingWhileRecordingFinishesTheFile) {
  // Here the real recording thread is needed. It is put in before OpenWindow(), which starts it,
  // and is detached, so its end cannot be awaited through a thread object.
  threads_.record = [] {
    std::thread(FileRecordThread).detach();
    return true;
  };
  auto window = OpenWindow();
  window->show();
  const std::string path = std::filesystem::temp_directory_path() /
                           ("echoplume-close-" + std::to_string(getpid()) + ".wav");
  ASSERT_EQ(window->recordCommand().RecordToPath(path, false, 0, false), 0);
  const std::vector<uint8_t> pcm(1352, 0x11);
  struct stat info {};
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The condition feeds the recorder itself: each poll hands over one more block of 1352
        // bytes until the file holds more than the 44-byte header and ten blocks, 13564 bytes.
        RecordAudio(pcm.data(), static_cast<int32_t>(pcm.size()));
        return stat(path.c_str(), &info) == 0 && info.st_size > 44 + 10 * 1352;
      },
      5000));
  window->close();
  // Checked straight after close() without handling events: the file must already be finished and
  // given up when the call returns.
  EXPECT_EQ(window->recordCommand().recordFile, -1);

  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_GT(bytes.size(), 44u);
  // Reads a 32-bit little-endian number. The top byte is widened to unsigned before the shift, so
  // a value of 128 or more does not run into the sign bit of an int.
  const auto word = [&](size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The two sizes of a WAV header are right only if they were written when the recording ended.
  // The first leaves out the 8 bytes up to and including itself, the second the whole header: a
  // file of 13564 bytes has 13556 and 13520.
  EXPECT_EQ(word(4), bytes.size() - 8);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(word(40), bytes.size() - 44);
  std::filesystem::remove(path);
}

}  // namespace
