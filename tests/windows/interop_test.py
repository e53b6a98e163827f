#!/usr/bin/env python3
"""The Windows client and the Linux client sync one account through the Linux
server: the Windows nobrelsync-cli.exe runs under wine, the Linux one natively.
Names (non-ASCII too), content, modification times, a read-only file, a
deletion and an edit made on both sides at once must arrive on the other side,
and both folders must end up equal once the conflict is settled.

Usage: interop_test.py --server BIN --linux-cli BIN --windows-cli EXE --wine WINE
"""

import argparse
import os
import shutil
import stat
import subprocess
import tempfile
import time

from wine_support import Server, fail, linux_client_env, windows_path, write_client_config

PASSWORD = "interop-pw"
TIMING = "loopwait=200,scandelay=100"
# Kept out of the comparison: the sync folder's own decorations and dot files,
# which are never synced.
NOT_SYNCED = {"desktop.ini", "sync.ico"}





class Client:
    """One nobrelsync-cli with folders of its own below base."""

    def __init__(self, name, base, command, to_native, env):
        self.name = name
        self.base = base
        self.command = command
        self.to_native = to_native
        self.env = env
        self.config = os.path.join(base, "config")
        self.data = os.path.join(base, "data")
        self.folder = os.path.join(base, "sync")
        for path in (self.config, self.data, self.folder):
            os.makedirs(path, exist_ok=True)
        # Where the data and the sync folder are, in the program's own terms.
        write_client_config(self.config, to_native(self.data), to_native(self.folder))

    def run(self, args, stdin="", timeout=300):
        full = self.command + ["--config-dir", self.to_native(self.config)] + args
        started = time.time()
        result = subprocess.run(full, input=stdin, capture_output=True, text=True, env=self.env,
                                timeout=timeout, errors="replace")
        print("[%s] %s -> %d (%.1f s)" % (self.name, " ".join(args), result.returncode, time.time() - started),
              flush=True)
        return result

    def configure(self, url):
        result = self.run(["configure", "--url", url, "--profile", "alice", "--friendly-name", self.name],
                          PASSWORD + "\n")
        if result.returncode != 0:
            fail("%s: configure failed:\n%s\n%s" % (self.name, result.stdout, result.stderr))

    def once(self):
        result = self.run(["run", "--once", "--timeout", "180"], timeout=240)
        if result.returncode != 0:
            log = os.path.join(self.data, "syncclient.log")
            tail = ""
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    tail = "".join(line for line in f.readlines()[-400:] if "]:T: " not in line)[-6000:]
            fail("%s: run --once failed:\n%s\n%s\n%s" % (self.name, result.stdout, result.stderr, tail))

    def path(self, relative):
        return os.path.join(self.folder, *relative.split("/"))

    def write(self, relative, content, mtime=None):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if mtime is not None:
            os.utime(path, ns=(mtime, mtime))


