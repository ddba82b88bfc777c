"""Counts the opens of the files of one folder through Linux inotify (ctypes, no package needed)."""
import collections
import ctypes
import os
import select
import struct

IN_OPEN = 0x20
IN_CLOEXEC = 0o2000000


class OpenCounter:
    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, os.fsencode(str(folder)), IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.opens = collections.Counter()

    def counts(self):
        """Opens per file name since the counter started (or was cleared)."""
        while select.select([self.fd], [], [], 0)[0]:
            try:
                buf = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                break
            i = 0
            while i < len(buf):
                _, _, _, length = struct.unpack_from("iIII", buf, i)
                self.opens[buf[i + 16:i + 16 + length].rstrip(b"\0").decode()] += 1
                i += 16 + length
        return self.opens

    def clear(self):
        self.counts()
        self.opens.clear()

    def close(self):
        os.close(self.fd)
