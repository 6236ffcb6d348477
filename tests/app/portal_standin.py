#!/usr/bin/python3
"""A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on a
private session bus, with the GlobalShortcuts interface as xdg-desktop-portal
documents it: CreateSession and BindShortcuts answer through Request objects
(/org/freedesktop/portal/desktop/request/SENDER/TOKEN) and their Response
signal, sessions are objects of their own with Close and Closed, shortcuts
fire Activated and Deactivated.

    portal_standin.py [--without-shortcuts] [--refuse]

--without-shortcuts: a portal without the interface (its version property
and its methods fail, as where no back end implements it). --refuse: the
user refuses in the binding dialog (response 1).

The test drives it through org.echoplume.test.Portal at /org/echoplume/test:
Press(id) and Release(id) fire the bound shortcut of the last bound session,
Log() returns what the clients called, one line each. Prints "ready" once
it owns its name.
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "org.echoplume.test.Portal"


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    """Lives until its Response has gone out (or the client closes it)."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    def respond(self, response, results):
        # After the method's reply, as a real portal answers after its dialog.
        def emit():
            self.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            self.remove_from_connection()
            return False

        GLib.timeout_add(20, emit)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.shortcuts = {}  # id -> properties given to BindShortcuts

    @dbus.service.method(SESSION)
    def Close(self):
        self.portal.log.append("Close " + self.path.rsplit("/", 1)[-1])
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, shortcuts, refuse):
        super().__init__(bus, PATH)
        self.bus = bus
        self.has_shortcuts = shortcuts
        self.refuse = refuse
        self.sessions = {}
        self.log = []

    def request(self, sender, options):
        token = str(options.get("handle_token", "t%d" % len(self.log)))
        return Request(self.bus, "%s/request/%s/%s" % (PATH, sender_element(sender), token))

    def require_shortcuts(self):
        if not self.has_shortcuts:
            raise dbus.exceptions.DBusException(
                "No such interface " + SHORTCUTS, name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and self.has_shortcuts and name == "version":
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException(
            "No such interface or property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        self.log.append("Register " + app_id)

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.require_shortcuts()
        request = self.request(sender, options)
        path = "%s/session/%s/%s" % (PATH, sender_element(sender),
                                     options["session_handle_token"])
        self.sessions[path] = Session(self, path)
        self.log.append("CreateSession")
        # The documented type of session_handle is a string.
        request.respond(0, {"session_handle": dbus.String(path)})
        return request.path

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        self.require_shortcuts()
        request = self.request(sender, options)
        session = self.sessions[session_handle]
        self.log.append("BindShortcuts " + " ".join(
            "%s=%s:%s" % (id, props.get("preferred_trigger", ""), props.get("description", ""))
            for id, props in shortcuts))
        if self.refuse:
            request.respond(1, {})
            return request.path
        session.shortcuts = {str(id): dict(props) for id, props in shortcuts}
        self.bound = session
        bound = [(id, {"description": props["description"],
                       "trigger_description": str(props.get("preferred_trigger", ""))})
                 for id, props in session.shortcuts.items()]
        request.respond(0, {"shortcuts": dbus.Array(bound, signature="(sa{sv})")})
        return request.path

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    def fire(self, signal, shortcut_id):
        session = getattr(self, "bound", None)
        if session is None or session.path not in self.sessions or \
                shortcut_id not in session.shortcuts:
            raise dbus.exceptions.DBusException("not bound: " + shortcut_id,
                                                name="org.echoplume.test.NotBound")
        signal(dbus.ObjectPath(session.path), shortcut_id,
               dbus.UInt64(GLib.get_monotonic_time() // 1000), dbus.Dictionary({}, signature="sv"))


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/echoplume/test")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="s")
    def Press(self, shortcut_id):
        self.portal.fire(self.portal.Activated, shortcut_id)

    @dbus.service.method(CONTROL, in_signature="s")
    def Release(self, shortcut_id):
        self.portal.fire(self.portal.Deactivated, shortcut_id)

    @dbus.service.method(CONTROL, out_signature="as")
    def Log(self):
        return self.portal.log


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--without-shortcuts", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, not args.without_shortcuts, args.refuse)
    control = Control(bus, portal)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del name, control


if __name__ == "__main__":
    sys.exit(main())
