#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The Lumivane developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Removes Lumivane from this machine.

Installed with the package manager (this script's own path belongs to a package), it removes the
package with `apt-get remove` and never touches the package's files itself.

Installed with `cmake --install`, it removes exactly the files that the install put there. The
install leaves a manifest beside this script (install_manifest.txt): every file installed and
every folder the install created. What may be removed is fixed when the install writes this
script (the lines below): the install prefix and the few files the install put outside it, such
as a system-wide autostart entry. The manifest only says which of those to remove; an entry
anywhere else makes the script refuse the whole manifest. Without a manifest nothing is removed.
Run as root, it refuses a script or manifest that anyone but root could have changed. The users'
own preferences and crash reports are not part of the install and stay.

Takes no arguments; run it as the user who installed (root for a system-wide prefix).
"""

import os
import stat
import subprocess
import sys

# Written by cmake --install: where this script was installed, the install prefix, and the
# files the install put outside the prefix. A copy that was not installed keeps the markers.
INSTALLED_AS = "@LUMIVANE_UNINSTALL_SCRIPT@"
INSTALL_PREFIX = "@LUMIVANE_INSTALL_PREFIX@"
FILES_OUTSIDE_PREFIX = [p for p in "@LUMIVANE_FILES_OUTSIDE_PREFIX@".split("\n") if p]

MANIFEST_NAME = "install_manifest.txt"
DPKG_QUERY = "/usr/bin/dpkg-query"
APT_GET = "/usr/bin/apt-get"


class ManifestError(Exception):
    pass


def refuse_if_others_can_change(path, status):
    """Run as root, a file that someone else could have written must not steer what root does."""
    if status.st_uid != 0:
        raise ManifestError(f"{path} belongs to user id {status.st_uid}, not to root")
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise ManifestError(f"{path} can be changed by users other than root")


def read_manifest(path, as_root):
    files, folders = [], []
    prefix = None
    with open(path, encoding="utf-8") as manifest:
        if as_root:
            refuse_if_others_can_change(path, os.fstat(manifest.fileno()))
        for number, line in enumerate(manifest, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, tab, value = line.partition("\t")
            if not tab or not value:
                raise ManifestError(f"line {number} of {path} is not an entry")
            if kind == "prefix":
                prefix = value
            elif kind == "file":
                files.append(value)
            elif kind == "dir":
                folders.append(value)
            else:
                raise ManifestError(f"line {number} of {path} has an unknown kind '{kind}'")
    if prefix != INSTALL_PREFIX:
        raise ManifestError(f"{path} names the prefix '{prefix}', but this install's prefix is "
                            f"{INSTALL_PREFIX}")
    return files, folders


def check_plain(path):
    if not os.path.isabs(path) or os.path.normpath(path) != path:
        raise ManifestError(f"'{path}' is not a plain absolute path")


def check_inside(prefix, path):
    """Refuses a path that is not plainly inside the prefix, also through symbolic links."""
    check_plain(path)
    if os.path.commonpath([prefix, path]) != prefix or path == prefix:
        raise ManifestError(f"'{path}' lies outside the install prefix {prefix}")
    real_parent = os.path.realpath(os.path.dirname(path))
    real_prefix = os.path.realpath(prefix)
    if os.path.commonpath([real_prefix, real_parent]) != real_prefix:
        raise ManifestError(f"'{path}' leads outside the install prefix {prefix}")


def check_removable(path):
    """A file entry: inside the prefix, or one of the files the install put outside it."""
    if path in FILES_OUTSIDE_PREFIX:
        check_plain(path)
        return
    check_inside(INSTALL_PREFIX, path)


def owning_package(path):
    """The package that the package manager lists as the owner of path, or None."""
    if not os.path.exists(DPKG_QUERY):
        return None
    result = subprocess.run([DPKG_QUERY, "-S", path], capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        owners, separator, owned = line.partition(": ")
        if separator and owned == path and not line.startswith("diversion "):
            return owners.split(", ")[0].split(":")[0]
    return None


def remove_package(package):
    """Hands the removal to the package manager, which asks before it removes anything."""
    listing = subprocess.run([DPKG_QUERY, "-L", package], capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C"))
    listed = [p for p in listing.stdout.splitlines() if p.startswith("/")]
    missing = [p for p in listed if not os.path.lexists(p)]
    print(f"This copy of Lumivane belongs to the package {package}; it is removed with: "
          f"apt-get remove {package}")
    if missing:
        print(f"{len(missing)} of the {len(listed)} files and folders of {package} are missing "
              "already; the package manager also removes its record of them.")
    command = [APT_GET, "remove", package]
    if os.geteuid() != 0:
        command.insert(0, "pkexec")
    try:
        return subprocess.call(command)
    except OSError as error:
        print(f"Could not run {command[0]}: {error.strerror}. Nothing was removed.",
              file=sys.stderr)
        return 1


def check_can_remove(files):
    """Refuses before anything goes when some file's folder cannot be changed by this user."""
    for path in files:
        folder = os.path.dirname(path)
        if os.path.lexists(path) and not os.access(folder, os.W_OK | os.X_OK):
            raise ManifestError(f"this user may not remove files in {folder} (run as its owner, "
                                "root for a system-wide install)")


def main(arguments):
    if arguments:
        print("uninstall.py takes no arguments; nothing was removed.", file=sys.stderr)
        return 2
    here = os.path.realpath(__file__)
    package = owning_package(here)
    if package:
        return remove_package(package)

    as_root = os.geteuid() == 0
    manifest_path = os.path.join(os.path.dirname(here), MANIFEST_NAME)
    try:
        if INSTALLED_AS.startswith("@"):
            raise ManifestError(f"{here} is not an installed copy of the uninstaller")
        if not os.path.isabs(INSTALL_PREFIX) or os.path.normpath(INSTALL_PREFIX) != INSTALL_PREFIX:
            raise ManifestError(f"the install prefix '{INSTALL_PREFIX}' is not a plain absolute "
                                "path")
        if here != os.path.realpath(INSTALLED_AS):
            raise ManifestError(f"this script was installed as {INSTALLED_AS} but runs from "
                                f"{here}")
        if as_root:
            refuse_if_others_can_change(here, os.stat(here))
        files, folders = read_manifest(manifest_path, as_root)
        for path in files:
            check_removable(path)
        for path in folders:
            check_inside(INSTALL_PREFIX, path)
        check_can_remove(files)
    except FileNotFoundError as error:
        if error.filename != manifest_path:
            print(f"Refusing to uninstall: {error}. Nothing was removed.", file=sys.stderr)
            return 1
        print(f"No install manifest at {manifest_path}: this copy of Lumivane was not installed "
              "with cmake --install. Nothing was removed.", file=sys.stderr)
        return 1
    except (OSError, UnicodeDecodeError, ManifestError) as error:
        print(f"Refusing to uninstall: {error}. Nothing was removed.", file=sys.stderr)
        return 1

    removed_files = removed_folders = 0
    failures = []
    # The manifest goes last, so that an interrupted run can be repeated.
    for path in [p for p in files if p != manifest_path] + [manifest_path]:
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                print(f"Left in place (now a folder): {path}")
                continue
            os.unlink(path)
            print(f"Removed {path}")
            removed_files += 1
        except FileNotFoundError:
            print(f"Already gone: {path}")
        except OSError as error:
            failures.append(f"{path}: {error.strerror}")

    for folder in sorted(set(folders), key=lambda p: p.count(os.sep), reverse=True):
        try:
            os.rmdir(folder)
            print(f"Removed folder {folder}")
            removed_folders += 1
        except FileNotFoundError:
            pass
        except OSError:
            print(f"Left in place (not empty): {folder}")

    if failures:
        for failure in failures:
            print(f"Could not remove {failure}", file=sys.stderr)
        return 1
    print(f"Lumivane was uninstalled: {removed_files} files and {removed_folders} folders removed.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
