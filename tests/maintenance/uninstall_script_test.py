#!/usr/bin/env python3
"""uninstall.py against a real `cmake --install` into a temporary prefix."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def snapshot(root):
    """Every path below root with its kind and content."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            path = os.path.join(folder, name)
            tree[os.path.relpath(path, root)] = "dir"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root)] = f.read()
    return tree


class UninstallScriptTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="uninstall_script_test_")
        self.prefix = os.path.join(self.base, "pre fix")
        self.home = os.path.join(self.base, "home")
        # What was there before the install, in folders the install also uses.
        for path, text in [
            ("pre fix/bin/other-tool", "other"),
            ("pre fix/share/applications/other.desktop", "[Desktop Entry]"),
            ("pre fix/share/doc/other/README", "other"),
            ("home/.config/Lumivane/Lumivane.conf", "[General]\nWorkOutsideFaceTime=true\n"),
            ("home/.local/state/Lumivane/CrashReports/LastCrash.lvcrash", "report"),
        ]:
            os.makedirs(os.path.dirname(os.path.join(self.base, path)), exist_ok=True)
            with open(os.path.join(self.base, path), "w") as f:
                f.write(text)
        self.environment = dict(os.environ, HOME=self.home)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def install(self):
        subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", self.prefix],
                       check=True, stdout=subprocess.DEVNULL)
        return os.path.join(self.prefix, "share", "lumivane")

    def uninstall(self, script):
        return subprocess.run([sys.executable, script], capture_output=True, text=True,
                              env=self.environment)

    def test_removes_exactly_what_the_install_put_there(self):
        before = snapshot(self.base)
        data = self.install()
        manifest = os.path.join(data, "install_manifest.txt")
        with open(manifest) as f:
            entries = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        files = [path for kind, path in entries if kind == "file"]
        self.assertIn(["prefix", self.prefix], entries)
        self.assertIn(os.path.join(data, "uninstall.py"), files)
        self.assertIn(manifest, files)
        self.assertGreater(len(files), 3)
        for path in files:
            self.assertTrue(os.path.isfile(path), path)
        # A folder that existed before is not recorded as created.
        self.assertNotIn(["dir", os.path.join(self.prefix, "bin")], entries)
        self.assertIn(["dir", data], entries)

        result = self.uninstall(os.path.join(data, "uninstall.py"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"Removed {os.path.join(data, 'uninstall.py')}", result.stdout)
        self.assertIn(f"Lumivane was uninstalled: {len(files)} files", result.stdout)
        self.assertEqual(snapshot(self.base), before)

    def test_refuses_without_a_manifest(self):
        data = self.install()
        os.unlink(os.path.join(data, "install_manifest.txt"))
        installed = snapshot(self.base)
        result = self.uninstall(os.path.join(data, "uninstall.py"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("No install manifest at", result.stderr)
        self.assertIn("Nothing was removed.", result.stderr)
        self.assertEqual(snapshot(self.base), installed)

    def test_refuses_a_manifest_that_reaches_outside_the_prefix(self):
        data = self.install()
        manifest = os.path.join(data, "install_manifest.txt")
        outside = os.path.join(self.base, "outside.txt")
        with open(outside, "w") as f:
            f.write("not Lumivane's")
        os.symlink(self.base, os.path.join(self.prefix, "escape"))
        with open(manifest) as f:
            original = f.read()
        for bad in [outside, os.path.join(self.prefix, "..", "outside.txt"),
                    os.path.join(self.prefix, "escape", "outside.txt"), "outside.txt",
                    self.prefix]:
            with self.subTest(bad=bad):
                with open(manifest, "w") as f:
                    f.write(original + f"file\t{bad}\n")
                installed = snapshot(self.base)
                result = self.uninstall(os.path.join(data, "uninstall.py"))
                self.assertEqual(result.returncode, 1)
                self.assertIn("Refusing to uninstall", result.stderr)
                self.assertEqual(snapshot(self.base), installed)
                self.assertTrue(os.path.exists(outside))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--script", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
