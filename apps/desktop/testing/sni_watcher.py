#!/usr/bin/env python3
"""A StatusNotifierWatcher for tests, on the session bus.

Usage: sni_watcher.py STATE_FILE READY_FILE [REGISTERED_FILE]

Each Get of IsStatusNotifierHostRegistered reads STATE_FILE: "true" or
"false" answer that boolean, "never" leaves the call unanswered, "string"
answers a string instead of a boolean. READY_FILE is written once the name
is owned. Each RegisterStatusNotifierItem appends its service and its
sender, one line, to REGISTERED_FILE.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, state_file, registered_file):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.state_file = state_file
        self.registered_file = registered_file
        self.unanswered = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if self.registered_file:
            with open(self.registered_file, "a") as f:
                f.write("%s %s\n" % (service, sender))

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Get(self, interface, prop, reply, error):
        with open(self.state_file) as f:
            mode = f.read().strip()
        if interface != WATCHER or prop != "IsStatusNotifierHostRegistered":
            error(dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs"))
        elif mode == "never":
            self.unanswered.append(reply)  # kept, never called
        elif mode == "string":
            reply(dbus.String("yes", variant_level=1))
        else:
            reply(dbus.Boolean(mode == "true", variant_level=1))


def main():
    state_file, ready_file = sys.argv[1], sys.argv[2]
    registered_file = sys.argv[3] if len(sys.argv) > 3 else None
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus)
    watcher = Watcher(bus, state_file, registered_file)
    with open(ready_file, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, watcher


if __name__ == "__main__":
    main()
