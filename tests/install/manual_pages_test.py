#!/usr/bin/env python3
"""The manual pages: each lists exactly the options its program's --help lists, and renders
without a warning from man.

    manual_pages_test.py MAN_DIR PROGRAM...
"""

import os
import re
import subprocess
import sys
import unittest

MAN_DIR = None
PROGRAMS = []
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def help_options(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    return set(OPTION.findall(text))


def manual_options(page):
    """The options the page's OPTIONS section names, as roff has them (\\- for -, font escapes)."""
    with open(page, encoding="utf-8") as f:
        source = f.read()
    section = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH |\Z)", source, re.M | re.S)
    if not section:
        return set()
    text = re.sub(r"\\f[BIRP]", "", section.group(1)).replace("\\-", "-")
    return set(OPTION.findall(text))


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
    MAN_DIR, PROGRAMS = sys.argv[1], sys.argv[2:]
    unittest.main(argv=[sys.argv[0]])
