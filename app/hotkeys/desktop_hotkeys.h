// Chooses the global hotkey back end for this desktop, once at start.
#pragma once

// X11 key grabs when the program runs on X11 outside a Wayland session; in a
// Wayland session (Qt on Wayland, or on its X server, whose grabs reach only
// X programs) the desktop portal, when the session bus has one with the
// GlobalShortcuts interface; otherwise none, and a line saying so.
void InstallDesktopHotkeys();
