#!/usr/bin/env python3
"""uninstall.py, and the menu's uninstall, against a real `cmake --install` into a temporary
prefix. Run as root (as CI is), the cases that depend on who runs them also run as the
unprivileged user nobody."""

import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
AS_ROOT = os.geteuid() == 0
USER = "nobody"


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


def give_to(user, top):
    """Hands a whole tree to user, as an install of the user's own would be."""
    account = pwd.getpwnam(user)
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(name, account.pw_uid, account.pw_gid)


class UninstallScriptTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="uninstall_script_test_")
        os.chmod(self.base, 0o755)  # open to the unprivileged user
        self.prefix = os.path.join(self.base, "pre fix")
        self.home = os.path.join(self.base, "home")
        # What was there before the install, in folders the install also uses.
        for path, text in [
            ("pre fix/bin/other-tool", "other"),
            ("pre fix/share/applications/other.desktop", "[Desktop Entry]"),
            ("pre fix/share/doc/other/README", "other"),
            ("etc/xdg/autostart/other.desktop", "[Desktop Entry]"),
            ("home/.config/Lumivane/Lumivane.conf", "[General]\nWorkOutsideFaceTime=true\n"),
            ("home/.local/state/Lumivane/CrashReports/LastCrash.lvcrash", "report"),
        ]:
            os.makedirs(os.path.dirname(os.path.join(self.base, path)), exist_ok=True)
            with open(os.path.join(self.base, path), "w") as f:
                f.write(text)
        self.environment = dict(os.environ, HOME=self.home)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def install(self, autostart_dir=None):
        """cmake --install; with autostart_dir, the autostart entry goes there (an absolute
        folder, as -DLUMIVANE_SYSTEM_AUTOSTART=ON with /etc puts it outside the prefix)."""
        if autostart_dir:
            command = [ARGS.cmake, f"-DCMAKE_INSTALL_PREFIX={self.prefix}",
                       f"-DLUMIVANE_INSTALL_AUTOSTART_DIR={autostart_dir}",
                       "-P", os.path.join(ARGS.build_dir, "cmake_install.cmake")]
        else:
            command = [ARGS.cmake, "--install", ARGS.build_dir, "--prefix", self.prefix]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        return os.path.join(self.prefix, "share", "lumivane")

    def manifest_entries(self, data):
        with open(os.path.join(data, "install_manifest.txt")) as f:
            return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]

    def uninstall(self, script, user=None):
        command = [sys.executable, script]
        if user:
            command = ["runuser", "-u", user, "--"] + command
        return subprocess.run(command, capture_output=True, text=True, env=self.environment)

    def menu_uninstall(self, script, user=None):
        """The menu's way: the Uninstaller decides how to run the script. pkexec is a stand-in
        that notes its use in pkexec.used and then runs its argument vector."""
        tools = tempfile.mkdtemp(prefix="uninstall_script_test_tools_")
        self.addCleanup(shutil.rmtree, tools, ignore_errors=True)
        os.chmod(tools, 0o777)  # for the record
        standins = os.path.join(tools, "bin")
        os.makedirs(standins)
        self.pkexec_record = os.path.join(tools, "pkexec.used")
        with open(os.path.join(standins, "pkexec"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.pkexec_record}'\nexec \"$@\"\n")
        os.chmod(os.path.join(standins, "pkexec"), 0o755)
        command = [ARGS.menu_driver, script]
        if user:
            probe = subprocess.run(["runuser", "-u", user, "--", "test", "-x", ARGS.menu_driver])
            if probe.returncode != 0:
                self.skipTest(f"{user} cannot reach {ARGS.menu_driver}")
            command = ["runuser", "-u", user, "--", "env", f"PATH={standins}:{os.environ['PATH']}",
                       f"HOME={self.home}"] + command
        environment = dict(self.environment, PATH=f"{standins}:{os.environ['PATH']}")
        return subprocess.run(command, capture_output=True, text=True, env=environment,
                              cwd="/tmp")

    def test_removes_exactly_what_the_install_put_there(self):
        before = snapshot(self.base)
        data = self.install()
        manifest = os.path.join(data, "install_manifest.txt")
        entries = self.manifest_entries(data)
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

    def test_removes_the_system_autostart_entry_outside_the_prefix(self):
        before = snapshot(self.base)
        autostart = os.path.join(self.base, "etc", "xdg", "autostart")
        data = self.install(autostart_dir=autostart)
        entry = os.path.join(autostart, "org.lumivane.Lumivane.desktop")
        self.assertTrue(os.path.isfile(entry))
        self.assertIn(["file", entry], self.manifest_entries(data))

        result = self.uninstall(os.path.join(data, "uninstall.py"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"Removed {entry}", result.stdout)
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

    def test_refuses_a_manifest_that_reaches_outside_the_install(self):
        autostart = os.path.join(self.base, "etc", "xdg", "autostart")
        data = self.install(autostart_dir=autostart)
        manifest = os.path.join(data, "install_manifest.txt")
        outside = os.path.join(self.base, "outside.txt")
        with open(outside, "w") as f:
            f.write("not Lumivane's")
        empty_outside = os.path.join(self.base, "empty-outside")
        os.mkdir(empty_outside)
        os.symlink(self.base, os.path.join(self.prefix, "escape"))
        with open(manifest) as f:
            original = f.read()
        prefix_line = f"prefix\t{self.prefix}\n"
        widened = [original.replace(prefix_line, f"prefix\t{p}\n") for p in [self.base, "/"]]
        cases = [original + f"file\t{bad}\n" for bad in [
            outside, os.path.join(self.prefix, "..", "outside.txt"),
            os.path.join(self.prefix, "escape", "outside.txt"), "outside.txt", self.prefix,
            # Beside the autostart entry that the install put outside the prefix.
            os.path.join(autostart, "other.desktop")]]
        cases += [original + f"dir\t{bad}\n" for bad in [
            empty_outside, os.path.join(self.prefix, "escape", "empty-outside")]]
        # A prefix line widened to take in what lies outside the install.
        cases += [text + f"file\t{outside}\n" for text in widened]
        cases += [text + f"dir\t{empty_outside}\n" for text in widened]
        for text in cases:
            with self.subTest(manifest=text[len(original):] or text.splitlines()[1]):
                with open(manifest, "w") as f:
                    f.write(text)
                installed = snapshot(self.base)
                result = self.uninstall(os.path.join(data, "uninstall.py"))
                self.assertEqual(result.returncode, 1)
                self.assertIn("Refusing to uninstall", result.stderr)
                self.assertEqual(snapshot(self.base), installed)
                self.assertTrue(os.path.exists(outside))
                self.assertTrue(os.path.isdir(empty_outside))

    @unittest.skipUnless(AS_ROOT, "only root may be misled by a file that others can change")
    def test_as_root_refuses_a_script_or_manifest_that_others_can_change(self):
        data = self.install()
        script = os.path.join(data, "uninstall.py")
        manifest = os.path.join(data, "install_manifest.txt")
        nobody = pwd.getpwnam(USER).pw_uid
        for path, change in [(manifest, lambda p: os.chown(p, nobody, -1)),
                             (manifest, lambda p: os.chmod(p, 0o646)),
                             (manifest, lambda p: os.chmod(p, 0o664)),
                             (script, lambda p: os.chown(p, nobody, -1)),
                             (script, lambda p: os.chmod(p, 0o775))]:
            with self.subTest(path=path, change=change):
                status = os.stat(path)
                change(path)
                installed = snapshot(self.base)
                result = self.uninstall(script)
                self.assertEqual(result.returncode, 1, result.stdout)
                os.chown(path, status.st_uid, status.st_gid)
                os.chmod(path, status.st_mode)
                self.assertIn("Refusing to uninstall", result.stderr)
                self.assertIn(path, result.stderr)
                self.assertEqual(snapshot(self.base), installed)

    def test_the_menu_removes_an_install_of_the_users_own_without_pkexec(self):
        before = snapshot(self.base)
        data = self.install()
        user = None
        if AS_ROOT:
            give_to(USER, self.prefix)
            user = USER
        result = self.menu_uninstall(os.path.join(data, "uninstall.py"), user)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Running uninstaller script at", result.stdout)
        self.assertFalse(os.path.exists(self.pkexec_record), "pkexec was used")
        self.assertEqual(snapshot(self.base), before)

    @unittest.skipUnless(AS_ROOT, "needs an install of root's and a switch to another user")
    def test_the_menu_asks_pkexec_for_a_system_install_and_a_user_removes_nothing(self):
        data = self.install()
        script = os.path.join(data, "uninstall.py")
        installed = snapshot(self.base)
        # The stand-in pkexec runs the script as the user, who may not remove root's files.
        result = self.menu_uninstall(script, USER)
        with open(self.pkexec_record) as f:
            self.assertEqual(f.read(), script + "\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Could not run uninstall.py", result.stderr)
        self.assertIn("this user may not remove files in", result.stderr)
        self.assertEqual(snapshot(self.base), installed)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--menu-driver", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.menu_driver = os.path.abspath(ARGS.menu_driver)
    unittest.main(argv=[sys.argv[0]] + rest)