def tree(folder):
    """relative path -> (content, modification time in whole milliseconds)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if name.startswith(".") or name in NOT_SYNCED:
                continue
            path = os.path.join(dirpath, name)
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            with open(path, "rb") as f:
                found[relative] = (f.read(), os.stat(path).st_mtime_ns // 1000000)
    return found


def expect_equal(a, b, what):
    ta, tb = tree(a.folder), tree(b.folder)
    if ta == tb:
        return ta
    lines = ["%s: the folders differ" % what]
    for name in sorted(set(ta) | set(tb)):
        if ta.get(name) != tb.get(name):
            def show(entry):
                return "missing" if entry is None else "%d bytes, mtime %d ms" % (len(entry[0]), entry[1])
            lines.append("  %s: %s %s | %s %s" % (name, a.name, show(ta.get(name)), b.name, show(tb.get(name))))
    fail("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--linux-cli", required=True)
    parser.add_argument("--windows-cli", required=True)
    parser.add_argument("--wine", required=True)
    args = parser.parse_args()

    base = tempfile.mkdtemp(prefix="nobrel-interop-")
    server = None
    try:
        os.makedirs(os.path.join(base, "server"))
        server = Server(args.server, os.path.join(base, "server"), PASSWORD)

        linux_base = os.path.join(base, "linux")
        linux_env = linux_client_env(linux_base, TIMING)
        linux = Client("linux-box", linux_base, [args.linux_cli], os.path.abspath, linux_env)
        windows_env = dict(os.environ, NOBRELSYNC_TIMING=TIMING, WINEDEBUG="-all")
        windows = Client("windows-box", os.path.join(base, "windows"), [args.wine, args.windows_cli], windows_path,
                         windows_env)

        linux.configure(server.url)
        windows.configure(server.url)

        # 2021-03-04 05:06:07.123456 UTC, and one before the Unix epoch's 30th year.
        stamp = 1614834367123456000
        linux.write("docs/report.txt", b"quarterly figures\n", stamp)
        linux.write("Gr\u00f6\u00dfe \u65e5\u672c.txt", "non-ASCII name".encode(), stamp + 1000000000)
        linux.write("empty.bin", b"", stamp)
        linux.write("deep/a/b/c/d.bin", os.urandom(300000), stamp)
        windows.write("from windows/notes.txt", b"written on Windows\r\n", stamp + 2000000000)
        windows.write("from windows/readonly.txt", b"read-only on Windows", stamp + 3000000000)
        os.chmod(windows.path("from windows/readonly.txt"), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        windows.write("to delete.txt", b"going", stamp)
        windows.write("conflict.txt", b"the first version", stamp)

        for client in (linux, windows, linux, windows):
            client.once()
        first = expect_equal(linux, windows, "after the first exchange")
        for name in ("docs/report.txt", "Gr\u00f6\u00dfe \u65e5\u672c.txt", "from windows/readonly.txt",
                     "deep/a/b/c/d.bin", "conflict.txt"):
            if name not in first:
                fail("%s did not arrive" % name)
        if first["docs/report.txt"][1] != stamp // 1000000:
            fail("the modification time of docs/report.txt changed on the way: %d ms, not %d"
                 % (first["docs/report.txt"][1], stamp // 1000000))

        # A deletion on Windows, an edit on Linux, and one file edited on both at once.
        os.remove(windows.path("to delete.txt"))
        linux.write("docs/report.txt", b"revised figures\n", stamp + 4000000000)
        linux.write("conflict.txt", b"edited on Linux", stamp + 5000000000)
        windows.write("conflict.txt", b"edited on Windows!", stamp + 6000000000)
        for client in (windows, linux, windows, linux, windows):
            client.once()
        # The edit made on both sides: whoever met the other's version first keeps
        # its own in place and the other's beside it as a conflict copy (never
        # sent); nothing else may differ, and no edit may be lost.
        trees = {client.name: tree(client.folder) for client in (linux, windows)}
        holder = [c for c in (linux, windows) if any(n.startswith("conflict(Conflict_") for n in trees[c.name])]
        if len(holder) != 1:
            fail("expected one side with a conflict copy: %s" % {n: sorted(t) for n, t in trees.items()})
        holder = holder[0]
        other = windows if holder is linux else linux
        copies = [n for n in trees[holder.name] if n.startswith("conflict(Conflict_")]
        kept = sorted([trees[holder.name]["conflict.txt"][0], trees[holder.name][copies[0]][0]])
        if len(copies) != 1 or kept != sorted([b"edited on Linux", b"edited on Windows!"]):
            fail("%s does not hold both edits: %s" % (holder.name, kept))
        rest = {n: e for n, e in trees[holder.name].items() if not n.startswith("conflict")}
        if rest != {n: e for n, e in trees[other.name].items() if not n.startswith("conflict")}:
            fail("the folders differ beyond the conflict")
        if "to delete.txt" in rest:
            fail("the deletion made on Windows did not reach Linux")
        if rest["docs/report.txt"][0] != b"revised figures\n":
            fail("the edit made on Linux did not reach Windows")
        print("%s holds the conflict copy %s" % (holder.name, copies[0]), flush=True)

        # The user settles it where the copy is: keeps the version in place.
        settled = trees[holder.name]["conflict.txt"][0]
        os.remove(holder.path(copies[0]))
        for client in (holder, other, holder, other):
            client.once()
        final = expect_equal(linux, windows, "after the conflict was settled")
        if final["conflict.txt"][0] != settled:
            fail("the settled version did not win: %r" % final["conflict.txt"][0])
        print("both folders equal: %d files" % len(final), flush=True)
    finally:
        if server:
            server.stop()
        if os.environ.get("NOBREL_KEEP_INTEROP") != "1":
            shutil.rmtree(base, ignore_errors=True)
        else:
            print("kept " + base)


if __name__ == "__main__":
    main()
