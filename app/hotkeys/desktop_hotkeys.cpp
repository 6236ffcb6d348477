#include "app/hotkeys/desktop_hotkeys.h"

#include <QtGui/qguiapplication_platform.h>
#include <QDBusConnection>
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "app/hotkeys/global_hotkeys.h"
#include "app/hotkeys/portal_hotkeys.h"
#include "app/hotkeys/xcb_hotkeys.h"

namespace {

bool InWaylandSession() {
  const char* display = getenv("WAYLAND_DISPLAY");
  const char* session = getenv("XDG_SESSION_TYPE");
  return (display && *display) || (session && strcmp(session, "wayland") == 0);
}

}  // namespace

// The back ends are never destroyed: grabs and the portal's session last as
// long as the program, and go with it.
void InstallDesktopHotkeys() {
  if (!InWaylandSession()) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Qt's offscreen platform answers as X11 too, with no connection to a server.
    if (x11 && x11->connection()) {
      static auto* platform = new XcbHotkeyPlatform(x11->connection());
      SetHotkeyPlatform(platform);
      return;
    }
  } else if (QDBusConnection bus = QDBusConnection::sessionBus(); bus.isConnected()) {
    // It says itself when the portal cannot bind shortcuts.
    static auto* platform = new PortalHotkeyPlatform(
        bus, {std::begin(kGlobalHotkeyPurposes), std::end(kGlobalHotkeyPurposes)});
    SetHotkeyPlatform(platform);
    return;
  }
  printf("%s", kHotkeysNotAvailable);
}
