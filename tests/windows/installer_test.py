#!/usr/bin/env python3
"""NobrelSyncSetup.exe installs silently under wine into a folder of the test's
own, with the programs, the Start-menu entry, the uninstaller, its Add/Remove
Programs entry and the start at log-on; the installed CLI runs; the uninstaller
then removes all of that again and nothing else. Installed again with the start
at log-on left off (/NOSTARTUP), it writes no Run value and notes the answer,
so that the program's first start leaves it alone.

Usage: installer_test.py --setup EXE --wine WINE
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from wine_support import fail, windows_path

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
PROGRAM_KEY = r"HKCU\Software\NobrelSync"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\NobrelSync"
START_MENU = r"%APPDATA%\Microsoft\Windows\Start Menu\Programs\NobrelSync\NobrelSync.lnk"
PROGRAM_FILES = ("nobrelsync.exe", "nobrelsync-cli.exe", "sync.ico", "Uninstall NobrelSync.exe")




class Wine:
    def __init__(self, wine):
        self.wine = wine
        self.env = dict(os.environ, WINEDEBUG="-all")

    def run(self, args, timeout=180):
        result = subprocess.run([self.wine] + args, capture_output=True, text=True, env=self.env, timeout=timeout,
                                errors="replace")
        print("%s -> %d" % (" ".join(args[:2]), result.returncode), flush=True)
        return result

    def reg_value(self, key, name):
        """The value's data, or None when it does not exist."""
        result = self.run(["reg", "query", key, "/v", name])
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[0] == name and parts[1].startswith("REG_"):
                return parts[2].strip()
        return ""

    def exists(self, windows_text):
        """Whether the path (environment variables expanded by wine) exists."""
        expanded = self.run(["cmd", "/c", "echo", windows_text]).stdout.strip().splitlines()[-1].strip('"')
        unix = subprocess.run([os.path.join(os.path.dirname(self.wine), "winepath"), "-u", expanded],
                              capture_output=True, text=True, env=self.env).stdout.strip()
        return bool(unix) and os.path.exists(unix)


def install(wine, setup, target, options):
    # /D must come last and unquoted.
    result = wine.run([setup, "/S"] + options + ["/D=" + windows_path(target)])
    if result.returncode != 0:
        fail("the installer failed: %s %s" % (result.stdout, result.stderr))
    for name in PROGRAM_FILES:
        if not os.path.isfile(os.path.join(target, name)):
            fail("%s was not installed (found: %s)" % (name, os.listdir(target) if os.path.isdir(target) else []))


def uninstall(wine, target):
    # The uninstaller runs a copy of itself and returns at once: wait for it.
    wine.run([os.path.join(target, "Uninstall NobrelSync.exe"), "/S"])
    deadline = time.time() + 90
    while time.time() < deadline and any(os.path.exists(os.path.join(target, n)) for n in PROGRAM_FILES):
        time.sleep(1)
    left = [n for n in PROGRAM_FILES if os.path.exists(os.path.join(target, n))]
    if left:
        fail("the uninstaller left %s" % left)
    if wine.reg_value(RUN_KEY, "NobrelSync") is not None:
        fail("the start at log-on is still there")
    if wine.reg_value(PROGRAM_KEY, "StartAtLogOnChosen") is not None:
        fail("the installer's note on the start at log-on is still there")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--wine", required=True)
    args = parser.parse_args()
    wine = Wine(args.wine)

    base = tempfile.mkdtemp(prefix="nobrel-installer-")
    target = os.path.join(base, "Programs", "NobrelSync")
    try:
        # Only the values the installer writes: a leftover from another run would
        # prove nothing.
        wine.run(["reg", "delete", RUN_KEY, "/v", "NobrelSync", "/f"])
        wine.run(["reg", "delete", PROGRAM_KEY, "/f"])

        # As downloaded: a copy of its own, which wine starts only when executable.
        setup = os.path.join(base, "NobrelSyncSetup.exe")
        shutil.copy(args.setup, setup)
        os.chmod(setup, 0o755)
        install(wine, setup, target, [])
        run_value = wine.reg_value(RUN_KEY, "NobrelSync")
        if run_value != '"%s\\nobrelsync.exe"' % windows_path(target):
            fail("the start at log-on is not the installed program: %r" % run_value)
        # The program's first start leaves the installer's answer alone.
        if wine.reg_value(PROGRAM_KEY, "StartAtLogOnChosen") != "0x1":
            fail("the installer did not note that it asked about the start at log-on")
        if wine.reg_value(UNINSTALL_KEY, "DisplayName") != "NobrelSync":
            fail("no Add/Remove Programs entry")
        if not wine.exists(START_MENU):
            fail("no Start-menu entry")

        result = wine.run([os.path.join(target, "nobrelsync-cli.exe"), "--help"])
        if result.returncode != 0 or "Usage: nobrelsync-cli" not in result.stdout:
            fail("the installed CLI does not run: %s %s" % (result.stdout, result.stderr))

        # The user's things next to the program are not the uninstaller's.
        keep = os.path.join(target, "my notes.txt")
        with open(keep, "w") as f:
            f.write("mine")
        uninstall(wine, target)
        if not os.path.isfile(keep):
            fail("the uninstaller removed a file it had not installed")
        if wine.reg_value(UNINSTALL_KEY, "DisplayName") is not None:
            fail("the Add/Remove Programs entry is still there")
        if wine.exists(START_MENU):
            fail("the Start-menu entry is still there")

        # The start at log-on left off: no Run value, and the answer noted.
        install(wine, setup, target, ["/NOSTARTUP"])
        if wine.reg_value(RUN_KEY, "NobrelSync") is not None:
            fail("the start at log-on was written though it was left off")
        if wine.reg_value(PROGRAM_KEY, "StartAtLogOnChosen") != "0x1":
            fail("the installer did not note the start at log-on left off")
        uninstall(wine, target)
        print("installed and removed, with and without the start at log-on", flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
