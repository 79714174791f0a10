#!/usr/bin/env python3
"""Draws Lumivane's icons: the tray icon (regular and pressed), the tray's state icons and the
application icon.

    python3 resources/make-icons.py [OUTPUT_DIR]   (default: the folder of this script)

The artwork is a display with a camera lens in its middle: the display that becomes the camera.
The state icons (idle, live with a red dot, paused with a pause sign) form an icon theme folder,
icons/hicolor: PNGs at the tray's sizes, light strokes with a dark outline so that they read on
light and dark panels, and symbolic SVGs that desktops recolour to their panel's style.
Pure Python (zlib only), anti-aliased by 4 x 4 supersampling, so it runs anywhere.
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2

    return inside


def ring_of(outer, inner):
    return lambda x, y: outer(x, y) and not inner(x, y)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def draw(size, layers):
    """layers: (shape, (r, g, b, a) or a function of (x, y) giving one), bottom first."""
    pixels = bytearray(size * size * 4)
    step = 1.0 / SAMPLES
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step
                    y = py + (sy + 0.5) * step
                    r = g = b = a = 0.0
                    for shape, colour in layers:
                        if shape(x, y):
                            cr, cg, cb, ca = colour(x, y) if callable(colour) else colour
                            ca /= 255.0
                            r = cr / 255.0 * ca + r * (1 - ca)
                            g = cg / 255.0 * ca + g * (1 - ca)
                            b = cb / 255.0 * ca + b * (1 - ca)
                            a = ca + a * (1 - ca)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            offset = (py * size + px) * 4
            if a > 0:
                pixels[offset] = round(min(1.0, acc[0] / n / a) * 255)
                pixels[offset + 1] = round(min(1.0, acc[1] / n / a) * 255)
                pixels[offset + 2] = round(min(1.0, acc[2] / n / a) * 255)
            pixels[offset + 3] = round(a * 255)
    return size, pixels


def write_png(path, image):
    size, pixels = image
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4 : (y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def display_glyph(size, scale=1.0, offset=(0.0, 0.0)):
    """The display outline, its stand and the lens, in a square of `size` pixels."""
    s = size / 44.0 * scale
    ox, oy = offset

    def at(v, axis):
        return v * s + (ox if axis == 0 else oy)

    body = rounded_rect(at(4, 0), at(7, 1), at(40, 0), at(31, 1), 4 * s)
    screen = rounded_rect(at(7.5, 0), at(10.5, 1), at(36.5, 0), at(27.5, 1), 1.5 * s)
    neck = rounded_rect(at(19, 0), at(31, 1), at(25, 0), at(36, 1), 0.5 * s)
    foot = rounded_rect(at(13, 0), at(35, 1), at(31, 0), at(38.5, 1), 1.5 * s)
    lens_outer = circle(at(22, 0), at(19, 1), 6.2 * s)
    lens_gap = circle(at(22, 0), at(19, 1), 4.4 * s)
    lens_core = circle(at(22, 0), at(19, 1), 2.6 * s)
    frame = union(ring_of(body, screen), neck, foot)
    lens = union(ring_of(lens_outer, lens_gap), lens_core)
    return frame, lens, body


STATES = ("idle", "live", "paused")
STATE_SIZES = (16, 22, 24, 32, 48)
LIVE_RED = (224, 27, 36)
PAUSE_GREY = (94, 92, 100)


def dilated(shape, radius):
    """The shape grown by `radius`: an outline drawn beneath it."""
    offsets = [(0.0, 0.0)] + [
        (radius * math.cos(a * math.pi / 8), radius * math.sin(a * math.pi / 8)) for a in range(16)
    ]
    return lambda x, y: any(shape(x + dx, y + dy) for dx, dy in offsets)


def badge_geometry(size):
    s = size / 44.0
    return 34.0 * s, 11.0 * s, 9.0 * s  # centre and radius of the badge, top right


def tray_state(size, state):
    """The tray icon of a state: a light glyph with a dark outline; a badge for live and paused."""
    frame, lens, _ = display_glyph(size)
    glyph = union(frame, lens)
    layers = []
    if state != "idle":
        bx, by, br = badge_geometry(size)
        gap = circle(bx, by, br + size / 22.0)
        glyph_shape = glyph
        glyph = lambda x, y: glyph_shape(x, y) and not gap(x, y)
    outline = dilated(glyph, max(1.0, size / 22.0))
    layers += [(outline, (20, 20, 24, 230)), (glyph, (240, 241, 243, 255))]
    if state != "idle":
        ring = circle(bx, by, br)
        core = circle(bx, by, br - max(1.0, size / 22.0))
        layers.append((ring, (255, 255, 255, 255)))
        layers.append((core, LIVE_RED + (255,) if state == "live" else PAUSE_GREY + (255,)))
        if state == "paused":
            w, h = br * 0.28, br * 0.95
            bars = union(
                rounded_rect(bx - w * 1.9, by - h / 2, bx - w * 0.6, by + h / 2, 0.3),
                rounded_rect(bx + w * 0.6, by - h / 2, bx + w * 1.9, by + h / 2, 0.3),
            )
            layers.append((bars, (255, 255, 255, 255)))
    return draw(size, layers)


def tray_regular(size=44):
    return tray_state(size, "idle")


def symbolic_svg(state):
    """The state icon in the symbolic style: one foreground colour that the desktop replaces,
    the live dot as an error colour."""
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 44 44">',
    ]
    if state != "idle":
        # The badge stands apart from the display: the display is cut around it.
        parts.append(
            '<mask id="badge-gap"><rect width="44" height="44" fill="#fff"/>'
            '<circle cx="36" cy="9" r="10.5" fill="#000"/></mask>'
        )
    parts += [
        '<g fill="#2e3436"%s>' % ("" if state == "idle" else ' mask="url(#badge-gap)"'),
        # The display (outline with its glass cut out), stand and foot, and the lens.
        '<path fill-rule="evenodd" d="M8 7h28a4 4 0 0 1 4 4v16a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4V11'
        'a4 4 0 0 1 4-4zm1 3.5a1.5 1.5 0 0 0-1.5 1.5v14a1.5 1.5 0 0 0 1.5 1.5h26a1.5 1.5 0 0 0'
        ' 1.5-1.5V12a1.5 1.5 0 0 0-1.5-1.5z"/>',
        '<rect x="19" y="31" width="6" height="5"/>',
        '<rect x="13" y="35" width="18" height="3.5" rx="1.5"/>',
        '<path fill-rule="evenodd" d="M22 12.8a6.2 6.2 0 1 1 0 12.4a6.2 6.2 0 1 1 0-12.4z'
        'm0 1.8a4.4 4.4 0 1 0 0 8.8a4.4 4.4 0 1 0 0-8.8z"/>',
        '<circle cx="22" cy="19" r="2.6"/>',
        "</g>",
    ]
    if state == "live":
        parts.append('<circle cx="36" cy="9" r="8" fill="#e01b24" class="error"/>')
    elif state == "paused":
        parts.append(
            '<g fill="#2e3436"><rect x="31" y="2" width="3.5" height="13" rx="1"/>'
            '<rect x="37.5" y="2" width="3.5" height="13" rx="1"/></g>'
        )
    parts.append("</svg>\n")
    return "".join(parts)


INDEX_THEME = """[Icon Theme]
Name=Hicolor
Comment=Fallback icon theme
Hidden=true
Directories={dirs}
{sections}"""


def write_state_icons(out):
    theme = os.path.join(out, "icons", "hicolor")
    dirs = []
    for size in STATE_SIZES:
        folder = f"{size}x{size}/status"
        dirs.append((folder, f"Size={size}\nContext=Status\nType=Fixed\n"))
        os.makedirs(os.path.join(theme, folder), exist_ok=True)
        for state in STATES:
            write_png(
                os.path.join(theme, folder, f"lumivane-{state}-symbolic.png"),
                tray_state(size, state),
            )
    dirs.append(("scalable/status", "Size=16\nMinSize=8\nMaxSize=512\nContext=Status\nType=Scalable\n"))
    os.makedirs(os.path.join(theme, "scalable", "status"), exist_ok=True)
    for state in STATES:
        with open(os.path.join(theme, "scalable", "status", f"lumivane-{state}-symbolic.svg"), "w") as f:
            f.write(symbolic_svg(state))
    with open(os.path.join(theme, "index.theme"), "w") as f:
        f.write(
            INDEX_THEME.format(
                dirs=",".join(d for d, _ in dirs),
                sections="".join(f"\n[{d}]\n{body}" for d, body in dirs),
            )
        )


def tray_pressed(size=44):
    frame, lens, _ = display_glyph(size)
    plate = rounded_rect(0.5, 0.5, size - 0.5, size - 0.5, size * 0.22)
    return draw(
        size,
        [
            (plate, (47, 125, 225, 255)),
            (frame, (255, 255, 255, 255)),
            (lens, (255, 255, 255, 255)),
        ],
    )


def application_icon(size=256):
    plate = rounded_rect(8, 8, size - 8, size - 8, size * 0.2)

    def gradient(x, y):
        t = y / size
        return (round(24 + 20 * t), round(160 - 70 * t), round(190 + 40 * t), 255)

    inset = size * 0.14
    frame, lens, body = display_glyph(size - 2 * inset, 1.0, (inset, inset + size * 0.02))
    glass = lambda x, y: body(x, y) and not frame(x, y)
    unit = (size - 2 * inset) / 44.0
    live = circle(inset + 32.5 * unit, inset + size * 0.02 + 14 * unit, 1.7 * unit)
    return draw(
        size,
        [
            (plate, gradient),
            (glass, (10, 30, 50, 120)),
            (frame, (255, 255, 255, 255)),
            (lens, (255, 255, 255, 255)),
            (live, (70, 225, 110, 255)),
        ],
    )


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    write_png(os.path.join(out, "light_regular.png"), tray_regular())
    write_png(os.path.join(out, "light_pressed.png"), tray_pressed())
    write_png(os.path.join(out, "icon.png"), application_icon())
    write_state_icons(out)


if __name__ == "__main__":
    main()
