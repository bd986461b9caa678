#!/usr/bin/env python3
"""A Settings portal for tests, on the session bus: it answers
org.freedesktop.portal.Settings for the namespace org.freedesktop.appearance
with the values it was started with, and its own test interface
(org.quillora.test.FakePortal.Set) changes one and emits SettingChanged, as a
desktop does when the user switches. With --version-1 it is an older portal
that has no ReadOne. Prints "ready" once it owns the portal's name."""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


class Portal(dbus.service.Object):
    def __init__(self, bus, values, version):
        super().__init__(bus, PATH)
        self.values = values
        self.version = version

    def _value(self, namespace, key):
        if namespace != APPEARANCE or key not in self.values:
            raise dbus.exceptions.DBusException(
                "Requested setting not found", name="org.freedesktop.portal.Error.NotFound")
        return self.values[key]

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if self.version < 2:
            raise dbus.exceptions.DBusException(
                "No such method ReadOne", name="org.freedesktop.DBus.Error.UnknownMethod")
        return dbus.UInt32(self._value(namespace, key), variant_level=1)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        # The first version's answer: the value in one variant more.
        return dbus.UInt32(self._value(namespace, key), variant_level=2)

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {APPEARANCE: {k: dbus.UInt32(v) for k, v in self.values.items()}}

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("org.quillora.test.FakePortal", in_signature="ssu")
    def Set(self, namespace, key, value):
        self.values[key] = int(value)
        self.SettingChanged(namespace, key, dbus.UInt32(value, variant_level=1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--contrast", type=int, default=0)
    parser.add_argument("--version-1", action="store_true")
    options = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    values = {"color-scheme": options.color_scheme}
    if not options.version_1:
        values["contrast"] = options.contrast
    portal = Portal(bus, values, 1 if options.version_1 else 2)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    sys.stdout.close()
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del portal, name


if __name__ == "__main__":
    main()
