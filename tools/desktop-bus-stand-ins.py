#!/usr/bin/python3
"""Stand-ins for the desktop services a window meets on its session bus, for tools/window-check.mjs.

On the bus named by DBUS_SESSION_BUS_ADDRESS it serves at once a notification daemon
(org.freedesktop.Notifications, with actions) and, when told, a tray host (org.kde.StatusNotifierWatcher
with a host registered). It writes one JSON line to standard output for every notification it is sent
({"notify": {...}}) and every tray item that registers ({"item": service}), and answers commands read
one JSON object a line on standard input, each answer a line {"answer": <n>, "ok"|"err": ...}:

  {"n": 1, "cmd": "watch"}                                takes the tray host's name
  {"n": 2, "cmd": "invoke", "id": 3, "action": "reply"}   presses a notification's button: the daemon's
                                                          ActionInvoked, then NotificationClosed
  {"n": 3, "cmd": "items"}                                the tray items with their properties and menus
  {"n": 4, "cmd": "click", "item": s, "id": 7}            clicks a tray menu entry (dbusmenu "clicked")
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


def out(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def plain(value):
    """A D-Bus value as plain JSON."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return value


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 0
        self.shown = set()

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "quillmoor-tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = int(replaces) or self.next_id + 1
        self.next_id = max(self.next_id, nid)
        self.shown.add(nid)
        pairs = [[str(actions[i]), str(actions[i + 1])] for i in range(0, len(actions) - 1, 2)]
        out({"notify": {"id": nid, "app": str(app), "summary": str(summary), "body": str(body), "actions": pairs}})
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, nid):
        self.close(int(nid), 3)

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    def close(self, nid, reason):
        if nid in self.shown:
            self.shown.discard(nid)
            self.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(reason))
            out({"closed": nid, "reason": reason})


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")
        self.name = dbus.service.BusName(self.IFACE, bus)

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its object path or its own bus name.
        item = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
        out({"item": item})
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def split_item(item):
    service, _, path = item.partition("/")
    return service, "/" + path


def layout(node):
    nid, props, children = node
    entry = {"id": int(nid)}
    for key in ("label", "enabled", "visible", "type", "toggle-type", "toggle-state", "children-display"):
        if key in props:
            entry[key] = plain(props[key])
    if children:
        entry["children"] = [layout(c) for c in children]
    return entry


def describe_items(watcher):
    items = []
    for item in list(watcher.items):
        service, path = split_item(item)
        try:
            proxy = bus.get_object(service, path)
            props = plain(proxy.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE))
        except dbus.DBusException:
            continue  # gone since it registered
        entry = {"item": item, **{k: props.get(k) for k in ("Id", "Title", "Status", "IconName", "IconThemePath", "Menu")}}
        if props.get("Menu"):
            menu = bus.get_object(service, props["Menu"])
            _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
            entry["menu"] = layout(root).get("children", [])
        items.append(entry)
    return items


notifications = Notifications()
watcher = None


def command(request):
    global watcher
    cmd = request.get("cmd")
    if cmd == "watch":
        if watcher is None:
            watcher = Watcher()
            watcher.StatusNotifierHostRegistered()
        return True
    if cmd == "invoke":
        nid = int(request["id"])
        if nid not in notifications.shown:
            raise ValueError(f"notification {nid} is not shown")
        notifications.ActionInvoked(dbus.UInt32(nid), request["action"])
        notifications.close(nid, 2)
        return True
    if cmd == "items":
        return describe_items(watcher) if watcher else []
    if cmd == "click":
        service, _ = split_item(request["item"])
        entry = next(i for i in describe_items(watcher) if i["item"] == request["item"])
        menu = bus.get_object(service, entry["Menu"])
        menu.Event(dbus.Int32(request["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
        return True
    raise ValueError(f"unknown command {cmd}")


pending = b""


def on_input(source, condition):
    # Raw reads: a buffered reader would keep lines that the watch never reports again.
    global pending
    chunk = os.read(sys.stdin.fileno(), 65536)
    if not chunk:
        loop.quit()
        return False
    pending += chunk
    *lines, pending = pending.split(b"\n")
    for line in lines:
        if not line.strip():
            continue
        request = None
        try:
            request = json.loads(line)
            out({"answer": request.get("n"), "ok": command(request)})
        except Exception as err:  # the test reads the reason
            out({"answer": request.get("n") if isinstance(request, dict) else None, "err": str(err)})
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
out({"ready": bus.get_unique_name()})
loop.run()
