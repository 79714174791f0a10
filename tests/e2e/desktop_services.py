#!/usr/bin/python3
"""Stand-ins for two services of a desktop session on the session bus, for the tests:

  --watcher          a StatusNotifierWatcher with a host registered, so that Qt shows its tray
                     icon as a StatusNotifierItem (whose properties the tests then read)
  --notifications answer|silent
                     org.freedesktop.Notifications, answering every notice, or never answering

Prints "ready" once its names are held, then "item SERVICE" for each registered item and
"notify SUMMARY | BODY" for each notice received, one line each.
"""

import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        self.items.append(str(service))
        say("item " + str(service))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    # Qt reads the watcher's properties through an introspected interface, and dbus-python's
    # introspection lists no properties.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return (
            '<node><interface name="%s">'
            '<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>'
            '<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>'
            '<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>'
            '<property name="RegisteredStatusNotifierItems" type="as" access="read"/>'
            '<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>'
            '<property name="ProtocolVersion" type="i" access="read"/>'
            '</interface><interface name="%s">'
            '<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>'
            '<arg type="v" direction="out"/></method>'
            '<method name="GetAll"><arg type="s" direction="in"/>'
            '<arg type="a{sv}" direction="out"/></method>'
            "</interface></node>" % (WATCHER, dbus.PROPERTIES_IFACE)
        )

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    def __init__(self, bus, answer):
        self.answer = answer
        self.count = 0
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(
        NOTIFICATIONS,
        in_signature="susssasa{sv}i",
        out_signature="u",
        async_callbacks=("reply", "error"),
    )
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        say("notify " + str(summary) + " | " + str(body))
        self.count += 1
        if self.answer:
            reply(dbus.UInt32(self.count))
        # Silent: the call stays unanswered until the caller gives up.

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "lumivane-tests", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notice):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--watcher", action="store_true")
    parser.add_argument("--notifications", choices=["answer", "silent"])
    options = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    held = []
    if options.watcher:
        held.append(dbus.service.BusName(WATCHER, bus, do_not_queue=True))
        held.append(Watcher(bus))
    if options.notifications:
        held.append(dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True))
        held.append(Notifications(bus, options.notifications == "answer"))
    say("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
