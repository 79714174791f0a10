#!/usr/bin/python3
"""Pictures for the KDE end-to-end test.

  kwin_helper.py screenshot OUT.png   KWin's whole workspace as a PNG (org.kde.KWin.ScreenShot2;
                                      KWin must run with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1)
  kwin_helper.py halves OUT.png W H LEFT RIGHT
                                      a W x H PNG, its left half of colour LEFT and its right half
                                      of colour RIGHT (RRGGBB), to see which way a picture is turned
"""

import os
import sys


def screenshot(out):
    import dbus
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib

    shots = dbus.Interface(
        dbus.SessionBus().get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"),
        "org.kde.KWin.ScreenShot2",
    )
    reading, writing = os.pipe()
    try:
        meta = shots.CaptureWorkspace({"include-cursor": False}, dbus.types.UnixFd(writing))
    finally:
        os.close(writing)
    chunks = []
    while chunk := os.read(reading, 1 << 20):
        chunks.append(chunk)
    os.close(reading)
    data = b"".join(chunks)
    width, height, stride = int(meta["width"]), int(meta["height"]), int(meta["stride"])
    # QImage's 32-bit formats are B, G, R, A in memory on a little-endian machine.
    rgba = bytearray(width * height * 4)
    for y in range(height):
        row = data[y * stride : y * stride + width * 4]
        line = bytearray(row)
        line[0::4], line[2::4] = row[2::4], row[0::4]
        line[3::4] = b"\xff" * width
        rgba[y * width * 4 : (y + 1) * width * 4] = line
    picture = GdkPixbuf.Pixbuf.new_from_bytes(
        GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8, width, height, width * 4
    )
    picture.savev(out, "png", [], [])


def halves(out, width, height, left, right):
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib

    row = bytes.fromhex(left) * (width // 2) + bytes.fromhex(right) * (width - width // 2)
    picture = GdkPixbuf.Pixbuf.new_from_bytes(
        GLib.Bytes.new(row * height), GdkPixbuf.Colorspace.RGB, False, 8, width, height, width * 3
    )
    picture.savev(out, "png", [], [])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "screenshot":
        screenshot(sys.argv[2])
    elif len(sys.argv) == 7 and sys.argv[1] == "halves":
        halves(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
