/*
 * Brings the desktop program up in a fixed order and runs its window. The command line comes
 * first, then Qt, the single-instance lock, the console, the audio platform, the window and the
 * web listener; DoModal then starts the worker threads and blocks until the window closes. The
 * helpers supply the functions that start those threads, each detached, so the run closes by
 * ending the process and not by joining them.
 */
#include "app/echoplume_server_app.h"

#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>

#include <QApplication>
#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/command_line.h"
#include "app/console_window.h"
#include "app/dialog_builder.h"
#include "app/echoplume_server_dlg.h"
#include "app/hotkeys/desktop_hotkeys.h"
#include "app/process_output.h"
#include "app/stop_signals.h"
#include "app/version_text.h"
#include "app/web_start.h"
#include "app/window_thread.h"
#include "capture/audio_input.h"
#include "capture/device_changes.h"
#include "capture/pulse/pulse_platform.h"
#include "pulse/pulse_device_volumes.h"
#include "pulse/pulse_transport.h"
#include "record/record_thread.h"
#include "stream/discovery.h"
#include "stream/server_thread.h"
#include "stream/stream_server.h"

namespace {

constexpr const char* kUsage = "Usage: EchoplumeServer [-p port] [-w port]\n";
constexpr int kRaisedNice = -10;

// "1" and "on" in any letter case turn the console on; an unset variable or any other value leaves
// it off.
bool ConsoleRequested() {
  const char* value = getenv("ECHOPLUME_SERVER_CONSOLE");
  return value && (strcasecmp(value, "1") == 0 || strcasecmp(value, "on") == 0);
}

bool RaiseProcessPriority() {
  // getpriority can return -1 as a genuine nice value, so only errno, cleared beforehand, tells an
  // error from a result.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  // A lower nice value means a higher priority: a process already at -15 is left there and not
  // weakened to -10.
  if (errno == 0 && nice <= kRaisedNice) return true;
  return setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0;
}

void ShowAlreadyRunning() {
  QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kApplicationTitle),
                  QStringLiteral("Echoplume Server is already running (check system tray?)"),
                  QMessageBox::Ok);
  box.exec();
}

// Every diagnostic line into the console window too.
void ConnectConsole(ConsoleWindow* console, WindowThread* consoleThread) {
  // Widgets may be used only on the window's thread, so the line is posted there and not appended
  // directly. The two pointers are held as they are: the console and its WindowThread must live as
  // long as output is teed.
  TeeOutput([console, consoleThread](std::string line) {
    consoleThread->Post(
        [console, line = std::move(line)] { console->AppendOutput(QString::fromUtf8(line)); });
  });
}

// A detached thread running `body`; false when it could not be created.
bool StartDetachedThread(std::function<void()> body) {
  // pthread_create passes a single pointer, so the body moves to the heap and the new thread takes
  // ownership of it.
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  const auto entry = [](void* argument) -> void* {
    std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
    (*run)();
    return nullptr;
  };
  pthread_t thread;
  // On failure no thread took the task, and the unique_ptr here frees it.
  if (pthread_create(&thread, nullptr, entry, task.get()) != 0) return false;
  // The thread may have run and freed the task already; release() only forgets the pointer and
  // does not touch what it points to.
  task.release();
  pthread_detach(thread);
  return true;
}

WorkerThreads ServerWorkerThreads() {
  // Static, so the functions below can use it without a capture and it outlasts this call, as the
  // streaming thread needs.
  static const AudioInputOps kAudioInput{OpenAudioInput, StopAudioInput, AudioInputEndedOnItsOwn,
                                         WaitForAudioNews};
  return {
      [](MainWindow* window, uint16_t port) {
        return StartDetachedThread([window, port] { ServerThread(window, port, kAudioInput); });
      },
      [] { return StartDetachedThread([] { multiHost(nullptr); }); },
      [] { return StartDetachedThread(FileRecordThread); },
  };
}

}  // namespace

int CEchoplumeServerApp::Run(int argc, char** argv) {
  // Each line leaves at once even when the output is a pipe or a file. It has to precede the first
  // output to the stream.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const CommandLine command = ParseCommandLine(argc, argv, CommandLineOptions::kWindow);
  // Help and version are answered before Qt starts, so they work without a display.
  if (command.help) {
    printf("%s", kUsage);
    return 0;
  }
  if (command.version) {
    printf("EchoplumeServer %s\n", FormatVersionText(ProgramFileVersion()).c_str());
    return 0;
  }
  port = command.port;

  // Before Qt starts its threads: this sets an environment variable.
  UseSocketTransport();
  PrepareQtEnvironment();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("EchoplumeServer"));
  QGuiApplication::setDesktopFileName(QStringLiteral("EchoplumeServer"));
  // The window hides in the tray; closing a box meanwhile must not end the run.
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string lockPath = InstanceLockPath(kInstanceMutexName);
  // Only a run without a port takes the lock: with "-p 5000" Acquire is not even called, and such
  // runs can exist side by side. A result other than kHeldElsewhere lets the program go on, and
  // held() below tells whether it has the lock.
  if (port == 0 && instanceMutex.Acquire(lockPath) == InstanceLock::Result::kHeldElsewhere) {
    AskToComeToTheFront(InstanceSocketPath(lockPath));
    ShowAlreadyRunning();
    return 0;
  }

  WindowThread consoleThread;
  std::unique_ptr<ConsoleWindow> console;
  // Set up before the remaining steps, so that the lines they print reach the console too.
  if (ConsoleRequested()) {
    console = std::make_unique<ConsoleWindow>();
    ConnectConsole(console.get(), &consoleThread);
  }
  if (!RaiseProcessPriority()) printf("Warning, could not set process priority class\n");

  // The platform and the volumes are in place before the window opens its mixers and starts its
  // threads. They are static because those threads are never joined.
  static PulsePlatform platform;
  SetAudioPlatform(&platform);
  static PulseDeviceVolumes volumes;
  SetDeviceVolumes(&volumes);
  Platform().CoInitializeEx();
  SetAudioBufferHandler(ProcessAudioBuffer);
  InstallDesktopHotkeys();

  CEchoplumeServerDlg window(port, ServerWorkerThreads(), console.get());
  // Later starts derive the same socket path from the lock path, so only the holder of the lock
  // may listen there.
  if (instanceMutex.held()) {
    raiseRequests.Listen(InstanceSocketPath(lockPath), [&window] { window.BringToFront(); });
  }
  SetMessageBoxWindow(&window);
  // The window ignores what the web thread sends once it has closed.
  static WebListener web([&window](int browsers) { window.ShowBrowserListeners(browsers); });
  window.SetWebListener(StartWebListener(web, command));
  // Has to happen before DoModal, which starts the streaming thread. A port of 0 means the web
  // listener is not running.
  if (web.port() != 0) TheStreamServer().listener = &web;
  StopSignals stopSignals([&window] { window.OnStopSignal(); });
  window.DoModal();

  // Given up before the process ends, so that a new start in the meantime is not turned away as a
  // second instance.
  instanceMutex.Release();
  // The worker threads are never joined: they end with the process, and the
  // closed window ignores what they still send it.
  EndProcess(0);
}
