#!/usr/bin/env python3
"""The manual pages: each lists exactly the options its program's --help lists, the exit
statuses --help names and the version --version prints, and renders without a warning from man;
lumivane's page also names the files, the environment and the exit statuses that its --help and
the README name.

    manual_pages_test.py MAN_DIR README PROGRAM...
"""

import os
import re
import subprocess
import sys
import unittest

MAN_DIR = None
README = None
PROGRAMS = []
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def help_options(program):
    return set(OPTION.findall(help_text(program)))


def help_text(program):
    return subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout


def plain(roff):
    """Roff source as the words it shows: no font escapes, \\- as -."""
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\(mu", "x")


def section(page, name):
    """A section of the page as plain text; empty where the page has none."""
    with open(page, encoding="utf-8") as f:
        source = f.read()
    found = re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH |\Z)", source, re.M | re.S)
    return plain(found.group(1)) if found else ""


def manual_options(page):
    """The options the page's OPTIONS section names."""
    return set(OPTION.findall(section(page, "OPTIONS")))


def listed_statuses(page):
    """The statuses the EXIT STATUS section lists, one tagged paragraph each."""
    return set(re.findall(r"^\.TP\n\.B (\d+)$", section(page, "EXIT STATUS"), re.M))


def help_statuses(text):
    """The statuses of --help's "Exit status: 0 ..., 1 ..., 2 ..." line (it may wrap)."""
    found = re.search(r"^Exit status: (.*?)(?:\n\n|\Z)", text, re.M | re.S)
    return set(re.findall(r"(?:^|,\s+)(\d+) ", found.group(1))) if found else set()


def readme_section(title):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#+ |\Z)", text, re.M | re.S)
    return found.group(1) if found else ""


# Where $XDG_CONFIG_HOME and $XDG_STATE_HOME lead by default, as a page names the files.
DEFAULT_HOMES = {"XDG_CONFIG_HOME": "~/.config", "XDG_STATE_HOME": "~/.local/state"}
STATE_FILE = re.compile(r"\$(XDG_CONFIG_HOME|XDG_STATE_HOME)(/Lumivane/[\w./]*)")


class ManualPagesTest(unittest.TestCase):
    def test_each_page_lists_the_options_of_its_programs_help(self):
        for program in PROGRAMS:
            name = os.path.basename(program)
            with self.subTest(program=name):
                page = os.path.join(MAN_DIR, name + ".1")
                in_help = help_options(program)
                self.assertTrue(in_help, f"{name} --help lists no option")
                self.assertEqual(manual_options(page), in_help,
                                 f"{page} and {name} --help list different options")

    def test_each_page_names_the_version_and_exit_statuses_of_its_program(self):
        for program in PROGRAMS:
            name = os.path.basename(program)
            with self.subTest(program=name):
                page = os.path.join(MAN_DIR, name + ".1")
                with open(page, encoding="utf-8") as f:
                    version = re.search(r'^\.TH \S+ 1 "[^"]*" "Lumivane ([^"]+)"', f.read(), re.M)
                self.assertTrue(version, f"{page} names no version")
                result = subprocess.run([program, "--version"], capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"{name} {version.group(1)}\n"), result.stderr)
                statuses = help_statuses(help_text(program))
                self.assertTrue(statuses, f"{name} --help names no exit status")
                self.assertEqual(listed_statuses(page), statuses,
                                 f"{page} and {name} --help list different exit statuses")

    def test_lumivanes_page_names_what_its_help_and_the_readme_name(self):
        program = next((p for p in PROGRAMS if os.path.basename(p) == "lumivane"), None)
        if not program:
            self.skipTest("lumivane is not built")
        page = os.path.join(MAN_DIR, "lumivane.1")
        files, environment = section(page, "FILES"), section(page, "ENVIRONMENT")
        usage = help_text(program)
        # Every preference and state file, as its default path.
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        named = set(STATE_FILE.findall(readme)) | set(STATE_FILE.findall(usage))
        self.assertIn(("XDG_STATE_HOME", "/Lumivane/ScreenCastRestoreToken"), named)
        for home, path in sorted(named):
            with self.subTest(file=f"${home}{path}"):
                self.assertIn(DEFAULT_HOMES[home] + path, files)
        # Every preference key of the README's Preferences paragraph.
        preferences = re.search(r"^Preferences: (.*?)\n\n", readme, re.M | re.S)
        self.assertTrue(preferences, "the README has no Preferences paragraph")
        keys = set(re.findall(r"`(\w+)=", preferences.group(1)))
        self.assertIn("PreferredWindow", keys)
        for key in sorted(keys):
            with self.subTest(preference=key):
                self.assertRegex(files, rf"(?m)^\.B {key}\b")
        # Every variable that --help names, and those that make the session a Wayland one.
        wayland = re.search(r"In a Wayland session \((.*?)\)", readme, re.S)
        self.assertTrue(wayland, "the README does not say what makes a session a Wayland one")
        variables = set(re.findall(r"`([A-Z][A-Z0-9_]+)", wayland.group(1)))
        variables |= set(re.findall(r"\$([A-Z][A-Z0-9_]+)", usage))
        self.assertIn("WAYLAND_DISPLAY", variables)
        for variable in sorted(variables):
            with self.subTest(variable=variable):
                self.assertRegex(environment, rf"(?m)^\.BR? .*\b{variable}\b")
        self.assertIn("Wayland", section(page, "DESCRIPTION"))
        self.assertNotRegex(section(page, "DESCRIPTION"), r"needs an X11 session")
        # The exit statuses the README gives for running it by hand.
        by_hand = readme_section("Running Lumivane by hand")
        statuses = set(re.findall(r"status (\d+)", by_hand))
        self.assertEqual(statuses, {"0", "1", "2"})
        self.assertEqual(listed_statuses(page), statuses)

    def test_each_page_renders_without_warnings(self):
        for program in PROGRAMS:
            page = os.path.join(MAN_DIR, os.path.basename(program) + ".1")
            with self.subTest(page=page):
                result = subprocess.run(
                    ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                    capture_output=True, text=True,
                    env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "EXAMPLES"]:
                    self.assertIn(f".SH {heading}", open(page, encoding="utf-8").read())


if __name__ == "__main__":
    MAN_DIR, README, PROGRAMS = sys.argv[1], sys.argv[2], sys.argv[3:]
    unittest.main(argv=[sys.argv[0]])
