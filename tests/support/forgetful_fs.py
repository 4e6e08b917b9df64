#!/usr/bin/python3
"""A filesystem of the tests that forgets what was never synced.

usage: forgetful_fs.py BACKING MOUNTPOINT [--journal FILE]
                       [--write-error ERRNO] [--fsync-error ERRNO]
                       [--hang-at OPERATION] [--sync-delay MS]

It shows what BACKING holds at the start under MOUNTPOINT and keeps every
change in memory: the bytes of a file as written, and the names in a
folder as created, linked, renamed and removed. A file's bytes reach
BACKING only when the file is synced (fsync or fdatasync), and a folder's
names only when the folder itself is synced, as a disk's cache would have
it. Killing the process with SIGKILL is a power cut: BACKING then holds
what the disk would, and whatever was never synced is gone.

--journal FILE gets a line for each sync and each refused write
("fsync /teplota.txt", "fsyncdir /", "write /teplota.txt ENOSPC"), for
tests to wait on. --write-error and --fsync-error make every write or
every file sync fail with that error (ENOSPC, EIO, ENOMEM, EINVAL, ...).
--hang-at unlink (or rename, link, ...) journals the first such call
("unlink /teplota.txt") and then never answers, so that a test can cut
the power exactly before it. --sync-delay MS makes every sync take that
long, as a slow disk's do; the filesystem then answers other calls
meanwhile, one at a time.
"""

import errno
import itertools
import os
import shutil
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

_inode_numbers = itertools.count(2)


class Node:
    """A file or a folder, with what it holds now and what is durable."""

    def __init__(self, is_dir, mode, data=b""):
        self.is_dir = is_dir
        self.mode = mode
        self.ino = next(_inode_numbers)
        self.links = 0
        self.data = bytearray(data)
        self.durable_data = bytes(data)
        self.entries = {}
        self.durable_entries = {}
        self.mtime = self.ctime = self.atime = time.time()

    def touch(self):
        self.mtime = self.ctime = time.time()


