// The version check: once per start, at most once every eight hours, a
// thread of its own asks the maker's web server for the current release and,
// when the user has not heard of it yet, offers to open the maker's web site.
//
// The two addresses are values of the build (the CMake cache values
// ECHOPLUME_VERSION_FILE_URL and ECHOPLUME_WEB_SITE_URL, HTTPS addresses);
// a build without them makes no check. The boxes and the browser run on the
// window's thread, carried there by the window's WindowThread; the web site
// opens with QDesktopServices::openUrl, the desktop's "open" of an address.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class WindowThread;

// What the check needs of the main window: the seam that carries calls to the
// window's thread, and whether the user can see the window (asked on that
// thread: false while it is minimised or in the tray).
struct VersionCheckWindow {
  WindowThread& thread;
  std::function<bool()> shown;
};

struct VersionCheckOptions {
  std::string versionFileUrl;  // empty: no check
  std::string webSiteUrl;      // empty: no check
  std::string caFile;          // trusted certificates instead of the system's; empty: the system's
  std::chrono::milliseconds startDelay{8000};
  // While the window is minimised or in the tray, the check looks again this often.
  std::chrono::milliseconds hiddenPoll{2000};
};

// The build's addresses with the program's timing.
VersionCheckOptions BuiltVersionCheckOptions();

// The window's thread, at the end of the window's initialisation: unless
// `current` (the window's version text) is empty, starts the check thread,
// detached; without addresses prints one line.
void StartVersionCheck(VersionCheckWindow window, const std::string& current,
                       const VersionCheckOptions& options = BuiltVersionCheckOptions());

// The check thread: waits startDelay and then for as long as the window is
// hidden, checks (libcurl is loaded and initialised for the fetch alone, see
// curl_library.h), and asks the user. Ends early when the window has closed.
// Returns 0.
int VersionCheckThread(const VersionCheckWindow& window, const std::string& current,
                       const VersionCheckOptions& options);
