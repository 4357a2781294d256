#!/usr/bin/env python3
"""What a file system does with locks and renames, seen from two clients.

    lock-probe.py NAME DIR [OTHER-DIR]

DIR and OTHER-DIR are the same directory through two mounts (two clients of
one server; without OTHER-DIR, DIR itself is the other side). For each kind
of lock (flock, an open-file-description record lock, a POSIX record lock)
the probe takes the lock on a file, closes a duplicate descriptor of it,
and asks from a second process through OTHER-DIR whether the lock is still
held. Then it renames a new file over one that another process holds open,
through the same and through the other mount, and reports what the rename
answered and what the name holds once the holder has closed. One line per
finding: "NAME finding: result".
"""
import errno
import fcntl
import os
import struct
import sys
import time

name, here = sys.argv[1], sys.argv[2]
there = sys.argv[3] if len(sys.argv) > 3 else here


def report(finding, result):
    print(f"{name} {finding}: {result}", flush=True)


def other_process_can_lock(path, kind):
    """Whether a second process, opening path, gets the lock at once."""
    pid = os.fork()
    if pid == 0:
        status = 3
        try:
            fd = os.open(path, os.O_RDWR)
            try:
                if kind == "flock":
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                elif kind == "ofd":
                    fcntl.fcntl(fd, fcntl.F_OFD_SETLK,
                                struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
                else:
                    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                status = 0
            except OSError as error:
                status = 1 if error.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK) else 2
        except OSError:
            status = 4
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    return {0: "yes", 1: "no", 2: "error", 3: "error", 4: "cannot open"}[os.waitstatus_to_exitcode(status)]


def take(fd, kind):
    if kind == "flock":
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    elif kind == "ofd":
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    else:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


for kind in ("flock", "ofd", "posix"):
    path = os.path.join(here, f"probe-lock-{kind}")
    other = os.path.join(there, f"probe-lock-{kind}")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        take(fd, kind)
    except OSError as error:
        report(f"{kind} lock", f"refused ({errno.errorcode.get(error.errno, error.errno)})")
        os.close(fd)
        continue
    held = other_process_can_lock(other, kind) == "no"
    duplicate = os.dup(fd)
    os.close(duplicate)
    after_dup = other_process_can_lock(other, kind)
    # A second open of the same file by the holder, then closed.
    second = os.open(path, os.O_RDONLY)
    os.close(second)
    after_open = other_process_can_lock(other, kind)
    report(f"{kind} lock", ("held against the other client" if held else "NOT seen by the other client") +
           f"; after closing a duplicate: other gets it: {after_dup}"
           f"; after another descriptor of the file closed: other gets it: {after_open}")
    os.close(fd)
    os.unlink(path)


def directory_lock_probe():
    """A shared flock on a directory, and whether another client's process
    then gets an exclusive one (it must not) and a shared one (it may)."""
    path = os.path.join(here, "probe-dir")
    other = os.path.join(there, "probe-dir")
    os.makedirs(path, exist_ok=True)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as error:
        report("flock on a directory", f"refused ({errno.errorcode.get(error.errno, error.errno)})")
        os.close(fd)
        return
    answers = []
    for label, operation in (("exclusive", fcntl.LOCK_EX), ("shared", fcntl.LOCK_SH)):
        pid = os.fork()
        if pid == 0:
            status = 3
            try:
                other_fd = os.open(other, os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(other_fd, operation | fcntl.LOCK_NB)
                status = 0
            except OSError as error:
                status = 1 if error.errno in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK) else 2
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        got = {0: "yes", 1: "no", 2: "error", 3: "error"}[os.waitstatus_to_exitcode(status)]
        answers.append(f"other gets an {label} one: {got}" if label == "exclusive"
                       else f"a {label} one: {got}")
    report("flock on a directory", "shared lock held; " + ", ".join(answers))
    os.close(fd)
    os.rmdir(path)


directory_lock_probe()


def rename_over_open(label, holder_dir, renamer_dir):
    target = os.path.join(holder_dir, f"probe-rename-{label}")
    with open(target, "wb") as f:
        f.write(b"old\n")
    holder = os.open(target, os.O_RDONLY)
    new = os.path.join(renamer_dir, f"probe-new-{label}")
    with open(new, "wb") as f:
        f.write(b"new\n")
    try:
        os.rename(new, os.path.join(renamer_dir, f"probe-rename-{label}"))
        answer = "rename succeeded"
    except OSError as error:
        answer = f"rename failed ({errno.errorcode.get(error.errno, error.errno)})"
    held_reads = os.pread(holder, 16, 0)
    os.close(holder)
    time.sleep(0.5)
    try:
        with open(os.path.join(renamer_dir, f"probe-rename-{label}"), "rb") as f:
            after = f.read().decode().strip()
    except OSError as error:
        after = f"gone ({errno.errorcode.get(error.errno, error.errno)})"
    report(f"rename over a file open {label}",
           f"{answer}; the holder reads {held_reads.decode().strip()!r}; after it closes, the name holds {after!r}")
    for leftover in (f"probe-new-{label}", f"probe-rename-{label}"):
        try:
            os.unlink(os.path.join(renamer_dir, leftover))
        except OSError:
            pass


rename_over_open("on the same client", here, here)
if there != here:
    rename_over_open("on the other client", there, here)
