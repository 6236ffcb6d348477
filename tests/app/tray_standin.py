#!/usr/bin/python3
"""A stand-in for a desktop's tray on a private session bus: the
org.kde.StatusNotifierWatcher that items register with, and the host that
shows them, as a panel's tray would: it reads a registered item's icon and
tool tip, reads them again on NewIcon and NewToolTip, and forgets an item
whose name leaves the bus.

The test drives it through org.echoplume.test.Tray at /org/echoplume/test:
Items() lists the registered items (one a line), ToolTip(item) is the tool
tip's title as last read, SaveIcon(item, file) writes the largest picture as
last read into a PPM file (over white), Activate(item) clicks it. Prints
"ready" once it owns its names.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "org.echoplume.test.Tray"


class Item:
    """What the host shows of one item."""

    def __init__(self, bus, service, path):
        self.proxy = bus.get_object(service, path, introspect=False)
        self.icon = None
        self.tool_tip = ""
        self.matches = [
            self.proxy.connect_to_signal("NewIcon", self.read_icon, dbus_interface=ITEM),
            self.proxy.connect_to_signal("NewToolTip", self.read_tool_tip, dbus_interface=ITEM),
        ]
        self.read_icon()
        self.read_tool_tip()

    def get(self, name):
        return self.proxy.Get(ITEM, name, dbus_interface=PROPERTIES)

    def read_icon(self):
        pixmaps = self.get("IconPixmap")
        self.icon = max(pixmaps, key=lambda p: p[0] * p[1]) if pixmaps else None

    def read_tool_tip(self):
        self.tool_tip = str(self.get("ToolTip")[2])

    def forget(self):
        for match in self.matches:
            match.remove()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = {}  # "service/path" -> Item
        bus.add_signal_receiver(self.name_owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its service, or its object path on the caller's name.
        path = ITEM_PATH
        if service.startswith("/"):
            path, service = service, sender
        key = service + path
        if key in self.items:
            return
        self.items[key] = Item(self.bus, service, path)
        self.StatusNotifierItemRegistered(key)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(list(self.items), signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }

    def name_owner_changed(self, name, old, new):
        if new:
            return
        for key in [k for k in self.items if k.startswith(name + "/") or
                    k.startswith(old + "/")]:
            self.items.pop(key).forget()
            self.StatusNotifierItemUnregistered(key)


class Control(dbus.service.Object):
    def __init__(self, bus, watcher):
        super().__init__(bus, "/org/echoplume/test")
        self.watcher = watcher

    def item(self, key):
        if key not in self.watcher.items:
            raise dbus.exceptions.DBusException("no item " + key,
                                                name="org.echoplume.test.NoItem")
        return self.watcher.items[key]

    @dbus.service.method(CONTROL, out_signature="s")
    def Items(self):
        return "\n".join(self.watcher.items)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="s")
    def ToolTip(self, key):
        return self.item(key).tool_tip

    @dbus.service.method(CONTROL, in_signature="ss")
    def SaveIcon(self, key, file):
        icon = self.item(key).icon
        if icon is None:
            raise dbus.exceptions.DBusException("no icon", name="org.echoplume.test.NoIcon")
        width, height, argb = int(icon[0]), int(icon[1]), bytes(icon[2])
        rgb = bytearray()
        for at in range(0, len(argb), 4):
            a, r, g, b = argb[at:at + 4]
            rgb += bytes(c * a // 255 + 255 - a for c in (r, g, b))
        with open(file, "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(rgb))

    @dbus.service.method(CONTROL, in_signature="s")
    def Activate(self, key):
        self.item(key).proxy.Activate(0, 0, dbus_interface=ITEM)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    control = Control(bus, watcher)
    names = [dbus.service.BusName(WATCHER, bus, do_not_queue=True),
             dbus.service.BusName("org.echoplume.test.Tray", bus, do_not_queue=True)]
    print("ready", flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        del names, control


if __name__ == "__main__":
    sys.exit(main())
