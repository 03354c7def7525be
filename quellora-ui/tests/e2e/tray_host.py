#!/usr/bin/env python3
"""A desktop's tray for the end-to-end tests, over the session bus.

  tray_host.py watch             owns org.kde.StatusNotifierWatcher, so that
                                 applications show their tray icon here; prints
                                 "registered SERVICE PATH" for each icon
  tray_host.py menu SERVICE PATH prints the icon's tooltip and menu as JSON
  tray_host.py click SERVICE PATH LABEL  clicks the menu entry with that label
  tray_host.py activate SERVICE PATH     a left click on the icon
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'
PROPS = 'org.freedesktop.DBus.Properties'
INTROSPECTION = f"""<node>
 <interface name="{WATCHER}">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="{PROPS}">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/StatusNotifierWatcher')
        self.items = []

    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
        self.items.append(f'{name}{path}')
        print(f'registered {name} {path}', flush=True)
        self.StatusNotifierItemRegistered(f'{name}{path}')

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }

    # Written out in full: applications read the properties through the
    # introspected interface, and dbus-python leaves properties out of it.
    @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self._props()


def watch():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
    print('watching', flush=True)
    GLib.MainLoop().run()


def entries(bus, service, path):
    item = bus.get_object(service, path)
    props = dbus.Interface(item, PROPS)
    menu_path = props.Get(ITEM, 'Menu')
    tooltip = props.Get(ITEM, 'ToolTip')
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
    found = []
    for child in layout[2]:
        cid, cprops, _ = child
        found.append({
            'id': int(cid),
            'label': str(cprops.get('label', '')),
            'type': str(cprops.get('type', 'standard')),
            'toggle': str(cprops.get('toggle-type', '')),
            'checked': int(cprops.get('toggle-state', 0)) == 1,
            'enabled': bool(cprops.get('enabled', True)),
        })
    return str(tooltip[2]), menu, found


def main():
    mode = sys.argv[1]
    if mode == 'watch':
        return watch()
    bus = dbus.SessionBus()
    service, path = sys.argv[2], sys.argv[3]
    if mode == 'activate':
        dbus.Interface(bus.get_object(service, path), ITEM).Activate(0, 0)
        return 0
    tooltip, menu, found = entries(bus, service, path)
    if mode == 'menu':
        print(json.dumps({'tooltip': tooltip, 'entries': found}), flush=True)
        return 0
    if mode == 'click':
        for entry in found:
            if entry['label'] == sys.argv[4]:
                menu.Event(entry['id'], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return 0
        print(f'no entry {sys.argv[4]!r} in {found}', file=sys.stderr)
        return 1
    return 2


if __name__ == '__main__':
    sys.exit(main() or 0)
