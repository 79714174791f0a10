#!/usr/bin/python3
"""Drives a headless mutter for the end-to-end test, over its own D-Bus interfaces.

  mutter_helper.py screenshot OUT.png   the virtual monitor as a PNG (org.gnome.Mutter.ScreenCast)
  mutter_helper.py record               a screen cast of the virtual monitor of its own, until
                                        killed; prints its PipeWire node's id
  mutter_helper.py click X Y [X Y ...]  left clicks at those places (org.gnome.Mutter.RemoteDesktop)
  mutter_helper.py move X Y             the pointer to that place, without a click
  mutter_helper.py window RRGGBB [W H]  a Wayland window of that colour filling the monitor (or of
                                        W x H, maximised on SIGUSR1), until killed; prints "shown"
                                        once it is mapped
  mutter_helper.py pixel PNG X Y        the colour of a pixel of a PNG, as RRGGBB
  mutter_helper.py lastframe Y4M X Y    Y, Cb and Cr of a pixel of a 4:2:2 clip's last frame
"""

import subprocess
import sys
import time

BTN_LEFT = 0x110


def bus():
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop

    DBusGMainLoop(set_as_default=True)
    return dbus.SessionBus()


def record_monitor():
    """A screen cast session of the virtual monitor, started, and its PipeWire node."""
    import dbus
    from gi.repository import GLib

    session_bus = bus()
    cast = dbus.Interface(
        session_bus.get_object("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast"),
        "org.gnome.Mutter.ScreenCast",
    )
    session_path = cast.CreateSession(dbus.Dictionary({}, signature="sv"))
    session = dbus.Interface(
        session_bus.get_object("org.gnome.Mutter.ScreenCast", session_path),
        "org.gnome.Mutter.ScreenCast.Session",
    )
    stream_path = session.RecordMonitor("", dbus.Dictionary({"cursor-mode": dbus.UInt32(1)}, signature="sv"))
    loop = GLib.MainLoop()
    nodes = []

    def added(node):
        nodes.append(int(node))
        loop.quit()

    session_bus.add_signal_receiver(
        added,
        signal_name="PipeWireStreamAdded",
        dbus_interface="org.gnome.Mutter.ScreenCast.Stream",
        path=stream_path,
    )
    session.Start()
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    if not nodes:
        sys.exit("mutter_helper: no PipeWire stream from mutter")
    return session, nodes[0]


def screenshot(out):
    session, node = record_monitor()
    subprocess.run(
        ["gst-launch-1.0", "-q", "pipewiresrc", f"path={node}", "num-buffers=1", "!",
         "videoconvert", "!", "pngenc", "!", "filesink", f"location={out}"],
        check=True, timeout=30,
    )
    session.Stop()


def record():
    from gi.repository import GLib

    _, node = record_monitor()
    print(node, flush=True)
    GLib.MainLoop().run()


def click(points, press=True):
    import dbus

    session_bus = bus()
    desktop = dbus.Interface(
        session_bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
        "org.gnome.Mutter.RemoteDesktop",
    )
    session_path = desktop.CreateSession()
    session = dbus.Interface(
        session_bus.get_object("org.gnome.Mutter.RemoteDesktop", session_path),
        "org.gnome.Mutter.RemoteDesktop.Session",
    )
    session.Start()
    # From the top-left corner, where the pointer stops, to each place in turn.
    here = (0, 0)
    session.NotifyPointerMotionRelative(dbus.Double(-10000), dbus.Double(-10000))
    for x, y in points:
        session.NotifyPointerMotionRelative(dbus.Double(x - here[0]), dbus.Double(y - here[1]))
        here = (x, y)
        time.sleep(0.3)
        if not press:
            continue
        session.NotifyPointerButton(dbus.Int32(BTN_LEFT), True)
        time.sleep(0.1)
        session.NotifyPointerButton(dbus.Int32(BTN_LEFT), False)
        time.sleep(0.5)
    session.Stop()


def window(colour, size=None):
    import signal

    import gi

    gi.require_version("Gtk", "4.0")
    from gi.repository import GLib, Gtk

    css = Gtk.CssProvider()
    css.load_from_data(f"window {{ background-color: #{colour}; }}".encode())
    app = Gtk.Application(application_id="org.lumivane.TestWindow")

    def activate(application):
        win = Gtk.ApplicationWindow(application=application, title="Lumivane test window")
        win.set_decorated(False)
        Gtk.StyleContext.add_provider_for_display(win.get_display(), css, 800)
        if size:
            win.set_default_size(*size)

            def maximise():
                win.maximize()
                return GLib.SOURCE_REMOVE

            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, maximise)
        else:
            win.fullscreen()

        def mapped(*_):
            print("shown", flush=True)

        win.connect("map", mapped)
        win.present()

    app.connect("activate", activate)
    app.run([])


def pixel(path, x, y):
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    data = picture.get_pixels()
    at = y * picture.get_rowstride() + x * picture.get_n_channels()
    print(f"{data[at]:02x}{data[at + 1]:02x}{data[at + 2]:02x}")


def lastframe(path, x, y):
    with open(path, "rb") as clip:
        data = clip.read()
    header, _, frames = data.partition(b"\n")
    fields = {f[:1]: f[1:] for f in header.split(b" ")[1:]}
    width, height = int(fields[b"W"]), int(fields[b"H"])
    size = len(b"FRAME\n") + width * height * 2
    if len(frames) < size:
        sys.exit("mutter_helper: the clip holds no whole frame")
    last = frames[(len(frames) // size - 1) * size + len(b"FRAME\n"):]
    luma = last[y * width + x]
    cb = last[width * height + y * (width // 2) + x // 2]
    cr = last[width * height + (width // 2) * height + y * (width // 2) + x // 2]
    print(f"{luma} {cb} {cr}")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "screenshot":
        screenshot(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "record":
        record()
    elif len(sys.argv) >= 4 and sys.argv[1] == "click" and len(sys.argv) % 2 == 0:
        values = [int(v) for v in sys.argv[2:]]
        click(list(zip(values[0::2], values[1::2])))
    elif len(sys.argv) == 4 and sys.argv[1] == "move":
        click([(int(sys.argv[2]), int(sys.argv[3]))], press=False)
    elif len(sys.argv) == 5 and sys.argv[1] == "pixel":
        pixel(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "lastframe":
        lastframe(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "window":
        window(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "window":
        window(sys.argv[2], (int(sys.argv[3]), int(sys.argv[4])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
