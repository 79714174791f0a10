#!/usr/bin/env python3
"""The licence as an installed tree states it: the machine-readable copyright file, the AppStream
metadata's licences, first screenshot and bug tracker, and the source's LICENSE. Prints one line
per fault and ends with status 1 where there is any.

    licence_check.py --prefix DIR --source DIR --bugtracker URL
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ElementTree

COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
HOLDER = "The Lumivane developers"


def paragraphs(path):
    """The copyright file's paragraphs as lists of (field, value), continuation lines joined."""
    with open(path, encoding="utf-8") as f:
        blocks = f.read().strip().split("\n\n")
    parsed = []
    for block in blocks:
        fields = []
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line.strip())
            elif ":" in line:
                name, value = line.split(":", 1)
                fields.append((name, value.strip()))
            else:
                fields.append(("", line))
        parsed.append(dict(fields))
    return parsed


def copyright_faults(path):
    if not os.path.isfile(path):
        return [f"no {path}"]
    found = paragraphs(path)
    faults = []
    if found[0].get("Format") != COPYRIGHT_FORMAT:
        faults.append(f"{path}: the first paragraph has no Format: {COPYRIGHT_FORMAT}")
    files = [p for p in found if "Files" in p]
    everything = next((p for p in files if p["Files"] == "*"), None)
    if not everything:
        faults.append(f"{path}: no 'Files: *' paragraph")
    else:
        if HOLDER not in everything.get("Copyright", ""):
            faults.append(f"{path}: 'Files: *' is not copyright {HOLDER}")
        if everything.get("License") != "GPL-3+":
            faults.append(f"{path}: 'Files: *' has License: {everything.get('License')}, not GPL-3+")
    texts = {p["License"].split("\n")[0]: p["License"] for p in found if "License" in p
             and "Files" not in p}
    for name in {p.get("License") for p in files}:
        if name not in texts:
            faults.append(f"{path}: no stand-alone License paragraph for {name}")
    if "GPL-3+" in texts and "/usr/share/common-licenses/GPL-3" not in texts["GPL-3+"]:
        faults.append(f"{path}: the GPL-3+ paragraph does not name /usr/share/common-licenses/GPL-3")
    return faults


def metainfo_faults(path, bugtracker):
    root = ElementTree.parse(path).getroot()
    faults = []
    for element, expected in [("metadata_license", "FSFAP"),
                              ("project_license", "GPL-3.0-or-later")]:
        if root.findtext(element) != expected:
            faults.append(f"{path}: <{element}> is {root.findtext(element)!r}, not {expected}")
    with open(path, encoding="utf-8") as f:
        if "SPDX-License-Identifier: FSFAP" not in f.read():
            faults.append(f"{path}: no SPDX-License-Identifier line")
    screenshots = root.findall("screenshots/screenshot")
    if not screenshots or screenshots[0].get("type") != "default" or \
            not screenshots[0].findtext("image", "").endswith("/live-display-1.png"):
        faults.append(f"{path}: the first (default) screenshot is not the live picture")
    urls = {url.get("type"): url.text for url in root.findall("url")}
    if urls.get("bugtracker") != (bugtracker or None):
        faults.append(f"{path}: the bug tracker is {urls.get('bugtracker')!r}, not {bugtracker!r}")
    return faults


def licence_text_faults(source):
    path = os.path.join(source, "LICENSE")
    if not os.path.isfile(path):
        return [f"no {path}"]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    common = "/usr/share/common-licenses/GPL-3"
    if os.path.isfile(common):
        with open(common, encoding="utf-8") as f:
            return [] if f.read() == text else [f"{path} is not the text of {common}"]
    heading = " ".join(text.split()[:7])
    return [] if heading == "GNU GENERAL PUBLIC LICENSE Version 3, 29 June 2007" else \
        [f"{path} is not the GNU GPL version 3"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--bugtracker", default="")
    args = parser.parse_args()
    faults = copyright_faults(os.path.join(args.prefix, "share/doc/lumivane/copyright"))
    faults += metainfo_faults(
        os.path.join(args.prefix, "share/metainfo/org.lumivane.Lumivane.metainfo.xml"),
        args.bugtracker)
    faults += licence_text_faults(args.source)
    for fault in faults:
        print(f"FAIL: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
