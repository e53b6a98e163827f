"""What the tests that drive the Windows programs under wine share."""

import os
import subprocess
import sys
import time


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def windows_path(linux_path):
    # wine maps the Linux root to drive Z:.
    return "Z:" + os.path.abspath(linux_path).replace("/", "\\")


def write_client_config(folder, data, sync):
    """syncclientconfig.xml in folder naming the data and sync folders (as given)."""
    with open(os.path.join(folder, "syncclientconfig.xml"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<row version="1">\n'
                '  <field name="syncclientlocation" type="string">%s</field>\n'
                '  <field name="syncfolderlocation" type="string">%s</field>\n</row>\n' % (data, sync))


def linux_client_env(base, timing):
    """The environment of a Linux nobrelsync-cli with every folder of its own below base."""
    env = dict(os.environ, HOME=os.path.join(base, "home"), APPDATA=os.path.join(base, "appdata"),
               XDG_RUNTIME_DIR=os.path.join(base, "run"), XDG_CONFIG_HOME=os.path.join(base, "xdgconfig"),
               XDG_DATA_HOME=os.path.join(base, "xdgdata"), NOBRELSYNC_TIMING=timing, NOBRELSYNC_NO_KEYRING="1")
    for key in ("HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], exist_ok=True)
    return env


class Server:
    """nobrel-server on 127.0.0.1 with one account "alice"."""

    def __init__(self, binary, root, password):
        env = dict(os.environ, NOBREL_TEST_PW=password)
        self.process = subprocess.Popen(
            [binary, "--root", root, "--listen", "127.0.0.1:0", "--account", "alice", "--password-env",
             "NOBREL_TEST_PW", "--log-file", os.path.join(root, "server.log")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        self.url = None
        deadline = time.time() + 30
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if line.startswith("listening on "):
                self.url = line[len("listening on "):].strip()
                break
        if not self.url:
            self.stop()
            fail("the server did not say where it listens")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
