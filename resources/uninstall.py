#!/usr/bin/python3
"""Removes Lumivane from this machine: exactly the files that `cmake --install` put there.

The install leaves a manifest beside this script (install_manifest.txt): the install prefix, every
file installed and every folder the install created. Nothing outside the prefix is ever removed,
and without a manifest nothing is removed at all. The users' own preferences and crash reports are
not part of the install and stay. Takes no arguments; run it as the user who installed (root for a
system-wide prefix).
"""

import os
import sys

MANIFEST_NAME = "install_manifest.txt"


class ManifestError(Exception):
    pass


def read_manifest(path):
    prefix = None
    files, folders = [], []
    with open(path, encoding="utf-8") as manifest:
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
    if prefix is None:
        raise ManifestError(f"{path} names no install prefix")
    return prefix, files, folders


def check_inside(prefix, path):
    """Refuses a path that is not plainly inside the prefix, also through symbolic links."""
    if not os.path.isabs(path) or os.path.normpath(path) != path:
        raise ManifestError(f"'{path}' is not a plain absolute path")
    if os.path.commonpath([prefix, path]) != prefix or path == prefix:
        raise ManifestError(f"'{path}' lies outside the install prefix {prefix}")
    real_parent = os.path.realpath(os.path.dirname(path))
    real_prefix = os.path.realpath(prefix)
    if os.path.commonpath([real_prefix, real_parent]) != real_prefix:
        raise ManifestError(f"'{path}' leads outside the install prefix {prefix}")


def main(arguments):
    if arguments:
        print("uninstall.py takes no arguments; nothing was removed.", file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.realpath(__file__))
    manifest_path = os.path.join(here, MANIFEST_NAME)
    try:
        prefix, files, folders = read_manifest(manifest_path)
        if not os.path.isabs(prefix) or os.path.normpath(prefix) != prefix:
            raise ManifestError(f"the install prefix '{prefix}' is not a plain absolute path")
        for path in files + folders:
            check_inside(prefix, path)
    except FileNotFoundError:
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
