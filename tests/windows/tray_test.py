#!/usr/bin/env python3
"""The Windows tray program under wine on a private Xvfb display with an XEmbed
tray (trayer): unconfigured it shows its settings dialog; configured it sits in
the tray, syncs (a file sent by the Linux client arrives) and shows a balloon,
and its menu opens on a right click. Screenshots of each stage are left in
--shots for a person to look at.

Usage: tray_test.py --gui EXE --cli EXE --icon ICO --server BIN --linux-cli BIN
                    --wine WINE --shots DIR
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

from wine_support import Server, fail, linux_client_env, windows_path, write_client_config

PASSWORD = "tray-pw"
TIMING = "loopwait=200,scandelay=100"




def wait_for(what, check, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.5)
    fail("gave up waiting for " + what)


class Display:
    """A private Xvfb with trayer as its notification area."""

    def __init__(self):
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten",
                                      "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                        "--height", "32", "--SetDockType", "true", "--tint", "0xc0c0c0",
                                        "--transparent", "false"], env=self.env, stderr=subprocess.DEVNULL)
        time.sleep(1)

    def windows_named(self, text):
        result = subprocess.run(["xdotool", "search", "--name", text], capture_output=True, text=True, env=self.env)
        return result.stdout.split()

    def shot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)
        print("screenshot " + path, flush=True)

    def tray_geometry(self):
        ids = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True,
                             env=self.env).stdout.split()
        if not ids:
            fail("no trayer window")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]], capture_output=True,
                                  text=True, env=self.env).stdout
        return {k: int(v) for k, v in (line.split("=", 1) for line in geometry.split() if "=" in line) if k != "SCREEN"}

    def right_click_tray(self):
        values = self.tray_geometry()
        x, y = values["X"] + 12, values["Y"] + 12
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env=self.env, check=True)

    def close(self):
        for process in (self.trayer, self.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


def main():
    parser = argparse.ArgumentParser()
    for name in ("gui", "cli", "icon", "server", "linux-cli", "wine", "shots"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)

    base = tempfile.mkdtemp(prefix="nobrel-tray-")
    display = server = gui = None
    try:
        program = os.path.join(base, "program")
        os.makedirs(program)
        for source in (args.gui, args.cli, args.icon):
            shutil.copy(source, program)
        data, folder = os.path.join(base, "data"), os.path.join(base, "sync")
        # The program's folder is writable: its syncclientconfig.xml is the one read.
        write_client_config(program, windows_path(data), windows_path(folder))

        display = Display()
        env = dict(display.env, WINEDEBUG="-all", NOBRELSYNC_TIMING=TIMING)
        gui_exe = os.path.join(program, os.path.basename(args.gui))

        # Unconfigured: the settings dialog.
        gui = subprocess.Popen([args.wine, gui_exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the settings dialog", lambda: display.windows_named("^Nobrel Sync$"), 90)
        time.sleep(2)
        display.shot(os.path.join(args.shots, "1-settings-dialog.png"))
        gui.terminate()
        gui.wait(30)

        # Configured through the CLI beside it, against the Linux server.
        server_root = os.path.join(base, "server")
        os.makedirs(server_root)
        server = Server(args.server, server_root, PASSWORD)
        url = server.url
        configured = subprocess.run([args.wine, os.path.join(program, os.path.basename(args.cli)), "--config-dir",
                                     windows_path(program), "configure", "--url", url, "--profile", "alice",
                                     "--friendly-name", "windows-tray"], input=PASSWORD + "\n", capture_output=True,
                                    text=True, env=env, timeout=180)
        if configured.returncode != 0:
            fail("configure failed: %s %s" % (configured.stdout, configured.stderr))

        # A file from the Linux side, waiting on the server.
        linux = os.path.join(base, "linux")
        linux_env = linux_client_env(linux, TIMING)
        for step in (["configure", "--url", url, "--profile", "alice"], ["run", "--once", "--timeout", "120"]):
            if step[0] == "run":
                os.makedirs(os.path.join(linux_env["HOME"], "NobrelSync"), exist_ok=True)
                with open(os.path.join(linux_env["HOME"], "NobrelSync", "from linux.txt"), "w") as f:
                    f.write("sent by the Linux client\n")
            done = subprocess.run([args.linux_cli] + step, input=PASSWORD + "\n", capture_output=True, text=True,
                                  env=linux_env, timeout=180)
            if done.returncode != 0:
                fail("Linux client %s failed: %s %s" % (step[0], done.stdout, done.stderr))

        # Configured: the tray icon, a sync, a balloon, the menu. A display of its
        # own: the first program was ended without a goodbye, and its icon can stay.
        display.close()
        display = Display()
        env = dict(display.env, WINEDEBUG="-all", NOBRELSYNC_TIMING=TIMING)
        gui = subprocess.Popen([args.wine, gui_exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        arrived = os.path.join(folder, "from linux.txt")
        wait_for("the tray program to download the Linux client's file", lambda: os.path.exists(arrived), 180)
        time.sleep(4)
        if gui.poll() is not None:
            fail("the tray program ended (exit %s)" % gui.returncode)
        display.shot(os.path.join(args.shots, "2-tray-and-balloon.png"))
        widths = [display.tray_geometry()["WIDTH"]]
        # The balloon gone, the menu over the icon.
        time.sleep(8)
        display.right_click_tray()
        time.sleep(3)
        display.shot(os.path.join(args.shots, "3-tray-menu.png"))
        # One icon (trayer is as wide as its icons): a balloon brings no icon of its own.
        widths.append(display.tray_geometry()["WIDTH"])
        if max(widths) > 32:
            fail("the tray held more than the program's one icon (%s pixels wide)" % widths)
        subprocess.run(["xdotool", "key", "Escape"], env=display.env)
        if gui.poll() is not None:
            fail("the tray program ended after its menu (exit %s)" % gui.returncode)
        print("tray program ran; screenshots in " + args.shots, flush=True)
    finally:
        if gui and gui.poll() is None:
            gui.terminate()
            try:
                gui.wait(30)
            except subprocess.TimeoutExpired:
                gui.kill()
        if server:
            server.stop()
        if display:
            display.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