class ForgetfulFs(Operations):
    use_ns = True

    def __init__(self, backing, journal, write_error, fsync_error, hang_at, sync_delay=0.0):
        self.sync_delay = sync_delay
        self.guard = threading.Lock()
        self.hang_at = hang_at
        self.backing = os.path.realpath(backing)
        self.journal = journal
        self.write_error = write_error
        self.fsync_error = fsync_error
        self.root = self._load(self.backing)
        self.root.links = 2

    # What BACKING holds is durable from the start.
    def __call__(self, op, *args):
        # A slow sync keeps its caller waiting, not everyone else.
        if self.sync_delay and op in ("fsync", "fsyncdir"):
            time.sleep(self.sync_delay)
        with self.guard:
            return super().__call__(op, *args)

    def _load(self, path):
        st = os.lstat(path)
        node = Node(True, stat.S_IMODE(st.st_mode))
        for name in sorted(os.listdir(path)):
            child_path = os.path.join(path, name)
            child_st = os.lstat(child_path)
            if stat.S_ISDIR(child_st.st_mode):
                child = self._load(child_path)
            elif stat.S_ISREG(child_st.st_mode):
                with open(child_path, "rb") as f:
                    child = Node(False, stat.S_IMODE(child_st.st_mode), f.read())
                child.mtime = child_st.st_mtime
            else:
                continue
            child.links += 1
            node.entries[name] = child
        node.durable_entries = dict(node.entries)
        return node

    def _note(self, line):
        if self.journal:
            with open(self.journal, "a") as f:
                f.write(line + "\n")

    # BACKING made to hold the durable state: each durably named file with
    # its durable bytes, each durably named folder with its durable names.
    def _persist(self):
        self._persist_folder(self.root, self.backing)

    def _persist_folder(self, node, path):
        present = set(os.listdir(path))
        for name in present - set(node.durable_entries):
            target = os.path.join(path, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            else:
                os.unlink(target)
        for name, child in node.durable_entries.items():
            target = os.path.join(path, name)
            if child.is_dir:
                if not os.path.isdir(target):
                    if os.path.lexists(target):
                        os.unlink(target)
                    os.mkdir(target)
                self._persist_folder(child, target)
            else:
                if os.path.isdir(target):
                    shutil.rmtree(target)
                # Written aside and renamed into place, so that a cut in
                # the middle (the test kills this process) leaves the
                # bytes that were durable before, as a disk would, rather
                # than a file just emptied for rewriting.
                staged = os.path.join(os.path.dirname(self.backing), ".forgetful-staged")
                with open(staged, "wb") as f:
                    f.write(child.durable_data)
                os.replace(staged, target)

    def _maybe_hang(self, operation, path):
        if operation == self.hang_at:
            self._note("%s %s" % (operation, path))
            while True:
                time.sleep(3600)

    def _split(self, path):
        return [part for part in path.split("/") if part]

    def _node(self, path):
        node = self.root
        for part in self._split(path):
            if not node.is_dir or part not in node.entries:
                raise FuseOSError(errno.ENOENT)
            node = node.entries[part]
        return node

    def _parent(self, path):
        parts = self._split(path)
        if not parts:
            raise FuseOSError(errno.EEXIST)
        parent = self._node("/" + "/".join(parts[:-1]))
        if not parent.is_dir:
            raise FuseOSError(errno.ENOTDIR)
        return parent, parts[-1]

    def getattr(self, path, fh=None):
        node = self._node(path)
        kind = stat.S_IFDIR if node.is_dir else stat.S_IFREG
        size = 4096 if node.is_dir else len(node.data)
        return {
            "st_mode": kind | node.mode,
            "st_ino": node.ino,
            "st_nlink": max(node.links, 1),
            "st_size": size,
            "st_uid": os.getuid(),
            "st_gid": os.getgid(),
            "st_atime": int(node.atime * 1e9),
            "st_mtime": int(node.mtime * 1e9),
            "st_ctime": int(node.ctime * 1e9),
            "st_blocks": (size + 511) // 512,
        }

    def readdir(self, path, fh):
        node = self._node(path)
        return [".", ".."] + list(node.entries)

    def statfs(self, path):
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": 1 << 20, "f_bfree": 1 << 19,
                "f_bavail": 1 << 19, "f_files": 1 << 16, "f_ffree": 1 << 15, "f_namemax": 255}

    def mkdir(self, path, mode):
        parent, name = self._parent(path)
        if name in parent.entries:
            raise FuseOSError(errno.EEXIST)
        node = Node(True, mode & 0o7777)
        node.links = 2
        parent.entries[name] = node
        parent.touch()

    def rmdir(self, path):
        parent, name = self._parent(path)
        node = self._node(path)
        if not node.is_dir:
            raise FuseOSError(errno.ENOTDIR)
        if node.entries:
            raise FuseOSError(errno.ENOTEMPTY)
        del parent.entries[name]
        parent.touch()

    def create(self, path, mode, fi=None):
        parent, name = self._parent(path)
        if name not in parent.entries:
            node = Node(False, mode & 0o7777)
            node.links = 1
            parent.entries[name] = node
            parent.touch()
        return 0

    def open(self, path, flags):
        self._node(path)
        return 0

    def read(self, path, size, offset, fh):
        node = self._node(path)
        return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        node = self._node(path)
        if self.write_error:
            self._note("write %s %s" % (path, errno.errorcode[self.write_error]))
            raise FuseOSError(self.write_error)
        if offset > len(node.data):
            node.data.extend(b"\0" * (offset - len(node.data)))
        node.data[offset:offset + len(data)] = data
        node.touch()
        return len(data)

    def truncate(self, path, length, fh=None):
        node = self._node(path)
        del node.data[length:]
        if length > len(node.data):
            node.data.extend(b"\0" * (length - len(node.data)))
        node.touch()

    def unlink(self, path):
        self._maybe_hang("unlink", path)
        parent, name = self._parent(path)
        node = self._node(path)
        if node.is_dir:
            raise FuseOSError(errno.EISDIR)
        del parent.entries[name]
        node.links -= 1
        parent.touch()

    def link(self, target, source):
        self._maybe_hang("link", target)
        parent, name = self._parent(target)
        node = self._node(source)
        if name in parent.entries:
            raise FuseOSError(errno.EEXIST)
        parent.entries[name] = node
        node.links += 1
        node.ctime = time.time()
        parent.touch()

    def rename(self, old, new):
        self._maybe_hang("rename", old)
        old_parent, old_name = self._parent(old)
        node = self._node(old)
        new_parent, new_name = self._parent(new)
        replaced = new_parent.entries.get(new_name)
        if replaced is not None:
            replaced.links -= 1
        new_parent.entries[new_name] = node
        del old_parent.entries[old_name]
        old_parent.touch()
        new_parent.touch()

    def chmod(self, path, mode):
        node = self._node(path)
        node.mode = mode & 0o7777
        node.ctime = time.time()

    def chown(self, path, uid, gid):
        self._node(path)

    def utimens(self, path, times=None):
        node = self._node(path)
        if times is None:
            node.atime = node.mtime = time.time()
        else:
            node.atime, node.mtime = times[0] / 1e9, times[1] / 1e9

    def fsync(self, path, datasync, fh):
        node = self._node(path)
        if self.fsync_error:
            self._note("fsync %s %s" % (path, errno.errorcode[self.fsync_error]))
            raise FuseOSError(self.fsync_error)
        node.durable_data = bytes(node.data)
        self._persist()
        self._note("fsync %s" % path)
        return 0

    def fsyncdir(self, path, datasync, fh):
        node = self._node(path)
        node.durable_entries = dict(node.entries)
        self._persist()
        self._note("fsyncdir %s" % path)
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return 0


def main(argv):
    args = argv[1:]
    options = {"--journal": None, "--write-error": None, "--fsync-error": None, "--hang-at": None,
               "--sync-delay": None}
    positional = []
    while args:
        arg = args.pop(0)
        if arg in options:
            options[arg] = args.pop(0)
        else:
            positional.append(arg)
    if len(positional) != 2:
        sys.stderr.write(__doc__)
        return 2
    backing, mountpoint = positional
    to_errno = lambda name: getattr(errno, name) if name else 0
    fs = ForgetfulFs(backing, options["--journal"], to_errno(options["--write-error"]),
                     to_errno(options["--fsync-error"]), options["--hang-at"],
                     float(options["--sync-delay"] or 0) / 1000.0)
    FUSE(fs, mountpoint, foreground=True, nothreads=not fs.sync_delay, use_ino=True, fsname="forgetful")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
