// The main window of the desktop program: where clients reach the server,
// who is connected, the input, the volume area, the level meter and the
// record buttons. Its initialisation is the real start of the server: it
// loads the settings, sets up the window's contents and starts the worker
// threads. Closing it ends the program.
//
// Stands for the MFC dialog with its system menu, timer and message
// pre-filter. Linux window managers own the title bar's menu, so the items
// the Windows program adds to its system menu form the window's context menu
// (a right click on the window's background). The pre-filter's keys are
// application-wide shortcuts. Worker threads reach the window only through
// the MainWindow seam, which carries every call to the window's thread
// (WindowThread) and does nothing once the window has closed.
#pragma once

#include <QMenu>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/connection_status.h"
#include "app/input_selection.h"
#include "app/recording_indicator.h"
#include "app/tray_dialog.h"
#include "app/web_start.h"
#include "app/window_thread.h"
#include "record/record_command.h"
#include "ui/main_window.h"

class CColorStatic;
class CPeakMeterCtrl;
class ConsoleWindow;
class QAction;

// The worker threads the window starts at the end of its initialisation, each
// returning false when its thread could not be created. Tests replace them.
struct WorkerThreads {
  std::function<bool(MainWindow* window, uint16_t port)> server;  // the server network thread
  std::function<bool()> discovery;
  std::function<bool()> record;
};

inline constexpr const char* kApplicationTitle = "Echoplume Server";

class CEchoplumeServerDlg final : public CTrayDialog, public MainWindow {
 public:
  // port: the command line's, 0 for none. console: the console window of
  // ECHOPLUME_SERVER_CONSOLE, or nullptr.
  CEchoplumeServerDlg(uint16_t port, WorkerThreads threads, ConsoleWindow* console = nullptr);
  ~CEchoplumeServerDlg() override;

  // Everything from the settings to the worker threads and the title, once,
  // before the window first shows.
  void OnInitDialog();
  // The modal run: shows the window (or only its tray icon) and returns the
  // end code once the window has closed.
  int DoModal();

  // MainWindow, from any thread.
  void ShowConnectionStatus(int count, const char* text, ClientKey client) override;
  LevelMeter& levelMeter() override;
  ColorStatic& sampleRateLabel() override { return sampleRateLabel_; }
  bool TakePendingInput(int* input) override;
  void MessageBox(const char* text) override;
  void CaptionedMessageBox(const char* caption, const char* text) override;
  void RecordingEndedByFailure() override;

  // The web listener as it started, for the "Listen in a Browser" dialog;
  // before the modal run.
  void SetWebListener(WebListenerState state) { webListener_ = std::move(state); }
  // The number of browsers listening, from the web listener's thread; it
  // must not wait for the window's thread either.
  void ShowBrowserListeners(int browsers);

  // The seam that carries calls from other threads to this window's thread.
  WindowThread& windowThread() { return windowThread_; }
  // The window's thread: neither minimised nor hidden in the tray.
  bool IsShownToUser() const;

  // The window's thread from here on.
  void OnTimer();
  void PeriodicRefresh();
  // The context menu's commands: 16 the About box, 32 the hotkeys switch,
  // 48 the "Listen in a Browser" dialog.
  void OnSysCommand(int command);
  // The Cancel command (the close box, Alt+F4, the window manager's close):
  // finishes a running recording, then ends the modal run.
  void OnCancel();
  // SIGTERM or SIGINT: the same end, also out of any open box.
  void OnStopSignal();
  // The record button's command: the save dialog, then the recording.
  void OnRecordButton();
  // The stop button's command: finalises a running recording.
  void OnStopButton();
  // The record button and the recording line follow whether a recording
  // runs, after anything that starts or ends one.
  void ShowRecordingState();

  RecordCommand& recordCommand() { return recordCommand_; }
  QMenu& contextMenu() { return contextMenu_; }
  bool hotkeysEnabled() const { return hotkeysEnabled_; }
  const QString& versionText() const { return versionText_; }
  int dpi() const { return dpi_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void reject() override;

 private:
  // The label setters of a worker thread, carried to the window's thread.
  class WindowThreadLabel final : public ColorStatic {
   public:
    WindowThreadLabel(WindowThread& thread) : thread_(thread) {}
    void Bind(ColorStatic* label) { label_ = label; }
    void SetTextIfChanged(const char* text) override;
    void SetStaticTextColor(TextColor color) override;

   private:
    WindowThread& thread_;
    ColorStatic* label_ = nullptr;
  };

  void BuildSystemMenu();
  void SetUpMinimizeOption();
  void ScalePicture();
  void CreateFonts();
  void NameRecordButtons();
  void ConfigureLevelMeter();
  void LoadRecordButtonBitmaps();
  void StartWorkerThreads();
  void ShowVersionTitle();
  void ToggleHotkeys();
  void ShowAboutBox();
  void RefreshAddresses();
  void QueueStatus(const std::function<ConnectionStatusText::Status()>& update);
  void ShowPendingStatus();
  void ShowBrowserListenDialog();
  void ShowBox(const QString& caption, const QString& text);
  void EndDialog(int code);

  const uint16_t port_;
  WorkerThreads threads_;
  ConsoleWindow* console_;
  WindowThread windowThread_;
  WindowThreadLabel sampleRateLabel_{windowThread_};

  CColorStatic* statusLine_ = nullptr;
  CPeakMeterCtrl* meter_ = nullptr;
  QMenu contextMenu_;
  QAction* hotkeysItem_ = nullptr;
  QTimer refreshTimer_;
  QIcon mainIcon_;

  bool hotkeysEnabled_ = true;
  QString versionText_;
  int dpi_ = 0;
  bool titlePending_ = true;
  int refreshCount_ = 0;
  std::mutex statusMutex_;  // over the two below, from any thread
  ConnectionStatusText connectionStatus_;
  std::optional<ConnectionStatusText::Status> pendingStatus_;  // not shown yet
  RecordCommand recordCommand_;
  std::unique_ptr<RecordingIndicator> recordingIndicator_;  // once the controls exist
  std::unique_ptr<InputSelection> inputs_;                  // once the controls exist
  WebListenerState webListener_;
};
